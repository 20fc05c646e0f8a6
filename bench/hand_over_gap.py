#!/usr/bin/env python3
"""Measures, under Wine, how long the program's name holds no program during
a hand-over: the time from the start of the rename that sets the running
image aside to the end of the rename that puts the new build at its name,
as strace sees the two rename system calls (an upper bound: each takes
effect somewhere inside its call). Wine's server makes them, for the
program's process, so strace watches the prefix's server.

  hand_over_gap.py [BUILD_FOLDER] [--runs N]

BUILD_FOLDER is the windows-tests preset's (build-windows-tests by default),
built; the stand-ins and the program are taken from its test registration.
It installs strace when it is missing (scripts/install_deps.sh).
Each run is one hand-over to the stand-in build in a fresh scratch folder.
strace stops the server only at renames (--seccomp-bpf), so what it adds
is the stops at the two. Prints each gap and the median and the largest."""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
RENAME = re.compile(rb'^\d+ +(\d+\.\d+) rename\w*\(.*?"([^"]*)".*?"([^"]*)".*\) = 0 <(\d+\.\d+)>$', re.M)


def registered_environment(build):
    """The environment the Windows tests are registered with."""
    shown = subprocess.run(["ctest", "--test-dir", build, "-R", "^windows_hand_over\\.", "--show-only=json-v1"],
                           stdout=subprocess.PIPE, check=True, timeout=60).stdout
    for test in json.loads(shown)["tests"]:
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                return dict(item.split("=", 1) for item in prop["value"])
    sys.exit("no windows_hand_over tests registered in %s" % build)


def wine_server(prefix):
    """The pid of the prefix's running server."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if b"WINEPREFIX=" + prefix.encode() + b"\0" in f.read():
                    return pid
        except OSError:
            continue
    sys.exit("no server runs for " + prefix)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build-windows-tests"))
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    subprocess.run([os.path.join(ROOT, "scripts", "install_deps.sh"), "strace"], check=True, timeout=900)
    os.environ.update(registered_environment(os.path.abspath(args.build)))
    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    import wine
    from scenario import VERCHECK

    run = [wine.WINE_RUN, wine.WINEPREFIX]
    subprocess.run(run + ["--start"], check=True, timeout=300)
    server = wine_server(wine.WINEPREFIX)
    gaps = []
    top = tempfile.mkdtemp(prefix="hand_over_gap.")
    trace = os.path.join(top, "strace.log")
    tracer = subprocess.Popen(["strace", "-f", "--seccomp-bpf", "-ttt", "-T", "-e",
                               "trace=rename,renameat,renameat2", "-o", trace, "-p", server],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # strace makes its log as it attaches.
        for _ in range(100):
            if os.path.exists(trace):
                break
            time.sleep(0.05)
        time.sleep(0.5)
        for n in range(args.runs):
            s = wine.Scratch()
            try:
                s.provision()
                s.serve({VERCHECK: s.stand_in()})
                before = os.path.getsize(trace)
                subprocess.run(run + [s.exe], cwd=s.work, env=s.environment(), input=b"3\n",
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=wine.RUN_TIMEOUT)
                with open(trace, "rb") as f:
                    f.seek(before)
                    renames = RENAME.findall(f.read())
                exe = os.path.basename(s.exe).encode()
                aside = [(float(t), float(d)) for t, a, b, d in renames
                         if a.endswith(b"/" + exe) and b.endswith(b"/vtr_replaced.old")]
                into = [(float(t), float(d)) for t, a, b, d in renames
                        if a.endswith(b"/vtr_new_build.tmp") and b.endswith(b"/" + exe)]
                if not aside or not into:
                    print("run %d: no hand-over seen" % (n + 1))
                    continue
                gap = (into[0][0] + into[0][1] - aside[0][0]) * 1000
                gaps.append(gap)
                print("run %d: %.2f ms" % (n + 1, gap))
            finally:
                s.close()
    finally:
        tracer.terminate()
        tracer.wait(timeout=30)
        shutil.rmtree(top, ignore_errors=True)
        subprocess.run(run + ["--stop"], timeout=300)
    if not gaps:
        sys.exit("no hand-over was seen")
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print("%d hand-overs: median %.2f ms, largest %.2f ms (load average %s)"
          % (len(gaps), statistics.median(gaps), max(gaps), load))


if __name__ == "__main__":
    main()
