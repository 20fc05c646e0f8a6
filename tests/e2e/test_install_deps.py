"""scripts/install_deps.sh when apt is busy or fails: it waits, saying so,
while another program holds apt's lock (a bounded wait), and names the step
that failed. apt-get, dpkg-query and sudo are stand-ins on PATH that answer
as Debian 12's apt does; nothing is installed."""
import os
import shutil
import subprocess
import tempfile
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
INSTALL_DEPS = os.path.join(TOP, "scripts", "install_deps.sh")
# What apt-get update and install say while another process holds the lock
# (seen with Debian 12's apt 2.6, the lock held by another process).
LISTS_LOCKED = ("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (unattended-upgr)\n"
                "E: Unable to lock directory /var/lib/apt/lists/\n")
DPKG_LOCKED = ("E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)\n"
               "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process "
               "using it?\n")
NOT_FOUND = "E: Unable to locate package vtr-no-such-package\n"
# The script waits 5 s between tries; a run here takes a few of them.
RUN_TIMEOUT = 120


class InstallDeps(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="vtr-install-deps-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.bin = os.path.join(self.top, "bin")
        os.makedirs(self.bin)
        self.calls = os.path.join(self.top, "calls")
        # Every package is missing; sudo runs what it is given.
        self.tool("dpkg-query", "exit 1\n")
        self.tool("sudo", 'exec "$@"\n')

    def tool(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def apt_get(self, answers):
        """An apt-get that gives its n-th call the n-th answer, (stderr,
        status), and logs its arguments."""
        script = 'n=$(($(cat "%s.n" 2>/dev/null || echo 0) + 1)); echo $n >"%s.n"\n' % (self.calls, self.calls)
        script += 'echo "$*" >>"%s"\ncase $n in\n' % self.calls
        for number, (said, status) in enumerate(answers, 1):
            script += "  %d) printf '%%s' '%s' >&2; exit %d ;;\n" % (number, said, status)
        script += "esac\nexit 0\n"
        self.tool("apt-get", script)

    def install(self, lock_wait):
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], VTR_APT_LOCK_WAIT=str(lock_wait))
        return subprocess.run([INSTALL_DEPS, "vtr-no-such-package"], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=RUN_TIMEOUT)

    def called(self):
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_waits_while_another_program_holds_the_lock_then_goes_on(self):
        self.apt_get([(LISTS_LOCKED, 100), ("", 0), (DPKG_LOCKED, 100)])
        result = self.install(60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, (
            "install_deps.sh: updating the package lists waits for another program that holds apt's lock "
            "(up to 60 s):\n"
            "  Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (unattended-upgr)\n"
            "install_deps.sh: updating the package lists: the lock is free, going on\n"
            "install_deps.sh: installing vtr-no-such-package waits for another program that holds apt's lock "
            "(up to 60 s):\n"
            "  Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)\n"
            "install_deps.sh: installing vtr-no-such-package: the lock is free, going on\n"))
        install = "install -y -qq --no-install-recommends vtr-no-such-package"
        self.assertEqual(self.called(), ["update -qq", "update -qq", install, install])

    def test_a_failed_step_is_named(self):
        cases = [
            # case, apt-get's answers, the wait, the script's last lines, apt-get's calls
            ("the lock held past the wait", [(LISTS_LOCKED, 100)] * 3, 5,
             LISTS_LOCKED + "install_deps.sh: updating the package lists failed: another program still held "
             "apt's lock after 5 s (VTR_APT_LOCK_WAIT)\n", 2),
            ("no such package", [("", 0), (NOT_FOUND, 100)], 60,
             NOT_FOUND + "install_deps.sh: installing vtr-no-such-package failed (status 100): apt-get install -y "
             "-qq --no-install-recommends vtr-no-such-package\n", 2),
            ("no wait asked for", [(DPKG_LOCKED, 100)], 0,
             DPKG_LOCKED + "install_deps.sh: updating the package lists failed (status 100): apt-get update -qq\n",
             1),
        ]
        for case, answers, wait, last, calls in cases:
            with self.subTest(case):
                for path in (self.calls, self.calls + ".n"):
                    if os.path.exists(path):
                        os.remove(path)
                self.apt_get(answers)
                result = self.install(wait)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.endswith(last), result.stderr)
                self.assertEqual(len(self.called()), calls)


if __name__ == "__main__":
    unittest.main(verbosity=2)
