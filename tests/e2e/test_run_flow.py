"""The run from the banner to the exit prompt, with every runtime file
present, no newer build offered, and a fake device tool."""
import fcntl
import os
import re
import resource
import select
import signal
import subprocess
import termios
import time

import harness  # first: it puts tests/support on the path
import both_builds
import scenario
from scenario import (BANNER, CHECKING, CONNECTED, DONE, ESIM_HEADING, EXIT_PROMPT,
                      EXTERNAL_HEADING, FILES_OK, LISTING_NONE, LISTING_READY, MENU, NOT_CONNECTED,
                      RETRY, SECOND_PROMPT, not_usb, several_devices, switch_calls)

START = BANNER + FILES_OK + CONNECTED


class RunFlow(harness.Case):
    def setUp(self):
        super().setUp()
        self.s.provision()
        self.s.serve({})  # the version check answers 404

    def test_choices_one_and_two_run_their_column(self):
        for stdin, slot in (("1\n", 0), ("2\n", 3), ("\n2\n", 3), ("\n1\n", 0)):
            with self.subTest(stdin=stdin):
                with harness.Scratch() as s:
                    s.provision()
                    s.listings(LISTING_READY)
                    result = s.run(stdin)
                    menu = MENU + (SECOND_PROMPT if stdin.startswith("\n") else "")
                    heading = EXTERNAL_HEADING if slot == 0 else ESIM_HEADING
                    self.assertRun(result, START + menu + heading + DONE + EXIT_PROMPT)
                    self.assertEqual(s.adb_calls(), [["devices"]] + switch_calls(slot))

    def test_other_answers_run_nothing(self):
        cases = {
            "3\n": MENU, "4\n": MENU, "12\n": MENU, " 1\n": MENU, "2 \n": MENU,
            "5\n2\n": MENU, "": MENU, "1234567891\n": MENU,
            "\n\n": MENU + SECOND_PROMPT, "\n": MENU + SECOND_PROMPT,
        }
        for stdin, shown in cases.items():
            with self.subTest(stdin=stdin):
                with harness.Scratch() as s:
                    s.provision()
                    s.listings(LISTING_READY)
                    self.assertRun(s.run(stdin), START + shown + EXIT_PROMPT)
                    self.assertEqual(s.adb_calls(), [["devices"]])

    def test_a_device_tool_that_reads_its_input_gets_none_of_the_menu_choice(self):
        self.s.listings(LISTING_READY)
        open(os.path.join(self.s.fake, "read-input"), "w").close()
        result = self.s.run("2\n")
        self.assertRun(result, START + MENU + ESIM_HEADING + DONE + EXIT_PROMPT)
        with open(os.path.join(self.s.fake, "input")) as f:
            self.assertEqual(f.read().split(), ["0"] * 10)

    def test_waits_a_key_per_retry_until_a_ready_device_is_listed(self):
        self.s.listings(LISTING_NONE,
                        "List of devices attached\nA\tdevice\nB\tdevice\n\n",
                        "List of devices attached\r\nA\toffline\r\n\r\n",
                        "List of devices attached\nA\tunauthorized\nB\trecovery\n\n",
                        "List of devices attached\nA\trecovery\r\n\r\n",
                        "List of devices attached\r\nB\tdevice\r\n\r\n")
        result = self.s.run("abcde2\n")
        self.assertRun(result, BANNER + FILES_OK + NOT_CONNECTED + RETRY + several_devices("A", "B") + RETRY
                       + NOT_CONNECTED + RETRY + several_devices("A", "B") + RETRY + NOT_CONNECTED + RETRY
                       + CONNECTED + MENU + ESIM_HEADING + DONE + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), [["devices"]] * 6 + switch_calls(3))

    def test_one_usb_device_beside_emulators_is_the_device(self):
        self.s.listings("List of devices attached\nR58M12\tdevice\nemulator-5554\tdevice\n"
                        "10.0.0.2:5555\tdevice\n\n")
        result = self.s.run("1\n")
        self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXTERNAL_HEADING + DONE + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), [["devices"]] + [["-d"] + call for call in switch_calls(0)])

    def test_an_emulator_or_network_device_alone_is_never_switched(self):
        # The user's device unplugged: what the tool still lists gets no
        # command, and the user is told what was listed.
        self.s.listings("List of devices attached\nemulator-5554\tdevice\n\n",
                        "List of devices attached\n192.168.1.7:5555\tdevice\n"
                        "adb-R58M12-Ab1Cd2._adb-tls-connect._tcp\tdevice\n\n",
                        "List of devices attached\nR58M12\tdevice\n\n")
        result = self.s.run("ab1\n")
        self.assertRun(result, BANNER + FILES_OK + not_usb("emulator-5554") + RETRY
                       + not_usb("192.168.1.7:5555", "adb-R58M12-Ab1Cd2._adb-tls-connect._tcp") + RETRY
                       + CONNECTED + MENU + EXTERNAL_HEADING + DONE + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), [["devices"]] * 3 + switch_calls(0))

    def test_ended_input_ends_the_device_wait(self):
        both_builds.ended_input_ends_the_device_wait(self, harness.RUNNER)

    def test_a_switch_whose_every_step_failed_is_reported(self):
        both_builds.a_switch_whose_every_step_failed(self, harness.RUNNER)

    def test_the_version_check_comes_first_and_nothing_is_fetched(self):
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("3\n"), START + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.requests(), [
            (scenario.VERCHECK_REQUEST, "VTR/1.0")])


TITLE = "\x1b]0;Vantorel 中兴 ZTE F30B Pro 切换卡槽\x07"
# The user's title goes on xterm's title stack first; the window is sized and coloured.
SET_UP = "\x1b[22;0t\x1b[8;30;68t\x1b[32;40m" + TITLE
# Colours reset and the user's title back, at exit and on a fatal signal.
AT_END = "\x1b[0m\x1b[23;0t"
TERMINAL_WAIT = 10


def drawn(text):
    """What the terminal shows of `text`: each line feed leaves as CR LF."""
    return text.replace("\n", "\r\n").encode()


# The title is set again after the version check's download, after the
# listing and before the menu.
UP_TO_MENU = (SET_UP.encode() + drawn(BANNER) + TITLE.encode() + drawn(FILES_OK + CHECKING)
              + TITLE.encode() + drawn(CONNECTED[len(CHECKING):]) + TITLE.encode())


class Terminal:
    """The program on a pseudo-terminal that is its controlling terminal,
    so that typed interrupt characters signal its foreground group."""

    def __init__(self, scratch):
        self.master, slave = os.openpty()

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT dumps no core

        self.proc = subprocess.Popen([scratch.exe], cwd=scratch.work, env=scratch.environment(),
                                     stdin=slave,
                                     stdout=slave, stderr=slave, start_new_session=True,
                                     preexec_fn=take_terminal)
        os.close(slave)
        self.out = b""
        self.seen = 0

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return None
        try:
            return os.read(self.master, 65536)
        except OSError:  # the program and its children have all gone
            return b""

    def read_until(self, text):
        """Reads until `text` is shown after what earlier calls waited for."""
        want = drawn(text)
        deadline = time.monotonic() + TERMINAL_WAIT
        while self.out.find(want, self.seen) < 0:
            left = deadline - time.monotonic()
            chunk = self._read(left) if left > 0 else None
            if not chunk:
                raise AssertionError("no %r after %r" % (want, self.out))
            self.out += chunk
        self.seen = self.out.find(want, self.seen) + len(want)

    def wait_until(self, condition, what):
        deadline = time.monotonic() + TERMINAL_WAIT
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("%s did not happen; shown: %r" % (what, self.out))
            time.sleep(0.02)

    def in_line_mode(self):
        lflag = termios.tcgetattr(self.master)[3]
        return lflag & (termios.ICANON | termios.ECHO) == termios.ICANON | termios.ECHO

    def type(self, data):
        os.write(self.master, data)

    def finish(self):
        """Waits for the program to end; returns its exit status (minus the
        signal that ended it) and everything it showed."""
        try:
            code = self.proc.wait(timeout=TERMINAL_WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end; shown: %r" % self.out)
        while True:
            chunk = self._read(1)
            if not chunk:
                break
            self.out += chunk
        return code, self.out

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TERMINAL_WAIT)
        os.close(self.master)


class OnATerminal(harness.Case):
    def start(self, s, delay=None):
        s.provision()
        s.listings(LISTING_READY)
        if delay:
            with open(os.path.join(s.fake, "delay"), "w") as f:
                f.write(delay)
        terminal = Terminal(s)
        self.addCleanup(terminal.close)
        return terminal

    def leave_at_menu(self, terminal):
        """Chooses 3 at the menu and presses a key at the exit prompt; returns
        the exit code and what the terminal showed."""
        terminal.read_until(MENU)
        terminal.type(b"3\n")
        terminal.read_until(EXIT_PROMPT)
        # A key typed while the terminal is still in line mode would be echoed.
        terminal.wait_until(lambda: not terminal.in_line_mode(), "single-key mode")
        terminal.type(b"k")
        return terminal.finish()

    def test_the_user_title_and_colours_come_back_at_exit(self):
        terminal = self.start(self.s)
        code, shown = self.leave_at_menu(terminal)
        self.assertEqual(shown, UP_TO_MENU + drawn(MENU + "3\n" + EXIT_PROMPT) + TITLE.encode()
                         + AT_END.encode())
        self.assertEqual(code, 0)
        self.assertTrue(terminal.in_line_mode())

    def test_a_download_shows_how_far_it_has_got_and_then_todays_lines(self):
        # A status line, rewritten in place, while 7-Zip comes in slowly or
        # stalls; erased when it is in, so the screen holds today's lines.
        status = re.compile(rb"\r([^\r\n]*)\x1b\[K")
        cases = [("slow", "3", "KB/s"), ("stall", "6", "等待服务器响应......")]
        for how, seconds, shown_text in cases:
            with self.subTest(how):
                with harness.Scratch() as s:
                    s.serve({"/vtr/fw/bin/7z.exe": b"7" * 600000})
                    with open(os.path.join(s.srv, "vtr", "fw", "bin", "7z.exe." + how), "w") as f:
                        f.write(seconds)
                    terminal = self.start(s)
                    os.remove(s.path("bin", "7z.exe"))
                    code, shown = self.leave_at_menu(terminal)
                    self.assertEqual(code, 0)
                    lines = [line.decode() for line in status.findall(shown)]
                    self.assertEqual(lines[-1], "")
                    self.assertTrue(all(line.startswith("正在下载 7z.exe  ") for line in lines[:-1]),
                                    lines)
                    self.assertGreaterEqual(len(set(lines[:-1])), 2, lines)
                    self.assertTrue(any(line.endswith(shown_text) for line in lines), lines)
                    today = UP_TO_MENU.replace(drawn(FILES_OK), drawn("正在检查文件......\n")
                                               + TITLE.encode() + drawn("文件检查完成\n"), 1)
                    self.assertEqual(status.sub(b"", shown), today + drawn(MENU + "3\n" + EXIT_PROMPT)
                                     + TITLE.encode() + AT_END.encode())

    def test_a_hand_over_leaves_the_title_stack_as_it_found_it(self):
        # The build exec'd in place pushes the user's title again, so the
        # run that hands over must pop its own push first.
        with open(harness.PROGRAM, "rb") as f:
            self.s.serve({"/vtr/fw/vercheck.php": f.read()})
        terminal = self.start(self.s)
        terminal.read_until(MENU)
        terminal.type(b"3\n")
        terminal.read_until(EXIT_PROMPT)
        terminal.wait_until(lambda: not terminal.in_line_mode(), "single-key mode")
        terminal.type(b"k")
        code, shown = terminal.finish()
        handed_over = SET_UP.encode() + drawn(BANNER) + TITLE.encode() + AT_END.encode()
        # The new build asks for no update, so no download sets the title.
        new_build = UP_TO_MENU.replace(drawn(BANNER) + TITLE.encode(), drawn(BANNER), 1)
        self.assertEqual(shown, handed_over + new_build + drawn(MENU + "3\n" + EXIT_PROMPT)
                         + TITLE.encode() + AT_END.encode())
        self.assertEqual(code, 0)

    def test_an_interrupt_typed_during_a_step_ends_the_program_and_the_step(self):
        # The step runs in a process group of its own, which the terminal's
        # signals no longer reach: the program passes them on and ends by
        # them too, running no further step, well before the step's bound.
        signals = ((b"\x03", signal.SIGINT, "^C"), (b"\x1c", signal.SIGQUIT, "^\\"))
        for hung in (False, True):
            for key, sig, echo in signals:
                with self.subTest(hung=hung, signal=sig.name):
                    with harness.Scratch() as s:
                        if hung:
                            s.adb_hangs([3])  # step 2
                        terminal = self.start(s, delay=None if hung else "0.5")
                        terminal.read_until(MENU)
                        terminal.type(b"2\n")
                        terminal.read_until("2\n" + ESIM_HEADING)
                        terminal.wait_until(lambda: len(s.adb_calls()) == 3
                                            and (not hung or len(s.hung_pids()) == 2), "step 2")
                        terminal.type(key)
                        code, shown = terminal.finish()
                        self.assertEqual(code, -sig)
                        self.assertEqual(shown, UP_TO_MENU + drawn(MENU + "2\n" + ESIM_HEADING)
                                         + echo.encode() + AT_END.encode())
                        self.assertEqual(s.adb_calls(), [["devices"]] + switch_calls(3)[:2])
                        self.assertEqual(harness.still_running(s.hung_pids()), [])
                        self.assertTrue(terminal.in_line_mode())

if __name__ == "__main__":
    harness.run()
