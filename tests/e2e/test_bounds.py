"""A device tool that hangs and downloads that stall, trickle or never stop
growing, against a build whose bounds are small: 3 s for each call of the
device tool; 1 MiB for each download, ended when it brings less than
1 KB/s over 3 s (2 s for the version check)."""
import os
import time

import harness
import scenario
from scenario import (BANNER, CHECKING, CONNECTED, DONE, ESIM_HEADING, EXIT_PROMPT, FILES_OK,
                      LISTING_READY, MENU, NOT_SWITCHED, RETRY, switch_calls)

DEVICE_TOOL_SECONDS = 3
DOWNLOAD_SECONDS = 3
VERSION_CHECK_SECONDS = 2
MAX_BYTES = 1024 * 1024
# What a bounded wait may take beyond its bound: ending the tree, a slow CI.
SLACK = 3
NO_ANSWER = CHECKING + "[错误]ADB命令无响应\n请确认设备已通过USB连接电脑并开机\n"
START = BANNER + FILES_OK + CONNECTED


class Bounds(harness.Case):
    def setUp(self):
        super().setUp()
        self.s.provision()
        self.s.listings(LISTING_READY)

    def timed_run(self, stdin):
        started = time.monotonic()
        result = self.s.run(stdin)
        return result, time.monotonic() - started

    def assertNothingLeft(self, hung_calls):
        pids = self.s.hung_pids()
        self.assertEqual(len(pids), 2 * hung_calls)
        self.assertEqual(harness.still_running(pids), [])
        self.assertEqual(harness.processes_in(self.s.work), [])

    def test_a_hung_listing_is_reported_and_its_server_stopped_before_the_retry(self):
        # What the listing wrote before it hung counts for nothing.
        self.s.adb_hangs([1], before="List of devices attached\nA\tdevice\n")
        self.s.serve({})
        result, took = self.timed_run("k3\n")
        self.assertRun(result, BANNER + FILES_OK + NO_ANSWER + RETRY + CONNECTED + MENU
                       + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), [["devices"], ["kill-server"], ["devices"]])
        self.assertGreaterEqual(took, DEVICE_TOOL_SECONDS)
        self.assertLess(took, DEVICE_TOOL_SECONDS + SLACK)
        self.assertNothingLeft(1)

    def test_a_hung_server_stop_is_bounded_too(self):
        self.s.adb_hangs([1, 2])
        self.s.serve({})
        result, took = self.timed_run("k3\n")
        self.assertRun(result, BANNER + FILES_OK + NO_ANSWER + RETRY + CONNECTED + MENU
                       + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), [["devices"], ["kill-server"], ["devices"]])
        self.assertLess(took, 2 * DEVICE_TOOL_SECONDS + SLACK)
        self.assertNothingLeft(2)

    def test_a_slow_listing_within_the_bound_is_waited_for(self):
        self.s.adb_sleeps(1, DEVICE_TOOL_SECONDS - 1.5)
        self.s.serve({})
        self.assertRun(self.s.run("3\n"), START + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), [["devices"]])

    def test_a_hung_step_is_ended_with_its_child_and_the_switch_goes_on(self):
        # Call 1 is the listing; call 8 is step 7, the card switch.
        self.s.adb_hangs([8])
        self.s.serve({})
        result, took = self.timed_run("2\n")
        self.assertRun(result, START + MENU + ESIM_HEADING + DONE + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), [["devices"]] + switch_calls(3))
        self.assertLess(took, DEVICE_TOOL_SECONDS + SLACK)
        self.assertNothingLeft(1)

    def test_nine_hung_steps_are_a_switch_that_failed(self):
        self.s.adb_hangs(range(2, 11))
        self.s.serve({})
        result, took = self.timed_run("1\n")
        self.assertRun(result, START + MENU + "\n中兴 ZTE F30B Pro 切换卡槽至外置SIM卡\n"
                       + NOT_SWITCHED + EXIT_PROMPT, code=1)
        self.assertEqual(self.s.adb_calls(), [["devices"]] + switch_calls(0))
        self.assertLess(took, 9 * DEVICE_TOOL_SECONDS + SLACK)
        self.assertNothingLeft(9)

    def test_downloads_end_at_their_size_cap_or_when_too_slow_however_long_they_take(self):
        # 7-Zip is fetched last and never run, so whatever it holds the run
        # goes on once it is in place. (body, how the server sends it, the
        # cause of a failure or None when it is taken, the least time taken)
        cases = {
            "at the cap": (b"7" * MAX_BYTES, None, None, 0),
            "one byte over": (b"7" * (MAX_BYTES + 1), None, scenario.PAST_BOUND, 0),
            "a few bytes now and then": (b"7" * 4096, ("slow", "60"), scenario.TOO_SLOW, DOWNLOAD_SECONDS),
            "in even pieces over ten seconds": (b"7" * 200000, ("slow", "10"), None, 9),
            "half, then twelve seconds of silence": (b"7" * 200000, ("stall", "12"), scenario.TOO_SLOW,
                                                     DOWNLOAD_SECONDS),
        }
        for what, (body, sending, cause, least) in cases.items():
            with self.subTest(what):
                with harness.Scratch() as s:
                    s.provision()
                    os.remove(s.path("bin", "7z.exe"))
                    s.listings(LISTING_READY)
                    s.serve({"/vtr/fw/bin/7z.exe": body})
                    if sending:
                        with open(os.path.join(s.srv, "vtr", "fw", "bin", "7z.exe." + sending[0]), "w") as f:
                            f.write(sending[1])
                    started = time.monotonic()
                    result = s.run("3\n")
                    took = time.monotonic() - started
                    self.assertGreaterEqual(took, least)
                    if cause is None:
                        self.assertRun(result, START + MENU + EXIT_PROMPT)
                        self.assertEqual(s.read("bin/7z.exe"), body)
                    else:
                        self.assertRun(result, BANNER + "正在检查文件......\n下载必要的运行文件失败4\n"
                                       + cause + EXIT_PROMPT, code=1)
                        self.assertFalse(os.path.exists(s.path("bin", "7z.exe")))
                        self.assertLess(took, DOWNLOAD_SECONDS + SLACK)
                    self.assertFalse(os.path.exists(s.path("bin", "7z.exe.tmp")))
                    self.assertEqual(harness.processes_in(s.work), [])

    def test_an_offered_build_that_dribbles_is_no_update(self):
        self.s.serve({"/vtr/fw/vercheck.php": b"#!/bin/sh\necho new\n" + b"#" * 4096})
        with open(os.path.join(self.s.srv, "vtr", "fw", "vercheck.php.slow"), "w") as f:
            f.write("60")
        result, took = self.timed_run("3\n")
        self.assertRun(result, START + MENU + EXIT_PROMPT)
        self.assertLess(took, VERSION_CHECK_SECONDS + SLACK)
        self.assertEqual(self.s.names(), sorted(
            ["03_zide30vera_sw_bounds", "bin", "mod"]
            + ["bin/" + n for n in ("adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll", "7z.exe")]))
        self.assertEqual(harness.processes_in(self.s.work), [])


if __name__ == "__main__":
    harness.run()
