"""A scenario's scratch folder, the same for the POSIX build and the Windows
build under Wine: work/ is the program's working folder, holding a copy of
the program; fake/ holds the stand-in device tool's scenario and its record,
in the one vocabulary that both stand-ins read (the script in
tests/e2e/harness.py and tests/windows/fake_tool.cpp):

  listing.N  what the N-th "devices" prints; listing: from then on
  status.K   the exit status of call K (counting every call of the device
             tool, from 1); status: of every other call; else 0
  hang.K     call K writes what the file holds and hangs, with a child of
             its own that keeps its output open
  read-input each call first reads its standard input to the end and
             records how many bytes it got
  server.K   (Windows) call K leaves a server behind, for the seconds in it

Each platform's runner (tests/e2e/harness.py, tests/support/wine.py) adds
how the program is started and how the server is stood in for."""
import os
import re
import shutil
import tempfile


class Scratch:
    # How names() writes a path inside the working folder.
    SEPARATOR = "/"

    def __init__(self, program, prefix, work_name="work", exe_name=None):
        self.top = tempfile.mkdtemp(prefix=prefix)
        self.work = os.path.join(self.top, work_name)
        self.fake = os.path.join(self.top, "fake")
        for d in (self.work, self.fake):
            os.makedirs(d)
        self.exe_name = exe_name or os.path.basename(program)
        self.exe = os.path.join(self.work, self.exe_name)
        shutil.copy2(program, self.exe)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        shutil.rmtree(self.top, ignore_errors=True)

    # The working folder; a path in it may be written with either separator.

    def path(self, *parts):
        return os.path.join(self.work, *[p for part in parts for p in re.split(r"[\\/]", part)])

    def write(self, rel, data, mode=0o644):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(full, mode)
        return full

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def names(self):
        """Everything in the working folder, sorted, each path relative to it."""
        found = []
        for root, dirs, files in os.walk(self.work):
            for name in dirs + files:
                found.append(os.path.relpath(os.path.join(root, name), self.work).replace(os.sep, self.SEPARATOR))
        return sorted(found)

    # The stand-in device tool's scenario

    def scenario(self, name, text=""):
        with open(os.path.join(self.fake, name), "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())

    def listings(self, *listings, default=None):
        """What the N-th "devices" prints, and from then on `default` (the
        last of them when not given)."""
        for n, text in enumerate(listings, 1):
            self.scenario("listing.%d" % n, text)
        self.scenario("listing", default if default is not None else (listings[-1] if listings else ""))

    def adb_statuses(self, default, **by_call):
        """Exit statuses of the device tool: `default` for every call, and
        call_K=STATUS for call K (from 1, counting every call)."""
        self.scenario("status", str(default))
        for name, status in by_call.items():
            self.scenario("status." + name[len("call_"):], str(status))

    def adb_hangs(self, calls, before=""):
        """Calls number `calls` (from 1, counting every call) of the device
        tool write `before` and hang."""
        for k in calls:
            self.scenario("hang.%d" % k, before)
