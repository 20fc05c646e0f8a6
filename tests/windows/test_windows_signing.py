"""Offered builds judged by their publisher's signature, under Wine.

The program under test is pinned to the key "pinned" made for the build
folder (test_signers.cmake). The offered build is the stand-in fake_tool.exe,
signed here with osslsigncode as the release is, with one of those keys.

Set by the test registration, beside what test_windows_e2e.py needs:
VTR_SIGNING_DIR (the keys and certificates) and VTR_OSSLSIGNCODE.
"""
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import BANNER, CONNECTED, EXIT_PROMPT, FILES_OK, LISTING_READY, MENU  # noqa: E402
from test_windows_e2e import (EXE_NAME, INSTALLER, TOOL_FILES, VERCHECK,  # noqa: E402
                              VERCHECK_URL, Scratch, crlf, download_command, update_script,
                              wait_for, windows_path)

PROGRAM = os.environ.get("VTR_WIN_PROGRAM", "")
SIGNING_DIR = os.environ.get("VTR_SIGNING_DIR", "")
OSSLSIGNCODE = os.environ.get("VTR_OSSLSIGNCODE", "")
# Bounds osslsigncode, which works on local files only.
SIGN_TIMEOUT = 60


def signed(scratch, key):
    """The stand-in signed with `key` ("pinned" or "other"): SHA-256, the
    signer's certificate and its CA, no time stamp (that needs a server)."""
    unsigned_path = os.path.join(scratch.top, "unsigned.exe")
    signed_path = os.path.join(scratch.top, "signed-%s.exe" % key)
    with open(unsigned_path, "wb") as f:
        f.write(scratch.stand_in())
    subprocess.run([OSSLSIGNCODE, "sign", "-h", "sha256",
                    "-certs", os.path.join(SIGNING_DIR, key + ".pem"),
                    "-key", os.path.join(SIGNING_DIR, key + ".key"),
                    "-in", unsigned_path, "-out", signed_path],
                   check=True, stdout=subprocess.DEVNULL, timeout=SIGN_TIMEOUT)
    with open(signed_path, "rb") as f:
        return f.read()


def with_one_byte_of_code_changed(image):
    """A byte in the middle of the first section's raw data (the code), so
    that the file is still a whole image and only its digest is wrong."""
    pe = struct.unpack_from("<I", image, 0x3c)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    section = pe + 24 + optional_size
    raw_size, raw_at = struct.unpack_from("<II", image, section + 16)
    at = raw_at + raw_size // 2
    return image[:at] + bytes([image[at] ^ 0xff]) + image[at + 1:]


class PinnedBuild(unittest.TestCase):
    maxDiff = None

    def scratch(self):
        s = Scratch()
        self.addCleanup(s.close)
        return s

    def test_a_build_signed_with_the_pinned_key_is_handed_over(self):
        s = self.scratch()
        offered = signed(s, "pinned")
        s.serve({VERCHECK: offered})
        s.provision()
        s.listings(LISTING_READY)  # so that a run that goes on ends soon
        result = s.run("3\n")
        self.assertEqual(result.stdout, crlf(BANNER))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(wait_for(lambda: s.calls("build") and not os.path.exists(
            s.path("update.bat")), 60), s.calls())
        self.assertEqual([c["tool"] for c in s.calls()], ["powershell", "timeout", "build"])
        with open(os.path.join(s.fake, "update.bat.seen"), "rb") as f:
            self.assertEqual(f.read(), update_script(windows_path(s.exe)))
        self.assertEqual(s.names(), sorted([EXE_NAME, "bin", "mod"] + TOOL_FILES))
        self.assertEqual(s.read(EXE_NAME), offered)

    def test_builds_without_the_pinned_signature_are_refused(self):
        offers = {
            "unsigned": lambda s: s.stand_in(),
            "signed with another key": lambda s: signed(s, "other"),
            "signed with the pinned key, then changed":
                lambda s: with_one_byte_of_code_changed(signed(s, "pinned")),
        }
        for case, offer in offers.items():
            with self.subTest(case):
                s = self.scratch()
                s.serve({VERCHECK: offer(s)})
                s.provision()
                s.listings(LISTING_READY)
                result = s.run("3\n")
                self.assertEqual(result.stdout,
                                 crlf(BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT))
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)
                # Fetched, then removed: no script, nothing started.
                self.assertEqual(s.download_commands(), [download_command(VERCHECK_URL, INSTALLER)])
                self.assertEqual(s.names(), sorted([EXE_NAME, "bin", "mod"] + TOOL_FILES))
                self.assertEqual([c["tool"] for c in s.calls()], ["powershell", "adb"])
                with open(PROGRAM, "rb") as f:
                    self.assertEqual(s.read(EXE_NAME), f.read())


if __name__ == "__main__":
    for name in ("VTR_WIN_PROGRAM", "VTR_WIN_FAKE", "VTR_WINE_RUN", "VTR_WINEPREFIX",
                 "VTR_SIGNING_DIR", "VTR_OSSLSIGNCODE"):
        if not os.environ.get(name):
            sys.exit("%s is not set" % name)
    unittest.main(verbosity=2)
