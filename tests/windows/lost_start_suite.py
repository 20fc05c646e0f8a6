"""A suite of one test for test_windows_start_trace.py: it takes the trace
and the stand-ins' record in the folder VTR_LOST_START_FOLDER as its run's
(on its first run only), notes each run in the file "runs" there, and fails
for a reason of its own. wine.main decides whether it runs once more."""
import ast
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine  # noqa: E402

FOLDER = os.environ["VTR_LOST_START_FOLDER"]


class Case(unittest.TestCase):
    def test_fails(self):
        with open(os.path.join(FOLDER, "runs"), "a+") as f:
            f.write("x")
            f.seek(0)
            first = f.read() == "x"
        if first:
            with open(os.path.join(FOLDER, "trace"), "rb") as f:
                trace = f.read()
            with open(os.path.join(FOLDER, "calls")) as f:
                calls = ast.literal_eval(f.read())
            wine.without_start_trace(trace, calls)
        self.fail("another reason")


if __name__ == "__main__":
    wine.main()
