"""The Windows build in a real Wine console, typed at like a user would.

With standard input and output on a pseudo-terminal, Wine gives the program
a console and draws it on that terminal as UTF-8 text, so what arrives on
the master side is what a user would read. The end-to-end tests in
test_windows_e2e.py see the program's output only through files and pipes.

Set by the test registration like tests/support/wine.py.
"""
import os
import pty
import re
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scenario import (BANNER, CONNECTED, DONE, ESIM_HEADING, EXIT_PROMPT,  # noqa: E402
                      LISTING_READY, MENU, WINDOW_TITLE)
import wine  # noqa: E402
from wine import RUN_TIMEOUT, WINE_RUN, WINEPREFIX, stop  # noqa: E402

FILES_OK = "正在检查文件......\n文件检查完成\n"
# Wine's console hides the cursor around each write and ends a line in CR CR
# LF (its CR LF, then the terminal's own CR before a line feed).
CURSOR = re.compile(rb"\x1b\[\?25[lh]")
TITLE = re.compile(rb"\x1b\]0;([^\x07]*)\x07")


def key_wait_ready(master):
    """Wine's console leaves the terminal in line mode until the program
    first reads it; a key typed before then never ends a line."""
    try:
        return not termios.tcgetattr(master)[3] & termios.ICANON
    except termios.error:
        return False


def on_screen(drawn):
    """The text of the console after Wine's first screen clear, titles
    apart, with the line ends the program wrote."""
    start = drawn.find(b"\x1b[H")
    text = CURSOR.sub(b"", drawn[start + 3:] if start >= 0 else drawn)
    titles = [t.decode("utf-8", "replace") for t in TITLE.findall(text)]
    text = TITLE.sub(b"", text).replace(b"\r\r\n", b"\n")
    if text.endswith(b"\x1b[m"):  # Wine's colours reset at exit
        text = text[:-3]
    return text, titles


def as_screen(text):
    """What stays on the screen of `text`: a carriage return goes back to
    the line's start, where the next characters overwrite the line."""
    lines = []
    for written in text.split("\n"):
        cells, at = [], 0
        for ch in written:
            if ch == "\r":
                at = 0
                continue
            if at < len(cells):
                cells[at] = ch
            else:
                cells.append(ch)
            at += 1
        lines.append("".join(cells).rstrip(" "))
    return "\n".join(lines)


class WindowsConsole(wine.WineCase):
    def run_typed(self, choice):
        """Runs the program on a terminal, types `choice` and Enter at the
        menu and then a key, once a second, until the program ends. Returns
        its exit code and all that was drawn until the terminal closed."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([WINE_RUN, WINEPREFIX, self.s.exe], cwd=self.s.work,
                                env=self.s.traced_environment(), stdin=slave, stdout=slave,
                                stderr=slave, start_new_session=True)
        os.close(slave)
        drawn = b""
        typed_choice = False
        last_key = 0.0
        deadline = time.monotonic() + RUN_TIMEOUT
        try:
            while True:
                if time.monotonic() > deadline:
                    stop(proc)
                    self.fail("no end within %d s; drawn so far: %r" % (RUN_TIMEOUT, drawn))
                chunk = wine.read_terminal(master, 0.2)
                if chunk == b"":
                    break
                if chunk:
                    drawn += chunk
                if not typed_choice and key_wait_ready(master):
                    os.write(master, choice.encode() + b"\r")
                    typed_choice = True
                # The device's last step comes just before the exit prompt.
                elif (typed_choice and proc.poll() is None and time.monotonic() - last_key > 1
                      and ["shell", "reboot"] in self.s.adb_calls()):
                    os.write(master, b"x")
                    last_key = time.monotonic()
            return (proc.wait(timeout=max(deadline - time.monotonic(), 1)),
                    wine.without_start_trace(drawn, self.s.calls()))
        finally:
            os.close(master)

    def test_the_chinese_text_reaches_the_console_intact(self):
        self.s.provision()
        self.s.listings(LISTING_READY)
        code, drawn = self.run_typed("2")
        self.assertEqual(code, 0)
        text, titles = on_screen(drawn)
        # The typed choice is echoed by the console's line editing.
        self.assertEqual(text.decode("utf-8", "backslashreplace"),
                         BANNER + FILES_OK + CONNECTED + MENU + "2\n" + ESIM_HEADING
                         + DONE + EXIT_PROMPT)
        self.assertTrue(titles)
        self.assertEqual(set(titles), {WINDOW_TITLE})

    def test_a_handed_over_build_ends_on_ctrl_c_and_the_old_one_with_it(self):
        # The old build waits for the new one ignoring Ctrl+C; the new one,
        # in the same console, must not have inherited that.
        with open(self.s.exe, "rb") as f:
            self.s.serve({"/vtr/fw/vercheck.php": f.read()})
        self.s.provision()
        self.s.listings(LISTING_READY)
        with open(os.path.join(self.s.fake, "ctrl-c"), "wb"):
            pass
        # Ended within the bound, the new build during its device check.
        _, drawn = self.s.run_on_console("3\n")
        text = on_screen(drawn)[0].decode("utf-8", "backslashreplace")
        self.assertIn(FILES_OK + "正在检测 ADB 连接状态......\n", text)
        self.assertNotIn(CONNECTED, text)
        self.assertNotIn(MENU, text)
        self.assertEqual(self.s.adb_calls(), [["start-server"], ["devices"]])

    def test_a_download_shows_how_far_it_has_got_and_then_todays_lines(self):
        # The stand-in PowerShell writes half of 7-Zip at once and the rest
        # 6 s on: the rate falls, then the line says it waits for the server.
        self.s.provision()
        os.remove(self.s.path("bin\\7z.exe"))
        # A whole program, so that the file check takes it: the stand-in
        # itself, with bytes after its end as an installer's archive has.
        with open(os.environ["VTR_WIN_FAKE"], "rb") as f:
            self.s.serve({"/vtr/fw/bin/7z.exe": f.read() + b"7" * 600000, "/vtr/fw/bin/7z.exe.stall": b"6"})
        self.s.listings(LISTING_READY)
        code, drawn = self.run_typed("2")
        self.assertEqual(code, 0)
        text = on_screen(drawn)[0].decode("utf-8", "backslashreplace")
        statuses = [line.rstrip(" ") for line in re.findall("正在下载 7z\\.exe  [^\r\n]*(?=\r)", text)]
        self.assertGreaterEqual(len(set(statuses)), 2, statuses)
        self.assertTrue(any(line.endswith("等待服务器响应......") for line in statuses), statuses)
        self.assertEqual(as_screen(text), BANNER + FILES_OK + CONNECTED + MENU + "2\n" + ESIM_HEADING
                         + DONE + EXIT_PROMPT)

if __name__ == "__main__":
    wine.main()
