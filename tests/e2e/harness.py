"""The POSIX build's end-to-end runs: the scratch folder
(tests/support/scratch.py) with the fake device tool at bin/adb.exe, the
loopback distribution server, and bounded runs of the program. What the
program is expected to write is in tests/support/scenario.py."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import both_builds  # noqa: E402
import dist_server  # noqa: E402
import scratch  # noqa: E402
from scenario import HOST, USER_AGENT  # noqa: E402

PROGRAM = None  # set from the command line by run()
PORT = int(HOST.rsplit(":", 1)[1])
RUN_TIMEOUT = 60


# The stand-in device tool, reading its scenario in scratch.py's vocabulary.
# Records each call's arguments, one call per line, each argument bracketed,
# outside the working folder; "devices" prints the listing the test chose for
# this call (listing.N), else the default one (listing). Call K (counting
# every call) exits with the status in status.K, else the one in status, else
# 0; with a file "delay", each shell call first sleeps that many seconds.
# With sleep.K, call K first sleeps that many seconds; with hang.K, it writes
# what that file holds and hangs, with a child of its own that keeps its
# output open, after adding "<child pid> <own pid>" to the file pids. With a
# file "read-input", each call first reads its standard input to the end, as
# "adb shell" does, and adds the count of bytes it got to the file "input".
FAKE_ADB = r"""#!/bin/sh
d="$FAKE_ADB_DIR"
[ -f "$d/read-input" ] && wc -c | tr -d ' ' >> "$d/input"
line=; for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$d/calls"
k=$(( $(wc -l < "$d/calls") ))
[ -f "$d/sleep.$k" ] && sleep "$(cat "$d/sleep.$k")"
if [ -f "$d/hang.$k" ]; then
  cat "$d/hang.$k"
  sleep 600 &
  echo "$! $$" >> "$d/pids"
  wait
fi
if [ "$1" = devices ]; then
  n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$d/count"
  f="$d/listing.$n"; [ -f "$f" ] || f="$d/listing"
  [ -f "$f" ] && cat "$f"
fi
[ "$1" = shell ] && [ -f "$d/delay" ] && sleep "$(cat "$d/delay")"
f="$d/status.$k"; [ -f "$f" ] || f="$d/status"
[ -f "$f" ] && exit "$(cat "$f")"
exit 0
"""

# The runtime files as the server holds them, in the order they are fetched.
TOOLS = {
    "/vtr/fw/bin/adb.exe": FAKE_ADB.encode(),
    "/vtr/fw/bin/AdbWinApi.dll": b"MZ api",
    "/vtr/fw/bin/AdbWinUsbApi.dll": b"MZ usb api",
    "/vtr/fw/bin/7z.exe": b"MZ 7-zip",
}


def stop_process(proc, sig=signal.SIGTERM, timeout=5):
    """Asks a helper process to stop, then kills it if it does not."""
    if proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)


class Scratch(scratch.Scratch):
    """A scratch folder (tests/support/scratch.py) for the POSIX build, with
    srv/, the loopback server's files."""

    def __init__(self):
        super().__init__(PROGRAM, "vtr-e2e-")
        self.srv = os.path.join(self.top, "srv")
        os.makedirs(self.srv)
        self.server = None
        self.ca = os.path.join(self.top, "no-server.pem")

    def close(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None
        super().close()

    def provision(self):
        """Everything the file check looks for, with the fake device tool."""
        self.write("bin/adb.exe", FAKE_ADB, 0o755)
        for name in ("AdbWinApi.dll", "AdbWinUsbApi.dll", "7z.exe"):
            self.write("bin/" + name, "lib " + name)
        os.makedirs(self.path("mod"))

    # The fake device tool

    def adb_sleeps(self, call, seconds):
        with open(os.path.join(self.fake, "sleep.%d" % call), "w") as f:
            f.write(str(seconds))

    def hung_pids(self):
        """The processes of the calls that hung: each one and its child."""
        try:
            with open(os.path.join(self.fake, "pids")) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def adb_calls(self):
        try:
            with open(os.path.join(self.fake, "calls"), encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        # A call is recorded once its line ends: one being written (or cut
        # short by the signal a test sends) is not a call yet.
        lines = text.split("\n")[:-1]
        return [line[1:-1].split("][") if line else [] for line in lines]

    # The distribution server

    def serve(self, files):
        """Serves `files` ({path: bytes, or an int status}) on the test port."""
        for path, body in files.items():
            full = os.path.join(self.srv, path.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if isinstance(body, int):
                with open(full + ".status", "w") as f:
                    f.write(str(body))
            else:
                with open(full, "wb") as f:
                    f.write(body if isinstance(body, bytes) else body.encode())
        self.server, self.ca = dist_server.start_server(
            self.srv, PORT, os.path.join(self.top, "cert"))

    def requests(self):
        return list(self.server.requests) if self.server else []

    # The program

    def environment(self):
        return {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.top,
            "LANG": "C.UTF-8",
            "CURL_CA_BUNDLE": self.ca,
            "FAKE_ADB_DIR": self.fake,
        }

    def run(self, stdin=b""):
        if isinstance(stdin, str):
            stdin = stdin.encode()
        return subprocess.run([self.exe], cwd=self.work, input=stdin, env=self.environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=RUN_TIMEOUT)

    def start(self, stdin=b""):
        """Starts the program without waiting for it, in a session of its own
        (a window of its own: see close_window); collect it with
        finish(proc)."""
        if isinstance(stdin, str):
            stdin = stdin.encode()
        proc = subprocess.Popen([self.exe], cwd=self.work, env=self.environment(),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        proc.stdin.write(stdin)
        proc.stdin.close()
        proc.stdin = None  # communicate() would flush it
        return proc


def running(pid):
    """Whether `pid` is a process that still runs (not gone, not a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def still_running(pids):
    """Those of `pids` that still run. Asked once the program has ended: a
    call that ended a command's group returns only when none of it runs, so
    there is nothing to wait for."""
    return [p for p in pids if running(p)]


def processes_in(folder):
    """The running processes whose current folder is `folder` (whatever the
    program started there), looked at once, as still_running."""
    return processes_now_in(folder)


def processes_now_in(folder):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % name) == os.path.realpath(folder) and running(int(name)):
                found.append(int(name))
        except OSError:
            pass
    return found


def finish(proc):
    """Waits, bounded, for a program from Scratch.start; returns what
    subprocess.run would."""
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        close_window(proc)
        raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def close_window(proc):
    """What closing the program's window does: a hang-up for it and every
    command line it started."""
    try:
        os.killpg(proc.pid, signal.SIGHUP)
    except ProcessLookupError:
        pass
    proc.communicate(timeout=RUN_TIMEOUT)


# How the scenarios that both builds run (both_builds.py) run this one. The
# device tool is started through the shell with its arguments, and its
# stand-in records no more than them.
RUNNER = both_builds.Runner(
    scratch=lambda: Scratch(),
    line_end="\n",
    tools=lambda s: TOOLS,
    device_prefix=[],
    requests=lambda s: s.requests(),
    requested=lambda paths: [(p, USER_AGENT) for p in paths],
    start=lambda s, stdin, name: s.start(stdin),
    finish=lambda s, proc, name: finish(proc),
    children=None,
)


class Case(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.s = Scratch()
        # Through self: a table's rows put scratch folders of their own in place.
        self.addCleanup(lambda: self.s.close())

    def assertRun(self, result, stdout, code=0):
        self.assertEqual(result.stdout.decode("utf-8"), stdout)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, code)


def run():
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
