"""The Windows build pinned to its runtime files, under Wine.

The program under test is pinned to VTR_WIN_PINNED_ADB (the stand-in device
tool, built when CMake configured) and to the text fixtures in
VTR_RUNTIME_FIXTURES for the other three files. Beside that it needs what
tests/support/wine.py needs. VTR_WIN_PACKAGE, when set, names the full package
to try (a release's, whose runtime files need not be those two); without it
the package is made of the program and those files by scripts/package.py.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scenario import (BANNER, CHECKING_FILES, CONNECTED, DONE, ESIM_HEADING, EXIT_PROMPT,  # noqa: E402
                      FILES_OK, LISTING_READY, MENU, NOT_PINNED, VERSION, switch_calls)
import wine  # noqa: E402
from wine import (EXE_NAME, INSTALLER, PROGRAM, RUN_TIMEOUT, START_SERVER, TOOL_FILES,  # noqa: E402
                  VERCHECK_URL, WINEPREFIX, WINE_RUN, Scratch, download_command, stop,
                  tool_download, wait_for)

PINNED_ADB = os.environ.get("VTR_WIN_PINNED_ADB", "")
FIXTURES = os.environ.get("VTR_RUNTIME_FIXTURES", "")
PACKAGE = os.environ.get("VTR_WIN_PACKAGE", "")
PACKAGE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "package.py")


def pinned(name):
    """The bytes the build pins for a runtime file ("bin\\\\7z.exe")."""
    path = PINNED_ADB if name == "bin\\adb.exe" else os.path.join(FIXTURES, name.split("\\")[1])
    with open(path, "rb") as f:
        return f.read()


def failed(number):
    return BANNER + CHECKING_FILES + "下载必要的运行文件失败%d\n" % number + NOT_PINNED + EXIT_PROMPT


class PinnedFiles(wine.WineCase):
    def scratch(self):
        s = Scratch()
        self.addCleanup(s.close)
        return s

    def put_pinned(self, s):
        for name in TOOL_FILES:
            s.write(name, pinned(name))
        os.makedirs(s.path("mod"))

    def serve_pinned(self, s):
        s.serve({"/vtr/fw/bin/" + name.split("\\")[1]: pinned(name) for name in TOOL_FILES})

    def test_matching_files_need_no_server(self):
        s = self.scratch()
        self.put_pinned(s)
        s.listings(LISTING_READY)
        self.assertRun(s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(s.download_commands(), [download_command(VERCHECK_URL, INSTALLER)])
        self.assertEqual(s.adb_calls(), [["start-server"], ["devices"]])

    def test_a_served_file_that_differs_is_refused_with_its_number_and_never_run(self):
        # The unpinned stand-in is a whole program, and would run.
        for number, name, body in ((1, "bin\\adb.exe", lambda s: s.stand_in() + b"\0other"),
                                   (3, "bin\\AdbWinUsbApi.dll", lambda s: s.stand_in_for(name))):
            with self.subTest(name):
                s = self.scratch()
                self.serve_pinned(s)
                s.serve({"/vtr/fw/bin/" + name.split("\\")[1]: body(s)})
                s.listings(LISTING_READY)
                self.assertRun(s.run("3\n"), failed(number), code=1)
                self.assertEqual(s.download_commands()[1:],
                                 [tool_download(n) for n in TOOL_FILES[:number]])
                self.assertEqual(s.names(), sorted([EXE_NAME, "bin"] + TOOL_FILES[:number - 1]))
                self.assertEqual(s.adb_calls(), [])

    def test_a_planted_file_is_replaced_before_anything_runs_it(self):
        s = self.scratch()
        self.put_pinned(s)
        s.write("bin\\adb.exe", s.stand_in() + b"\0planted")
        s.write("bin\\7z.exe", pinned("bin\\7z.exe")[:-1])
        self.serve_pinned(s)
        s.listings(LISTING_READY)
        self.assertRun(s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        # Only what differs is fetched, and the device tool runs once, after.
        self.assertEqual(s.download_commands()[1:],
                         [tool_download("bin\\adb.exe"), tool_download("bin\\7z.exe")])
        for name in TOOL_FILES:
            self.assertEqual(s.read(name), pinned(name))
        self.assertEqual(s.adb_calls(), [["start-server"], ["devices"]])

    def make_package(self, s):
        """The full package of the program and the files it pins, as a
        release makes it."""
        release = os.path.join(s.top, "release")
        runtime = os.path.join(s.top, "runtime")
        os.makedirs(release)
        os.makedirs(runtime)
        shutil.copyfile(PROGRAM, os.path.join(release, EXE_NAME))
        with open(os.path.join(release, "VERSION"), "w") as f:
            f.write(VERSION + "\n")
        for name in TOOL_FILES:
            with open(os.path.join(runtime, name.split("\\")[1]), "wb") as f:
                f.write(pinned(name))
        made = subprocess.run([sys.executable, PACKAGE_SCRIPT, release, runtime], check=True,
                              capture_output=True, timeout=60)
        return os.path.join(release, made.stdout.decode().strip())

    def test_the_full_package_runs_where_the_server_cannot_be_reached(self):
        # Extracted as a user's extractor does, into an empty folder; the
        # server answers nothing, as for a PC that goes online only through
        # the device whose card has no service.
        s = self.scratch()
        package = PACKAGE or self.make_package(s)
        extracted = tempfile.mkdtemp(prefix="extracted ", dir=s.top)
        with zipfile.ZipFile(package) as archive:
            archive.extractall(extracted)
        top = "03_zide30vera_sw-" + VERSION
        self.assertEqual(os.listdir(extracted), [top])
        s.work = os.path.join(extracted, top)
        s.exe = os.path.join(s.work, EXE_NAME)
        files = sorted([EXE_NAME, "bin", "mod"] + TOOL_FILES)
        self.assertEqual(s.names(), files)
        s.listings(LISTING_READY)
        self.assertRun(s.run("2\n"), BANNER + FILES_OK + CONNECTED + MENU + ESIM_HEADING + DONE + EXIT_PROMPT)
        self.assertEqual(s.download_commands(), [download_command(VERCHECK_URL, INSTALLER)])
        self.assertEqual(s.adb_calls(), START_SERVER + [["devices"]] + switch_calls(3))
        self.assertEqual(s.names(), files)

    def test_a_running_device_tool_is_replaced_and_later_removed(self):
        # A device-tool server that an earlier run started from a device tool
        # that is not the pinned one, still running: Windows will not
        # overwrite or delete its image.
        s = self.scratch()
        self.put_pinned(s)
        planted = s.stand_in() + b"\0planted"
        s.write("bin\\adb.exe", planted)
        server = subprocess.Popen([WINE_RUN, WINEPREFIX, s.path("bin\\adb.exe"), "linger"],
                                  cwd=s.work, env=s.environment(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        stop_lingering = os.path.join(s.fake, "stop-lingering")
        try:
            self.assertTrue(wait_for(lambda: s.adb_calls() == [["linger"]], RUN_TIMEOUT), s.calls())
            self.serve_pinned(s)
            s.listings(LISTING_READY)
            self.assertRun(s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
            self.assertEqual(s.read("bin\\adb.exe"), pinned("bin\\adb.exe"))
            self.assertEqual(s.read("bin\\adb.exe.old1"), planted)
            self.assertEqual(s.adb_calls(), [["linger"], ["start-server"], ["devices"]])
            # Still running: a second run leaves it where it is.
            self.assertRun(s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
            self.assertIn("bin\\adb.exe.old1", s.names())
            with open(stop_lingering, "wb"):
                pass
            server.wait(timeout=RUN_TIMEOUT)
        finally:
            with open(stop_lingering, "wb"):
                pass
            if server.poll() is None:
                stop(server)
        # Once it has ended, the next run removes it.
        self.assertRun(s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(s.names(), sorted([EXE_NAME, "bin", "mod"] + TOOL_FILES))
        self.assertEqual(len(s.download_commands()), 4)


if __name__ == "__main__":
    wine.main("VTR_WIN_PINNED_ADB", "VTR_RUNTIME_FIXTURES")
