"""The program with the real device tool (Debian's adb) against the simulated
device: what arrives at the device, and how the connection check reads the
real listing. The adb server runs on a private port with a private HOME.

Real adb reaches the simulated device over loopback, as a network device,
which the program never switches; the tests' build takes the one serial
VTR_TEST_LOOPBACK_DEVICE for a USB device (VTR_LOOPBACK_DEVICE, which no
Windows build accepts), so the device the program is to switch listens on
that port, and any other is a network device like any."""
import os
import queue
import shutil
import socket
import subprocess
import threading
import time

import harness
from scenario import (BANNER, CONNECTED, DONE, ESIM_HEADING, EXIT_PROMPT, EXTERNAL_HEADING,
                      FILES_OK, MENU, NOT_CONNECTED, NOT_SWITCHED, RETRY, not_usb, switch_calls)

ADB = shutil.which("adb")
SIM = os.environ.get("VTR_ADB_SIM")
# The serial the tests' build takes for its USB device: 127.0.0.1:PORT.
DEVICE_PORT = os.environ["VTR_TEST_LOOPBACK_DEVICE"].rpartition(":")[2]
WAIT = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Interactive:
    """The program with its standard input and output on pipes, read as it
    goes, so that keys are pressed only when it waits for them."""

    def __init__(self, scratch, env):
        self.proc = subprocess.Popen([scratch.exe], cwd=scratch.work, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = b""
        self.chunks = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            self.chunks.put(chunk)

    def wait_for(self, text):
        """Reads until the output so far ends with `text`; returns it all."""
        deadline = time.monotonic() + WAIT
        want = text.encode()
        while not self.out.endswith(want):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r after %r" % (text, self.out.decode()))
            try:
                self.out += self.chunks.get(timeout=left)
            except queue.Empty:
                pass
        return self.out.decode()

    def press(self, keys):
        self.proc.stdin.write(keys.encode())
        self.proc.stdin.flush()

    def finish(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=WAIT)
        self.kill()
        while not self.chunks.empty():
            self.out += self.chunks.get()
        return code, self.out.decode(), self.err

    def kill(self):
        """Ends the program if it still runs; keeps its standard error."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)
        if not self.proc.stderr.closed:
            self.err = self.proc.stderr.read()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass


class RealAdb(harness.Case):
    def setUp(self):
        super().setUp()
        self.assertTrue(ADB and SIM, "needs the adb tool and the simulated device")
        s = self.s
        s.provision()
        shutil.copy(os.path.realpath(ADB), s.path("bin", "adb.exe"))
        self.home = os.path.join(s.top, "home")
        os.makedirs(self.home)
        # The adb server writes its log (adb.UID.log) into TMPDIR.
        tmp = os.path.join(s.top, "tmp")
        os.makedirs(tmp)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "TMPDIR": tmp,
            "LANG": "C.UTF-8",
            "ANDROID_ADB_SERVER_PORT": str(free_port()),
            "CURL_CA_BUNDLE": s.ca,
        }
        self.adb("start-server")
        self.addCleanup(self.adb, "kill-server")
        self.sims = []
        self.addCleanup(self.stop_sims)

    def adb(self, *args, timeout=WAIT):
        return subprocess.run([ADB, *args], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout).stdout.decode()

    def start_device(self, state, port=DEVICE_PORT):
        """A simulated device: by default the one the program takes for its
        USB device; with port "0", a network device on a free port."""
        d = os.path.join(self.s.top, "device%d" % len(self.sims))
        os.makedirs(d)
        files = {k: os.path.join(d, k) for k in ("port", "log", "state")}
        proc = subprocess.Popen([SIM, "--port", port, "--port-file", files["port"], "--state", state,
                                 "--log", files["log"], "--state-file", files["state"]],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.sims.append(proc)
        files["proc"] = proc
        port = wait_until(lambda: read_text(files["port"]).strip() or proc.poll() is not None)
        self.assertTrue(read_text(files["port"]).strip(), "the simulated device did not start")
        files["serial"] = "127.0.0.1:" + read_text(files["port"]).strip()
        return files

    def stop_device(self, device):
        """Disconnects and ends a device, so that the next one can take its port."""
        self.adb("disconnect", device["serial"])
        harness.stop_process(device["proc"])

    def connect(self, device, listed_as):
        # Against a device that never answers, connect blocks for seconds; the
        # listing shows it at once, which is all the test needs.
        proc = subprocess.Popen([ADB, "connect", device["serial"]], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.sims.append(proc)
        self.assertTrue(wait_until(lambda: "%s\t%s\n" % (device["serial"], listed_as)
                                   in self.adb("devices")), self.adb("devices"))

    def stop_sims(self):
        for proc in self.sims:
            harness.stop_process(proc)

    def received(self, device):
        return read_text(device["log"]).splitlines()

    def test_each_column_reaches_the_device_exactly(self):
        for choice, slot, heading in (("1", 0, EXTERNAL_HEADING), ("2", 3, ESIM_HEADING)):
            with self.subTest(choice=choice):
                device = self.start_device("device")
                self.connect(device, "device")
                result = subprocess.run([self.s.exe], cwd=self.s.work, env=self.env,
                                        input=(choice + "\nx").encode(), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=60)
                self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + heading + DONE
                               + EXIT_PROMPT)
                self.assertEqual(self.received(device), [c for _, c in switch_calls(slot)])
                state = read_text(device["state"])
                self.assertIn("modem card slot: %d\n" % slot, state)
                self.assertIn("reboots: 1\n", state)
                self.stop_device(device)

    def test_unauthorized_and_offline_devices_are_not_ready(self):
        for state in ("unauthorized", "offline"):
            with self.subTest(state=state):
                device = self.start_device(state)
                self.connect(device, state)
                program = Interactive(self.s, self.env)
                try:
                    program.wait_for(BANNER + FILES_OK + NOT_CONNECTED + RETRY)
                    program.press("x")
                    program.wait_for(NOT_CONNECTED + RETRY)
                finally:
                    program.kill()
                self.assertEqual(program.err, b"")
                self.assertEqual(self.received(device), [])
                self.stop_device(device)

    def test_a_network_device_alone_is_never_switched(self):
        # As real adb lists a device it reaches over the network: named, and
        # sent nothing; with input ended the run stops after the retry prompt.
        device = self.start_device("device", port="0")
        self.connect(device, "device")
        result = subprocess.run([self.s.exe], cwd=self.s.work, env=self.env, input=b"",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertRun(result, BANNER + FILES_OK + not_usb(device["serial"]) + RETRY, code=1)
        self.assertEqual(self.received(device), [])

    def test_a_device_gone_after_the_check_is_reported(self):
        device = self.start_device("device")
        self.connect(device, "device")
        program = Interactive(self.s, self.env)
        try:
            program.wait_for(CONNECTED + MENU)
            self.adb("disconnect", device["serial"])
            program.press("2\n")
            program.wait_for(EXIT_PROMPT)
            code, out, err = program.finish()
        finally:
            program.kill()
        self.assertEqual(out, BANNER + FILES_OK + CONNECTED + MENU + ESIM_HEADING + NOT_SWITCHED
                         + EXIT_PROMPT)
        self.assertEqual((code, err), (1, b""))
        self.assertEqual(self.received(device), [])

    def test_a_device_that_appears_after_two_retries_is_found(self):
        device = self.start_device("device")
        program = Interactive(self.s, self.env)
        try:
            program.wait_for(NOT_CONNECTED + RETRY)
            program.press("a")
            program.wait_for(NOT_CONNECTED + RETRY + NOT_CONNECTED + RETRY)
            self.connect(device, "device")
            program.press("b")
            program.wait_for(CONNECTED + MENU)
            program.press("3\n")
            program.wait_for(EXIT_PROMPT)
            program.press("c")
            code, out, err = program.finish()
        finally:
            program.kill()
        self.assertEqual(out, BANNER + FILES_OK + (NOT_CONNECTED + RETRY) * 2 + CONNECTED + MENU
                         + EXIT_PROMPT)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.received(device), [])


if __name__ == "__main__":
    harness.run()
