"""The hand-over to a new build under Wine when things go wrong: a build that
does not start, a second copy started during an update, a working folder on
another drive than the program, and folders where the program cannot work.

Set by the test registration as for tests/support/wine.py.
"""
import os
import stat
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine  # noqa: E402
from wine import (BUILD_STARTED, EXE_NAME, INSTALLER, REPLACED, TOOL_FILES, VERCHECK_URL,  # noqa: E402
                  Scratch, WineCase, crlf, download_command, so_far, stop, wait_for)
from scenario import (BANNER, BIN_IS_A_FILE, CHECKING_FILES, CONNECTED, DONE, ESIM_HEADING,  # noqa: E402
                      EXIT_PROMPT, FILES_OK, LISTING_READY, MENU, NO_LOCK, UNWRITABLE, VERCHECK,
                      WAITING, switch_calls, unwritable)



STAGED = "vtr_new_build.tmp"


def refused_by_the_loader(image):
    """A whole image as far as headers, sections and tables go, with
    SizeOfImage (optional header offset 56) 0: CreateProcessW refuses it."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    at = pe + 24 + 56
    return image[:at] + b"\0\0\0\0" + image[at + 4:]


class HandOver(WineCase):
    def test_a_build_that_does_not_start_gives_the_program_its_place_back(self):
        # (how the build fails, what is offered, the build's exit status)
        cases = {
            "refused by the loader": (refused_by_the_loader, None),
            "dies at once": (lambda image: image, "0xC0000005"),
        }
        for name, (offered, status) in cases.items():
            with self.subTest(name):
                self.s.close()
                self.s = Scratch()
                self.s.provision()
                self.s.serve({VERCHECK: offered(self.s.stand_in())})
                if status:
                    self.s.scenario("build-status.txt", status)
                self.s.listings(LISTING_READY)
                result = self.s.run("3\n")
                started = BUILD_STARTED if status else ""
                self.assertRun(result, BANNER + started + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
                self.assertEqual(self.s.read(EXE_NAME), self.s.program())
                tools = sorted(["bin", "mod"] + TOOL_FILES)
                self.assertEqual(self.s.names(), sorted([EXE_NAME] + tools))
                # The next start, with nothing offered, is an ordinary run.
                self.s.unserve(VERCHECK)
                result = self.s.run("3\n")
                self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
                self.assertEqual(self.s.names(), sorted([EXE_NAME] + tools))

    def test_two_starts_during_an_update_both_end_in_the_new_build(self):
        # The new build runs for seconds, as the user's session would; the
        # second start comes while the first hands over or waits for it.
        self.s.serve({VERCHECK: self.s.stand_in()})
        # The first copy's version check takes seconds, so that the second
        # always comes before the swap, however long Wine takes to start it;
        # else it might start the new build itself, which proves nothing.
        self.s.serve({VERCHECK + ".stall": b"3"})
        self.s.scenario("build-seconds.txt", "4")
        self.s.scenario("build-status.txt", "5")
        first = self.s.start("3\n", "first")
        time.sleep(0.7)
        second = self.s.start("3\n", "second")
        first, second = self.s.finish(first, "first"), self.s.finish(second, "second")
        for result in (first, second):
            # The copy that came second waited for the other's lock or not,
            # as the timing fell.
            self.assertEqual(result.stdout.replace(WAITING.replace("\n", "\r\n").encode(), b""),
                             (BANNER + BUILD_STARTED).replace("\n", "\r\n").encode())
            self.assertEqual((result.stderr, result.returncode), (b"", 5))
        # One version check: the copy that waited found the new build at
        # its name and started it instead of asking again.
        self.assertEqual(self.s.download_commands(), [download_command(VERCHECK_URL, INSTALLER)])
        self.assertEqual([(c["tool"], c["mark"]) for c in self.s.calls("build")], [("build", "1")] * 2)
        self.assertEqual(self.s.read(EXE_NAME), self.s.stand_in())

    def test_a_copy_that_waited_puts_right_a_hand_over_killed_between_its_renames(self):
        # The first copy holds the lock through a slow version check; the
        # second waits for it. Meanwhile the folder is made as a hand-over
        # killed between its two renames leaves it: the program set aside,
        # the staged build beside it, no file at the program's name.
        self.s.provision()
        self.s.listings(LISTING_READY)
        self.s.serve({VERCHECK: b"no program", VERCHECK + ".stall": b"8"})
        first = self.s.start("3\n", "first")
        self.addCleanup(stop, first)
        self.assertTrue(wait_for(lambda: self.s.calls("powershell"), 60), so_far(self.s, first, "first"))
        second = self.s.start("3\n", "second")
        self.addCleanup(stop, second)
        waiting = crlf(BANNER + WAITING)
        def second_waits():
            with open(os.path.join(self.s.top, "second.stdout"), "rb") as f:
                return f.read() == waiting
        self.assertTrue(wait_for(second_waits, 60), so_far(self.s, second, "second"))
        os.rename(self.s.path(EXE_NAME), self.s.path(REPLACED))
        self.s.write(STAGED, self.s.stand_in())
        first, second = self.s.finish(first, "first"), self.s.finish(second, "second")
        self.assertRun(first, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertRun(second, BANNER + WAITING + BUILD_STARTED)
        self.assertEqual(self.s.read(EXE_NAME), self.s.stand_in())
        self.assertNotIn(STAGED, self.s.names())

    def test_a_working_folder_on_another_drive_gets_the_build_copied_beside_the_program(self):
        # The program on Z:, its working folder on a drive of its own backed
        # by another file system, so that the build must be copied.
        other = self.other_drive("v")
        program_folder = self.s.work
        self.s.work = other
        self.s.serve({VERCHECK: self.s.stand_in()})
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + BUILD_STARTED)
        self.assertEqual([(c["tool"], c["cwd"]) for c in self.s.calls()],
                         [("powershell", "V:\\"), ("build", "V:\\")])
        with open(os.path.join(program_folder, EXE_NAME), "rb") as f:
            self.assertEqual(f.read(), self.s.stand_in())
        self.assertEqual(sorted(os.listdir(program_folder)), sorted([EXE_NAME, REPLACED]))
        self.assertEqual(os.listdir(other), [])

    def test_a_read_only_program_takes_two_updates_in_a_row(self):
        # Copied from a disc or a share, or unpacked by an archiver that
        # keeps the DOS read-only bit: Wine shows a file that nobody may
        # write as read-only. The old image set aside keeps the bit.
        exe = self.s.path(EXE_NAME)
        os.chmod(exe, 0o444)
        self.s.provision()
        self.s.listings(LISTING_READY)
        # The program itself first, which, handed over, asks no more.
        self.s.serve({VERCHECK: self.s.program()})
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.read(REPLACED), self.s.program())
        self.assertTrue(os.stat(exe).st_mode & stat.S_IWUSR)
        # Then a newer build, over the set-aside file of the first.
        os.chmod(exe, 0o444)
        self.s.serve({VERCHECK: self.s.stand_in()})
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + BUILD_STARTED)
        self.assertEqual(self.s.read(EXE_NAME), self.s.stand_in())
        self.assertTrue(os.stat(exe).st_mode & stat.S_IWUSR)
        self.assertEqual(self.s.read(REPLACED), self.s.program())

    def test_a_folder_where_the_program_cannot_work_says_what_to_do(self):
        # (what is in the way, a file or a folder, output after the banner,
        # version checks)
        cases = {
            "a file named bin": ("bin", "file", CHECKING_FILES + BIN_IS_A_FILE, 1),
            "a folder named vtr.lock": ("vtr.lock", "folder", NO_LOCK, 0),
        }
        for name, (path, kind, output, checks) in cases.items():
            with self.subTest(name):
                self.s.close()
                self.s = Scratch()
                if kind == "file":
                    self.s.write(path, b"not a folder")
                else:
                    os.makedirs(self.s.path(path))
                self.s.serve_tools()
                result = self.s.run("3\n")
                self.assertRun(result, BANNER + output + EXIT_PROMPT, code=1)
                self.assertEqual(self.s.download_commands(),
                                 [download_command(VERCHECK_URL, INSTALLER)] * checks)
                self.assertEqual(self.s.names(), sorted([EXE_NAME, path]))

    def test_a_folder_that_cannot_be_written_switches_when_nothing_is_missing(self):
        # A standard user's copy under Program Files, write-protected media.
        # (what is missing, output after the banner)
        cases = {
            "nothing": (None, FILES_OK + CONNECTED + MENU + ESIM_HEADING + DONE + EXIT_PROMPT),
            "the device tool": ("bin\\adb.exe", CHECKING_FILES + UNWRITABLE + EXIT_PROMPT),
        }
        for name, (missing, output) in cases.items():
            with self.subTest(name):
                self.s.close()
                self.s = Scratch()
                self.s.provision()
                if missing:
                    os.remove(self.s.path(missing))
                self.s.serve_tools()
                self.s.serve({VERCHECK: self.s.stand_in()})
                self.s.listings(LISTING_READY)
                before = self.s.names()
                with unwritable(self, self.s.work, self.s.path("bin")):
                    result = self.s.run("2\n")
                self.assertRun(result, BANNER + output, code=1 if missing else 0)
                # No update asked for: it could not be kept.
                self.assertEqual(self.s.download_commands(), [])
                self.assertEqual(self.s.names(), before)
                self.assertEqual(self.s.adb_calls(), [] if missing else [["start-server"], ["devices"]]
                                 + switch_calls(3))

    def test_a_program_whose_folder_cannot_be_written_asks_for_no_update(self):
        # The working folder can be written, the program's own cannot: an
        # offered build could never be put in place, so none is fetched.
        program_folder = self.s.work
        self.s.work = os.path.join(program_folder, "work")
        os.makedirs(self.s.work)
        self.s.provision()
        self.s.serve({VERCHECK: self.s.stand_in()})
        self.s.listings(LISTING_READY)
        with unwritable(self, program_folder):
            for _ in range(2):
                result = self.s.run("3\n")
                self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.download_commands(), [])
        self.assertEqual(sorted(os.listdir(program_folder)), [EXE_NAME, "work"])


if __name__ == "__main__":
    wine.main()
