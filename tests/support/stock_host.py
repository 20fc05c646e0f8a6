"""A stock Debian host for the server's tests, inside private mount and
network namespaces: Debian's nginx and php-fpm with copies of their stock
configuration (/etc/nginx with sites-enabled/default, /etc/php with its
php.ini and opcache) and empty /var/www, /var/log, /var/lib/nginx and /run
bound over the real ones, and loopback up. Ports 80 and 443 and the stock
paths are the namespace's own; nothing outside the scratch folder is
touched, and everything started in the namespaces ends with them.

enter(argv) runs argv again inside the namespaces (as root); inside,
prepare(scratch) makes the stock paths, and stop() ends the daemons.
Also usable from a shell: stock_host.py run SCRATCH COMMAND... runs
COMMAND on a prepared stock host and stops its daemons afterwards."""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

MARK = "VTR_STOCK_HOST"
STOCK_CONFIGS = ("/etc/nginx", "/etc/php")
EMPTY = ("/var/www", "/var/log", "/var/lib/nginx", "/run")


# What a stock host is made with, and the Debian package of each.
TOOLS = (("unshare", "util-linux"), ("ip", "iproute2"), ("nginx", "nginx-light"),
         ("rsync", "rsync"), ("pebble", "pebble"), ("certbot", "certbot"), ("systemd-analyze", "systemd"))


def missing():
    """The tools a stock host needs that this machine lacks, as a message
    naming their packages, or None. A missing tool is a missing install step,
    not a reason to skip."""
    lacking = [package for tool, package in TOOLS
               if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool)]
    if not glob.glob("/usr/sbin/php-fpm*"):
        lacking.append("php-fpm")
    return "apt-get install " + " ".join(lacking) if lacking else None


def available():
    """Why a stock host cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root (unshare --mount --net)"
    probe = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        return "unshare --mount --net --pid fails here: " + probe.stderr.decode(errors="replace").strip()
    return None


def inside():
    return os.environ.get(MARK) == "1"


def enter(argv):
    """Runs argv in fresh namespaces and returns its exit status. The mount
    namespace's propagation is private, so no bind made inside is seen
    outside; argv is the first process of a PID namespace of its own, so
    the daemons it starts end with it, however it ends."""
    env = dict(os.environ, **{MARK: "1"})
    return subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
                           "--propagation", "private", "--", *argv],
                          env=env, stdin=subprocess.DEVNULL).returncode


def _bind(source, target):
    subprocess.run(["mount", "--bind", source, target], check=True, timeout=30)


def prepare(scratch):
    """Inside the namespaces: the stock paths, from copies kept in scratch."""
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    os.chmod(scratch, 0o755)
    for path in STOCK_CONFIGS:
        copy = os.path.join(scratch, "stock" + path.replace("/", "-"))
        shutil.copytree(path, copy, symlinks=True)
        _bind(copy, path)
    for path in EMPTY:
        empty = os.path.join(scratch, "empty" + path.replace("/", "-"))
        os.makedirs(empty)
        os.chmod(empty, 0o755)
        _bind(empty, path)
    os.makedirs("/var/log/nginx")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)


def _pids(pattern):
    found = []
    for path in glob.glob(pattern):
        try:
            with open(path) as f:
                found.append(int(f.read().split()[0]))
        except (OSError, ValueError, IndexError):
            pass
    return found


def stop():
    """Ends the daemons the stock host runs (their pid files lie in this
    namespace's own /run) and waits for them, bounded."""
    pids = _pids("/run/nginx.pid") + _pids("/run/php/php*-fpm.pid")
    for pid in pids:
        try:
            os.kill(pid, signal.SIGQUIT)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    for pid in pids:
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def main():
    if len(sys.argv) < 4 or sys.argv[1] != "run":
        print("usage: stock_host.py run SCRATCH COMMAND...", file=sys.stderr)
        return 2
    if not inside():
        return enter([sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    prepare(sys.argv[2])
    try:
        return subprocess.run(sys.argv[3:]).returncode
    finally:
        stop()


if __name__ == "__main__":
    sys.exit(main())
