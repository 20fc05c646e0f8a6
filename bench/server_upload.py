#!/usr/bin/env python3
"""What clients get while a release goes up, before and after: the server
and upload procedure of REF (by default the revision before server/install.sh
came: server/ installed by hand as its README said, the tree rsynced in
place with VERSION last) against this
tree's (server/install.sh, scripts/upload.sh), both on the same stock
Debian host in private namespaces (tests/support/stock_host.py), with the
same releases, clients and rsync speed, in one run. Root only.

  bench/server_upload.py [--before REF] [--rounds N] [--clients N] [--bwlimit KBPS]

Each round publishes release 1, then uploads release 2 (a new build and a
new adb.exe) while clients run the program's requests; a run is broken when
an answer is a 5xx or a body that is no release's, mixed when its runtime
files are not those of the build it was offered."""
import argparse
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.realpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import release_load  # noqa: E402
import stock_host  # noqa: E402
import tiny_pe  # noqa: E402

HOST = "vtr.test"
# The program's name, from the one file the build and the scripts read.
with open(os.path.join(TOP, "cmake", "program_name.txt"), encoding="ascii") as f:
    PROGRAM = f.read().split()[0]
EXE = PROGRAM + ".exe"
EXE_SIZE = 4 << 20
ADB_SIZE = 2 << 20


def run(*args, **kw):
    return subprocess.run(list(args), check=True, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=300, **kw)


def make_tls(folder):
    os.makedirs(folder)
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "host.pem"), os.path.join(folder, "host.key")
    csr, ext = os.path.join(folder, "host.csr"), os.path.join(folder, "host.ext")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bench CA",
        "-keyout", ca_key, "-out", ca)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\n" % HOST)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + HOST, "-keyout", key, "-out", csr)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
        "-extfile", ext, "-out", cert)
    return ca, cert, key


def make_releases(folder, rounds):
    """Two releases per round, as (Release, release dir, runtime dir)."""
    made = []
    runtime = {"AdbWinApi.dll": b"MZ api", "AdbWinUsbApi.dll": b"MZ usb api", "7z.exe": b"MZ 7-zip"}
    for n in range(2 * rounds):
        version = "2030.01.%02d" % (n + 1)
        files = dict(runtime, **{"adb.exe": os.urandom(ADB_SIZE)})
        exe = tiny_pe.make_exe(version, EXE_SIZE, os.urandom(4096))
        release, files_dir = os.path.join(folder, version, "release"), os.path.join(folder, version, "runtime")
        os.makedirs(release)
        os.makedirs(files_dir)
        for name, body in files.items():
            with open(os.path.join(files_dir, name), "wb") as f:
                f.write(body)
        with open(os.path.join(release, EXE), "wb") as f:
            f.write(exe)
        with open(os.path.join(release, "VERSION"), "w") as f:
            f.write(version + "\n")
        subprocess.run("sha256sum adb.exe AdbWinApi.dll AdbWinUsbApi.dll 7z.exe >../release/runtime-files.sha256",
                       shell=True, cwd=files_dir, check=True, timeout=60)
        package = subprocess.run([os.path.join(TOP, "scripts", "package.py"), release, files_dir], check=True,
                                 capture_output=True, timeout=60).stdout.decode().strip()
        # The waits the page states, as scripts/release.sh writes them.
        with open(os.path.join(release, "build-settings.txt"), "w") as f:
            f.write("version %s\nsetting VTR_DOWNLOAD_SECONDS 30\nsetting VTR_DOWNLOAD_MIN_RATE 1024\n"
                    "setting VTR_STALL_NOTICE_MS 5000\nsetting VTR_HELD_FILE_WAIT_MS 2000\n" % version)
        subprocess.run("sha256sum %s runtime-files.sha256 %s build-settings.txt >SHA256SUMS" % (EXE, package),
                       shell=True, cwd=release, check=True, timeout=60)
        made.append((release_load.Release(version, exe, files), release, files_dir))
    return made


class Before:
    """REF's server/ installed as its README said; uploads rsynced in place,
    VERSION last."""
    name = "before"

    def __init__(self, scratch, ref):
        self.src = os.path.join(scratch, "before-src")
        os.makedirs(self.src)
        archive = subprocess.run(["git", "-C", TOP, "archive", ref, "server", "scripts/publish.sh",
                                  "scripts/install_deps.sh"], check=True, capture_output=True, timeout=60)
        subprocess.run(["tar", "-x", "-C", self.src], input=archive.stdout, check=True, timeout=60)

    def install(self, cert, key):
        shutil.copytree(os.path.join(self.src, "server"), "/etc/nginx/vtr")
        os.symlink("/etc/nginx/vtr/nginx-site.conf", "/etc/nginx/sites-enabled/vtr.conf")
        pools = sorted(d for d in os.listdir("/etc/php"))[-1]
        shutil.copy(os.path.join(self.src, "server", "php-fpm-pool.conf"), "/etc/php/%s/fpm/pool.d/vtr.conf" % pools)
        os.makedirs("/etc/nginx/vtr/tls")
        shutil.copy(cert, "/etc/nginx/vtr/tls/fullchain.pem")
        shutil.copy(key, "/etc/nginx/vtr/tls/privkey.pem")
        os.makedirs("/run/php", exist_ok=True)
        run("php-fpm" + pools)
        run("nginx")
        wait_for_socket("/run/php/vtr-fpm.sock")

    def publish(self, release, runtime, site):
        run(os.path.join(self.src, "scripts", "publish.sh"), release, runtime, site)

    def upload(self, site, bwlimit=None):
        limit = ["--bwlimit=%d" % bwlimit] if bwlimit else []
        return subprocess.Popen(
            ["sh", "-c", 'rsync -rtc --exclude=/vtr/download/VERSION "$@" "$0/" /var/www/vtr/ && '
                         'rsync -rtc "$@" "$0/vtr/download/VERSION" /var/www/vtr/vtr/download/VERSION',
             site, *limit], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class After:
    """This tree: server/install.sh, scripts/upload.sh."""
    name = "after"

    def install(self, cert, key):
        run(os.path.join(TOP, "server", "install.sh"), HOST, cert, key)

    def publish(self, release, runtime, site):
        run(os.path.join(TOP, "scripts", "publish.sh"), release, runtime, site)

    def upload(self, site, bwlimit=None):
        limit = ["--bwlimit=%d" % bwlimit] if bwlimit else []
        return subprocess.Popen([os.path.join(TOP, "scripts", "upload.sh"), *limit, site, "/var/www/vtr"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_for_socket(path):
    for _ in range(100):
        if os.path.exists(path):
            return
        time.sleep(0.1)
    raise RuntimeError(path + " did not appear")


def one(setup, scratch, tls, releases, args):
    stock_host.prepare(os.path.join(scratch, setup.name, "host"))
    with open(os.path.join(scratch, setup.name, "hosts"), "w") as f:
        f.write("127.0.0.1 localhost %s\n" % HOST)
    subprocess.run(["mount", "--bind", os.path.join(scratch, setup.name, "hosts"), "/etc/hosts"],
                   check=True, timeout=30)
    ca, cert, key = tls
    # The maker's machine trusts the host's CA, as it trusts a public one:
    # the upload fetches what it uploaded back through it.
    os.environ["SSL_CERT_FILE"] = ca
    site = os.path.join(scratch, setup.name, "site")
    results = []
    try:
        setup.install(cert, key)
        for n in range(args.rounds):
            (first, release1, runtime1), (second, release2, runtime2) = releases[2 * n:2 * n + 2]
            setup.publish(release1, runtime1, site)
            uploader = setup.upload(site)
            uploader.communicate(timeout=300)
            setup.publish(release2, runtime2, site)
            uploader = setup.upload(site, args.bwlimit)
            runs, took, switched = release_load.during(uploader, "/var/www/vtr/current", HOST, 443, ca,
                                                       [first, second], clients=args.clients)
            _, errors = uploader.communicate(timeout=300)
            if uploader.returncode != 0:
                raise RuntimeError("%s upload failed: %s" % (setup.name, errors.decode(errors="replace")))
            results.append((release_load.summary(runs, switched), took,
                            sorted({r.broken[0] for r in runs if r.broken})[:3]))
    finally:
        stock_host.stop()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--clients", type=int, default=3)
    parser.add_argument("--bwlimit", type=int, default=2000)
    parser.add_argument("--scratch")
    parser.add_argument("--one")
    args = parser.parse_args()
    if not args.before:
        added = subprocess.run(["git", "-C", TOP, "log", "--diff-filter=A", "--format=%H", "--",
                                "server/install.sh"], check=True, capture_output=True, text=True,
                               timeout=60).stdout.split()
        args.before = added[-1] + "^"
    if args.one:
        # Inside the namespaces of this setup alone: its own stock host.
        tls = tuple(os.path.join(args.scratch, "tls", n) for n in ("ca.pem", "host.pem", "host.key"))
        with open(os.path.join(args.scratch, "releases.pickle"), "rb") as f:
            releases = pickle.load(f)
        setup = Before(args.scratch, args.before) if args.one == "before" else After()
        with open(os.path.join(args.scratch, args.one + ".pickle"), "wb") as f:
            pickle.dump(one(setup, args.scratch, tls, releases, args), f)
        return 0
    reason = stock_host.available() or stock_host.missing()
    if reason:
        print("server_upload.py: " + reason, file=sys.stderr)
        return 2
    scratch = tempfile.mkdtemp(prefix="vtr-bench-")
    try:
        os.chmod(scratch, 0o755)
        make_tls(os.path.join(scratch, "tls"))
        with open(os.path.join(scratch, "releases.pickle"), "wb") as f:
            pickle.dump(make_releases(os.path.join(scratch, "releases"), args.rounds), f)
        print("releases: a %d MiB build and a %d MiB adb.exe new in each; rsync --bwlimit=%d; %d clients"
              % (EXE_SIZE >> 20, ADB_SIZE >> 20, args.bwlimit, args.clients))
        print("%-28s %5s %8s %7s %7s %7s" % ("setup, round", "runs", "upload", "broken", "mixed", "mixed*"))
        totals = {}
        for name in ("before", "after"):
            status = stock_host.enter([sys.executable, os.path.abspath(__file__), *sys.argv[1:],
                                       "--scratch", scratch, "--one", name])
            if status != 0:
                print("server_upload.py: the %s setup failed" % name, file=sys.stderr)
                return 1
            with open(os.path.join(scratch, name + ".pickle"), "rb") as f:
                results = pickle.load(f)
            for n, ((runs, broken, mixed, outside), took, examples) in enumerate(results):
                label = "%s (%s), %d" % (name, args.before if name == "before" else "this tree", n + 1)
                print("%-28s %5d %7.1fs %7d %7d %7d" % (label, runs, took, broken, mixed, outside))
                for example in examples:
                    print("    e.g. " + example)
                t = totals.setdefault(name, [0, 0, 0, 0])
                for i, v in enumerate((runs, broken, mixed, outside)):
                    t[i] += v
        print("mixed*: mixed runs that did not straddle the one switch of the link (all of them before)")
        for name, (runs, broken, mixed, outside) in totals.items():
            print("%s: %d runs, %d broken answers, %d mixed runs (%.1f%%), %d not straddling a switch"
                  % (name, runs, broken, mixed, 100.0 * mixed / max(runs, 1), outside))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
