"""Signed Windows executables taken apart and put together again, for the
tests of the program's signature check: osslsigncode signs and states its
digest, these helpers make the faults that no signing tool would."""
import re
import struct
import subprocess

# Bounds osslsigncode, which works on local files only.
SIGN_TIMEOUT = 60
ENTRY_HEADER = 8


def security_entry_at(image):
    """The file offset of the certificate table's directory entry."""
    pe = struct.unpack_from("<I", image, 0x3c)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    return optional + (112 if magic == 0x20B else 96) + 4 * 8


def table(image):
    """(offset, size) of the certificate table as the directory gives it."""
    return struct.unpack_from("<II", image, security_entry_at(image))


def with_table(image, offset, size):
    at = security_entry_at(image)
    return image[:at] + struct.pack("<II", offset, size) + image[at + 8:]


def sign(osslsigncode, unsigned_path, signed_path, certs, key, digest="sha256", extra=()):
    subprocess.run([osslsigncode, "sign", "-h", digest, "-certs", certs, "-key", key, *extra,
                    "-in", unsigned_path, "-out", signed_path],
                   check=True, stdout=subprocess.DEVNULL, timeout=SIGN_TIMEOUT)


def calculated_digest(osslsigncode, signed_path):
    """The digest that osslsigncode computes over a signed file itself
    ("Calculated message digest", the wording of 2.5 and later)."""
    result = subprocess.run([osslsigncode, "verify", "-in", signed_path], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=SIGN_TIMEOUT)
    found = re.search(rb"Calculated message digest\s*:\s*([0-9A-Fa-f]{64})", result.stdout)
    if not found:
        raise AssertionError("osslsigncode stated no digest:\n" + result.stdout.decode(errors="replace"))
    return found.group(1).decode().lower()


def signed_content_digest(image):
    """The file digest inside the signature's SpcIndirectDataContent: the
    OCTET STRING of 32 bytes after SHA-256's identifier in the content."""
    offset, size = table(image)
    signature = image[offset:offset + size]
    sha256 = bytes.fromhex("0609608648016503040201")
    at = signature.index(sha256)
    at = signature.index(b"\x04\x20", at) + 2
    return offset + at


def grafted(signed_image, other_image, other_digest):
    """The signature of `signed_image` on `other_image` (unsigned), its
    content's digest swapped for `other_digest`: the signer's signature over
    the attributes still holds, only messageDigest no longer matches."""
    offset, size = table(signed_image)
    entry = bytearray(signed_image[offset:offset + size])
    at = signed_content_digest(signed_image) - offset
    entry[at:at + 32] = other_digest
    body = other_image + b"\0" * (-len(other_image) % 8)
    return with_table(body, len(body), len(entry)) + bytes(entry)


def with_message_digest_changed(image):
    """A byte of the messageDigest attribute's value flipped."""
    offset, size = table(image)
    oid = bytes.fromhex("06092a864886f70d010904")
    at = image.index(oid, offset) + len(oid)
    # SET (2 bytes), OCTET STRING header (2 bytes), then the digest.
    at += 4
    return image[:at] + bytes([image[at] ^ 0x01]) + image[at + 1:]


def layout_faults(image):
    """Each fault of the table's layout that the check refuses, made from a
    signed image: name -> image."""
    offset, size = table(image)
    entry = image[offset:offset + size]

    padded = lambda e: e + b"\0" * (-len(e) % 8)  # noqa: E731
    junk = padded(entry) + b"\x01\x02\x03\x04\x05\x06\x07\x08"
    junk = struct.pack("<I", len(junk)) + junk[4:]
    second = padded(entry) + padded(entry)
    # The last section's raw data moved after the table, its header
    # pointing there.
    pe = struct.unpack_from("<I", image, 0x3c)[0]
    sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    last = pe + 24 + optional_size + (sections - 1) * 40
    raw_size, raw_at = struct.unpack_from("<II", image, last + 16)
    moved = bytearray(image[:offset])
    struct.pack_into("<I", moved, last + 20, offset + size)
    moved = bytes(moved) + entry + image[raw_at:raw_at + raw_size]
    return {
        "a byte appended after the table": image + b"\0",
        "junk inside the entry past the padding":
            with_table(image[:offset], offset, len(junk)) + junk,
        "a second WIN_CERTIFICATE": with_table(image[:offset], offset, len(second)) + second,
        "the table not at the end": moved,
        "the directory entry pointing past the file": with_table(image, len(image) + 8, size),
    }


def with_signature_der(image, der):
    """`image` with its WIN_CERTIFICATE holding `der` instead, padded to 8
    bytes, the entry's length counting the padding."""
    offset, _ = table(image)
    padded = der + b"\0" * (-len(der) % 8)
    entry = struct.pack("<IHH", ENTRY_HEADER + len(padded), 0x0200, 2) + padded
    return with_table(image[:offset], offset, len(entry)) + entry


def signature_der(image):
    offset, size = table(image)
    entry = image[offset:offset + size]
    assert entry[8:10] == b"\x30\x82", "a SignedData of 256 bytes to 64 KiB"
    return entry[8:8 + 4 + struct.unpack_from(">H", entry, 10)[0]]


def der_faults(image):
    """The signature's outer length written as BER allows and DER does
    not: name -> image."""
    der = signature_der(image)
    body = der[4:]
    return {
        "a length in more bytes than it needs": with_signature_der(image, b"\x30\x83\x00" + der[2:]),
        "an indefinite length": with_signature_der(image, b"\x30\x80" + body + b"\0\0"),
    }


def with_signing_time_changed(image):
    """A digit of the signingTime attribute changed: every digest still
    matches, and only the signer's signature over the attributes no longer
    holds."""
    offset, _ = table(image)
    oid = bytes.fromhex("06092a864886f70d010905")
    # SET, then UTCTime's tag and length, then YYMMDDhhmmssZ: the last digit
    # of the seconds.
    at = image.index(oid, offset) + len(oid) + 2 + 2 + 11
    return image[:at] + bytes([image[at] ^ 0x01]) + image[at + 1:]
