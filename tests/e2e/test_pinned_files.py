"""A build pinned to the fixture runtime files (tests/fixtures/runtime_files):
only files whose SHA-256 matches the pins are kept, put in place or run.

The pinned device tool hands each call to the fake device tool, which the
tests put at $FAKE_ADB_DIR/fake_adb. VTR_RUNTIME_FIXTURES names the folder
of fixtures."""
import os

import harness
import scenario
from harness import FAKE_ADB
from scenario import (BANNER, CHECKING_FILES, CONNECTED, DONE, ESIM_HEADING, EXIT_PROMPT, FILES_OK,
                      LISTING_READY, MENU, VERCHECK_REQUEST, switch_calls)

FIXTURES = os.environ.get("VTR_RUNTIME_FIXTURES", "")
NAMES = ["adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll", "7z.exe"]


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def served(name):
    return "/vtr/fw/bin/" + name


# A device tool that is not the pinned one: were it ever run, it would leave
# a mark.
PLANTED_ADB = b'#!/bin/sh\necho ran >> "$FAKE_ADB_DIR/planted-ran"\nexit 0\n'


def different(name):
    return PLANTED_ADB if name == "adb.exe" else b"MZ another " + name.encode()


def failed(number):
    return BANNER + CHECKING_FILES + "下载必要的运行文件失败%d\n" % number + scenario.NOT_PINNED + EXIT_PROMPT


def with_fake_adb(scratch):
    with open(os.path.join(scratch.fake, "fake_adb"), "w") as f:
        f.write(FAKE_ADB)
    os.chmod(os.path.join(scratch.fake, "fake_adb"), 0o755)
    return scratch


class PinnedFiles(harness.Case):
    def setUp(self):
        super().setUp()
        with_fake_adb(self.s)

    def put(self, scratch, files):
        """`files` ({name: bytes}) into bin/ of the working folder."""
        for name, body in files.items():
            scratch.write("bin/" + name, body, 0o755)

    def planted_ran(self, scratch):
        return os.path.exists(os.path.join(scratch.fake, "planted-ran"))

    def test_matching_files_need_no_server(self):
        self.put(self.s, {name: fixture(name) for name in NAMES})
        os.makedirs(self.s.path("mod"))
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), [["devices"]])

    def test_a_first_run_takes_the_pinned_files(self):
        self.s.serve({served(name): fixture(name) for name in NAMES})
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("2\n"),
                       BANNER + FILES_OK + CONNECTED + MENU + ESIM_HEADING + DONE + EXIT_PROMPT)
        self.assertEqual([p for p, _ in self.s.requests()],
                         [VERCHECK_REQUEST] + [served(n) for n in NAMES])
        for name in NAMES:
            self.assertEqual(self.s.read("bin/" + name), fixture(name))
        self.assertEqual(self.s.adb_calls(), [["devices"]] + switch_calls(3))

    def test_a_served_file_that_differs_is_refused_with_its_number_and_never_run(self):
        # In an empty folder, and over an earlier file that differs too,
        # which stays exactly as it was.
        for number, name in enumerate(NAMES, 1):
            for earlier in (None, b"#!/bin/sh\n# an earlier, damaged copy\n"):
                with self.subTest(file=name, earlier=earlier is not None):
                    with with_fake_adb(harness.Scratch()) as s:
                        self.put(s, {n: fixture(n) for n in NAMES[:number - 1]})
                        if earlier is not None:
                            self.put(s, {name: earlier})
                        s.serve({**{served(n): fixture(n) for n in NAMES}, served(name): different(name)})
                        s.listings(LISTING_READY)
                        self.assertRun(s.run("2\n"), failed(number), code=1)
                        self.assertEqual([p for p, _ in s.requests()], [VERCHECK_REQUEST, served(name)])
                        present = ["bin/" + n for n in NAMES[:number - 1]]
                        if earlier is not None:
                            present.append("bin/" + name)
                            self.assertEqual(s.read("bin/" + name), earlier)
                        self.assertEqual(s.names(),
                                         sorted(["03_zide30vera_sw_pinned_loopback", "bin"] + present))
                        self.assertEqual(s.adb_calls(), [])
                        self.assertFalse(self.planted_ran(s))

    def test_a_planted_or_cut_short_file_is_replaced_before_anything_runs_it(self):
        cases = {
            "a planted device tool": ("adb.exe", PLANTED_ADB),
            "a device tool cut short": ("adb.exe", fixture("adb.exe")[:40]),
            "an empty device tool": ("adb.exe", b""),
            "a library of another version": ("AdbWinUsbApi.dll", different("AdbWinUsbApi.dll")),
            "7-Zip cut short": ("7z.exe", fixture("7z.exe")[:-1]),
        }
        for case, (name, body) in cases.items():
            with self.subTest(case):
                with with_fake_adb(harness.Scratch()) as s:
                    self.put(s, {n: fixture(n) for n in NAMES})
                    self.put(s, {name: body})
                    os.makedirs(s.path("mod"))
                    s.serve({served(n): fixture(n) for n in NAMES})
                    s.listings(LISTING_READY)
                    self.assertRun(s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
                    # Only the file that differs is fetched.
                    self.assertEqual([p for p, _ in s.requests()], [VERCHECK_REQUEST, served(name)])
                    for n in NAMES:
                        self.assertEqual(s.read("bin/" + n), fixture(n))
                    self.assertEqual(s.adb_calls(), [["devices"]])
                    self.assertFalse(self.planted_ran(s))


if __name__ == "__main__":
    if not FIXTURES:
        raise SystemExit("VTR_RUNTIME_FIXTURES is not set")
    harness.run()
