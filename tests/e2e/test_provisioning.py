"""Fetching the runtime files and the self-update, against the loopback
distribution server."""
import os

import harness
from harness import (BANNER, CONNECTED, DONE, ESIM_HEADING, EXIT_PROMPT, FAKE_ADB, FILES_OK,
                     LISTING_READY, MENU, switch_calls)

VERCHECK = "/vtr/fw/vercheck.php"
VERCHECK_REQUEST = VERCHECK + "?dev=ZTE_F30BPRO_SW&ver=2025.12.01"
TOOLS = {
    "/vtr/fw/bin/adb.exe": FAKE_ADB.encode(),
    "/vtr/fw/bin/AdbWinApi.dll": b"MZ api",
    "/vtr/fw/bin/AdbWinUsbApi.dll": b"MZ usb api",
    "/vtr/fw/bin/7z.exe": b"MZ 7-zip",
}
TOOL_ORDER = list(TOOLS)
CHECKING_FILES = "正在检查文件......\n"


def failed(number):
    return BANNER + CHECKING_FILES + "下载必要的运行文件失败%d\n" % number + EXIT_PROMPT


class RuntimeFiles(harness.Case):
    def test_first_run_in_an_empty_folder(self):
        self.s.serve(TOOLS)
        self.s.listings(LISTING_READY)
        result = self.s.run("2\n")
        self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + ESIM_HEADING + DONE + EXIT_PROMPT)
        self.assertEqual(self.s.requests(), [(VERCHECK_REQUEST, "VTR/1.0")]
                         + [(path, "VTR/1.0") for path in TOOL_ORDER])
        for path, body in TOOLS.items():
            self.assertEqual(self.s.read(path[len("/vtr/fw/"):]), body)
        self.assertEqual(self.s.listing_names(), [
            "03_zide30vera_sw_loopback", "bin", "bin/7z.exe", "bin/AdbWinApi.dll",
            "bin/AdbWinUsbApi.dll", "bin/adb.exe", "mod"])
        self.assertEqual(self.s.adb_calls(), [["devices"]] + switch_calls(3))

    def test_nothing_is_fetched_when_all_is_present_even_without_a_server(self):
        self.s.provision()
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)

    def test_the_libraries_are_tied_to_the_device_tool(self):
        self.s.provision()
        os.remove(self.s.path("bin", "AdbWinApi.dll"))
        os.remove(self.s.path("bin", "7z.exe"))
        self.s.serve(TOOLS)
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual([p for p, _ in self.s.requests()], [VERCHECK_REQUEST, "/vtr/fw/bin/7z.exe"])

    def test_a_failed_fetch_stops_the_run_with_its_number(self):
        for missing, number in zip(TOOL_ORDER, (1, 2, 3, 4)):
            with self.subTest(missing=missing):
                with harness.Scratch() as s:
                    s.serve({**{p: b for p, b in TOOLS.items() if p != missing}, missing: 500})
                    result = s.run("2\n")
                    self.assertRun(result, failed(number), code=1)
                    fetched = TOOL_ORDER[:TOOL_ORDER.index(missing)]
                    self.assertEqual([p for p, _ in s.requests()], [VERCHECK_REQUEST] + fetched + [missing])
                    # What was fetched before the failure stays; nothing half-done does.
                    self.assertEqual(s.listing_names(), sorted(
                        ["03_zide30vera_sw_loopback", "bin"] + ["bin/" + p.rsplit("/", 1)[1] for p in fetched]))
                    self.assertEqual(s.adb_calls(), [])

    def test_seven_zip_missing_with_no_server(self):
        self.s.provision()
        os.remove(self.s.path("bin", "7z.exe"))
        self.assertRun(self.s.run("2\n"), failed(4), code=1)
        self.assertFalse(os.path.exists(self.s.path("bin", "7z.exe.tmp")))

    def test_a_file_named_bin_counts_as_present(self):
        self.s.write("bin", "not a folder")
        self.s.serve(TOOLS)
        self.assertRun(self.s.run(""), failed(1), code=1)
        self.assertEqual([p for p, _ in self.s.requests()], [VERCHECK_REQUEST, TOOL_ORDER[0]])
        self.assertEqual(self.s.read("bin"), b"not a folder")


NEW_BUILD = b"#!/bin/sh\necho \"new build in $PWD\"\nexit 0\n"


class SelfUpdate(harness.Case):
    def test_an_offered_build_replaces_the_program_and_runs(self):
        self.s.write("vtr_installer.tmp", "left by an earlier run")
        self.s.serve({VERCHECK: NEW_BUILD})
        result = self.s.run("2\n")
        self.assertRun(result, BANNER + "new build in %s\n" % self.s.work)
        self.assertEqual(self.s.read("03_zide30vera_sw_loopback"), NEW_BUILD)
        self.assertEqual(self.s.listing_names(), ["03_zide30vera_sw_loopback"])
        self.assertEqual(self.s.requests(), [(VERCHECK_REQUEST, "VTR/1.0")])

    def test_no_build_offered_leaves_earlier_files_alone(self):
        self.s.provision()
        self.s.write("vtr_installer.tmp", "earlier build")
        self.s.write("update.bat", "earlier script")
        self.s.serve({VERCHECK: 500})
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.read("vtr_installer.tmp"), b"earlier build")
        self.assertEqual(self.s.read("update.bat"), b"earlier script")

    def test_a_body_that_is_no_executable_is_refused(self):
        for body in (b"", b"<html>captive portal</html>", b"MZ\x90\x00"):
            with self.subTest(body=body):
                with harness.Scratch() as s:
                    s.provision()
                    s.serve({VERCHECK: body})
                    s.listings(LISTING_READY)
                    self.assertRun(s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
                    with open(harness.PROGRAM, "rb") as original:
                        self.assertEqual(s.read("03_zide30vera_sw_loopback"), original.read())
                    self.assertFalse(os.path.exists(s.path("vtr_installer.tmp")))
                    self.assertFalse(os.path.exists(s.path("vtr_installer.tmp.tmp")))


if __name__ == "__main__":
    harness.run()
