"""Offered builds judged by their publisher's signature, under Wine.

The program under test is pinned to the key "pinned" made for the build
folder (test_signers.cmake). The offered build is the stand-in fake_tool.exe,
its file version set to an older, the same or a newer one than the
program's, signed here with osslsigncode as the release is, with one of
those keys and certificates, or with the signature then taken apart
(tests/support/authenticode.py). Wine's own crypt32 and wintrust accept any
chain and overlook a changed messageDigest: what these tests show is the
program's own check.

Set by the test registration, beside what tests/support/wine.py needs:
VTR_SIGNING_DIR (the keys and certificates), VTR_OSSLSIGNCODE and
VTR_PLANTED_DLL (a DLL that leaves a mark when it is loaded).
"""
import os
import shutil
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import authenticode  # noqa: E402
from scenario import BANNER, CONNECTED, EXIT_PROMPT, FILES_OK, LISTING_READY, MENU, VERCHECK  # noqa: E402
import wine  # noqa: E402
from wine import (BUILD_STARTED, EXE_NAME, INSTALLER, REPLACED, TOOL_FILES, VERCHECK_URL,  # noqa: E402
                  Scratch, crlf, download_command)

PROGRAM = os.environ.get("VTR_WIN_PROGRAM", "")
SIGNING_DIR = os.environ.get("VTR_SIGNING_DIR", "")
OSSLSIGNCODE = os.environ.get("VTR_OSSLSIGNCODE", "")
PLANTED_DLL = os.environ.get("VTR_PLANTED_DLL", "")
# The version resource's key, then VS_FIXEDFILEINFO, which begins with this
# signature; the file version follows the structure's version, most
# significant half first.
VERSION_KEY = "VS_VERSION_INFO\0".encode("utf-16-le")
FIXED_INFO = struct.pack("<I", 0xFEEF04BD)


def fixed_info_at(image):
    """Where the version resource's VS_FIXEDFILEINFO is (the program's code
    holds the signature too)."""
    return image.index(FIXED_INFO, image.index(VERSION_KEY))


def file_version(image):
    ms, ls = struct.unpack_from("<II", image, fixed_info_at(image) + 8)
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def with_file_version(image, version):
    at = fixed_info_at(image) + 8
    fields = struct.pack("<II", version[0] << 16 | version[1], version[2] << 16 | version[3])
    return image[:at] + fields + image[at + 8:]


def program_version():
    with open(PROGRAM, "rb") as f:
        return file_version(f.read())


def newer():
    y, m, d, b = program_version()
    return (y, m, d, b + 1)


# The key that each certificate file goes with: "selfmade", "expired" and
# "future" are certificates of the pinned key.
KEY_OF = {"pinned": "pinned", "other": "other", "selfmade": "pinned", "expired": "pinned", "future": "pinned",
          "weak1024": "weak1024", "weak3": "weak3"}


def sign(scratch, image, key, digest="sha256", extra=()):
    """`image` signed with the certificate `key` names and its key: the
    digest `digest`, the signer's certificate and its CA, no time stamp
    (that needs a server)."""
    unsigned_path = os.path.join(scratch.top, "unsigned.exe")
    signed_path = os.path.join(scratch.top, "signed-%s.exe" % key)
    with open(unsigned_path, "wb") as f:
        f.write(image)
    if os.path.exists(signed_path):
        os.remove(signed_path)
    authenticode.sign(OSSLSIGNCODE, unsigned_path, signed_path, os.path.join(SIGNING_DIR, key + ".pem"),
                      os.path.join(SIGNING_DIR, KEY_OF[key] + ".key"), digest, extra)
    with open(signed_path, "rb") as f:
        return f.read()


def signed(scratch, key, version=None, **how):
    """The stand-in with the file version `version` (one newer than the
    program's when not given), signed with `key`."""
    return sign(scratch, with_file_version(scratch.stand_in(), version or newer()), key, **how)


def grafted(scratch):
    """The pinned signature of a newer stand-in on another newer build (a
    byte of its code changed), the content's digest swapped for that
    build's own, as osslsigncode computes it."""
    donor = signed(scratch, "pinned")
    other = with_one_byte_of_code_changed(with_file_version(scratch.stand_in(), newer()))
    other_signed = os.path.join(scratch.top, "other-signed.exe")
    with open(other_signed, "wb") as f:
        f.write(sign(scratch, other, "other"))
    digest = bytes.fromhex(authenticode.calculated_digest(OSSLSIGNCODE, other_signed))
    return authenticode.grafted(donor, other, digest)


def layout_fault(name):
    return lambda s: authenticode.layout_faults(signed(s, "pinned"))[name]


def signed_without_version(scratch):
    """The stand-in with its version resource's signature broken, so that
    Windows finds no file version in it, signed with the pinned key."""
    image = scratch.stand_in()
    at = fixed_info_at(image)
    return sign(scratch, image[:at] + b"\0\0\0\0" + image[at + 4:], "pinned")


def with_one_byte_of_code_changed(image):
    """A byte in the middle of the first section's raw data (the code), so
    that the file is still a whole image and only its digest is wrong."""
    pe = struct.unpack_from("<I", image, 0x3c)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    section = pe + 24 + optional_size
    raw_size, raw_at = struct.unpack_from("<II", image, section + 16)
    at = raw_at + raw_size // 2
    return image[:at] + bytes([image[at] ^ 0xff]) + image[at + 1:]


class PinnedBuild(wine.WineCase):
    def scratch(self):
        s = Scratch()
        self.addCleanup(s.close)
        return s

    def assertHandedOver(self, s, result, offered):
        self.assertEqual(result.stdout, crlf(BANNER + BUILD_STARTED))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        self.assertEqual([c["tool"] for c in s.calls()], ["powershell", "build"])
        self.assertEqual(s.names(), sorted([EXE_NAME, REPLACED, "bin", "mod"] + TOOL_FILES))
        self.assertEqual(s.read(EXE_NAME), offered)

    def test_a_newer_build_signed_with_the_pinned_key_is_handed_over(self):
        y, m, d, b = program_version()
        offers = {
            "a higher fourth part": ("pinned", (y, m, d, b + 1)),
            "the next year": ("pinned", (y + 1, 1, 1, 0)),
            # The pin is the trust: no CA, no validity dates.
            "a self-made certificate, no CA": ("selfmade", None),
            "an expired certificate": ("expired", None),
            "a certificate not yet valid": ("future", None),
        }
        for case, (key, version) in offers.items():
            with self.subTest(case):
                s = self.scratch()
                offered = signed(s, key, version)
                self.assertEqual(file_version(offered), version or newer())
                s.serve({VERCHECK: offered})
                s.provision()
                s.listings(LISTING_READY)  # so that a run that goes on ends soon
                self.assertHandedOver(s, s.run("3\n"), offered)

    def test_builds_without_the_pinned_signature_or_a_newer_version_are_refused(self):
        y, m, d, b = program_version()
        offers = {
            "unsigned": lambda s: with_file_version(s.stand_in(), newer()),
            "signed with another key": lambda s: signed(s, "other"),
            "signed with the pinned key, then changed":
                lambda s: with_one_byte_of_code_changed(signed(s, "pinned")),
            "signed with the pinned key, then given a newer version":
                lambda s: with_file_version(signed(s, "pinned", (y, m, d, b)), (y + 1, m, d, b)),
            # What a server could offer to take users back to a build with
            # a fault that a newer one mended.
            "an older build signed with the pinned key": lambda s: signed(s, "pinned", (y - 1, 12, 31, 9)),
            "the same version signed with the pinned key": lambda s: signed(s, "pinned", (y, m, d, b)),
            "signed with the pinned key, no version": lambda s: signed_without_version(s),
            "signed with another key, the pinned certificate carried too":
                lambda s: signed(s, "other", extra=("-ac", os.path.join(SIGNING_DIR, "pinned.crt"))),
            "a byte appended after the table": layout_fault("a byte appended after the table"),
            "junk inside the entry past the padding": layout_fault("junk inside the entry past the padding"),
            "a second WIN_CERTIFICATE": layout_fault("a second WIN_CERTIFICATE"),
            "the table not at the end": layout_fault("the table not at the end"),
            "the directory entry pointing past the file": layout_fault("the directory entry pointing past the file"),
            # Only the comparison of messageDigest with the content catches
            # it: Wine's crypt32 does not make it.
            "a pinned signature grafted onto another build": grafted,
            "a SHA-1 content digest": lambda s: signed(s, "pinned", digest="sha1"),
            "the messageDigest attribute changed":
                lambda s: authenticode.with_message_digest_changed(signed(s, "pinned")),
            # Only the key's arithmetic, the system's own, catches it.
            "a signed attribute changed": lambda s: authenticode.with_signing_time_changed(signed(s, "pinned")),
            # Pinned too (tests/windows/test_signers.cmake), and no trust:
            # such a key's signature can be forged.
            "signed with a pinned 1024-bit key": lambda s: signed(s, "weak1024"),
            "signed with a pinned key of public exponent 3": lambda s: signed(s, "weak3"),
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
                # Fetched, then removed: nothing moved, nothing started.
                self.assertEqual(s.download_commands(), [download_command(VERCHECK_URL, INSTALLER)])
                self.assertEqual(s.names(), sorted([EXE_NAME, "bin", "mod"] + TOOL_FILES))
                self.assertEqual([c["tool"] for c in s.calls()], ["powershell", "adb", "adb"])
                with open(PROGRAM, "rb") as f:
                    self.assertEqual(s.read(EXE_NAME), f.read())

    def test_planted_dlls_of_the_signature_check_are_never_loaded(self):
        # The two DLLs the check loads by name, planted beside the program,
        # and Wine told to prefer a native one, as Windows does for a DLL it
        # does not keep to its own folder.
        s = self.scratch()
        planted = ("crypt32.dll", "bcrypt.dll")
        for name in planted:
            shutil.copyfile(PLANTED_DLL, s.path(name))
        offered = signed(s, "pinned")
        s.serve({VERCHECK: offered})
        s.provision()
        s.listings(LISTING_READY)
        os.environ["WINEDLLOVERRIDES"] = "crypt32,bcrypt=n,b"
        try:
            result = s.run("3\n")
        finally:
            del os.environ["WINEDLLOVERRIDES"]
        self.assertFalse(os.path.exists(os.path.join(s.fake, "planted-dll-loaded")))
        # The signature was checked and the build handed over all the same.
        self.assertEqual(result.stdout, crlf(BANNER + BUILD_STARTED))
        self.assertEqual(s.read(EXE_NAME), offered)
        with open(PLANTED_DLL, "rb") as f:
            body = f.read()
        for name in planted:
            self.assertEqual(s.read(name), body)



if __name__ == "__main__":
    wine.main("VTR_SIGNING_DIR", "VTR_OSSLSIGNCODE", "VTR_PLANTED_DLL")
