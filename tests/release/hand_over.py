"""A release handed over under Wine: the program in VTR_WIN_PROGRAM (an older
build pinned to the release's signer) is offered the release exe
VTR_OFFERED_BUILD, takes it, and the release runs in its place.

Set by tests/release/test_release.py, beside what tests/support/wine.py
needs.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scenario import BANNER, LISTING_READY, VERCHECK  # noqa: E402
from wine import EXE_NAME, Scratch, crlf  # noqa: E402

OFFERED = os.environ.get("VTR_OFFERED_BUILD", "")


class HandOver(unittest.TestCase):
    def test_the_release_is_taken_and_runs(self):
        s = Scratch()
        self.addCleanup(s.close)
        with open(OFFERED, "rb") as f:
            offered = f.read()
        s.serve({VERCHECK: offered})
        s.provision()
        s.listings(LISTING_READY)
        result = s.run("3\n")
        self.assertEqual(s.read(EXE_NAME), offered)
        # The old build's banner, then the release's own.
        self.assertTrue(result.stdout.startswith(crlf(BANNER)), result.stdout)
        self.assertEqual(result.stdout.count(crlf(BANNER)), 2, result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    for name in ("VTR_WIN_PROGRAM", "VTR_WIN_FAKE", "VTR_WINE_RUN", "VTR_WINEPREFIX", "VTR_OFFERED_BUILD"):
        if not os.environ.get(name):
            sys.exit("%s is not set" % name)
    unittest.main(verbosity=2)
