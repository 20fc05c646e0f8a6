#!/usr/bin/env python3
"""Times a whole run of the program against a plain shell script that runs
the same child commands in the same order, and against the same program
pinned to its runtime files, in one run, side by side.

  bench.py PROGRAM PORT RUNTIME_DIR [--pinned-program PINNED] [--runs N]
           [--warmup N] [--windows-program EXE --windows-fake-tool EXE
           --windows-fake-library DLL [--wine-runs N]]

PROGRAM (and PINNED) must have been built for https://127.0.0.1:PORT;
RUNTIME_DIR holds the four runtime files, adb.exe being fake_adb.c built for
this host, and PINNED is pinned to them (--windows-fake-tool: fake_adb.c
built for Windows, --windows-fake-library: the same built as a DLL).
The working folder holds everything the file check looks for, with a device
tool that answers at once; the version check gets 404 from a loopback HTTPS
server; standard input chooses 2 (the eSIM switch) and then gives the exit
prompt its key. Every wait is bounded."""
import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "support", "dist_server.py")
RUN_TIMEOUT = 60


# The switch's device commands, as the end-to-end tests know them.
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import stop_process  # noqa: E402
from scenario import VERCHECK_REQUEST, switch_calls  # noqa: E402

ESIM_COMMANDS = [command for _, command in switch_calls(3)]


def baseline_script(port):
    """The program's child command lines, word for word, in its order."""
    lines = [
        "curl -q -sSfL --proto-redir =https -A 'VTR/1.0' --connect-timeout 20 "
        "--speed-limit 1 --speed-time 10 -o 'vtr_installer.tmp.tmp' "
        "'https://127.0.0.1:%d%s' >/dev/null 2>&1" % (port, VERCHECK_REQUEST),
        "bin/adb.exe devices",
    ]
    lines += ['bin/adb.exe shell "%s" >/dev/null 2>&1' % c for c in ESIM_COMMANDS]
    return "\n".join(lines) + "\n"


def one_interpreter_each(script):
    """The same lines, each through an interpreter of its own, the way the
    program's system() and popen() start them: shows how much of the gap is
    that interpreter rather than the program's own work."""
    return "".join("sh -c '%s'\n" % line.replace("'", "'\\''")
                   for line in script.splitlines())


with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "runtime_file_names.txt"),
          encoding="ascii") as f:
    RUNTIME_NAMES = tuple(f.read().split())


def lay_out_folder(work, program, runtime_files):
    """A working folder where the file check finds everything:
    `runtime_files` gives the file to copy for each runtime file's name."""
    os.makedirs(os.path.join(work, "bin"))
    os.makedirs(os.path.join(work, "mod"))
    exe = os.path.join(work, os.path.basename(program))
    shutil.copy2(program, exe)
    for name in RUNTIME_NAMES:
        shutil.copy2(runtime_files[name], os.path.join(work, "bin", name))
    return exe


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def start_server(top, port):
    ready = os.path.join(top, "server.ready")
    os.makedirs(os.path.join(top, "srv"))
    proc = subprocess.Popen(
        [sys.executable, SERVER, "--root", os.path.join(top, "srv"), "--port", str(port),
         "--cert-dir", os.path.join(top, "cert"), "--ready-file", ready,
         "--log", os.path.join(top, "requests.log")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise SystemExit("the loopback server did not start: %s"
                             % proc.stderr.read().decode(errors="replace"))
        time.sleep(0.05)
    return proc, os.path.join(top, "cert", "cert.pem")


def timed(argv, cwd, env, stdin_path):
    """Wall time of one run. The wait blocks: a wait with a timeout polls
    with sleeps of up to 50 ms, which rounded runs up by as much. A timer
    bounds the run instead."""
    with open(stdin_path, "rb") as stdin:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        watchdog = threading.Timer(RUN_TIMEOUT, proc.kill)
        watchdog.start()
        proc.wait()
        elapsed = time.perf_counter() - start
        watchdog.cancel()
        return elapsed


def peak_resident_kib(argv, cwd, env):
    """The program's own peak resident set (VmHWM), read while it waits at
    the exit prompt, when every stage has run. The rusage of a waited-for
    process would not do: its maxrss covers the children too, and curl is
    by far the largest of them."""
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        proc.stdin.write(b"2\n")
        proc.stdin.flush()
        seen = b""
        deadline = time.monotonic() + RUN_TIMEOUT
        while "按任意键退出".encode() not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                raise SystemExit("the program never reached its exit prompt")
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise SystemExit("the program ended before its exit prompt:\n"
                                 + seen.decode(errors="replace"))
            seen += chunk
        # The prompt is written just before the key wait; let it get there.
        time.sleep(0.2)
        with open("/proc/%d/status" % proc.pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        proc.stdin.write(b"x")
        proc.stdin.close()
        proc.wait(timeout=RUN_TIMEOUT)
        return int(fields["VmHWM"].split()[0])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=RUN_TIMEOUT)


def posix_figures(args, top):
    work = os.path.join(top, "work")
    exe = lay_out_folder(work, args.program,
                         {name: os.path.join(args.runtime_dir, name) for name in RUNTIME_NAMES})
    variants = {"program": [exe]}
    if args.pinned_program:
        pinned = os.path.join(work, "pinned_" + os.path.basename(args.pinned_program))
        shutil.copy2(args.pinned_program, pinned)
        variants["pinned"] = [pinned]
    script = os.path.join(top, "same_commands.sh")
    write(script, baseline_script(args.port))
    script_c = os.path.join(top, "same_commands_own_sh.sh")
    write(script_c, one_interpreter_each(baseline_script(args.port)))
    stdin_path = os.path.join(top, "stdin")
    with open(stdin_path, "wb") as f:
        f.write(b"2\nx")

    server, ca = start_server(top, args.port)
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top,
               "LANG": "C.UTF-8", "CURL_CA_BUNDLE": ca}
        for argv in variants.values():
            check_switch_runs(argv, work, env, stdin_path)
        checks = len(variants)
        variants.update({"baseline": ["/bin/sh", script], "own_sh": ["/bin/sh", script_c]})
        for _ in range(args.warmup):
            for argv in variants.values():
                timed(argv, work, env, stdin_path)
        times = {name: [] for name in variants}
        # Interleaved, so that a slow spell of the machine hits all alike.
        for _ in range(args.runs):
            for name, argv in variants.items():
                times[name].append(timed(argv, work, env, stdin_path))
        hwm = peak_resident_kib([exe], work, env)
        hwm_pinned = peak_resident_kib(variants["pinned"], work, env) if "pinned" in variants else 0
        # A run whose transfer never reached the server (port taken, TLS
        # refused) would be cheaper than the one meant to be measured.
        with open(os.path.join(top, "requests.log")) as f:
            answered = sum(1 for _ in f)
        expected = 2 * checks + (args.warmup + args.runs) * len(variants)
        if answered < expected:
            raise SystemExit("the server saw %d requests, not %d" % (answered, expected))
    finally:
        stop_process(server, signal.SIGINT, timeout=10)

    print("runs: %d each, after %d warm-up runs, interleaved" % (args.runs, args.warmup))
    a = report("(a) program, whole run:               ", times["program"])
    b = report("(b) shell script, same commands:      ", times["baseline"])
    c = report("(c) same, one interpreter per command:", times["own_sh"])
    print("ratio (a)/(b): %.3f  (goal: at most 1.050; of the fastest runs: %.3f)"
          % (a / b, min(times["program"]) / min(times["baseline"])))
    print("ratio (a)/(c): %.3f  (the program against its children as it starts them;"
          " of the fastest runs: %.3f)" % (a / c, min(times["program"]) / min(times["own_sh"])))
    if "pinned" in times:
        d = report("(d) the same program, runtime files pinned:", times["pinned"])
        print("ratio (d)/(a): %.3f  (the SHA-256 check of the four files in a whole run;"
              " of the fastest runs: %.3f)" % (d / a, min(times["pinned"]) / min(times["program"])))
    print("program's peak resident memory: %d KiB = %.2f MiB  (goal: under 4 MiB)"
          % (hwm, hwm / 1024))
    if hwm_pinned:
        print("pinned program's peak resident memory: %d KiB = %.2f MiB" % (hwm_pinned, hwm_pinned / 1024))


def wine_figures(args, top):
    """The Windows build under Wine, figures only. Wine's PowerShell is a
    stub that fetches nothing, so the version check finds no newer build
    without a request; the rest of the run is the same."""
    work = os.path.join(top, "work-windows")
    exe = lay_out_folder(work, args.windows_program, {
        "adb.exe": args.windows_fake_tool, "AdbWinApi.dll": args.windows_fake_library,
        "AdbWinUsbApi.dll": args.windows_fake_library, "7z.exe": args.windows_fake_tool})
    stdin_path = os.path.join(top, "stdin")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top,
           "LANG": "C.UTF-8", "WINEPREFIX": os.path.join(top, "wineprefix"),
           # Wine's server folder (wine-XXXXXX) goes here, not into /tmp.
           "TMPDIR": os.path.join(top, "wine-tmp"),
           "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}
    # A server that outlives each run, as on a desktop where Wine is in use;
    # making the prefix takes seconds and is no part of a run. The server
    # wants the prefix folder to exist already.
    os.makedirs(env["WINEPREFIX"])
    os.makedirs(env["TMPDIR"])
    subprocess.run(["wineserver", "-p"], env=env, timeout=60, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        subprocess.run(["wine", "wineboot", "-i"], env=env, timeout=600,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        argv = ["wine", exe]
        check_switch_runs(argv, work, env, stdin_path)
        for _ in range(args.warmup):
            timed(argv, work, env, stdin_path)
        times = [timed(argv, work, env, stdin_path) for _ in range(args.wine_runs)]
    finally:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    size = os.path.getsize(args.windows_program)
    stripped = os.path.join(top, "stripped.exe")
    strip = subprocess.run(["x86_64-w64-mingw32-strip", "-o", stripped, args.windows_program],
                           timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("Windows build, linked statically: %d bytes (%.2f MiB)%s"
          % (size, size / 2**20, "; stripped: %d bytes (%.2f MiB)"
             % (os.path.getsize(stripped), os.path.getsize(stripped) / 2**20)
             if strip.returncode == 0 else ""))
    report("Windows build under Wine, whole run (%d runs):" % args.wine_runs, times)


def check_switch_runs(argv, cwd, env, stdin_path):
    """Once, that the run takes the path being measured."""
    with open(stdin_path, "rb") as stdin:
        out = subprocess.run(argv, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT).stdout
    text = out.decode("utf-8", errors="replace")
    if "[成功]ADB已连接设备" not in text or "已完成，设备自动重启" not in text:
        raise SystemExit("%s did not run the switch:\n%s" % (argv[-1], text))


def report(label, t):
    median = statistics.median(t)
    print("%s median %7.2f ms  (min %.2f, max %.2f)"
          % (label, median * 1e3, min(t) * 1e3, max(t) * 1e3))
    return median


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("port", type=int)
    parser.add_argument("runtime_dir")
    parser.add_argument("--pinned-program")
    parser.add_argument("--windows-program")
    parser.add_argument("--windows-fake-tool")
    parser.add_argument("--windows-fake-library")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--wine-runs", type=int, default=10)
    args = parser.parse_args()
    if args.runs < 20:
        parser.error("--runs must be at least 20")
    if not (bool(args.windows_program) == bool(args.windows_fake_tool) == bool(args.windows_fake_library)):
        parser.error("--windows-program, --windows-fake-tool and --windows-fake-library go together")

    top = tempfile.mkdtemp(prefix="vtr-bench-")
    try:
        posix_figures(args, top)
        if args.windows_program:
            wine_figures(args, top)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
