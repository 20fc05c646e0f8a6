"""Clients that run the program's requests against a server while a release
goes up, and what they got. Each run does what a build older than every
release does on a server: the version check of that old build (the answer
is the build it then runs), the version check of the build it got (no
offer), then the four runtime files. A run is broken when an answer is a
5xx, a body that is no release's (short, cut, foreign) or anything else the
program would not take; mixed when its runtime files are not all of the
build it runs."""
import http.client
import os
import ssl
import threading
import time

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# The names and the device id as the build and scripts/publish.sh read them.
with open(os.path.join(TOP, "cmake", "runtime_file_names.txt"), encoding="ascii") as f:
    RUNTIME_NAMES = tuple(f.read().split())
with open(os.path.join(TOP, "cmake", "device_id.txt"), encoding="ascii") as f:
    DEVICE = f.readline().strip()
VERCHECK = "/vtr/fw/vercheck.php?dev=" + DEVICE + "&ver=%s"
OLDEST = "2000.01.01"


class Release:
    def __init__(self, version, exe, files):
        self.version = version
        self.exe = exe
        self.files = files  # name -> bytes


class Run:
    def __init__(self, started):
        self.started = started
        self.ended = None
        self.build = None  # the version of the build offered to the old one
        self.files = {}  # name -> the version whose file came, or None
        self.broken = []  # what was wrong, one text per broken answer

    def mixed(self):
        return self.build is not None and any(v != self.build for v in self.files.values())


def _get(host, port, context, path):
    connection = http.client.HTTPSConnection(host, port, context=context, timeout=30)
    try:
        connection.request("GET", path, headers={"User-Agent": "VTR/1.0"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def _one_run(host, port, context, releases):
    run = Run(time.monotonic())
    by_exe = {r.exe: r.version for r in releases}
    try:
        status, body = _get(host, port, context, VERCHECK % OLDEST)
        if status != 200 or body not in by_exe:
            run.broken.append("offer: %d, %d bytes" % (status, len(body)))
        else:
            run.build = by_exe[body]
            status, body = _get(host, port, context, VERCHECK % run.build)
            newer = [r for r in releases if r.version > run.build]
            if status == 200 and body in by_exe and by_exe[body] > run.build:
                # The server switched to a newer release meanwhile; the
                # program would take it. Not broken.
                pass
            elif status != 404 or body != b"":
                run.broken.append("check of %s: %d, %d bytes%s" % (
                    run.build, status, len(body), "" if newer else " (no newer release)"))
        for name in RUNTIME_NAMES:
            status, body = _get(host, port, context, "/vtr/fw/bin/" + name)
            owner = [r.version for r in releases if r.files[name] == body]
            if status != 200 or not owner:
                run.broken.append("%s: %d, %d bytes" % (name, status, len(body)))
                run.files[name] = None
            else:
                # A file the same in several releases belongs to the run's own.
                run.files[name] = run.build if run.build in owner else owner[-1]
    except (OSError, http.client.HTTPException) as e:
        run.broken.append("connection: %s" % e)
    run.ended = time.monotonic()
    return run


def load(host, port, ca, releases, keep_going, clients=3, max_runs=5000):
    """Runs clients until keep_going() is false; returns the runs in order
    of their start. Bounded by max_runs in all."""
    context = ssl.create_default_context(cafile=ca)
    runs = []
    lock = threading.Lock()

    def client():
        while keep_going():
            run = _one_run(host, port, context, releases)
            with lock:
                runs.append(run)
                if len(runs) >= max_runs:
                    return

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    return sorted(runs, key=lambda r: r.started)


def summary(runs, switched=None):
    """(runs, broken answers, mixed runs, mixed runs that did not straddle
    the switch). `switched` is (last seen before, first seen after) the
    switch, when one was watched."""
    broken = sum(len(r.broken) for r in runs)
    mixed = [r for r in runs if r.mixed()]
    if switched:
        before, after = switched
        outside = [r for r in mixed if not (r.started <= after and r.ended >= before)]
    else:
        outside = mixed
    return len(runs), broken, len(mixed), len(outside)


def during(uploader, link, host, port, ca, releases, clients=3, bound=300):
    """Runs clients from now until a second after the process `uploader`
    ends (bounded), watching the link that names the release served, if
    there is one. Returns (runs, seconds the upload took, switched): the
    last time the link was seen naming the release it named at the start
    and the first time it was seen naming another, or None."""
    started = time.monotonic()
    done = []
    try:
        old = os.readlink(link)
    except OSError:
        old = None
    seen = [None, None]

    def watch():
        while old is not None and time.monotonic() - started < bound:
            now = time.monotonic()
            try:
                target = os.readlink(link)
            except OSError:
                continue
            if target == old:
                seen[0] = now
            elif seen[1] is None:
                seen[1] = now
            if done and seen[1] is not None:
                return
            time.sleep(0.002)

    def keep_going():
        if uploader.poll() is None:
            return time.monotonic() - started < bound
        if not done:
            done.append(time.monotonic())
        return time.monotonic() - done[0] < 1.0

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    runs = load(host, port, ca, releases, keep_going, clients=clients)
    watcher.join(timeout=10)
    took = (done[0] if done else time.monotonic()) - started
    return runs, took, (tuple(seen) if seen[1] is not None else None)
