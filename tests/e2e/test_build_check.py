"""The Authenticode digest that the program computes itself, held to
osslsigncode's own, and the check of a signed build by the pins alone, run
through the maker's tool (tools/build_check), which shares the program's
code.

Set by the test registration: VTR_BUILD_CHECK (the tool), VTR_OSSLSIGNCODE,
VTR_SIGNING_DIR and VTR_SIGNER_PIN (tests/windows/test_signers.cmake), and
optionally VTR_DIGEST_FILES, the program's own Windows builds and stand-ins,
;-separated, whose digests are held to osslsigncode's too.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import authenticode  # noqa: E402
import tiny_pe  # noqa: E402

TOOL = os.environ.get("VTR_BUILD_CHECK", "")
OSSLSIGNCODE = os.environ.get("VTR_OSSLSIGNCODE", "osslsigncode")
SIGNING_DIR = os.environ.get("VTR_SIGNING_DIR", "")
PIN = os.environ.get("VTR_SIGNER_PIN", "")
DIGEST_FILES = [p for p in os.environ.get("VTR_DIGEST_FILES", "").split(";") if p]
RUN_TIMEOUT = 60
# The key that each certificate file goes with.
KEY_OF = {"pinned": "pinned", "other": "other", "selfmade": "pinned", "expired": "pinned", "future": "pinned"}


def with_section_gap(image):
    """The second section's raw data moved 0x200 bytes on, leaving bytes
    that no section covers between the two."""
    pe = struct.unpack_from("<I", image, 0x3c)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    second = pe + 24 + optional_size + 40
    raw_size, raw_at = struct.unpack_from("<II", image, second + 16)
    head = bytearray(image[:raw_at])
    struct.pack_into("<I", head, second + 20, raw_at + 0x200)
    return bytes(head) + b"\xcc" * 0x200 + image[raw_at:]


def stand_ins():
    base = tiny_pe.make_exe("2026.01.02", 3000, fill=b"filler")
    return {
        "a stand-in": base,
        "a stand-in with a section gap": with_section_gap(base),
        "a stand-in with data after its last section": base + b"overlay data, not in any section",
        "a stand-in of odd length": base + b"odd",
    }


class Workspace(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vtr-build-check-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir], check=False)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def sign(self, image, signer="pinned", digest="sha256", extra=()):
        unsigned = self.write("unsigned.exe", image)
        signed = os.path.join(self.dir, "signed.exe")
        if os.path.exists(signed):
            os.remove(signed)
        authenticode.sign(OSSLSIGNCODE, unsigned, signed, os.path.join(SIGNING_DIR, signer + ".pem"),
                          os.path.join(SIGNING_DIR, KEY_OF[signer] + ".key"), digest, extra)
        return self.read(signed)

    def tool(self, *args):
        return subprocess.run([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=RUN_TIMEOUT)

    def digest(self, path):
        result = self.tool("digest", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().strip()


class Digest(Workspace):
    def test_the_digest_is_osslsigncodes_signed_and_unsigned(self):
        files = dict(stand_ins())
        for path in DIGEST_FILES:
            files[os.path.basename(path)] = self.read(path)
        for case, image in files.items():
            with self.subTest(case):
                unsigned = self.write("unsigned.exe", image)
                signed = self.write("signed.exe", self.sign(image))
                expected = authenticode.calculated_digest(OSSLSIGNCODE, signed)
                self.assertEqual(self.digest(unsigned), expected)
                self.assertEqual(self.digest(signed), expected)

    def test_what_is_no_pe_image_has_no_digest(self):
        for case, data in {"empty": b"", "text": b"MZ is not enough", "no PE header": b"MZ" + b"\0" * 200}.items():
            with self.subTest(case):
                result = self.tool("digest", self.write("not.exe", data))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")


class Check(Workspace):
    def assertVerdict(self, image, reason):
        path = self.write("offered.exe", image)
        result = self.tool("signed", path, PIN)
        expected = b"" if reason is None else ("%s: %s\n" % (path, reason)).encode()
        self.assertEqual((result.returncode, result.stderr), (0 if reason is None else 1, expected))

    def test_a_build_signed_with_the_pinned_key_holds_whatever_its_certificate(self):
        base = tiny_pe.make_exe("2026.01.02", 3000)
        for signer in ("pinned", "selfmade", "expired", "future"):
            with self.subTest(signer):
                self.assertVerdict(self.sign(base, signer), None)

    def test_builds_that_the_pins_do_not_vouch_for_are_refused_with_the_reason(self):
        base = tiny_pe.make_exe("2026.01.02", 3000)
        pinned = self.sign(base)
        other = tiny_pe.make_exe("2027.01.02", 3000, fill=b"other")
        other_path = self.write("other.exe", other)
        changed = bytearray(pinned)
        changed[0x400] ^= 0xFF
        cases = {
            "unsigned": (base, "no Authenticode signature"),
            "signed with another key, the pinned certificate carried too":
                (self.sign(base, "other", extra=("-ac", os.path.join(SIGNING_DIR, "pinned.crt"))),
                 "the signer's key is not pinned"),
            "a byte of the file changed": (bytes(changed), "the signed digest is not the file's Authenticode digest"),
            "a SHA-1 content digest": (self.sign(base, digest="sha1"), "the signature does not use SHA-256 with RSA"),
            "the messageDigest attribute changed": (authenticode.with_message_digest_changed(pinned),
                                                    "the messageDigest attribute is not the digest of the signed content"),
            "a signed attribute changed": (authenticode.with_signing_time_changed(pinned),
                                           "the signer's signature does not verify with its key"),
            "the signature grafted onto another exe with its digest":
                (authenticode.grafted(pinned, other, bytes.fromhex(self.digest(other_path))),
                 "the messageDigest attribute is not the digest of the signed content"),
        }
        layout = {
            "a byte appended after the table": "the certificate table is not the file's 8-byte aligned last part",
            "junk inside the entry past the padding":
                "the certificate table does not hold exactly one PKCS#7 WIN_CERTIFICATE",
            "a second WIN_CERTIFICATE": "the certificate table does not hold exactly one PKCS#7 WIN_CERTIFICATE",
            "the table not at the end": "the certificate table is not the file's 8-byte aligned last part",
            "the directory entry pointing past the file":
                "the certificate table is not the file's 8-byte aligned last part",
        }
        for case, image in authenticode.layout_faults(pinned).items():
            cases[case] = (image, layout[case])
        # BER that another reader of the same bytes could see otherwise.
        for case, image in authenticode.der_faults(pinned).items():
            cases[case] = (image, "the signature is not one well-formed Authenticode SignedData")
        for case, (image, reason) in cases.items():
            with self.subTest(case):
                self.assertVerdict(image, reason)

    def test_what_the_standard_fixes_is_held_to_it(self):
        pinned = self.sign(tiny_pe.make_exe("2026.01.02", 3000))
        offset, _ = authenticode.table(pinned)

        def retagged(oid_hex, last):
            """The first of this OID in the signature with its last byte
            changed: the same lengths, another meaning."""
            oid = bytes.fromhex(oid_hex)
            at = pinned.index(oid, offset) + len(oid) - 1
            return pinned[:at] + bytes([last]) + pinned[at + 1:]
        cases = {
            # Covered by no digest: a reader that skipped it took it.
            "the digestAlgorithms SET naming SHA-384": (retagged("0609608648016503040201", 0x02),
                                                        "the signature does not use SHA-256 with RSA"),
            "the signed content another kind than a PE image's": (
                retagged("060a2b06010401823702010f", 0x19),
                "the signature is not one well-formed Authenticode SignedData"),
            "no contentType attribute": (retagged("06092a864886f70d010903", 0x07),
                                         "the signature is not one well-formed Authenticode SignedData"),
        }
        for case, (image, reason) in cases.items():
            with self.subTest(case):
                self.assertVerdict(image, reason)

    def test_a_weak_key_is_refused_even_where_it_is_pinned(self):
        image = tiny_pe.make_exe("2026.01.02", 3000)
        for case, options in {"a 1024-bit key": ["rsa_keygen_bits:1024"],
                              "a public exponent of 3": ["rsa_keygen_bits:2048", "rsa_keygen_pubexp:3"]}.items():
            with self.subTest(case):
                key, cert = os.path.join(self.dir, "weak.key"), os.path.join(self.dir, "weak.pem")
                openssl = ["openssl", "genpkey", "-algorithm", "RSA", "-out", key]
                for option in options:
                    openssl += ["-pkeyopt", option]
                for args in (openssl, ["openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=weak",
                                       "-days", "2", "-out", cert]):
                    subprocess.run(args, check=True, capture_output=True, timeout=RUN_TIMEOUT)
                public = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                                        capture_output=True, timeout=RUN_TIMEOUT).stdout
                unsigned, signed = self.write("unsigned.exe", image), os.path.join(self.dir, "weak.exe")
                if os.path.exists(signed):
                    os.remove(signed)
                authenticode.sign(OSSLSIGNCODE, unsigned, signed, cert, key)
                result = self.tool("signed", signed, hashlib.sha256(public).hexdigest())
                self.assertEqual((result.returncode, result.stderr.decode()), (1, (
                    "%s: the signer's key is not an RSA key of at least 2048 bits with an odd public exponent of "
                    "at least 65537\n" % signed)))

    def test_the_padding_may_lie_inside_or_outside_the_entry(self):
        pinned = self.sign(tiny_pe.make_exe("2026.01.02", 3000))
        offset, size = authenticode.table(pinned)
        entry = bytearray(pinned[offset:offset + size])
        # What osslsigncode writes counts the padding; another signer may not.
        struct.pack_into("<I", entry, 0, 8 + len(authenticode.signature_der(pinned)))
        self.assertVerdict(pinned[:offset] + bytes(entry), None)
        self.assertVerdict(pinned, None)


if __name__ == "__main__":
    for name in ("VTR_BUILD_CHECK", "VTR_SIGNING_DIR", "VTR_SIGNER_PIN"):
        if not os.environ.get(name):
            sys.exit("%s is not set" % name)
    unittest.main(verbosity=2)
