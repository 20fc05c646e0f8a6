"""How the Windows tests tell a start that Wine lost (tests/support/wine.py)
from one that the loader refused and from one that the program itself cut
short, on Wine's own trace of process starts; and that only a lost one
runs a failed test once more.

Set by the test registration as for tests/support/wine.py, VTR_WIN_PROGRAM
being the build with small bounds (3 s for each call of the device tool)."""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
import wine  # noqa: E402
from scenario import LISTING_READY  # noqa: E402
from wine import RUN_TIMEOUT, WINE_RUN, WINEPREFIX, WineCase  # noqa: E402

LAUNCHER = os.path.join(os.path.dirname(WINE_RUN), "wine-run-once-more.py")

LISTING = "bin\\adb.exe devices"


def begun_line(command):
    """The trace's line that begins the start of the command line
    `command` (blanks at its end aside)."""
    quoted = command.replace("\\", "\\\\").replace('"', '\\"').encode()
    return re.compile(rb'([0-9a-f]{4,}):trace:process:NtCreateUserProcess (L"[^"]*") image [^\n]* cmdline L"'
                      + re.escape(quoted) + rb' *" parent [^\n]*\n')


def without_completion(traced, calls, command, nth=0):
    """`traced` and `calls` as if the nth start of `command` had never
    completed and its stand-in had never run: no completion line, no
    record."""
    begun = list(begun_line(command).finditer(traced))[nth]
    thread, path = begun.groups()
    done = re.compile(thread + rb":trace:process:NtCreateUserProcess " + re.escape(path) + rb" pid [^\n]*\n")
    first = done.search(traced, begun.end())
    kept = [c for c in calls if c["cmdline"].rstrip(" ") == command]
    missing = kept[nth] if nth < len(kept) else None
    return traced[:first.start()] + traced[first.end():], [c for c in calls if c is not missing]


def lost(traced, calls):
    return [p.rsplit("\\", 1)[-1] for p in wine.lost_starts(traced, calls)]


class StartTrace(WineCase):
    def traced_run(self):
        """The interpreter starting a whole stand-in, then a device tool that
        the loader refuses; the raw error output, trace and all."""
        self.s.write("tools\\powershell.exe", self.s.stand_in())
        self.s.write("bin\\adb.exe", self.s.stand_in()[:4096])
        result = subprocess.run([WINE_RUN, WINEPREFIX, "cmd", "/c", "tools\\powershell.exe & bin\\adb.exe devices"],
                                cwd=self.s.work, env=self.s.traced_environment(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        return result.stderr

    def traced_program_run(self, hang=()):
        """A whole run of the program (the listing ready, k3 at its menu)
        with the device tool's calls `hang` hanging past their bound: its
        raw error output and the stand-ins' record."""
        self.s.provision()
        self.s.listings(LISTING_READY)
        self.s.adb_hangs(hang, before="List of devices attached\r\nA\tdevice\r\n")
        result = self.s.run("k3\n")
        self.assertEqual(result.stderr, b"")
        with open(os.path.join(self.s.top, "run.stderr"), "rb") as f:
            return f.read(), self.s.calls()

    def test_a_start_that_never_completed_is_lost_unless_the_loader_refused_it(self):
        traced = self.traced_run()
        begun = re.findall(rb":NtCreateUserProcess L\"[^\"]*\\\\([a-z]+\.exe)\" image ", traced)
        # Wine starts the interpreter itself, through a process of its own.
        self.assertEqual(begun, [b"cmd.exe", b"powershell.exe", b"adb.exe"], traced)
        refused = b'wine: failed to start L"' + wine.windows_path(self.s.path("bin\\adb.exe")).replace(
            "\\", "\\\\").encode() + b'"'
        self.assertIn(refused, traced)
        calls = self.s.calls()
        self.assertEqual([c["tool"] for c in calls], ["powershell"])
        # Only the loader's word is left of the trace.
        self.assertNotIn(b":trace:", wine.without_start_trace(traced, calls))
        self.assertEqual(lost(traced, calls), [])
        # The same trace had the stand-in's start not completed and no
        # record of it: lost.
        self.assertEqual(lost(*without_completion(traced, calls, "tools\\powershell.exe")), ["powershell.exe"])
        # Without the loader's word, the refused start counts as lost too.
        self.assertEqual(lost(traced.replace(refused, b""), calls), ["adb.exe"])

    def test_a_start_that_the_program_cut_short_is_not_lost(self):
        # The first listing hangs and the program ends its whole tree at
        # its bound: a start inside that tree that never completed (the tree
        # ended while the interpreter started the device tool) is the
        # program's doing, whatever else is missing.
        traced, calls = self.traced_program_run(hang=[2])
        self.assertEqual(len(re.findall(rb":trace:sync:NtTerminateJobObject ", traced)), 1, traced)
        self.assertEqual(lost(traced, calls), [])
        cut, cut_calls = without_completion(traced, calls, LISTING)
        self.assertEqual(len(cut_calls), len(calls) - 1)
        self.assertEqual(lost(cut, cut_calls), [])
        # It is the job's end that tells: without it, the same start is lost.
        self.assertEqual(lost(re.sub(rb"[0-9a-f]{4,}:trace:sync:NtTerminateJobObject [^\n]*\n", b"", cut),
                              cut_calls), ["adb.exe"])

    def test_a_start_is_lost_only_where_the_program_went_on_and_the_stand_in_left_no_record(self):
        traced, calls = self.traced_program_run()
        self.assertEqual(lost(traced, calls), [])
        cut, cut_calls = without_completion(traced, calls, "bin\\adb.exe start-server")
        self.assertEqual(lost(cut, cut_calls), ["adb.exe"])
        # The stand-in ran (the start completed, and the trace lost the line).
        self.assertEqual(lost(cut, calls), [])
        # The program was killed while the interpreter started it: the
        # trace ends there, and nothing of the program's comes after.
        begun = begun_line("bin\\adb.exe start-server").search(cut)
        self.assertEqual(lost(cut[:begun.end()], cut_calls), [])
        # The program's own start of the interpreter, lost: it went on.
        cmd, cmd_calls = without_completion(traced, calls, '"C:\\windows\\system32\\cmd.exe" /d /c bin\\adb.exe devices')
        self.assertEqual(lost(cmd, cmd_calls), ["cmd.exe"])

    def test_only_a_test_that_lost_a_start_runs_once_more(self):
        traced, calls = self.traced_program_run(hang=[2])
        cases = {
            "cut short": without_completion(traced, calls, LISTING),
            "lost": without_completion(traced, calls, "bin\\adb.exe start-server"),
        }
        for name, (trace, records) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                for file, data in (("trace", trace), ("calls", repr(records).encode())):
                    with open(os.path.join(folder, file), "wb") as f:
                        f.write(data)
                result = failing_suite(folder)
                with open(os.path.join(folder, "runs")) as f:
                    runs = len(f.read())
                log = os.path.join(folder, "wine-lost-starts.log")
                self.assertEqual(result.returncode, 1, result.stderr)
                if name == "lost":
                    self.assertEqual(runs, 2)
                    with open(log) as f:
                        note = f.read()
                    self.assertRegex(note, r"^lost_start_suite\.py Case\.test_fails: Wine lost the start of "
                                     r"\\\?\?\\Z:[^\n]*\\bin\\adb\.exe; the test runs once more\n$")
                    self.assertIn(note, result.stderr)
                else:
                    self.assertEqual(runs, 1)
                    self.assertFalse(os.path.exists(log))
                    self.assertNotIn("once more", result.stderr)


class UnitTestLauncher(unittest.TestCase):
    """cmake/wine-run-once-more.py, which runs the unit tests under Wine."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vtr launcher ")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.log = os.path.join(self.folder, "lost-starts.log")
        self.env = dict(os.environ, VTR_WINE_LOST_STARTS_LOG=self.log)

    def launch(self, *args, **popen):
        return subprocess.Popen([LAUNCHER, WINEPREFIX, *args], cwd=self.folder, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)

    def test_only_a_silent_exit_0_runs_once_more(self):
        # Each run notes itself in "runs" and says nothing: exit 0 is the
        # ending of a start that Wine lost; abort()'s 3 and an access
        # violation's status are the program's own, before main.
        cases = [("0", 2, 1), ("3", 1, 3), ("-1073741819", 1, 5), ("1", 1, 1)]
        for status, runs, code in cases:
            with self.subTest(status=status):
                for name in ("runs", "lost-starts.log"):
                    if os.path.exists(os.path.join(self.folder, name)):
                        os.remove(os.path.join(self.folder, name))
                proc = self.launch("cmd", "/c", "echo.>>runs& exit %s" % status)
                out, err = proc.communicate(timeout=RUN_TIMEOUT)
                try:
                    with open(os.path.join(self.folder, "runs"), "rb") as f:
                        ran = f.read().count(b"\n")
                except FileNotFoundError:
                    ran = 0
                self.assertEqual((ran, proc.returncode, out), (runs, code, b""), err)
                note = "cmd /c echo.>>runs& exit 0: ended with exit code 0 after [0-9]+ ms and no output; " \
                       "Wine lost its start, it runs once more\n"
                if runs == 2:
                    with open(self.log) as f:
                        self.assertRegex(f.read(), "^" + re.escape(note).replace(re.escape("[0-9]+"), "[0-9]+") + "$")
                    self.assertRegex(err.decode(), "^" + note + ".*again: it ran no test\n$")
                else:
                    self.assertFalse(os.path.exists(self.log))
                    self.assertEqual(err, b"")

    def test_the_end_of_a_run_names_the_tests_that_ran_once_more_and_nothing_else(self):
        def report():
            return subprocess.run([LAUNCHER, WINEPREFIX, "--report"], env=self.env, capture_output=True,
                                  text=True, timeout=60).stdout
        self.assertEqual(report(), "")
        self.launch("cmd", "/c", "exit 0").communicate(timeout=RUN_TIMEOUT)
        self.assertRegex(report(), r"^1 test\(s\) ran once more, Wine having lost a start:\n"
                                   r"  cmd /c exit 0: ended with exit code 0 after [0-9]+ ms and no output; "
                                   r"Wine lost its start, it runs once more\n$")
        subprocess.run([LAUNCHER, WINEPREFIX, "--clear"], env=self.env, check=True, timeout=60)
        self.assertEqual(report(), "")

    def test_a_hang_shows_its_last_line_and_leaves_nothing_behind(self):
        # The stand-in as a build of the program: it says so at once, then
        # stays a minute.
        hangs = os.path.join(self.folder, "hangs.exe")
        shutil.copy(wine.FAKE, hangs)
        with open(os.path.join(self.folder, "build-seconds.txt"), "w") as f:
            f.write("60")
        self.env["VTR_FAKE_DIR"] = wine.windows_path(self.folder)
        build_folder = os.path.dirname(WINEPREFIX)
        before = set(os.listdir(build_folder))
        proc = self.launch(hangs, start_new_session=True)
        try:
            line = b""
            deadline = time.monotonic() + RUN_TIMEOUT
            while not line.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], 1)
                if ready:
                    line += os.read(proc.stdout.fileno(), 100)
            self.assertEqual(line, wine.BUILD_STARTED.replace("\n", "\r\n").encode())
            self.assertIsNone(proc.poll())
        finally:
            wine.stop(proc)
            proc.stdout.close()
            proc.stderr.close()
        self.assertEqual([name for name in set(os.listdir(build_folder)) - before
                          if not name.endswith(".log")], [])


def failing_suite(folder):
    """Runs lost_start_suite.py (through wine.main) on the trace and record
    in `folder`."""
    env = dict(os.environ, VTR_LOST_START_FOLDER=folder,
               VTR_WINE_LOST_STARTS_LOG=os.path.join(folder, "wine-lost-starts.log"))
    return subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "lost_start_suite.py"), "Case.test_fails"],
                          env=env, capture_output=True, text=True, timeout=60)


if __name__ == "__main__":
    wine.main()
