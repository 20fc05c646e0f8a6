"""Fetching the runtime files and the self-update, against the loopback
distribution server."""
import glob
import html
import http.server
import os
import re
import shutil
import threading
import time

import harness  # first: it puts tests/support on the path
import both_builds
import scenario
from harness import FAKE_ADB, TOOLS
from scenario import (BANNER, BIN_IS_A_FILE, CHECKING_FILES, CONNECTED, CUT_SHORT, DONE, ESIM_HEADING,
                      EXIT_PROMPT, FILE_GONE, FILES_OK, LISTING_READY, MENU, NOT_WHOLE, NOT_WRITABLE,
                      NO_ANSWER, NO_LOCK, VERCHECK, VERCHECK_REQUEST, WAITING, switch_calls)

TOOL_ORDER = list(TOOLS)
# A device tool big enough that a slow server takes seconds over it.
BIG_ADB = FAKE_ADB.encode() + b"#" * 300000 + b"\n"
SLOW_SECONDS = 3


class PlainServer:
    """Plain HTTP on a free loopback port, answering every GET with `body`
    and noting its path."""

    def __init__(self, body):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def failed(number, cause=NO_ANSWER):
    return BANNER + CHECKING_FILES + "下载必要的运行文件失败%d\n" % number + cause + EXIT_PROMPT


class RuntimeFiles(harness.Case):
    def test_first_run_in_an_empty_folder(self):
        both_builds.first_run_in_an_empty_folder(self, harness.RUNNER)

    def test_nothing_is_fetched_when_all_is_present_even_without_a_server(self):
        self.s.provision()
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)

    def test_each_missing_file_of_the_device_tool_is_fetched_on_its_own(self):
        # The first run fails on a library and leaves the tool alone in bin;
        # the next one completes it.
        self.s.serve({**TOOLS, TOOL_ORDER[1]: 500})
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run(""), failed(2), code=1)
        self.assertEqual(self.s.names(), ["03_zide30vera_sw_loopback", "bin", "bin/adb.exe"])
        served = os.path.join(self.s.srv, "vtr", "fw", "bin", "AdbWinApi.dll")
        os.remove(served + ".status")
        with open(served, "wb") as f:
            f.write(TOOLS[TOOL_ORDER[1]])
        self.assertRun(self.s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual([p for p, _ in self.s.requests()],
                         [VERCHECK_REQUEST] + TOOL_ORDER[:2] + [VERCHECK_REQUEST] + TOOL_ORDER[1:])
        for path, body in TOOLS.items():
            self.assertEqual(self.s.read(path[len("/vtr/fw/"):]), body)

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
                    self.assertEqual(s.names(), sorted(
                        ["03_zide30vera_sw_loopback", "bin"] + ["bin/" + p.rsplit("/", 1)[1] for p in fetched]))
                    self.assertEqual(s.adb_calls(), [])

    def test_a_device_tool_that_is_no_program_is_refused_or_fetched_again(self):
        # A captive portal's page served as the device tool: the shell would
        # run it, and every later start would find a device tool present.
        page = b"<html>Sign in to the network</html>\n"
        with self.subTest("served"):
            with harness.Scratch() as s:
                s.serve({**TOOLS, TOOL_ORDER[0]: page})
                self.assertRun(s.run("2\n"), failed(1, NOT_WHOLE), code=1)
                self.assertEqual([p for p, _ in s.requests()], [VERCHECK_REQUEST, TOOL_ORDER[0]])
                self.assertEqual(s.names(), ["03_zide30vera_sw_loopback", "bin"])
        with self.subTest("present"):
            with harness.Scratch() as s:
                s.provision()
                s.write("bin/adb.exe", page, 0o755)
                s.serve(TOOLS)
                s.listings(LISTING_READY)
                self.assertRun(s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
                self.assertEqual([p for p, _ in s.requests()], [VERCHECK_REQUEST, TOOL_ORDER[0]])
                self.assertEqual(s.read("bin/adb.exe"), FAKE_ADB.encode())
                self.assertEqual(s.adb_calls(), [["devices"]])

    def test_a_transfer_cut_short_says_so(self):
        self.s.serve({**TOOLS, TOOL_ORDER[0] + ".cut": b""})
        self.assertRun(self.s.run("2\n"), failed(1, CUT_SHORT), code=1)
        self.assertEqual(self.s.names(), ["03_zide30vera_sw_loopback", "bin"])

    def test_a_redirect_is_followed_only_to_https(self):
        # A redirect comes from the server's own HTTPS answer; one away from
        # https would let anyone on the way change the file, and is refused
        # before it is followed, though a plain server there would answer.
        body = TOOLS[TOOL_ORDER[0]]
        plain = PlainServer(body)
        self.addCleanup(plain.stop)
        cases = {
            "to https": ("https://%s/vtr/fw/moved/adb.exe" % scenario.HOST,
                         FILES_OK + CONNECTED + MENU + EXIT_PROMPT, 0, 1),
            "to http": ("http://127.0.0.1:%d/vtr/fw/moved/adb.exe" % plain.port,
                        CHECKING_FILES + "下载必要的运行文件失败1\n" + NO_ANSWER + EXIT_PROMPT, 1, 0),
        }
        for name, (location, output, code, followed) in cases.items():
            with self.subTest(name):
                with harness.Scratch() as s:
                    s.serve({**TOOLS, TOOL_ORDER[0] + ".redirect": location.encode(),
                             "/vtr/fw/moved/adb.exe": body})
                    s.listings(LISTING_READY)
                    self.assertRun(s.run("3\n"), BANNER + output, code=code)
                    self.assertEqual([p for p, _ in s.requests()].count("/vtr/fw/moved/adb.exe"), followed)
        self.assertEqual(plain.requests, [])

    def test_a_disk_that_fills_during_a_transfer_is_called_full(self):
        # The working folder on a volume of 3 MiB, and a device tool of 4
        # that comes in pieces: curl fails its write, and the disk is full.
        self.s.work = scenario.small_volume(self, self.s.top, 3)
        shutil.copy2(os.path.join(self.s.top, "work", self.s.exe_name), self.s.work)
        self.s.exe = os.path.join(self.s.work, self.s.exe_name)
        self.s.serve({**TOOLS, TOOL_ORDER[0]: b"#" * (4 * 1024 * 1024), TOOL_ORDER[0] + ".slow": b"2"})
        self.assertRun(self.s.run("3\n"), failed(1, scenario.DISK_FULL), code=1)
        self.assertEqual(sorted(os.listdir(self.s.work)), [self.s.exe_name, "bin"])
        self.assertEqual(os.listdir(os.path.join(self.s.work, "bin")), [])

    def test_seven_zip_missing_with_no_server(self):
        # The other three there: the full package would not help.
        self.s.provision()
        os.remove(self.s.path("bin", "7z.exe"))
        self.assertRun(self.s.run("2\n"), failed(4, FILE_GONE), code=1)
        self.assertFalse(os.path.exists(self.s.path("bin", "7z.exe.tmp")))

    def test_the_users_curl_settings_cannot_turn_verification_off(self):
        with open(os.path.join(self.s.top, ".curlrc"), "w") as f:
            f.write("insecure\n")
        self.s.serve(TOOLS)
        # A certificate that is not the server's is the one trusted.
        self.s.ca, _ = harness.dist_server.make_certificate(os.path.join(self.s.top, "other-cert"))
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("2\n"), failed(1), code=1)
        self.assertEqual(self.s.requests(), [])
        self.assertEqual(self.s.names(), ["03_zide30vera_sw_loopback", "bin"])

    def test_a_folder_that_cannot_work_says_why_and_fetches_nothing(self):
        # (what is in the way, where, output after the banner, requests made)
        cases = {
            "a file named bin": ("bin", "file", CHECKING_FILES + BIN_IS_A_FILE, [VERCHECK_REQUEST]),
            "a folder named vtr.lock": ("vtr.lock", "folder", NO_LOCK, []),
            "a folder at the temporary file's name": (
                "bin/adb.exe.tmp", "folder", CHECKING_FILES + "下载必要的运行文件失败1\n" + NOT_WRITABLE,
                [VERCHECK_REQUEST]),
        }
        for name, (path, kind, output, requests) in cases.items():
            with self.subTest(name):
                with harness.Scratch() as s:
                    if kind == "file":
                        s.write(path, "not a folder")
                    else:
                        os.makedirs(s.path(*path.split("/")))
                    s.serve(TOOLS)
                    self.assertRun(s.run(""), BANNER + output + EXIT_PROMPT, code=1)
                    self.assertEqual([p for p, _ in s.requests()], requests)
                    self.assertTrue(os.path.exists(s.path(*path.split("/"))))
                    self.assertFalse(os.path.exists(s.path("bin", "adb.exe")))


    def test_a_folder_that_cannot_be_written_runs_when_nothing_is_missing(self):
        # (what is missing, output, requests made)
        cases = {
            "nothing": (None, FILES_OK + CONNECTED + MENU + ESIM_HEADING + DONE + EXIT_PROMPT, 0),
            "the device tool": ("bin/adb.exe", CHECKING_FILES + scenario.UNWRITABLE + EXIT_PROMPT, 1),
            "mod": ("mod", CHECKING_FILES + scenario.UNWRITABLE + EXIT_PROMPT, 1),
        }
        for name, (missing, output, code) in cases.items():
            with self.subTest(name):
                with harness.Scratch() as s:
                    s.provision()
                    if missing == "mod":
                        os.rmdir(s.path("mod"))
                    elif missing:
                        os.remove(s.path(*missing.split("/")))
                    s.serve(dict(TOOLS, **{VERCHECK: NEW_BUILD}))
                    s.listings(LISTING_READY)
                    before = s.names()
                    with scenario.unwritable(self, s.work, s.path("bin")):
                        result = s.run("2\n")
                    # No update asked for: it could not be kept.
                    self.assertRun(result, BANNER + output, code=code)
                    self.assertEqual(s.requests(), [])
                    self.assertEqual(s.names(), before)
                    self.assertEqual(s.adb_calls(), [] if code else [["devices"]] + switch_calls(3))

    def test_a_program_whose_own_file_cannot_be_moved_asks_for_no_update(self):
        # Its folder takes new files, its own file cannot be renamed (an
        # immutable file, as root, stands for one this user may not move):
        # an offered build could never be put in place, so none is asked for.
        with harness.Scratch() as s:
            s.provision()
            s.serve({VERCHECK: NEW_BUILD})
            s.listings(LISTING_READY)
            with scenario.unwritable(self, s.exe):
                for _ in range(2):
                    result = s.run("3\n")
                    self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
            self.assertEqual(s.requests(), [])
            self.assertNotIn("vtr_installer.tmp", s.names())


SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# A string literal (with the literals that follow it, which the compiler joins
# to it), a comment or a character literal, in the order they come.
C_TOKEN = re.compile(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*|//[^\n]*|/\*.*?\*/|\'(?:[^\'\\\n]|\\.)+\'',
                     re.S)
# The program's lines that the page's list of messages leaves out, and why.
NOT_MESSAGES = {
    "Vantorel (VTR) 中兴微4G模块调试工具(Vantorel)": "the banner",
    "中兴 ZTE F30B Pro 切换卡槽": "the banner",
    "请使用 Win10 或 Win11 电脑运行本程序": "the banner",
    "开发与维护 Vantorel 工作室": "the banner",
    "更多信息 http://%s/vtr/": "the banner",
    "Vantorel 中兴 ZTE F30B Pro 切换卡槽": "the window's title",
    "请输入要继续的操作:": "the menu, which the page's steps explain",
    "1. 切至外置SIM卡": "the menu",
    "2. 切至内置eSIM": "the menu",
    "3. 退出程序": "the menu",
    "正在下载 %s  %s  %.1f MB/s": "the progress line, which the page shows at KB/s",
    "正在下载 %s  %s  等待服务器响应......": "said under the progress line's example",
    "、": "what joins the serials of the devices a refusal names",
    "等共%d台": "what ends a list of serials that did not all fit, which the page explains",
}


def program_lines():
    """Every line of text in the program's sources that is not plain ASCII:
    what it writes to the user."""
    lines = set()
    for path in glob.glob(os.path.join(SOURCE_ROOT, "src", "**", "*.cpp"), recursive=True):
        with open(path, encoding="utf-8") as f:
            code = f.read()
        for token in C_TOKEN.finditer(code):
            if not token.group(0).startswith('"'):
                continue
            text = "".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', token.group(0)))
            text = re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), text)
            lines.update(line for line in text.split("\n") if re.search(r"[^\x00-\x7f]", line))
    return lines


def printf_pattern(line):
    """A line with printf's conversions as a pattern of what it prints."""
    parts = re.split(r"(%[-.0-9]*[sdf])", line)
    return "".join(".+?" if i % 2 else re.escape(part) for i, part in enumerate(parts))


class InformationPage(harness.Case):
    def page(self):
        with open(os.path.join(SOURCE_ROOT, "server", "site", "index.html.in"), encoding="utf-8") as f:
            return f.read()

    def test_the_pages_messages_are_the_programs_own_lines_every_one(self):
        # From the sources, not from this harness's copies: a line changed in
        # the program alone fails here until the page says it too.
        program = program_lines()
        shown = [html.unescape(text) for text in re.findall(r'<span class="text">(.*?)</span>', self.page())]
        self.assertGreater(len(program), 40)
        for line in sorted(program):
            with self.subTest(line=line):
                if line in NOT_MESSAGES:
                    continue
                pattern = printf_pattern(line)
                self.assertTrue(any(re.fullmatch(pattern, text) for text in shown),
                                "the page does not show %r" % line)
        for text in shown:
            with self.subTest(shown=text):
                self.assertTrue(any(re.fullmatch(printf_pattern(line), text) for line in program),
                                "the program never writes %r" % text)
        self.assertEqual(sorted(set(NOT_MESSAGES) - program), [])

    def test_the_page_shows_each_failure_line_the_program_can_write(self):
        shown = self.page()
        for text in (scenario.NO_ANSWER, scenario.PAST_BOUND, scenario.TOO_SLOW, NOT_WHOLE, scenario.NOT_PINNED,
                     NOT_WRITABLE, scenario.HELD, FILE_GONE, CUT_SHORT, scenario.NO_POWERSHELL,
                     scenario.DISK_FULL, BIN_IS_A_FILE, NO_LOCK, scenario.UNWRITABLE,
                     scenario.NETWORK_SHARE, scenario.TOO_DEEP):
            for line in text.splitlines():
                self.assertIn('<span class="text">%s</span>' % line, shown)


NEW_BUILD = b"#!/bin/sh\necho \"new build in $PWD\"\nexit 0\n"


class SelfUpdate(harness.Case):
    def test_an_offered_build_replaces_the_program_and_runs(self):
        self.s.write("vtr_installer.tmp", "left by an earlier run")
        self.s.serve({VERCHECK: NEW_BUILD})
        result = self.s.run("2\n")
        self.assertRun(result, BANNER + "new build in %s\n" % self.s.work)
        self.assertEqual(self.s.read("03_zide30vera_sw_loopback"), NEW_BUILD)
        # The old file's second name, kept until the new build has started;
        # a build of the program removes it at its start, a script does not.
        self.assertEqual(self.s.names(), ["03_zide30vera_sw_loopback", "vtr_replaced.old"])
        with open(harness.PROGRAM, "rb") as f:
            self.assertEqual(self.s.read("vtr_replaced.old"), f.read())
        self.assertEqual(self.s.requests(), [(VERCHECK_REQUEST, "VTR/1.0")])

    def test_an_offered_build_that_cannot_start_gives_the_program_back(self):
        # A whole script as far as the image check can tell, which exec
        # refuses; then the run goes on as the program, which stays.
        self.s.provision()
        self.s.serve({VERCHECK: b"#!/nonexistent/interpreter\n"})
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        with open(harness.PROGRAM, "rb") as f:
            self.assertEqual(self.s.read("03_zide30vera_sw_loopback"), f.read())
        self.assertEqual(self.s.names(), [
            "03_zide30vera_sw_loopback", "bin", "bin/7z.exe", "bin/AdbWinApi.dll",
            "bin/AdbWinUsbApi.dll", "bin/adb.exe", "mod"])

    def test_no_build_offered_leaves_earlier_files_alone(self):
        self.s.provision()
        self.s.write("vtr_installer.tmp", "earlier build")
        self.s.write("update.bat", "earlier script")
        self.s.serve({VERCHECK: 500})
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.read("vtr_installer.tmp"), b"earlier build")
        self.assertEqual(self.s.read("update.bat"), b"earlier script")

    def test_a_body_that_is_no_whole_program_is_refused(self):
        with open(harness.PROGRAM, "rb") as f:
            program = f.read()
        # (body, served with no length and a clean close, as a transfer cut
        # short can look whole to the transfer tool)
        cases = {
            "empty": (b"", False),
            "a page": (b"<html>captive portal</html>", False),
            "a Windows image": (b"MZ\x90\x00", False),
            "ELF magic and junk": (b"\177ELF" + b"\x02\x01\x01" + b"junk" * 40, False),
            "half of a real build": (program[:len(program) // 2], True),
        }
        for name, (body, unsized) in cases.items():
            with self.subTest(body=name):
                with harness.Scratch() as s:
                    s.provision()
                    if unsized:
                        mark(s, VERCHECK, "unsized")
                    s.serve({VERCHECK: body})
                    s.listings(LISTING_READY)
                    self.assertRun(s.run("3\n"), BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
                    self.assertEqual(s.read("03_zide30vera_sw_loopback"), program)
                    self.assertFalse(os.path.exists(s.path("vtr_installer.tmp")))
                    self.assertFalse(os.path.exists(s.path("vtr_installer.tmp.tmp")))
                    self.assertEqual(len(s.requests()), 1)

    def test_a_handed_over_build_does_not_ask_again(self):
        # A server that offers the program's own build at every check.
        with open(harness.PROGRAM, "rb") as f:
            program = f.read()
        self.s.provision()
        # The device tool tells whether the mark reached it.
        self.s.write("bin/adb.exe", FAKE_ADB.replace(
            "#!/bin/sh\n", '#!/bin/sh\necho "${VTR_HANDED_OVER-unmarked}" >> "$FAKE_ADB_DIR/marks"\n', 1),
            0o755)
        self.s.serve({VERCHECK: program})
        self.s.listings(LISTING_READY)
        result = self.s.run("3\n")
        # Two banners: the run that handed over, then the new build's.
        self.assertRun(result, BANNER + BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.requests(), [(VERCHECK_REQUEST, "VTR/1.0")])
        self.assertEqual(self.s.read("03_zide30vera_sw_loopback"), program)
        with open(os.path.join(self.s.fake, "marks")) as f:
            self.assertEqual(f.read(), "unmarked\n")


def mark(scratch, path, kind, text=""):
    """A file beside a served one that changes how the server answers it."""
    full = os.path.join(scratch.srv, *(path.lstrip("/") + "." + kind).split("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


def serve_slowly(scratch, files, slow):
    for path in slow:
        mark(scratch, path, "slow", str(SLOW_SECONDS))
    scratch.serve(files)


def wait_for_request(scratch, path):
    """Waits, bounded, until the server has had a request for `path`."""
    deadline = time.monotonic() + harness.RUN_TIMEOUT
    while path not in [p for p, _ in scratch.requests()]:
        if time.monotonic() > deadline:
            raise AssertionError("no request for %s: %r" % (path, scratch.requests()))
        time.sleep(0.05)


class TwoCopies(harness.Case):
    """Two copies started in one working folder, the second while the first
    is fetching from a slow server."""

    def test_the_second_copy_waits_and_fetches_nothing_twice(self):
        both_builds.a_second_copy_waits_for_the_first_and_fetches_nothing_twice(self, harness.RUNNER)

    def test_an_offered_build_is_put_in_place_whole(self):
        with open(harness.PROGRAM, "rb") as f:
            # An ELF program runs the same with bytes after its end; these
            # make it new, and slow to fetch.
            build = f.read() + b"\0new build\0" + b"#" * 300000
        self.s.provision()
        serve_slowly(self.s, {VERCHECK: build}, [VERCHECK])
        self.s.listings(LISTING_READY)
        first = self.s.start("3\n")
        wait_for_request(self.s, VERCHECK_REQUEST)
        second = self.s.start("3\n")
        first, second = harness.finish(first), harness.finish(second)
        # Each copy hands over once. The second waits for the first's
        # version check, then finds the new build at its name and becomes
        # it without a check of its own; whether a new build then waits for
        # the other one's file check is the system's choice.
        rest = FILES_OK + CONNECTED + MENU + EXIT_PROMPT
        for result in (first, second):
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stderr, b"")
            self.assertEqual(result.stdout.decode("utf-8").replace(WAITING, ""), BANNER + BANNER + rest)
        self.assertTrue(second.stdout.decode("utf-8").startswith(BANNER + WAITING))
        self.assertEqual(self.s.read("03_zide30vera_sw_loopback"), build)
        self.assertEqual([p for p, _ in self.s.requests()], [VERCHECK_REQUEST])
        self.assertEqual(self.s.names(), [
            "03_zide30vera_sw_loopback", "bin", "bin/7z.exe", "bin/AdbWinApi.dll",
            "bin/AdbWinUsbApi.dll", "bin/adb.exe", "mod"])

    def test_closing_either_window_leaves_the_other_copys_files_whole(self):
        tools = {**TOOLS, TOOL_ORDER[0]: BIG_ADB}
        for closed in ("waiting", "fetching"):
            with self.subTest(closed=closed):
                with harness.Scratch() as s:
                    serve_slowly(s, tools, [TOOL_ORDER[0]])
                    s.listings(LISTING_READY)
                    fetching = s.start("3\n")
                    wait_for_request(s, TOOL_ORDER[0])
                    waiting = s.start("3\n")
                    time.sleep(1)  # well inside the slow transfer
                    if closed == "waiting":
                        harness.close_window(waiting)
                        self.assertRun(harness.finish(fetching),
                                       BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
                        fetched = TOOL_ORDER
                    else:
                        harness.close_window(fetching)
                        self.assertRun(harness.finish(waiting),
                                       BANNER + WAITING + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
                        # The transfer cut short is made again, in full.
                        fetched = TOOL_ORDER[:1] + TOOL_ORDER
                    self.assertEqual([p for p, _ in s.requests() if p != VERCHECK_REQUEST], fetched)
                    for path, body in tools.items():
                        self.assertEqual(s.read(path[len("/vtr/fw/"):]), body)
                    self.assertEqual(s.names(), [
                        "03_zide30vera_sw_loopback", "bin", "bin/7z.exe", "bin/AdbWinApi.dll",
                        "bin/AdbWinUsbApi.dll", "bin/adb.exe", "mod"])

if __name__ == "__main__":
    harness.run()
