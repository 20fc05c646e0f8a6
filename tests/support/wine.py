"""The Windows build under Wine, for the Windows suites: a scratch folder
with a space in its path and the one stand-in, fake_tool.exe, under the names
of the tools, and the pieces of a scenario run there. Every wait is bounded.

Set by the test registration: VTR_WIN_PROGRAM (the exe under test),
VTR_WIN_FAKE (fake_tool.exe), VTR_WIN_FAKE_DLL (a whole DLL that stands in
for the device tool's libraries), VTR_WINE_RUN and VTR_WINEPREFIX (the Wine
wrapper and its prefix), VTR_TEST_DIST_HOST.
"""
import glob
import importlib.util
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import both_builds
import scratch

from scenario import BANNER, HOST, USER_AGENT, VERCHECK_REQUEST

PROGRAM = os.environ.get("VTR_WIN_PROGRAM", "")
FAKE = os.environ.get("VTR_WIN_FAKE", "")
FAKE_DLL = os.environ.get("VTR_WIN_FAKE_DLL", "")
WINE_RUN = os.environ.get("VTR_WINE_RUN", "")
WINEPREFIX = os.environ.get("VTR_WINEPREFIX", "")
# The program's name, from the one file the build and the scripts read.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "program_name.txt"),
          encoding="ascii") as f:
    EXE_NAME = f.read().split()[0] + ".exe"
# A Wine start is slow, the first in a prefix slower still.
RUN_TIMEOUT = 120

VERCHECK_URL = "https://%s%s" % (HOST, VERCHECK_REQUEST)
INSTALLER = "vtr_installer.tmp"
# The old image that a hand-over leaves beside the program.
REPLACED = "vtr_replaced.old"
BUILD_STARTED = "build started\n"
TOOL_FILES = ["bin\\adb.exe", "bin\\AdbWinApi.dll", "bin\\AdbWinUsbApi.dll", "bin\\7z.exe"]
# The device tool's server is started on its own before the first listing.
START_SERVER = [["start-server"]]


def crlf(text):
    """Standard output is a text stream: each line feed leaves as CR LF."""
    return text.replace("\n", "\r\n").encode("utf-8")


def windows_path(path):
    """Wine shows the Linux root as drive Z:."""
    return "Z:" + os.path.realpath(path).replace("/", "\\")


# What GetSystemDirectoryW gives under Wine.
SYSTEM_FOLDER = "C:\\windows\\system32"
POWERSHELL = SYSTEM_FOLDER + "\\WindowsPowerShell\\v1.0\\powershell.exe"
TLS_CLAUSE = ("$p=[int][Net.ServicePointManager]::SecurityProtocol;"
              "if($p -ne 0){[Net.ServicePointManager]::SecurityProtocol=$p -bor 3072}")


def download_command(url, target):
    return ("%s -NoProfile -NonInteractive -Command \"%s;$wc=New-Object Net.WebClient;"
            "$wc.Headers.Add('User-Agent','%s');$wc.DownloadFile('%s', '%s')\""
            % (POWERSHELL, TLS_CLAUSE, USER_AGENT, url, target + ".tmp"))


def install_powershell():
    """Puts the stand-in where Windows keeps PowerShell, in the prefix's
    system folder; a new prefix is made first. Tests run side by side: the
    file is replaced in one rename, and only when it differs."""
    system32 = os.path.join(WINEPREFIX, "drive_c", "windows", "system32")
    if not os.path.isdir(system32):
        subprocess.run([WINE_RUN, WINEPREFIX, "cmd", "/c", "exit 0"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
    target = os.path.join(system32, "WindowsPowerShell", "v1.0", "powershell.exe")
    with open(FAKE, "rb") as f:
        stand_in = f.read()
    try:
        with open(target, "rb") as f:
            if f.read() == stand_in:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(target), exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(target))
    with os.fdopen(fd, "wb") as f:
        f.write(stand_in)
    os.replace(temporary, target)


def tool_download(target):
    return download_command("https://%s/vtr/fw/bin/%s" % (HOST, target.split("\\")[1]), target)


# glibc's ld.so in one of Wine's own Linux processes has been seen, once in
# hundreds of runs (Wine 8.0, glibc 2.36), to fail this assertion as it
# exits, into the error output it shares with the program; the program's
# own output and exit code were whole. It is no output of the program's: it
# is left out here, by this exact form alone, and each time it is noted in
# the build folder's wine-exit-noise.log, which scripts/test_windows.sh
# counts at the end of the phase.
WINE_EXIT_NOISE = re.compile(
    rb"^Inconsistency detected by ld\.so: dl-fini\.c: [0-9]+: _dl_fini: Assertion `[^`\n]*' failed!\n?",
    re.M)


def without_wine_exit_noise(stderr):
    kept, found = WINE_EXIT_NOISE.subn(b"", stderr)
    if found:
        test = " ".join(os.path.basename(a) for a in sys.argv)
        note = "%s: Wine's ld.so failed its exit assertion %d time(s); left out of the error output\n" % (
            test, found)
        sys.stderr.write(note)
        with open(os.path.join(os.path.dirname(WINEPREFIX), "wine-exit-noise.log"), "a") as log:
            log.write(note)
    return kept


# Wine 8 now and then loses a new process on a busy machine: it dies before
# it has started, without a word, CreateProcess fails with
# ERROR_INTERNAL_ERROR, and Wine's cmd calls the program it was to start
# unknown, so a stand-in leaves no record (docs/testing.md says how often).
# The program's runs here carry Wine's trace of process starts and of job
# ends (VTR_WINE_TRACE_STARTS, cmake/wine-run.sh), which is taken out of
# their output again. A start that began and never completed looks the same
# when the program itself ended the tree partway (a bound, a kill), so
# lost_starts() counts one only when nothing of the program's ended it.
TRACE_LINE = re.compile(rb"[0-9a-f]{4,}:trace:(?:process|sync):[^\r\n]*\r?\n")
THREAD = re.compile(rb"([0-9a-f]{4,}):")
QUOTED = rb'L"((?:[^"\\]|\\.)*)"'
START_BEGUN = re.compile(rb"([0-9a-f]{4,}):trace:process:NtCreateUserProcess " + QUOTED + rb"(?:\.\.\.)? image "
                         + QUOTED + rb"(?:\.\.\.)? cmdline " + QUOTED + rb"(\.\.\.)? parent ")
START_DONE = re.compile(rb"([0-9a-f]{4,}):trace:process:NtCreateUserProcess " + QUOTED
                        + rb" pid [0-9a-f]+ tid ([0-9a-f]+) ")
JOB_ENDED = re.compile(rb"[0-9a-f]{4,}:trace:sync:NtTerminateJobObject ")
# The interpreter and the stand-ins the program calls start whole every
# time; an offered build is left out (some are meant not to start), and so
# is the scanner, which the tests start from Linux, untraced.
ALWAYS_START = ("cmd.exe", "adb.exe", "powershell.exe")
STAND_INS = ("adb.exe", "powershell.exe")
LOST_STARTS = []


def traced_text(quoted):
    """A string as Wine's trace quotes it (debugstr_w)."""
    escapes = {"n": "\n", "r": "\r", "t": "\t", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}

    def unquote(m):
        code = m.group(1)
        if code[0] == "x":
            return chr(int(code[1:], 16))
        if code.isdigit():
            return chr(int(code, 8))
        return escapes.get(code, code)
    return re.sub(r"\\(x[0-9a-fA-F]{4}|[0-7]{3}|.)", unquote, quoted.decode("utf-8", "replace"))


def lost_starts(output, calls):
    """The starts that Wine lost in `output` (a run's error output, or what
    its console drew), as their paths; `calls` is the stand-ins' record of
    that run (Scratch.calls()).

    A start counts as lost only when all of these hold:
    - it began and never completed, of the interpreter or a stand-in, and
      Wine's loader did not refuse its image;
    - nothing of the program's ended it: no job was ended (a bound passed, a
      download's watch) from the start of its tree, the command the program
      started, until the program's next start, and the process that the
      program runs in went on after it (it was not killed);
    - a stand-in's record of that call is missing, as a lost start leaves
      it: fewer records of its command line than starts of it."""
    lines = TRACE_LINE.findall(output)
    started_by = {}  # a started process's first thread: (its starter's thread, the start's line)
    begun = []  # (line, thread, path, command line, whether the trace cut the line short)
    open_starts = {}  # a thread: its last start, while not completed
    unfinished = set()
    job_ends = []
    for at, line in enumerate(lines):
        start, done = START_BEGUN.match(line), START_DONE.match(line)
        if start:
            thread, path, _, command, cut = start.groups()
            open_starts[thread] = len(begun)
            unfinished.add(len(begun))
            begun.append((at, thread, path, traced_text(command), bool(cut)))
        elif done and done.group(1) in open_starts and begun[open_starts[done.group(1)]][2] == done.group(2):
            starter = done.group(1)
            index = open_starts.pop(starter)
            unfinished.discard(index)
            started_by[done.group(3)] = (starter, begun[index][0])
        elif JOB_ENDED.match(line):
            job_ends.append(at)
    threads = [THREAD.match(line).group(1) for line in lines]
    lost = []
    for at, thread, path, command, cut in (begun[i] for i in sorted(unfinished)):
        name = traced_text(path)
        image = name.rsplit("\\", 1)[-1].lower()
        # The loader names an image it could not load; that start was not lost.
        refused = b'wine: failed to start L"' + path.split(b"\\\\??\\\\")[-1] + b'"' in output
        if image not in ALWAYS_START or refused:
            continue
        # Up the tree to the thread of the program that started it.
        program, tree = thread, at
        while program in started_by:
            program, tree = started_by[program]
        next_start = next((b[0] for b in begun if b[1] == program and b[0] > tree), len(lines))
        if any(tree <= i < next_start for i in job_ends):
            continue
        if program not in threads[at + 1:]:
            continue
        if image in STAND_INS:
            records = sum(1 for c in calls
                          if (c["cmdline"].startswith(command) if cut else c["cmdline"] == command))
            if records >= sum(1 for b in begun if b[3:] == (command, cut)):
                continue
        lost.append(name)
    return lost


def without_start_trace(output, calls):
    """`output` without Wine's trace; each start that Wine lost
    (lost_starts()) is added to LOST_STARTS."""
    LOST_STARTS.extend(lost_starts(output, calls))
    return TRACE_LINE.sub(b"", output)


class Scratch(scratch.Scratch):
    """A scratch folder (scratch.py) with a space in its path: "work dir" is
    the working folder holding the program, fake/ the stand-ins' scenario
    and record (fake/server/ is what the fake PowerShell serves), tools/ a
    test's own programs, never on PATH."""
    SEPARATOR = "\\"

    def __init__(self, work_name="work dir", exe_name=EXE_NAME):
        super().__init__(PROGRAM, "vtr win ", work_name, exe_name)
        self.tools = os.path.join(self.top, "tools")
        os.makedirs(self.tools)
        install_powershell()

    def stand_in(self):
        """The bytes of fake_tool.exe: the device tool, or a new build."""
        with open(FAKE, "rb") as f:
            return f.read()

    def stand_in_for(self, name):
        """A whole image for each runtime file: the fake tool for the two
        programs, the fake DLL for the libraries."""
        if name.endswith(".dll"):
            with open(FAKE_DLL, "rb") as f:
                return f.read()
        return self.stand_in()

    def provision(self):
        """Every runtime file present, bin\\adb.exe being the fake tool."""
        for name in TOOL_FILES:
            self.write(name, self.stand_in_for(name))
        os.makedirs(self.path("mod"))

    def served_path(self, path):
        return os.path.join(self.fake, "server", *path.lstrip("/").split("/"))

    def serve(self, files):
        """{server path: body} for the fake PowerShell; anything else fails.
        "<path>.slow" holding seconds spreads that file over about that
        time in even pieces, "<path>.stall" brings half of it, then nothing
        for that many seconds, then the rest: the words of the POSIX
        server's stand-in (dist_server.py)."""
        for path, body in files.items():
            full = self.served_path(path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(body)

    def unserve(self, path):
        os.remove(self.served_path(path))

    def serve_tools(self, leave_out=()):
        self.serve({"/vtr/fw/bin/" + name.split("\\")[1]: self.stand_in_for(name)
                    for name in TOOL_FILES if name not in leave_out})

    def calls(self, tool=None):
        try:
            with open(os.path.join(self.fake, "calls.log"), encoding="utf-8") as f:
                calls = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [c for c in calls if tool is None or c["tool"] == tool]

    def adb_calls(self):
        return [c["argv"] for c in self.calls("adb")]

    def download_commands(self):
        # The interpreter hands the line on without its redirections; Wine's
        # leaves the blanks that stood before them.
        return [c["cmdline"].rstrip(" ") for c in self.calls("powershell")]

    def heartbeats(self):
        beats = {}
        for path in glob.glob(os.path.join(self.fake, "alive-*.txt")):
            with open(path, "rb") as f:
                beats[os.path.basename(path)] = f.read()
        return beats

    def lingering(self):
        """The stand-ins that still run: their heartbeat goes on."""
        before = self.heartbeats()
        time.sleep(1.5)
        after = self.heartbeats()
        return sorted(name for name in after if after[name] != before.get(name))

    def environment(self):
        env = dict(os.environ)
        env["VTR_FAKE_DIR"] = windows_path(self.fake)
        return env

    def traced_environment(self):
        """environment() with Wine's trace of process starts, for a run whose
        output goes through without_start_trace()."""
        env = self.environment()
        env["VTR_WINE_TRACE_STARTS"] = "1"
        return env

    def start(self, stdin, name="run", args=()):
        """Starts the program with piped standard input and its output in
        files named after `name`; collect it with finish()."""
        with open(os.path.join(self.top, name + ".stdout"), "wb") as out, \
                open(os.path.join(self.top, name + ".stderr"), "wb") as err:
            proc = subprocess.Popen([WINE_RUN, WINEPREFIX, self.exe, *args], cwd=self.work,
                                    env=self.traced_environment(), stdin=subprocess.PIPE,
                                    stdout=out, stderr=err, start_new_session=True)
        proc.stdin.write(stdin.encode())
        proc.stdin.close()
        return proc

    def finish(self, proc, name="run"):
        try:
            proc.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            stop(proc)
            raise
        with open(os.path.join(self.top, name + ".stdout"), "rb") as f:
            stdout = f.read()
        with open(os.path.join(self.top, name + ".stderr"), "rb") as f:
            stderr = f.read()
        return subprocess.CompletedProcess(proc.args, proc.returncode, stdout,
                                           without_wine_exit_noise(without_start_trace(stderr, self.calls())))

    def run(self, stdin, args=()):
        return self.finish(self.start(stdin, args=args))

    def program(self):
        with open(PROGRAM, "rb") as f:
            return f.read()

    def run_on_console(self, stdin):
        """Runs the program with its output on a terminal, where Wine gives
        it a console; standard input stays a pipe. Returns the exit code and
        what the console drew."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([WINE_RUN, WINEPREFIX, self.exe], cwd=self.work,
                                env=self.traced_environment(), stdin=subprocess.PIPE,
                                stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        proc.stdin.write(stdin.encode())
        proc.stdin.close()
        drawn = b""
        deadline = time.monotonic() + RUN_TIMEOUT
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    stop(proc)
                    raise subprocess.TimeoutExpired(proc.args, RUN_TIMEOUT)
                chunk = read_terminal(master, min(left, 0.5))
                if chunk == b"":
                    break
                if chunk:
                    drawn += chunk
                elif proc.poll() is not None:
                    break
            return (proc.wait(timeout=max(deadline - time.monotonic(), 1)),
                    without_start_trace(drawn, self.calls()))
        finally:
            os.close(master)


def read_terminal(master, seconds):
    """What the terminal whose side `master` is drew within `seconds`: its
    bytes, b"" once every other user of it has gone, None for nothing."""
    ready, _, _ = select.select([master], [], [], seconds)
    if not ready:
        return None
    try:
        return os.read(master, 65536)
    except OSError:  # the terminal's last user has gone
        return b""


def stop(proc):
    """Ends a run that took too long, with the command lines it started (its
    session's processes; Wine's server has a session of its own)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def so_far(scratch_folder, proc, name):
    """What a run started with start() has shown so far, for a failed wait's
    message: whether it still runs, its output and its error output."""
    shown = []
    for stream in ("stdout", "stderr"):
        with open(os.path.join(scratch_folder.top, "%s.%s" % (name, stream)), "rb") as f:
            shown.append("%s: %r" % (stream, f.read()))
    state = "still running" if proc.poll() is None else "ended with %s" % proc.returncode
    return "%s %s; %s; calls: %r" % (name, state, "; ".join(shown), scratch_folder.calls())


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def device_tool_line(argv):
    """The command line the device tool is started with for `argv`: its path
    in the working folder, then its arguments, a device command in quotes."""
    if argv[-2:-1] == ["shell"]:
        argv = argv[:-1] + ['"%s"' % argv[-1]]
    return " ".join([TOOL_FILES[0], *argv])


def children(case, s, calls):
    """What only a Windows child shows: the line it was started with (a
    POSIX one gets its arguments alone), and its folder, which the POSIX
    stand-in does not record. Every child, the downloads' too, runs in the
    working folder."""
    # The interpreter hands the line on without its redirections; Wine's
    # leaves the blanks that stood before them.
    case.assertEqual([c["cmdline"].rstrip(" ") for c in s.calls("adb")], [device_tool_line(a) for a in calls])
    for call in s.calls():
        case.assertEqual(call["cwd"], windows_path(s.work))


# How the scenarios that both builds run (both_builds.py) run this one.
RUNNER = both_builds.Runner(
    scratch=lambda: Scratch(),
    line_end="\r\n",
    tools=lambda s: {"/vtr/fw/bin/" + name.split("\\")[1]: s.stand_in_for(name) for name in TOOL_FILES},
    device_prefix=START_SERVER,
    requests=lambda s: s.download_commands(),
    requested=lambda paths: [download_command(VERCHECK_URL, INSTALLER) if p == VERCHECK_REQUEST
                             else tool_download("bin\\" + p.rsplit("/", 1)[1]) for p in paths],
    start=lambda s, stdin, name: s.start(stdin, name),
    finish=lambda s, proc, name: s.finish(proc, name),
    children=children,
)


class WineCase(unittest.TestCase):
    """A scenario under Wine, in a Scratch of its own."""

    maxDiff = None

    def setUp(self):
        self.s = Scratch()
        # Through self: a test may put a scratch folder of its own in place.
        self.addCleanup(lambda: self.s.close())

    def assertRun(self, result, stdout, code=0):
        self.assertEqual(result.stdout, crlf(stdout))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, code)

    def other_drive(self, letter):
        """A new folder on a file system other than the scratch folder's,
        seen by the program as drive `letter` (so that a file put beside
        the program from there is copied, not renamed); skips the test
        where there is none."""
        shm = "/dev/shm"
        if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(self.s.top).st_dev:
            self.skipTest("no second file system at " + shm)
        other = tempfile.mkdtemp(prefix="vtr win drive ", dir=shm)
        self.addCleanup(shutil.rmtree, other, True)
        drive = os.path.join(WINEPREFIX, "dosdevices", letter + ":")
        os.symlink(other, drive)
        self.addCleanup(os.remove, drive)
        return other

    def assertHandedOver(self, s, result, code=0, args=()):
        """The stand-in, offered, replaced the program at s.exe and ran as
        its child: in the same output, folder and arguments, with the mark,
        its exit code passed on; the old image is left beside it."""
        self.assertRun(result, BANNER + BUILD_STARTED, code=code)
        self.assertEqual([c["tool"] for c in s.calls()], ["powershell", "build"])
        build = s.calls("build")[0]
        self.assertEqual((build["argv"], build["cwd"], build["mark"]),
                         (list(args), windows_path(s.work), "1"))
        self.assertEqual(s.download_commands(), [download_command(VERCHECK_URL, INSTALLER)])
        self.assertEqual(s.read(s.exe_name), s.stand_in())
        self.assertEqual(s.read(REPLACED), s.program())


def launcher():
    """cmake/wine-run-once-more.py, beside the Wine wrapper: the owner of the
    log of the tests that ran once more."""
    path = os.path.join(os.path.dirname(WINE_RUN), "wine-run-once-more.py")
    found = importlib.util.spec_from_file_location("wine_run_once_more", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main(*more_names):
    """Runs the suite's tests once the registration's variables, and the
    suite's own `more_names`, are all set."""
    for name in ("VTR_WIN_PROGRAM", "VTR_WIN_FAKE", "VTR_WIN_FAKE_DLL", "VTR_WINE_RUN", "VTR_WINEPREFIX",
                 *more_names):
        if not os.environ.get(name):
            sys.exit("%s is not set" % name)
    tests = unittest.main(verbosity=2, exit=False)
    # A test that failed where Wine lost a start runs once more, and says so
    # each time; the end of the test run names them. Any other failure, or a
    # second one, stands.
    if not tests.result.wasSuccessful() and LOST_STARTS:
        launcher().note(WINEPREFIX, "%s: Wine lost the start of %s; the test runs once more\n" % (
            " ".join(os.path.basename(a) for a in sys.argv), ", ".join(sorted(set(LOST_STARTS)))))
        del LOST_STARTS[:]
        tests = unittest.main(verbosity=2, exit=False)
    sys.exit(not tests.result.wasSuccessful())
