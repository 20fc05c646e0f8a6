#!/usr/bin/env python3
"""Whether an exe is a given build plus an Authenticode signature, and
whether that signature holds and names one of the build's pins.
  scripts/signed_build.py compare BUILT GIVEN
      status 0 when GIVEN is BUILT's bytes, or BUILT plus a signature and
      nothing else; else says what differs, with the first differing
      offset, status 1
  scripts/signed_build.py check BUILT GIVEN PINS TRUSTED.pem...
      compare, then the signature: it verifies (osslsigncode) against the
      certificates of the TRUSTED files, and the program's own check of an
      offered build (scripts/build_check.sh) takes it for one of PINS
      (SHA-256 of the public key, 64 hex digits, ";"-separated)
  scripts/signed_build.py signer EXE
      prints the pin of the key that signed EXE
  scripts/signed_build.py version EXE
      prints the version EXE's version resource states (YYYY.MM.DD)
Signing changes three things besides appending the certificate table: the
PE checksum field, the security directory entry that points at the table,
and the zero bytes that pad the file to 8 before it. Everything else is the
build's, byte for byte; "osslsigncode remove-signature" does not give that
back (it keeps the padding and the checksum), so the bytes are compared
here.
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

WIN_CERT_REVISION_2 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2
# Bounds the tools, which read local files only.
TOOL_TIMEOUT = 120


class NotAnImage(Exception):
    pass


def layout(data):
    """(offset of the checksum field, offset of the security directory
    entry, table offset, table size) of a PE32+ image."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise NotAnImage("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    if data[pe:pe + 4] != b"PE\0\0" or len(data) < optional + 112 + 5 * 8:
        raise NotAnImage("no PE header")
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise NotAnImage("not a 64-bit image")
    if struct.unpack_from("<I", data, optional + 108)[0] < 5:
        raise NotAnImage("no security directory")
    entry = optional + 112 + 4 * 8
    offset, size = struct.unpack_from("<II", data, entry)
    return optional + 64, entry, offset, size


def first_difference(a, b, skip=()):
    """The first offset where a and b differ (outside the skipped
    (start, length) ranges), or None."""
    a, b = bytearray(a), bytearray(b)
    for start, length in skip:
        a[start:start + length] = bytes(length)
        b[start:start + length] = bytes(length)
    n = min(len(a), len(b))
    if a[:n] != b[:n]:
        lo, hi = 0, n
        while hi - lo > 1:  # a[:lo] agrees, a[:hi] does not
            mid = (lo + hi) // 2
            if a[:mid] == b[:mid]:
                lo = mid
            else:
                hi = mid
        return lo
    return None if len(a) == len(b) else n


def compare(built, given):
    """None when `given` is `built`, or `built` plus a signature; else why
    not, with the first differing offset."""
    try:
        checksum, entry, table, size = layout(given)
        layout(built)
    except NotAnImage as e:
        return "it is no Windows x86-64 program (%s)" % e
    if size == 0:
        at = first_difference(built, given)
        return None if at is None else "it differs from the build at offset %d (0x%x)" % (at, at)
    fields = ((checksum, 4), (entry, 8))
    if table < len(built) or table % 8 or table - len(built) >= 8 or table + size > len(given):
        at = first_difference(built, given[:len(built)], fields)
        if at is not None:
            return "it differs from the build at offset %d (0x%x)" % (at, at)
        return "its certificate table (at %d, %d bytes) is not what signing appends to the build's %d bytes" % (
            table, size, len(built))
    at = first_difference(built, given[:len(built)], fields)
    if at is not None:
        return "it differs from the build at offset %d (0x%x)" % (at, at)
    if given[len(built):table].strip(b"\0"):
        return "it has bytes other than the padding between the build's end (%d) and its signature" % len(built)
    # Other signers may pad the table to 8 bytes outside its length.
    rest = given[table + size:]
    if rest.strip(b"\0") or len(rest) >= 8:
        return "it has bytes after its signature (from %d)" % (table + size)
    length, revision, kind = struct.unpack_from("<IHH", given, table) if size >= 8 else (0, 0, 0)
    if size < 8 or length > size or length < 8 or revision != WIN_CERT_REVISION_2 \
            or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA or given[table + length:table + size].strip(b"\0"):
        return "its certificate table holds no single Authenticode signature"
    # The build's own entry points nowhere; the checksum field is taken as
    # signing leaves it.
    if struct.unpack_from("<II", built, entry) != (0, 0):
        return "the build itself is signed"
    return None


def run(*args):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=TOOL_TIMEOUT)


def signer_pin(exe, work):
    """The pin (SHA-256 of the DER public key, hex) of the certificate that
    signed `exe`, or None."""
    sig = os.path.join(work, "sig.der")
    if run("osslsigncode", "extract-signature", "-in", exe, "-out", sig).returncode != 0:
        return None
    with open(sig, "rb") as f:
        data = f.read()
    # osslsigncode 2.5 (Debian 12's) writes the WIN_CERTIFICATE whole:
    # its 8-byte header before the DER that later versions write alone.
    if len(data) > 8 and data[4:8] == b"\x00\x02\x02\x00" and 8 < struct.unpack_from("<I", data)[0] <= len(data):
        with open(sig, "wb") as f:
            f.write(data[8:struct.unpack_from("<I", data)[0]])
    printed = run("openssl", "pkcs7", "-inform", "DER", "-in", sig, "-print")
    serial = None
    lines = printed.stdout.decode(errors="replace").splitlines()
    for i, line in enumerate(lines):
        if "issuer_and_serial:" in line:
            for later in lines[i + 1:]:
                if later.strip().startswith("serial:"):
                    serial = later.split(":", 1)[1].strip()
                    break
            break
    if serial is None:
        return None
    serial = int(serial, 16 if serial.lower().startswith("0x") else 10)
    pems = run("openssl", "pkcs7", "-inform", "DER", "-in", sig, "-print_certs").stdout.decode()
    for n, block in enumerate(pems.split("-----BEGIN CERTIFICATE-----")[1:]):
        pem = os.path.join(work, "cert%d.pem" % n)
        with open(pem, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----" + block.split("-----END CERTIFICATE-----")[0]
                    + "-----END CERTIFICATE-----\n")
        s = run("openssl", "x509", "-in", pem, "-noout", "-serial").stdout.decode().strip()
        if s.startswith("serial=") and int(s[len("serial="):], 16) == serial:
            key = run("openssl", "x509", "-in", pem, "-noout", "-pubkey").stdout
            der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                                 capture_output=True, timeout=TOOL_TIMEOUT).stdout
            return hashlib.sha256(der).hexdigest() if der else None
    return None


def signature_and_pin(exe, pins, trusted):
    """None when the signature of `exe` verifies against the certificates
    of the `trusted` files and its signer's key is one of `pins`; else why
    not. The one place that judges a signature for the release scripts."""
    work = tempfile.mkdtemp(prefix="vtr-signed-build-")
    try:
        bundle = os.path.join(work, "trusted.pem")
        with open(bundle, "wb") as out:
            for name in trusted:
                with open(name, "rb") as f:
                    out.write(f.read() + b"\n")
        verified = run("osslsigncode", "verify", "-CAfile", bundle, "-in", exe)
        if verified.returncode != 0:
            said = [line for line in verified.stdout.decode(errors="replace").splitlines()
                    + verified.stderr.decode(errors="replace").splitlines()
                    if "MISMATCH" in line or "failed" in line.lower() or "error" in line.lower()
                    or "No signature" in line]
            return "its signature does not verify against %s%s" % (
                " and ".join(trusted) or "no certificate", "".join("\n  " + line for line in said[:5]))
        # Whether the build takes it is the program's own check's to say:
        # the same code that judges an offered build, built for this machine.
        tool = subprocess.run([os.path.join(HERE, "build_check.sh"), work], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TOOL_TIMEOUT * 10)
        if tool.returncode != 0:
            return "cannot build the program's signature check (g++ and libssl-dev): " + \
                tool.stderr.decode(errors="replace").strip()[:300]
        judged = run(tool.stdout.decode().strip(), "signed", exe, *pins)
        if judged.returncode != 0:
            pin = signer_pin(exe, work)
            said = judged.stderr.decode(errors="replace").strip().split(": ", 1)[-1]
            if pin is not None and pin not in pins:
                return "it is signed by the key %s, which the build does not pin (%s)" % (pin, ";".join(pins))
            return "a build that pins %s would refuse it: %s" % (";".join(pins), said)
        return None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    if len(argv) == 4 and argv[1] == "compare":
        why = compare(read(argv[2]), read(argv[3]))
    elif len(argv) >= 5 and argv[1] == "check":
        given = read(argv[3])
        why = compare(read(argv[2]), given)
        if why is None and layout(given)[3] == 0:
            why = "it has no signature"
        if why is None:
            why = signature_and_pin(argv[3], [p.lower() for p in argv[4].split(";") if p], argv[5:])
    elif len(argv) == 3 and argv[1] == "signer":
        work = tempfile.mkdtemp(prefix="vtr-signed-build-")
        try:
            pin = signer_pin(argv[2], work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if pin is None:
            print("%s: cannot tell who signed it" % argv[2], file=sys.stderr)
            return 1
        print(pin)
        return 0
    elif len(argv) == 3 and argv[1] == "version":
        import pefile  # Debian's python3-pefile, only here
        try:
            info = pefile.PE(argv[2]).VS_FIXEDFILEINFO[0]
        except (pefile.PEFormatError, AttributeError, IndexError):
            print("%s: states no version" % argv[2], file=sys.stderr)
            return 1
        print("%04d.%02d.%02d" % (info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF, info.FileVersionLS >> 16))
        return 0
    else:
        print(__doc__.split("\n\n")[0], file=sys.stderr)
        return 2
    if why is not None:
        print("%s: %s" % (argv[3], why), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
