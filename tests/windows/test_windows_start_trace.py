"""How the Windows tests tell a start that Wine lost (tests/support/wine.py)
from one that the loader refused, on Wine's own trace of process starts."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine  # noqa: E402
from wine import RUN_TIMEOUT, WINE_RUN, WINEPREFIX, WineCase  # noqa: E402


class StartTrace(WineCase):
    def traced_run(self):
        """The interpreter starting a whole stand-in, then a device tool that
        the loader refuses; the raw error output, trace and all."""
        self.s.write("tools\\powershell.exe", self.s.stand_in())
        self.s.write("bin\\adb.exe", self.s.stand_in()[:4096])
        result = subprocess.run([WINE_RUN, WINEPREFIX, "cmd", "/c", "tools\\powershell.exe & bin\\adb.exe devices"],
                                cwd=self.s.work, env=self.s.traced_environment(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        return result.stderr

    def test_a_start_that_never_completed_is_lost_unless_the_loader_refused_it(self):
        self.addCleanup(wine.LOST_STARTS.clear)
        traced = self.traced_run()
        begun = re.findall(rb":NtCreateUserProcess L\"[^\"]*\\\\([a-z]+\.exe)\" image ", traced)
        # Wine starts the interpreter itself, through a process of its own.
        self.assertEqual(begun, [b"cmd.exe", b"powershell.exe", b"adb.exe"], traced)
        refused = b'wine: failed to start L"' + wine.windows_path(self.s.path("bin\\adb.exe")).replace(
            "\\", "\\\\").encode() + b'"'
        self.assertIn(refused, traced)
        del wine.LOST_STARTS[:]
        # Only the loader's word is left of the trace.
        self.assertNotIn(b":trace:", wine.without_start_trace(traced))
        self.assertEqual(wine.LOST_STARTS, [])
        # The same trace had the stand-in's start not completed: lost.
        completed = re.compile(rb"[0-9a-f]{4}:trace:process:NtCreateUserProcess L\"[^\"]*powershell\.exe\" pid [^\n]*\n")
        self.assertEqual(len(completed.findall(traced)), 1)
        wine.without_start_trace(completed.sub(b"", traced))
        self.assertEqual([p.rsplit("\\", 1)[-1] for p in wine.LOST_STARTS], ["powershell.exe"])
        # Without the loader's word, the refused start counts as lost too.
        del wine.LOST_STARTS[:]
        wine.without_start_trace(traced.replace(refused, b""))
        self.assertEqual([p.rsplit("\\", 1)[-1] for p in wine.LOST_STARTS], ["adb.exe"])


if __name__ == "__main__":
    wine.main()
