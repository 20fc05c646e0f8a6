#!/usr/bin/env python3
"""adb_sim against the real adb tool.

Starts the simulator, gives adb a private server port and a private HOME (so nothing else
on the machine is touched), and checks: `adb connect` and `adb devices` list the device;
the nine slot-switch commands sent through `adb shell "CMD"` reach the device exactly and
switch it to slot 3 with one reboot; the device comes back after the reboot; the
"unauthorized" and "offline" modes are listed as such. Every wait is bounded; the adb
server and the simulators are stopped at the end, also on failure.

usage: real_adb_check.py --sim PATH/adb_sim [--adb adb]
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ESIM_COMMANDS = [
    "mount -o remount,rw /",
    "echo 3 > /etc/sim_esim",
    "echo 3 > /etc_rw/sim_esim",
    "echo 3 > /etc_rw/cust_sim_esim",
    "echo 3 > /sys/tw_info/default_sim_mode",
    "echo 3 > /sys/tw_info/sim_esim",
    "vantorel ATCMD AT+ZCARDSWITCH=3 && exit",
    "vantorel ATCMD AT+CFUN=0 && exit",
    "reboot",
]

passed = 0
failed = 0


def check(condition, what, detail=""):
    """Counts and prints one check; returns the condition."""
    global passed, failed
    if condition:
        passed += 1
        print(f"ok - {what}", flush=True)
    else:
        failed += 1
        print(f"FAIL - {what}" + (f"\n    {detail}" if detail else ""), flush=True)
    return condition


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def start_sim(sim, workdir, name, mode, sims):
    """Starts one simulator; returns (process, port, log path, state path)."""
    port_file = os.path.join(workdir, name + ".port")
    log = os.path.join(workdir, name + ".log")
    state = os.path.join(workdir, name + ".state")
    err = open(os.path.join(workdir, name + ".err"), "wb")
    proc = subprocess.Popen(
        [sim, "--port", "0", "--port-file", port_file, "--state", mode,
         "--log", log, "--state-file", state],
        stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    err.close()
    sims.append(proc)
    text = wait_until(lambda: proc.poll() is not None
                      or (os.path.exists(port_file) and open(port_file).read().strip()), 5)
    if not isinstance(text, str):
        raise RuntimeError(f"adb_sim ({mode}) wrote no port file within 5 s"
                           f" (exit code {proc.poll()})")
    return proc, int(text), log, state


def stop_sim(proc):
    """SIGTERM, then a bounded wait; returns the exit code (None when it had to be killed)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)
            return None
    return proc.returncode


def read_state(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition(": ")
            values[name] = value
    return values


def device_lines(listing):
    """The SERIAL<TAB>STATE lines of an `adb devices` listing, as {serial: state}."""
    states = {}
    for line in listing.splitlines()[1:]:
        if "\t" in line:
            serial, _, state = line.rpartition("\t")
            states[serial] = state
    return states


def run_checks(args, workdir, sims):
    env = dict(os.environ)
    for name in ("ANDROID_SERIAL", "ANDROID_ADB_SERVER_PORT", "ANDROID_SDK_HOME",
                 "ANDROID_USER_HOME", "ADB_VENDOR_KEYS", "ADB_TRACE"):
        env.pop(name, None)
    env["HOME"] = os.path.join(workdir, "home")
    os.mkdir(env["HOME"])
    # The server writes its log (adb.UID.log) into TMPDIR.
    env["TMPDIR"] = os.path.join(workdir, "tmp")
    os.mkdir(env["TMPDIR"])
    server_port = str(free_port())
    args.adb_env = env
    args.server_port = server_port

    def adb(*words, timeout=20):
        return subprocess.run([args.adb, "-P", server_port, *words], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)

    def listing():
        return device_lines(adb("devices").stdout)

    started = adb("start-server")
    if not check(started.returncode == 0, "adb server starts on a private port", started.stderr):
        return

    # A ready device.
    proc, port, log, state = start_sim(args.sim, workdir, "device", "device", sims)
    serial = f"127.0.0.1:{port}"
    out = adb("connect", serial)
    check(f"connected to {serial}" in out.stdout, "adb connect reaches the device", out.stdout)
    out = adb("devices")
    check(out.stdout == f"List of devices attached\n{serial}\tdevice\n\n",
          "adb devices lists it as device", repr(out.stdout))

    for command in ESIM_COMMANDS:
        out = adb("shell", command)
        check(out.returncode == 0, f'adb shell "{command}" exits 0',
              f"exit {out.returncode}, stderr {out.stderr!r}")
    with open(log, encoding="utf-8") as f:
        logged = f.read()
    check(logged == "".join(c + "\n" for c in ESIM_COMMANDS),
          "the log holds the nine commands exactly", repr(logged))

    values = read_state(state)
    for name in ("/etc/sim_esim", "/etc_rw/sim_esim", "/etc_rw/cust_sim_esim",
                 "/sys/tw_info/default_sim_mode", "/sys/tw_info/sim_esim",
                 "modem card slot", "active slot"):
        check(values.get(name) == "3", f"state: {name} is 3", repr(values.get(name)))
    check(values.get("modem functionality (CFUN)") == "1", "state: CFUN back at 1 after the reboot")
    check(values.get("reboots") == "1", "state: one reboot", repr(values.get("reboots")))
    check(values.get("root file system") == "read-only", "state: root read-only after reboot")

    # adb reconnects by itself after the reboot, about 0.25 s after the drop.
    back = wait_until(lambda: listing().get(serial) == "device", 15, step=0.25)
    check(back, "the device is listed as device again after the reboot", repr(listing()))
    out = adb("shell", "cat /etc/sim_esim")
    check(out.stdout == "3\n", "adb shell output comes back (cat /etc/sim_esim)", repr(out.stdout))
    out = adb("shell", "getprop ro.serialno")
    check(out.stdout == "sh: getprop: not found\n", "unknown commands are not found",
          repr(out.stdout))

    adb("disconnect", serial)
    check(stop_sim(proc) == 0, "adb_sim stops cleanly on SIGTERM")

    # Devices that are present but not usable.
    unauth_proc, unauth_port, unauth_log, _ = start_sim(args.sim, workdir, "unauthorized",
                                                        "unauthorized", sims)
    offline_proc, offline_port, offline_log, _ = start_sim(args.sim, workdir, "offline",
                                                           "offline", sims)
    unauth_serial = f"127.0.0.1:{unauth_port}"
    offline_serial = f"127.0.0.1:{offline_port}"
    out = adb("connect", unauth_serial)
    check("failed to authenticate" in out.stdout, "adb connect cannot authenticate", out.stdout)
    # Against a silent device `adb connect` blocks about 10 s; the listing shows it sooner.
    connecting = subprocess.Popen([args.adb, "-P", server_port, "connect", offline_serial],
                                  env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: listing().get(offline_serial) == "offline", 8, step=0.2)
    finally:
        connecting.kill()
        connecting.wait(timeout=5)
    states = listing()
    check(states.get(unauth_serial) == "unauthorized", "adb devices lists unauthorized",
          repr(states))
    check(states.get(offline_serial) == "offline", "adb devices lists offline", repr(states))
    for name, path in (("unauthorized", unauth_log), ("offline", offline_log)):
        with open(path, encoding="utf-8") as f:
            check(f.read() == "", f"the {name} device received no command")
    check(stop_sim(unauth_proc) == 0 and stop_sim(offline_proc) == 0,
          "the other modes stop cleanly on SIGTERM")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sim", required=True, help="path of the adb_sim executable")
    parser.add_argument("--adb", default="adb", help="the real adb tool (default: adb on PATH)")
    args = parser.parse_args()
    args.adb = shutil.which(args.adb) or args.adb
    if not os.path.isfile(args.adb):
        print(f"FAIL - the real adb tool is missing ({args.adb}); Debian package: adb")
        print("0 passed, 1 failed")
        return 1

    workdir = tempfile.mkdtemp(prefix="adb_sim_check.")
    sims = []
    args.server_port = None
    try:
        run_checks(args, workdir, sims)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
        check(False, "the check ran to its end", str(error))
    finally:
        if args.server_port:
            try:
                subprocess.run([args.adb, "-P", args.server_port, "kill-server"],
                               env=args.adb_env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=10)
            except subprocess.TimeoutExpired:
                print("warning: adb kill-server did not return within 10 s")
        for proc in sims:
            stop_sim(proc)
        if failed:
            for name in sorted(os.listdir(workdir)):
                if name.endswith(".err"):
                    with open(os.path.join(workdir, name), errors="replace") as f:
                        print(f"--- {name}\n{f.read()}", end="")
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
