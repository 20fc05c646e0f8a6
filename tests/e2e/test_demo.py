"""scripts/run.sh as a user meets it: in a terminal, waiting for the menu,
typing 2, pressing a key at the end. The device's state that the demo prints
after the run must show the eSIM slot, and nothing the demo started may be
left running once it has ended."""
import os
import pty
import select
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

import harness
from scenario import DONE, ESIM_HEADING, EXIT_PROMPT, MENU, RETRY

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The demo builds the program for its server's port first: minutes on a
# loaded two-core machine.
TO_MENU = 480
STEP = 60


class Demo(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="vtr-demo-test.")
        # The demo's nginx workers and PHP run as nobody when this runs as
        # root: they reach the demo's folders through this one.
        os.chmod(self.scratch, 0o755)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.scratch])
        self.tmp = os.path.join(self.scratch, "tmp")
        os.mkdir(self.tmp)
        # Every process of the demo inherits this, the adb server too.
        self.mark = "VTR_DEMO_TEST=" + uuid.uuid4().hex
        self.output = b""

    def start(self):
        env = dict(os.environ)
        env.update({
            "TMPDIR": self.tmp,
            "VTR_RUN_BUILD": os.environ["VTR_DEMO_BUILD"],
            "TERM": "xterm",
            self.mark.split("=")[0]: self.mark.split("=")[1],
        })
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(ROOT)
                os.execve("/bin/bash", ["bash", "scripts/run.sh"], env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.addCleanup(self.stop)

    def stop(self):
        try:
            os.killpg(self.pid, signal.SIGHUP)
        except ProcessLookupError:
            pass
        # What a failed demo left behind goes too, so that it spoils no
        # later test.
        for line in self.left_running():
            try:
                os.kill(int(line.split()[0]), signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.close(self.fd)
        except OSError:
            pass

    def text(self):
        # The terminal turns each line feed into CR LF.
        return self.output.decode("utf-8", "replace").replace("\r\n", "\n")

    def read_until(self, wanted, seconds, instead=()):
        deadline = time.monotonic() + seconds
        while wanted not in self.text():
            for other in instead:
                if other in self.text():
                    self.fail("%r came before %r; the demo printed:\n%s" % (other, wanted, self.text()))
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("no %r within %d s; the demo printed:\n%s" % (wanted, seconds, self.text()))
            ready, _, _ = select.select([self.fd], [], [], min(left, 1.0))
            if ready and not self.read_some():
                self.fail("the demo ended before %r; it printed:\n%s" % (wanted, self.text()))

    def read_some(self):
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # EIO: every holder of the terminal has closed it
            data = b""
        self.output += data
        return bool(data)

    def read_to_end(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if ready and not self.read_some():
                break
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        self.fail("the demo did not end; it printed:\n%s" % self.text())

    def left_running(self):
        """Processes started by the demo that still run: they carry its mark
        in their environment, or name its scratch folder."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    environ = f.read()
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    cmdline = f.read()
                cwd = os.readlink("/proc/%s/cwd" % name)
            except OSError:
                continue
            if (self.mark.encode() in environ.split(b"\0") or self.tmp.encode() in cmdline
                    or cwd.startswith(self.tmp)) and harness.running(int(name)):
                found.append("%s %s" % (name, cmdline.replace(b"\0", b" ").decode("utf-8", "replace")))
        return found

    def test_switch_to_the_esim_reaches_the_device_and_the_demo_stops_all(self):
        self.start()
        # A failed file check or a device that is not found ends the wait.
        self.read_until(MENU, TO_MENU, instead=(EXIT_PROMPT, RETRY))
        os.write(self.fd, b"2\n")
        self.read_until(ESIM_HEADING, STEP)
        self.read_until(DONE + EXIT_PROMPT, STEP)
        os.write(self.fd, b"x")
        code = self.read_to_end(STEP)
        text = self.text()
        self.assertEqual(code, 0, text)
        self.assertIn("--- the program ended with exit code 0 ---\n", text)
        before = text.split("--- the device's state before the switch ---\n", 1)[1]
        self.assertIn("\nactive slot: 0\n", before.split("--- 03_zide30vera_sw", 1)[0])
        after = text.split("--- the device's state after ---\n", 1)[1]
        for line in ("/etc/sim_esim: 3", "/etc_rw/sim_esim: 3", "/etc_rw/cust_sim_esim: 3",
                     "/sys/tw_info/default_sim_mode: 3", "/sys/tw_info/sim_esim: 3",
                     "modem card slot: 3", "active slot: 3", "reboots: 1", "commands: 9"):
            self.assertIn(line + "\n", after)
        # The demo waits for what it stops; a killed process may need a
        # moment more to be gone on a loaded machine.
        deadline = time.monotonic() + 5
        while self.left_running() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.left_running(), [])
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
