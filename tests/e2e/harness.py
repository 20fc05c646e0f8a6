"""Shared pieces of the end-to-end tests: a scratch working folder holding a
copy of the program, a fake device tool, and the loopback distribution
server. Every wait is bounded."""
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import dist_server  # noqa: E402

PROGRAM = None  # set from the command line by run()
HOST = os.environ.get("VTR_TEST_DIST_HOST", "127.0.0.1:47443")
PORT = int(HOST.rsplit(":", 1)[1])
RUN_TIMEOUT = 60
# The version the program is built with, read where the build reads it, so
# that a version the program sends wrongly fails the tests.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "VERSION"),
          encoding="ascii") as f:
    VERSION = f.readline().strip()
VERCHECK = "/vtr/fw/vercheck.php"
VERCHECK_REQUEST = VERCHECK + "?dev=ZTE_F30BPRO_SW&ver=" + VERSION

SEPARATOR = "=" * 68
BANNER = "\n".join([
    SEPARATOR,
    "Vantorel (VTR) 中兴微4G模块调试工具(Vantorel)",
    "中兴 ZTE F30B Pro 切换卡槽",
    "请使用 Win10 或 Win11 电脑运行本程序",
    "开发与维护 Vantorel 工作室",
    "更多信息 http://%s/vtr/" % HOST,
    SEPARATOR,
]) + "\n"
FILES_OK = "正在检查文件......\n文件检查完成\n"
CHECKING = "正在检测 ADB 连接状态......\n"
CONNECTED = CHECKING + "[成功]ADB已连接设备\n"
NOT_CONNECTED = CHECKING + "[错误]ADB未检测到设备\n请确认设备已通过USB连接电脑并开机\n"
SEVERAL_DEVICES = CHECKING + "[错误]检测到多台ADB设备，请只连接一台设备\n"
RETRY = "按任意键重新检测\n"
MENU = ("\n请输入要继续的操作:\n1. 切至外置SIM卡\n2. 切至内置eSIM\n3. 退出程序\n"
        "\n请输入选择 (1 或 2 或 3): ")
SECOND_PROMPT = "\n请输入有效选择 (1 或 2 或 3): "
EXTERNAL_HEADING = "\n中兴 ZTE F30B Pro 切换卡槽至外置SIM卡\n"
ESIM_HEADING = "\n中兴 ZTE F30B Pro 切换卡槽至内置eSIM\n"
DONE = "\n已完成，设备自动重启\n"
NOT_SWITCHED = "\n[错误]设备未响应，卡槽未切换\n"
EXIT_PROMPT = "\n按任意键退出\n"
# The line under a failed download's numbered message.
NO_ANSWER = "原因：连不上服务器或服务器拒绝了请求，上方网址有无需联网的完整包\n"
PAST_BOUND = "原因：下载的文件超过了限定的大小\n"
TOO_SLOW = "原因：服务器停止了发送或发送得太慢\n"
HELD = "原因：文件被其他程序（如安全软件）占用，请稍后重新运行\n"
NOT_WHOLE = "原因：下载到的文件不是完整的程序或库文件\n"
NOT_PINNED = "原因：下载到的文件与发布者指定的不一致\n"
NOT_WRITABLE = "原因：无法写入 bin 文件夹\n"
# A folder that cannot work, and what to do about it.
BIN_IS_A_FILE = "检查文件夹失败5\n当前文件夹里有一个名为 bin 的文件，请把它移走或改名后重新运行\n"
NETWORK_SHARE = "检查文件夹失败7\n本程序不能在网络共享文件夹中运行，请把程序复制到本地磁盘上的文件夹后重新运行\n"
NO_LOCK = ("检查文件夹失败6\n无法建立锁文件 vtr.lock，请删除名为 vtr.lock 的文件夹，"
           "或把程序放到本地磁盘上可以写入的文件夹后重新运行\n")
UNWRITABLE = "检查文件夹失败6\n无法写入当前文件夹，请把程序放到本地磁盘上可以写入的文件夹后重新运行\n"

LISTING_READY = "List of devices attached\n0123456789ABCDEF\tdevice\n\n"
LISTING_NONE = "List of devices attached\n\n"


def switch_calls(slot):
    """The argument lists the device tool gets for one switch, in order."""
    commands = ["mount -o remount,rw /"]
    commands += ["echo %d > %s" % (slot, f) for f in (
        "/etc/sim_esim", "/etc_rw/sim_esim", "/etc_rw/cust_sim_esim",
        "/sys/tw_info/default_sim_mode", "/sys/tw_info/sim_esim")]
    commands += ["vantorel ATCMD AT+ZCARDSWITCH=%d && exit" % slot,
                 "vantorel ATCMD AT+CFUN=0 && exit", "reboot"]
    return [["shell", c] for c in commands]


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


class Scratch:
    """A scratch folder: work/ is the program's working folder (holding a copy
    of the program), adb/ the fake tool's records, srv/ the server's files."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="vtr-e2e-")
        self.work = os.path.join(self.top, "work")
        self.adb_dir = os.path.join(self.top, "adb")
        self.srv = os.path.join(self.top, "srv")
        for d in (self.work, self.adb_dir, self.srv):
            os.makedirs(d)
        self.exe = os.path.join(self.work, os.path.basename(PROGRAM))
        shutil.copy2(PROGRAM, self.exe)
        self.server = None
        self.ca = os.path.join(self.top, "no-server.pem")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None
        shutil.rmtree(self.top, ignore_errors=True)

    # The working folder

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, rel, data, mode=0o644):
        full = self.path(*rel.split("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(full, mode)
        return full

    def read(self, rel):
        with open(self.path(*rel.split("/")), "rb") as f:
            return f.read()

    def provision(self):
        """Everything the file check looks for, with the fake device tool."""
        self.write("bin/adb.exe", FAKE_ADB, 0o755)
        for name in ("AdbWinApi.dll", "AdbWinUsbApi.dll", "7z.exe"):
            self.write("bin/" + name, "lib " + name)
        os.makedirs(self.path("mod"))

    # The fake device tool

    def listings(self, *listings, default=None):
        for i, text in enumerate(listings, 1):
            with open(os.path.join(self.adb_dir, "listing.%d" % i), "w") as f:
                f.write(text)
        with open(os.path.join(self.adb_dir, "listing"), "w") as f:
            f.write(default if default is not None else (listings[-1] if listings else ""))

    def adb_statuses(self, default, **by_call):
        """Exit statuses of the fake tool: `default` for every call, and
        call_K=STATUS for call K (from 1, counting every call)."""
        with open(os.path.join(self.adb_dir, "status"), "w") as f:
            f.write(str(default))
        for name, status in by_call.items():
            with open(os.path.join(self.adb_dir, "status." + name[len("call_"):]), "w") as f:
                f.write(str(status))

    def adb_hangs(self, calls, before=""):
        """Calls number `calls` (from 1, counting every call) of the fake
        tool write `before` and hang."""
        for k in calls:
            with open(os.path.join(self.adb_dir, "hang.%d" % k), "w") as f:
                f.write(before)

    def adb_sleeps(self, call, seconds):
        with open(os.path.join(self.adb_dir, "sleep.%d" % call), "w") as f:
            f.write(str(seconds))

    def hung_pids(self):
        """The processes of the calls that hung: each one and its child."""
        try:
            with open(os.path.join(self.adb_dir, "pids")) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def adb_calls(self):
        try:
            with open(os.path.join(self.adb_dir, "calls"), encoding="utf-8") as f:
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
            "FAKE_ADB_DIR": self.adb_dir,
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

    def listing_names(self):
        found = []
        for root, dirs, files in os.walk(self.work):
            for name in dirs + files:
                found.append(os.path.relpath(os.path.join(root, name), self.work))
        return sorted(found)


def running(pid):
    """Whether `pid` is a process that still runs (not gone, not a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def still_running(pids, seconds=2.0):
    """Those of `pids` that still run after at most `seconds`. A process sent
    SIGKILL just before the program ended dies when the kernel next runs it,
    which on a loaded machine can be a moment after the program is gone."""
    deadline = time.monotonic() + seconds
    while True:
        left = [p for p in pids if running(p)]
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.05)


def processes_in(folder, seconds=2.0):
    """The running processes whose current folder is `folder` (whatever the
    program started there) after at most `seconds`: a child that the program
    killed as it ended may need a moment more to be gone (still_running)."""
    deadline = time.monotonic() + seconds
    while True:
        found = processes_now_in(folder)
        if not found or time.monotonic() >= deadline:
            return found
        time.sleep(0.05)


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


@contextlib.contextmanager
def unwritable(case, *folders):
    """Makes the folders ones that nothing can write, root included (the
    immutable flag), while the block runs; skips the test where the flag
    cannot be set (no root, a file system without it)."""
    done = []
    try:
        for folder in folders:
            flag = subprocess.run(["chattr", "+i", folder], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            if flag.returncode != 0:
                case.skipTest("chattr +i is refused here")
            done.append(folder)
        yield
    finally:
        for folder in done:
            subprocess.run(["chattr", "-i", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Case(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.close)

    def assertRun(self, result, stdout, code=0):
        self.assertEqual(result.stdout.decode("utf-8"), stdout)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, code)


def run():
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
