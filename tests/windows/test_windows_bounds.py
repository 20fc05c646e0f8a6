"""The Windows build with small bounds (3 s for each call of the device
tool; 1 MiB for each download, ended when it brings less than 1 KB/s over
3 s) under Wine's own command interpreter: a device tool that hangs with a
child holding its output open, a server that a call leaves behind,
downloads that stall, trickle or are too large.

Set by the test registration as for tests/support/wine.py, VTR_WIN_PROGRAM
being the build with small bounds."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scenario import (BANNER, CHECKING, CHECKING_FILES, CONNECTED, DONE, ESIM_HEADING,  # noqa: E402
                      EXIT_PROMPT, FILES_OK, LISTING_READY, MENU, NOT_CONNECTED, PAST_BOUND,
                      RETRY, TOO_SLOW, VERCHECK, switch_calls)
import wine  # noqa: E402
from wine import (BUILD_STARTED, EXE_NAME, INSTALLER, START_SERVER, SYSTEM_FOLDER, TOOL_FILES,  # noqa: E402
                  VERCHECK_URL, WINEPREFIX, WINE_RUN, Scratch, crlf, download_command, windows_path)

DEVICE_TOOL_SECONDS = 3
DOWNLOAD_SECONDS = 3
VERSION_CHECK_SECONDS = 2
MAX_BYTES = 1024 * 1024
# Beyond a bound: ending the job, and a Wine start or two on a slow machine.
SLACK = 6
NO_ANSWER = CHECKING + "[错误]ADB命令无响应\n请确认设备已通过USB连接电脑并开机\n"


class BoundedWindowsBuild(wine.WineCase):
    def heartbeats(self):
        return self.s.heartbeats()

    def lingering(self):
        return self.s.lingering()

    def timed_run(self, stdin):
        started = time.monotonic()
        result = self.s.run(stdin)
        return result, time.monotonic() - started

    def test_a_hung_listing_is_ended_whole_and_the_server_stopped_before_the_retry(self):
        self.s.provision()
        self.s.listings(LISTING_READY)
        # What the listing wrote before it hung counts for nothing.
        self.s.adb_hangs([2], before="List of devices attached\r\nA\tdevice\r\n")
        result, took = self.timed_run("k3\n")
        self.assertRun(result, BANNER + FILES_OK + NO_ANSWER + RETRY + CONNECTED + MENU
                       + EXIT_PROMPT)
        self.assertEqual([c["cmdline"].rstrip(" ") for c in self.s.calls("adb")],
                         ["bin\\adb.exe start-server", "bin\\adb.exe devices", "bin\\adb.exe kill-server",
                          "bin\\adb.exe start-server", "bin\\adb.exe devices"])
        self.assertLess(took, DEVICE_TOOL_SECONDS + 2 * SLACK)
        self.assertEqual(len(self.heartbeats()), 2)
        self.assertEqual(self.lingering(), [])

    def test_a_hung_step_is_ended_whole_and_the_switch_goes_on(self):
        self.s.provision()
        self.s.listings(LISTING_READY)
        self.s.adb_hangs([9])  # step 7, the card switch
        result = self.s.run("2\n")
        self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + ESIM_HEADING + DONE
                       + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), [["start-server"], ["devices"]] + switch_calls(3))
        self.assertEqual(len(self.heartbeats()), 2)
        self.assertEqual(self.lingering(), [])

    def test_the_server_outlives_the_program_without_its_output_and_no_other_call_leaves_one(self):
        # Each call leaves a server as the real tool does: the one started on
        # its own (call 1) must outlive the program, the listing's (call 2)
        # ends with the listing. Neither may hold the program's output: a
        # reader of it sees its end when the program ends, not when the
        # server does.
        self.s.provision()
        self.s.listings(LISTING_READY)
        self.s.scenario("server.1", "60")
        self.s.scenario("server.2", "60")
        # Standard error goes to a file: Wine hands its own Unix standard
        # error (its debug channel) to every process it starts, whatever the
        # Windows handles say.
        with open(os.path.join(self.s.top, "run.stderr"), "wb") as err:
            proc = subprocess.Popen([WINE_RUN, WINEPREFIX, self.s.exe], cwd=self.s.work,
                                    env=self.s.environment(), stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=err, start_new_session=True)
        try:
            stdout, _ = proc.communicate(b"3\n", timeout=30)
        except subprocess.TimeoutExpired:
            wine.stop(proc)
            self.fail("the program's output was held open after it ended")
        self.assertEqual((stdout, proc.returncode),
                         (crlf(BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT), 0))
        self.assertEqual(self.s.adb_calls(), [["start-server"], ["devices"]])
        # Only the first: the listing's was ended with the listing (it may
        # not even have lived long enough to show a heartbeat).
        self.assertEqual(len(self.lingering()), 1)

    def test_downloads_end_at_their_size_cap_or_when_too_slow_however_long_they_take(self):
        # Whole programs, so that the file check takes what arrives in full:
        # the stand-in itself, with bytes after its end up to the size.
        # (file, body, how it is sent, the failure's lines or None when it
        # is taken, the least time taken)
        with open(os.environ["VTR_WIN_FAKE"], "rb") as f:
            program = f.read()
        seven_zip = "下载必要的运行文件失败4\n"
        cases = {
            "at the cap": ("7z.exe", program + b"7" * (MAX_BYTES - len(program)), None, None, 0),
            "one byte over": ("7z.exe", program + b"7" * (MAX_BYTES + 1 - len(program)), None,
                              seven_zip + PAST_BOUND, 0),
            "half, then twelve seconds of silence": ("adb.exe", program, ("stall", b"12"),
                                                     "下载必要的运行文件失败1\n" + TOO_SLOW, DOWNLOAD_SECONDS),
            "in even pieces over ten seconds": ("7z.exe", program, ("slow", b"10"), None, 9),
        }
        for what, (name, body, sending, failure, least) in cases.items():
            with self.subTest(what):
                self.s.close()
                self.s = Scratch()
                self.s.provision()
                os.remove(self.s.path("bin\\" + name))
                self.s.listings(LISTING_READY)
                self.s.serve({"/vtr/fw/bin/" + name: body})
                if sending:
                    self.s.serve({"/vtr/fw/bin/%s.%s" % (name, sending[0]): sending[1]})
                result, took = self.timed_run("3\n")
                self.assertGreaterEqual(took, least)
                if failure is None:
                    self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
                    self.assertEqual(self.s.read("bin\\" + name), body)
                else:
                    self.assertRun(result, BANNER + CHECKING_FILES + failure + EXIT_PROMPT, code=1)
                    self.assertLess(took, DOWNLOAD_SECONDS + 2 * SLACK)
                    self.assertEqual(self.s.names(), sorted(
                        [EXE_NAME, "bin", "mod"] + [f for f in TOOL_FILES if f != "bin\\" + name]))
                self.assertFalse(os.path.exists(self.s.path("bin\\%s.tmp" % name)))
                self.assertEqual(self.lingering(), [])

    def test_the_version_checks_window_starts_when_powershell_can_write(self):
        # A PowerShell that takes longer to start than the whole window, as
        # on a cold PC: its start-up does not count against the server.
        self.s.provision()
        self.s.listings(LISTING_READY)
        self.s.scenario("powershell-start-ms", str(VERSION_CHECK_SECONDS * 1000 + 1000))
        self.s.serve({VERCHECK: self.s.stand_in()})
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + BUILD_STARTED)
        self.assertEqual(self.s.read(EXE_NAME), self.s.stand_in())

    def test_every_interpreter_is_comspec_with_d_and_the_line_as_it_was(self):
        # Wine sets COMSPEC itself for a program it starts, so the program is
        # started by a command interpreter that names a recorder instead.
        self.s.provision()
        recorder = os.path.join(self.s.tools, "recorder.exe")
        with open(recorder, "wb") as f:
            f.write(self.s.stand_in())
        proc = subprocess.run(
            [WINE_RUN, WINEPREFIX, "cmd", "/c", "set COMSPEC=%s&& %s" % (windows_path(recorder), EXE_NAME)],
            cwd=self.s.work, env=self.s.environment(), input=b"", stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=wine.RUN_TIMEOUT)
        # The recorder is the stand-in for a build, which says so at each call
        # whose output is not the listing's pipe.
        self.assertEqual(proc.stdout.replace(b"build started\r\n", b""),
                         crlf(BANNER + FILES_OK + NOT_CONNECTED + RETRY))
        self.assertEqual(proc.returncode, 1)
        interpreter = '"%s" /d /c ' % windows_path(recorder)
        self.assertEqual([c["cmdline"] for c in self.s.calls("build")], [
            interpreter + SYSTEM_FOLDER + "\\chcp.com 65001 >nul",
            interpreter + SYSTEM_FOLDER + "\\mode.com con: cols=68 lines=30 >nul 2>&1",
            interpreter + "color 02",
            interpreter + download_command(VERCHECK_URL, INSTALLER) + " >nul 2>&1",
            interpreter + "bin\\adb.exe start-server >nul 2>&1",
            interpreter + "bin\\adb.exe devices",
        ])

    def test_a_comspec_that_is_no_full_path_to_a_file_gives_way_to_the_system_folders_cmd(self):
        # A relative COMSPEC would run the cmd.exe planted in the working
        # folder; one that names no file, or a file that is no program,
        # would fail every command for good.
        cases = {
            "relative": "cmd.exe",
            "missing": windows_path(os.path.join(self.s.tools, "no such cmd.exe")),
            "a folder": windows_path(self.s.tools),
            "a file that is no program": "C:\\windows\\win.ini",
        }
        for name, comspec in cases.items():
            with self.subTest(name):
                self.s.close()
                self.s = Scratch()
                self.s.provision()
                self.s.listings(LISTING_READY)
                planted = self.s.path("cmd.exe")
                with open(planted, "wb") as f:
                    f.write(self.s.stand_in())
                proc = subprocess.run(
                    [WINE_RUN, WINEPREFIX, SYSTEM_FOLDER + "\\cmd.exe", "/c",
                     "set COMSPEC=%s&& %s" % (comspec, EXE_NAME)],
                    cwd=self.s.work, env=self.s.environment(), input=b"2\n", stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, timeout=wine.RUN_TIMEOUT)
                self.assertEqual(proc.stdout, crlf(BANNER + FILES_OK + CONNECTED + MENU + ESIM_HEADING + DONE
                                                   + EXIT_PROMPT))
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(self.s.calls("build"), [])
                self.assertEqual(self.s.adb_calls(), START_SERVER + [["devices"]] + switch_calls(3))


if __name__ == "__main__":
    wine.main()
