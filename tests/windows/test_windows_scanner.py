"""Resident security software under Wine: a stand-in scanner that opens each
freshly written file for a moment without letting it be renamed or deleted,
as the transfer ends (the runtime files, the version check's download) or
as the hand-over's build appears beside the program.

Set by the test registration as for tests/support/wine.py.
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine  # noqa: E402
from wine import (BUILD_STARTED, EXE_NAME, INSTALLER, REPLACED, TOOL_FILES, WINEPREFIX,  # noqa: E402
                  WINE_RUN, Scratch, WineCase, stop, wait_for, windows_path)
from scenario import (BANNER, CHECKING_FILES, CONNECTED, DONE, ESIM_HEADING, EXIT_PROMPT,  # noqa: E402
                      FILES_OK, HELD, LISTING_READY, MENU, VERCHECK)

STAGED = "vtr_new_build.tmp"
TEMPORARY = [name.split("\\")[1] + ".tmp" for name in TOOL_FILES]


class ScannerHolds(WineCase):
    def setUp(self):
        super().setUp()
        self.scanner_ends = []

    def start_scanner(self, hold_ms, watch=(), share_none=False):
        """The stand-in scanner, running until the test ends: it holds each
        file PowerShell wrote whole, and each path in `watch` once it
        appears, for `hold_ms`; with `share_none`, letting nobody read it."""
        fake = self.s.fake
        if share_none:
            with open(os.path.join(fake, "scan-share-none"), "w"):
                pass
        with open(os.path.join(fake, "scan-hold-ms.txt"), "w") as f:
            f.write(str(hold_ms))
        with open(os.path.join(fake, "scan-watch.txt"), "w", encoding="utf-8") as f:
            f.write("".join(windows_path(path) + "\n" for path in watch))
        with open(os.path.join(fake, "scan"), "w"):
            pass
        scanner = os.path.join(self.s.tools, "scanner.exe")
        with open(scanner, "wb") as f:
            f.write(self.s.stand_in())
        proc = subprocess.Popen([WINE_RUN, WINEPREFIX, scanner], cwd=self.s.tools,
                                env=self.s.environment(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

        def end():
            if proc.poll() is not None:
                return
            with open(os.path.join(fake, "stop-scanning"), "w"):
                pass
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                stop(proc)
        self.scanner_ends.append(end)
        self.addCleanup(end)

    def holds(self):
        try:
            with open(os.path.join(self.s.fake, "holds.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # A scanner that lets others read the file while it looks at it, and
    # one that lets nobody (share mode 0), which the check of the file's
    # contents waits for too.
    SHARING = {"reading shared": False, "nothing shared": True}

    def test_a_first_run_and_an_update_wait_for_a_scanner_that_holds_each_new_file(self):
        # A second's hold, as the transfer ends, on each runtime file and on
        # the offered build.
        for name, share_none in self.SHARING.items():
            with self.subTest(name):
                self.arrange(1000, share_none)
                result = self.s.run("2\n")
                self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + ESIM_HEADING + DONE + EXIT_PROMPT)
                self.assertEqual(self.holds(), TEMPORARY)
                self.assertEqual(self.s.names(), sorted([EXE_NAME, "bin", "mod"] + TOOL_FILES))

                self.s.serve({VERCHECK: self.s.stand_in()})
                result = self.s.run("3\n")
                self.assertRun(result, BANNER + BUILD_STARTED)
                self.assertEqual(self.holds(), TEMPORARY + [INSTALLER + ".tmp"])
                self.assertEqual(self.s.read(EXE_NAME), self.s.stand_in())

    def test_a_file_held_for_longer_than_the_wait_is_said_to_be_held(self):
        # Four seconds: more than the program waits. A runtime file ends the
        # run and says why; an offered build is no update.
        for name, share_none in self.SHARING.items():
            with self.subTest(name):
                self.arrange(4000, share_none)
                result = self.s.run("3\n")
                self.assertRun(result, BANNER + CHECKING_FILES + "下载必要的运行文件失败1\n" + HELD + EXIT_PROMPT,
                               code=1)
                self.assertNotIn("bin\\adb.exe", self.s.names())

                self.s.provision()
                self.s.serve({VERCHECK: self.s.stand_in()})
                result = self.s.run("3\n")
                self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
                self.assertEqual(self.s.read(EXE_NAME), self.s.program())
                self.assertEqual(self.holds(), [TEMPORARY[0], INSTALLER + ".tmp"])

    def arrange(self, hold_ms, share_none):
        """A scratch folder of the subtest's own (the last one's scanner
        ended first) with the runtime files served, a ready device and a
        scanner that holds each new file for `hold_ms`."""
        for end in self.scanner_ends:
            end()
        self.s.close()
        self.s = Scratch()
        self.start_scanner(hold_ms, share_none=share_none)
        self.s.serve_tools()
        self.s.listings(LISTING_READY)

    def test_a_kill_while_a_scanner_holds_the_staged_build_leaves_a_whole_program(self):
        # The working folder on a drive of its own, so that the build is
        # copied beside the program, where the scanner opens it as it is
        # written; the program is killed while the scanner holds it.
        other = self.other_drive("w")
        program_folder = self.s.work
        self.s.work = other
        self.s.provision()
        self.s.listings(LISTING_READY)
        # Big enough that the copy takes a while, however fast the scanner.
        build = self.s.stand_in() + b"\0" * (20 * 1024 * 1024)
        self.s.serve({VERCHECK: build})
        self.start_scanner(1500, watch=[os.path.join(program_folder, STAGED)])
        proc = self.s.start("3\n")
        self.addCleanup(stop, proc)
        holding = os.path.join(self.s.fake, "holding-1.txt")
        self.assertTrue(wait_for(lambda: os.path.exists(holding), 60), self.s.calls())
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
        self.assertEqual(self.holds(), [INSTALLER + ".tmp", STAGED])
        with open(os.path.join(program_folder, EXE_NAME), "rb") as f:
            self.assertEqual(f.read(), self.s.program())
        self.assertNotIn(REPLACED, os.listdir(program_folder))

        # Once the scanner has let go, the next start tidies up, asks again
        # and hands over to the new build.
        time.sleep(1.5)
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + BUILD_STARTED)
        with open(os.path.join(program_folder, EXE_NAME), "rb") as f:
            self.assertEqual(f.read(), build)
        self.assertEqual(sorted(os.listdir(program_folder)), sorted([EXE_NAME, REPLACED]))

    def test_a_program_whose_own_file_cannot_be_moved_asks_for_no_update(self):
        # Its folder takes new files, but the program's own file cannot be
        # renamed aside: a scanner holds it without letting it be renamed,
        # as Wine shows no access list (on Windows an administrator's copy
        # in a folder where users may add files, which this user may not
        # delete, is refused the same open for delete access). An offered
        # build could not be put in place, so none is asked for.
        self.s.provision()
        self.s.listings(LISTING_READY)
        self.s.serve({VERCHECK: self.s.stand_in()})
        self.start_scanner(60000, watch=[self.s.exe])
        holding = os.path.join(self.s.fake, "holding-1.txt")
        self.assertTrue(wait_for(lambda: os.path.exists(holding), 60), self.holds())
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.download_commands(), [])
        self.assertEqual(self.s.read(EXE_NAME), self.s.program())
        self.assertNotIn(INSTALLER, self.s.names())


if __name__ == "__main__":
    wine.main()
