"""A release offered under Wine to the program in VTR_WIN_PROGRAM (an older
build): the release exe VTR_OFFERED_BUILD is taken and runs in its place,
or, signed by a key that program does not pin, refused. The caller names
the test of the outcome it expects.

Set by tests/release/test_release.py, beside what tests/support/wine.py
needs.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scenario import BANNER, CONNECTED, EXIT_PROMPT, FILES_OK, LISTING_READY, MENU, VERCHECK  # noqa: E402
from wine import EXE_NAME, TOOL_FILES, Scratch, crlf  # noqa: E402

OFFERED = os.environ.get("VTR_OFFERED_BUILD", "")


class HandOver(unittest.TestCase):
    maxDiff = None

    def offered(self):
        """A scratch folder whose server offers the release, with every
        runtime file present and a device ready; and the release's bytes."""
        s = Scratch()
        self.addCleanup(s.close)
        with open(OFFERED, "rb") as f:
            offered = f.read()
        s.serve({VERCHECK: offered})
        s.provision()
        s.listings(LISTING_READY)
        return s, offered

    def test_the_release_is_taken_and_runs(self):
        s, offered = self.offered()
        result = s.run("3\n")
        self.assertEqual(s.read(EXE_NAME), offered)
        # The old build's banner, then the release's own, which asks for no
        # build again and goes on to the device.
        self.assertEqual(result.stdout, crlf(BANNER + BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual([c["tool"] for c in s.calls()], ["powershell", "adb", "adb"])

    def test_the_release_is_refused_and_the_program_keeps_its_place(self):
        s, _ = self.offered()
        result = s.run("3\n")
        # The run goes on in the program itself, as if nothing were offered.
        self.assertEqual(result.stdout, crlf(BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        # Fetched, then removed: nothing moved, nothing started.
        self.assertEqual([c["tool"] for c in s.calls()], ["powershell", "adb", "adb"])
        self.assertEqual(s.names(), sorted([EXE_NAME, "bin", "mod"] + TOOL_FILES))
        self.assertEqual(s.read(EXE_NAME), s.program())


if __name__ == "__main__":
    for name in ("VTR_WIN_PROGRAM", "VTR_WIN_FAKE", "VTR_WINE_RUN", "VTR_WINEPREFIX", "VTR_OFFERED_BUILD"):
        if not os.environ.get(name):
            sys.exit("%s is not set" % name)
    unittest.main(verbosity=2)
