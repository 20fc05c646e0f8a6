"""The Windows build end to end, under Wine's own command interpreter.

Every outside program is the one stand-in fake_tool.exe under another name:
bin\\adb.exe is served by the fake PowerShell like any runtime file, while
powershell.exe sits where Windows keeps the real one, in the system folder
of the tests' private Wine prefix (system32\\WindowsPowerShell\\v1.0), so the
working folder holds only what the program makes there. Under the program's
own name the stand-in is a build handed over.

Set by the test registration: VTR_WIN_PROGRAM (the exe under test),
VTR_WIN_FAKE (fake_tool.exe), VTR_WIN_FAKE_DLL (a whole DLL that stands in
for the device tool's libraries), VTR_WINE_RUN and VTR_WINEPREFIX (the Wine
wrapper and its prefix), VTR_TEST_DIST_HOST.
"""
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scenario import (BANNER, CHECKING_FILES, CONNECTED, CUT_SHORT, DISK_FULL, DONE, ESIM_HEADING,  # noqa: E402
                      FILE_GONE, NO_POWERSHELL, TOO_DEEP,
                      EXIT_PROMPT, EXTERNAL_HEADING, FILES_OK, LISTING_NONE, LISTING_READY, MENU,
                      NO_ANSWER, NOT_CONNECTED, NOT_WHOLE, RETRY, not_usb, several_devices, small_volume,
                      VERCHECK, WINDOW_TITLE, switch_calls)
import both_builds  # noqa: E402
import wine  # noqa: E402
from wine import (EXE_NAME, INSTALLER, REPLACED, RUNNER, START_SERVER, TOOL_FILES,  # noqa: E402
                  VERCHECK_URL, Scratch, download_command, stop, tool_download,
                  wait_for, windows_path)


class WindowsBuild(wine.WineCase):
    def test_first_run_in_an_empty_folder(self):
        both_builds.first_run_in_an_empty_folder(self, RUNNER)

    def test_files_named_as_system_tools_in_the_working_folder_never_run(self):
        # What a web page or an unpacked archive may leave in Downloads: cmd
        # would run each of these before PATH for a bare name.
        planted = ["%s.%s" % (name, ext) for name in ("chcp", "mode", "powershell")
                   for ext in ("bat", "cmd")]
        for name in planted:
            self.s.write(name, ("@echo ran> \"%s.ran\"\r\n" % name).encode())
        both_builds.first_run_in_an_empty_folder(self, RUNNER, others=planted)

    def test_tools_that_read_their_input_get_none_of_the_menu_choice(self):
        # The device tool and PowerShell read their input to its end; the
        # choice on the program's input pipe must still reach the menu.
        with open(os.path.join(self.s.fake, "read-input"), "wb"):
            pass
        both_builds.first_run_in_an_empty_folder(self, RUNNER)
        self.assertEqual([(c["tool"], c["input"]) for c in self.s.calls()],
                         [("powershell", 0)] * 5 + [("adb", 0)] * 11)

    def test_a_transfer_ends_when_the_program_is_killed(self):
        # Task Manager or a crash ends the program without a word to its
        # children; the transfer must not go on writing (PowerShell keeps
        # the file open, and the next run could not fetch it).
        self.s.provision()
        os.remove(self.s.path("bin\\7z.exe"))
        body = self.s.stand_in()
        self.s.serve({"/vtr/fw/bin/7z.exe": body, "/vtr/fw/bin/7z.exe.stall": b"20"})
        temporary = self.s.path("bin\\7z.exe.tmp")
        proc = self.s.start("3\n")
        # The program's own process alone: Wine starts its children in the
        # same process group.
        self.addCleanup(stop, proc)
        self.assertTrue(wait_for(lambda: os.path.exists(temporary) and self.s.heartbeats(), 60),
                        self.s.calls())
        os.kill(proc.pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.s.lingering() == [], 15), self.s.heartbeats())
        self.assertEqual(os.path.getsize(temporary), len(body) // 2)

    def test_a_failed_download_ends_the_run_and_leaves_no_partial_file(self):
        # Files of an earlier run's update stay as they are when none is offered.
        self.s.write(INSTALLER, b"MZ earlier")
        self.s.write("update.bat", b"earlier\r\n")
        self.s.serve_tools(leave_out=("bin\\AdbWinUsbApi.dll",))
        result = self.s.run("xyz")
        self.assertRun(result, BANNER + CHECKING_FILES + "下载必要的运行文件失败3\n" + NO_ANSWER + EXIT_PROMPT,
                       code=1)
        self.assertEqual(self.s.download_commands(),
                         [download_command(VERCHECK_URL, INSTALLER)]
                         + [tool_download(name) for name in TOOL_FILES[:3]])
        # Nothing of the failed transfers is left, nor of the earlier files.
        self.assertEqual(self.s.names(), sorted([EXE_NAME, INSTALLER, "update.bat", "bin"]
                                                + TOOL_FILES[:2]))
        self.assertEqual(self.s.read(INSTALLER), b"MZ earlier")
        self.assertEqual(self.s.read("update.bat"), b"earlier\r\n")
        self.assertEqual(self.s.adb_calls(), [])

    def small_drive(self, letter, mib):
        """A folder on a volume of `mib` MiB of its own, seen by the program
        as drive `letter`."""
        folder = small_volume(self, self.s.top, mib)
        drive = os.path.join(wine.WINEPREFIX, "dosdevices", letter + ":")
        os.symlink(folder, drive)
        self.addCleanup(os.remove, drive)
        return folder

    def test_a_disk_that_fills_during_a_transfer_is_called_full(self):
        # The working folder on a volume of 3 MiB, and a device tool of 4 that
        # comes in pieces: the transfer fails when the disk is full and
        # PowerShell deletes its file, so the disk has room again when the
        # program looks.
        small = self.small_drive("u", 3)
        self.s.work = small
        self.s.serve_tools()
        self.s.serve({"/vtr/fw/bin/adb.exe": b"MZ" + bytes(4 * 1024 * 1024),
                      "/vtr/fw/bin/adb.exe.slow": b"2"})
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + CHECKING_FILES + "下载必要的运行文件失败1\n" + DISK_FULL + EXIT_PROMPT,
                       code=1)
        self.assertEqual(len(self.s.calls("powershell")), 2)
        self.assertEqual(os.listdir(small), ["bin"])
        self.assertEqual(os.listdir(os.path.join(small, "bin")), [])

    def test_a_disk_filled_while_the_program_was_held_still_is_called_full(self):
        # A busy machine holds the program still while PowerShell fills the
        # disk and deletes its file: the program looks again only when the
        # file is gone, and reckons what it grew meanwhile from its rate.
        small = self.small_drive("t", 3)
        self.s.work = small
        self.s.serve_tools()
        self.s.serve({"/vtr/fw/bin/adb.exe": b"MZ" + bytes(4 * 1024 * 1024),
                      "/vtr/fw/bin/adb.exe.slow": b"3"})
        temporary = os.path.join(small, "bin", "adb.exe.tmp")
        proc = self.s.start("3\n")
        self.addCleanup(stop, proc)

        # Held once the program has watched a few pieces come (one every
        # 0.15 s; it looks ten times a second), well before the disk fills.
        def under_way():
            try:
                return os.path.getsize(temporary) >= 3 * 210 * 1024
            except OSError:
                return False
        self.assertTrue(wait_for(under_way, 60), self.s.calls())
        os.kill(proc.pid, signal.SIGSTOP)
        try:
            self.assertTrue(wait_for(lambda: not os.path.exists(temporary), 60))
        finally:
            os.kill(proc.pid, signal.SIGCONT)
        result = self.s.finish(proc)
        self.assertRun(result, BANNER + CHECKING_FILES + "下载必要的运行文件失败1\n" + DISK_FULL + EXIT_PROMPT,
                       code=1)

    def test_each_failure_says_its_own_cause(self):
        def cut_short(s):
            s.serve_tools()
            s.serve({"/vtr/fw/bin/adb.exe.cut": b""})

        def no_powershell(s):
            # What cmd answers for a program it cannot find (Wine's cmd too).
            s.serve_tools()
            s.scenario("powershell-exit", "9009")

        def one_file_gone(s):
            # A full package whose device tool a security product took.
            s.provision()
            os.remove(s.path("bin\\adb.exe"))

        def too_deep(s):
            # The longest file the program keeps there would pass 259.
            deep = os.path.join(s.work, "d" * (240 - len(windows_path(s.work)) - 1))
            os.makedirs(deep)
            os.rename(s.exe, os.path.join(deep, EXE_NAME))
            s.work, s.exe = deep, os.path.join(deep, EXE_NAME)

        # (the folder and server as found, output after the banner,
        # downloads made)
        failed = CHECKING_FILES + "下载必要的运行文件失败1\n"
        cases = {
            "a transfer cut short": (cut_short, failed + CUT_SHORT, 2),
            "no PowerShell": (no_powershell, failed + NO_POWERSHELL, 2),
            "a file gone from a full folder": (one_file_gone, failed + FILE_GONE, 2),
            "a folder too deep": (too_deep, TOO_DEEP, 0),
        }
        for name, (arrange, output, downloads) in cases.items():
            with self.subTest(name):
                self.s.close()
                self.s = Scratch()
                arrange(self.s)
                result = self.s.run("3\n")
                self.assertRun(result, BANNER + output + EXIT_PROMPT, code=1)
                self.assertEqual(len(self.s.calls("powershell")), downloads)
                self.assertNotIn("bin\\adb.exe.tmp", self.s.names())
                self.assertEqual(self.s.adb_calls(), [])

    def test_waits_one_key_per_retry_until_a_device_is_ready(self):
        self.s.provision()
        self.s.listings(LISTING_NONE,
                        "List of devices attached\r\nA\tunauthorized\r\nB\tdevice\r\n\r\n",
                        "List of devices attached\nB\tdevice\n\n")
        # Each key wait takes one byte of the pipe; the menu gets the rest.
        result = self.s.run("ab1\n")
        self.assertRun(result, BANNER + FILES_OK + NOT_CONNECTED + RETRY + several_devices("A", "B") + RETRY
                       + CONNECTED + MENU + EXTERNAL_HEADING + DONE + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), START_SERVER + [["devices"]] * 3 + switch_calls(0))
        self.assertEqual(self.s.download_commands(), [download_command(VERCHECK_URL, INSTALLER)])

    def test_an_emulator_beside_the_usb_device_is_passed_over_and_the_switch_names_usb(self):
        # The device tool's server connects by itself to an emulator on
        # loopback: alone it is never switched; a second USB device still
        # stops the switch, by name.
        self.s.provision()
        self.s.listings("List of devices attached\r\nemulator-5554\tdevice\r\n\r\n",
                        "List of devices attached\r\nemulator-5554\tdevice\r\nR58M12\tdevice\r\n"
                        "127.0.0.1:5585\toffline\r\nR58M34\tdevice\r\n\r\n",
                        "List of devices attached\r\nemulator-5554\tdevice\r\nR58M12\tdevice\r\n\r\n")
        result = self.s.run("ab2\n")
        self.assertRun(result, BANNER + FILES_OK + not_usb("emulator-5554") + RETRY
                       + several_devices("R58M12", "R58M34") + RETRY
                       + CONNECTED + MENU + ESIM_HEADING + DONE + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), START_SERVER + [["devices"]] * 3
                         + [["-d"] + call for call in switch_calls(3)])
        self.assertEqual(self.s.calls("adb")[4]["cmdline"].rstrip(" "),
                         "bin\\adb.exe -d shell \"mount -o remount,rw /\"")

    def test_ended_input_on_a_pipe_ends_the_device_wait(self):
        # "pause >nul" returns at once at ended input; the wait must not spin.
        both_builds.ended_input_ends_the_device_wait(self, RUNNER)

    def test_a_switch_whose_every_step_failed_exits_with_1(self):
        both_builds.a_switch_whose_every_step_failed(self, RUNNER)

    def test_an_offered_build_replaces_the_program_and_runs_in_its_console(self):
        self.s.serve({VERCHECK: self.s.stand_in()})  # any build of the program: it starts with MZ
        self.s.serve_tools()
        self.s.write(INSTALLER, b"MZ left by an earlier run")
        with open(os.path.join(self.s.fake, "build-status.txt"), "w") as f:
            f.write("7")
        args = ("a b", "%PATH%", "\u5361")
        result = self.s.run("2\n", args=args)
        self.assertHandedOver(self.s, result, code=7, args=args)
        self.assertEqual(self.s.names(), sorted([EXE_NAME, REPLACED]))

    def test_an_update_is_applied_in_a_folder_with_percent_signs(self):
        # cmd would read "%PATH%" as the variable and drop a lone "%".
        self.s.close()
        self.s = Scratch("100% x%PATH%y")
        self.s.serve({VERCHECK: self.s.stand_in()})
        result = self.s.run("3\n")
        self.assertHandedOver(self.s, result)
        self.assertEqual(self.s.names(), sorted([EXE_NAME, REPLACED]))

    def test_a_program_named_outside_the_ansi_code_page_is_replaced_and_nothing_else(self):
        # An ANSI path would hold "??.exe", a pattern that also names these.
        self.s.close()
        self.s = Scratch("\u7528\u6237 dir", exe_name="\u5361\u69fd.exe")
        others = {"QQ.exe": b"MZ QQ", "ab.exe": b"MZ ab", "\u5361\u69fd.txt": b"notes"}
        for name, data in others.items():
            self.s.write(name, data)
        self.s.serve({VERCHECK: self.s.stand_in()})
        result = self.s.run("3\n")
        self.assertHandedOver(self.s, result)
        self.assertEqual(self.s.names(), sorted(["\u5361\u69fd.exe", REPLACED, *others]))
        for name, data in others.items():
            self.assertEqual(self.s.read(name), data)

    def test_a_swap_that_cannot_be_made_leaves_the_program_and_the_run_goes_on(self):
        # The old image's new name is taken by a folder, which is not removed.
        os.makedirs(self.s.path(REPLACED + "\\kept"))
        self.s.provision()
        self.s.serve({VERCHECK: self.s.stand_in()})
        self.s.listings(LISTING_READY)
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual([c["tool"] for c in self.s.calls()], ["powershell", "adb", "adb"])
        self.assertEqual(self.s.names(), sorted([EXE_NAME, REPLACED, REPLACED + "\\kept", "bin", "mod"]
                                                + TOOL_FILES))
        self.assertEqual(self.s.read(EXE_NAME), self.s.program())

    def test_a_handed_over_build_does_not_ask_again_and_the_next_run_tidies_up(self):
        # A server that offers the program's own build at every check.
        program = self.s.program()
        self.s.serve({VERCHECK: program})
        self.s.provision()
        self.s.listings(LISTING_READY)
        result = self.s.run("3\n")
        # The new build, in the same output and with the same input, checks
        # the files, finds the device and shows the menu.
        self.assertRun(result, BANNER * 2 + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual([(c["tool"], c["mark"]) for c in self.s.calls()],
                         [("powershell", None), ("adb", None), ("adb", None)])
        self.assertEqual(self.s.read(EXE_NAME), program)
        tools = sorted(["bin", "mod"] + TOOL_FILES)
        self.assertEqual(self.s.names(), sorted([EXE_NAME, REPLACED] + tools))
        # The next start, with nothing offered, removes the old image.
        self.s.unserve(VERCHECK)
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.names(), sorted([EXE_NAME] + tools))

    def test_a_second_copy_waits_for_the_first_and_fetches_nothing_twice(self):
        both_builds.a_second_copy_waits_for_the_first_and_fetches_nothing_twice(self, RUNNER)

    def test_an_offered_build_that_is_no_program_is_refused(self):
        self.s.provision()
        self.s.serve({VERCHECK: b"<html>Sign in to the network</html>"})
        self.s.listings(LISTING_READY)
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.names(), sorted([EXE_NAME, "bin", "mod"] + TOOL_FILES))
        self.assertEqual([c["tool"] for c in self.s.calls()], ["powershell", "adb", "adb"])

    def test_a_runtime_file_that_is_no_whole_image_is_refused_or_fetched_again(self):
        page = b"MZ<html>Sign in to the network</html>"
        # Served: refused like a failed transfer, the earlier files kept.
        self.s.serve_tools()
        self.s.serve({"/vtr/fw/bin/AdbWinUsbApi.dll": page})
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + CHECKING_FILES + "下载必要的运行文件失败3\n" + NOT_WHOLE + EXIT_PROMPT,
                       code=1)
        self.assertEqual(self.s.names(), sorted([EXE_NAME, "bin"] + TOOL_FILES[:2]))
        self.assertEqual(self.s.adb_calls(), [])
        # Present: fetched again. A DLL where a program belongs is no program.
        self.s.serve_tools()
        self.s.write("bin\\7z.exe", self.s.stand_in_for("bin\\AdbWinApi.dll"))
        self.s.listings(LISTING_READY)
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.download_commands()[-3:], [
            download_command(VERCHECK_URL, INSTALLER), tool_download("bin\\AdbWinUsbApi.dll"),
            tool_download("bin\\7z.exe")])
        for name in TOOL_FILES:
            self.assertEqual(self.s.read(name), self.s.stand_in_for(name))

    def test_on_a_console_the_title_is_set_again_after_children(self):
        # Each stand-in retitles the console after it has looked, as the
        # Windows command interpreter does while it runs a command.
        with open(os.path.join(self.s.fake, "retitle"), "wb"):
            pass
        self.s.serve_tools()
        self.s.listings(LISTING_NONE, LISTING_READY)
        code, drawn = self.s.run_on_console("k2\n")
        self.assertEqual(code, 0)
        # "color 02": green on black.
        self.assertIn(b"\x1b[32m", drawn)
        titles = [(c["tool"], c["argv"][:1], c["title"]) for c in self.s.calls()]
        retitled = "retitled by adb"
        self.assertEqual(titles,
                         # after the set-up, then after each download
                         [("powershell", ["-NoProfile"], WINDOW_TITLE)] * 5
                         # after the download; after the key press
                         + [("adb", ["start-server"], WINDOW_TITLE)]
                         + [("adb", ["devices"], WINDOW_TITLE)] * 2
                         # before the menu, then not between the nine steps
                         + [("adb", ["shell"], WINDOW_TITLE)]
                         + [("adb", ["shell"], retitled)] * 8)


if __name__ == "__main__":
    wine.main()
