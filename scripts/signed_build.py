#!/usr/bin/env python3
"""Whether an exe is a given build plus an Authenticode signature, and
whether that signature holds and names one of the build's pins.
  scripts/signed_build.py compare BUILT GIVEN
      status 0 when GIVEN is BUILT's bytes, or BUILT plus a signature and
      nothing else; else says what differs, with the first differing
      offset, status 1
  scripts/signed_build.py check BUILT GIVEN PINS [TRUSTED.pem...]
      compare, then the signature: the program's own check of an offered
      build takes it for one of PINS (SHA-256 of the public key, 64 hex
      digits, ";"-separated), and it carries nothing but the build plus that
      one signature, with at most an RFC 3161 time stamp. osslsigncode, when
      present, shows whether the certificate chains to the TRUSTED files;
      what it says decides nothing.
  scripts/signed_build.py signer EXE
      prints the pin of the key that signed EXE
  scripts/signed_build.py version EXE
      prints the version EXE states, as the program reads it (YYYY.MM.DD)
  scripts/signed_build.py stamped EXE
      status 0 when EXE's signature carries an RFC 3161 time stamp (and
      nothing else) among its unauthenticated attributes; else 1
Signing changes three things besides appending the certificate table: the
PE checksum field, the security directory entry that points at the table,
and the zero bytes that pad the file to 8 before it. Everything else is the
build's, byte for byte; "osslsigncode remove-signature" does not give that
back (it keeps the padding and the checksum), so the bytes are compared
here. Where those parts lie, who signed, and which version a build states
are the program's own code's to say (tools/build_check, built for this
machine by scripts/build_check.sh, or VTR_BUILD_CHECK when it names it).
"""
import atexit
import os
import shutil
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


def run(*args):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=TOOL_TIMEOUT)


_tool = []


def tool(*args):
    """Runs the program's own check of a build (tools/build_check)."""
    if not _tool:
        path = os.environ.get("VTR_BUILD_CHECK")
        if not path:
            work = tempfile.mkdtemp(prefix="vtr-signed-build-")
            atexit.register(shutil.rmtree, work, ignore_errors=True)
            built = subprocess.run([os.path.join(HERE, "build_check.sh"), work], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=TOOL_TIMEOUT * 10)
            if built.returncode != 0:
                sys.exit("signed_build.py: cannot build the program's own check of a build (g++ and libssl-dev): "
                         + built.stderr.decode(errors="replace").strip()[:300])
            path = built.stdout.decode().strip()
        _tool.append(path)
    return run(_tool[0], *args)


def said(result, path):
    """What the tool said of `path`, without the path it begins with."""
    text = result.stderr.decode(errors="replace").strip()
    return text[len(path) + 2:] if text.startswith(path + ": ") else text


def layout(path):
    """(offset of the checksum field, offset of the security directory
    entry, table offset, table size) of a PE image, as the program reads it."""
    result = tool("layout", path)
    if result.returncode != 0:
        raise NotAnImage(said(result, path))
    parts = {}
    for line in result.stdout.decode().splitlines():
        name, offset, length = line.split()
        parts[name] = (int(offset), int(length))
    return parts["checksum"][0], parts["security-entry"][0], *parts["certificate-table"]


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


def compare(built_path, given_path):
    """None when `given` is `built`, or `built` plus a signature; else why
    not, with the first differing offset."""
    try:
        checksum, entry, table, size = layout(given_path)
        layout(built_path)
    except NotAnImage as e:
        return "it is no Windows program (%s)" % e
    built, given = read(built_path), read(given_path)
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
    length, revision, kind = (int.from_bytes(given[table + a:table + b], "little") for a, b in ((0, 4), (4, 6), (6, 8)))
    if size < 8 or length > size or length < 8 or revision != WIN_CERT_REVISION_2 \
            or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA or given[table + length:table + size].strip(b"\0"):
        return "its certificate table holds no single Authenticode signature"
    # The build's own entry points nowhere; the checksum field is taken as
    # signing leaves it.
    if built[entry:entry + 8] != bytes(8):
        return "the build itself is signed"
    return None


def signer_pin(exe):
    """The pin (SHA-256 of the DER public key, hex) of the certificate that
    signed `exe`, as the program finds it, or None."""
    result = tool("signer", exe)
    return result.stdout.decode().split(" ", 1)[0] if result.returncode == 0 else None


def show_chain(exe, trusted):
    """What osslsigncode says of the certificate chain, for the maker to
    see: what Windows shows as the publisher depends on it, and nothing here
    does."""
    if not trusted or shutil.which("osslsigncode") is None:
        return
    work = tempfile.mkdtemp(prefix="vtr-signed-build-")
    try:
        bundle = os.path.join(work, "trusted.pem")
        with open(bundle, "wb") as out:
            for name in trusted:
                with open(name, "rb") as f:
                    out.write(f.read() + b"\n")
        verified = run("osslsigncode", "verify", "-CAfile", bundle, "-in", exe)
        lines = (verified.stdout + verified.stderr).decode(errors="replace").splitlines()
        if verified.returncode != 0 or any("failed" in line.lower() for line in lines):
            print("signed_build.py: warning: osslsigncode does not find its certificate chain to %s; Windows may "
                  "not show its publisher:%s" % (" or ".join(trusted), "".join(
                      "\n  " + line for line in lines if "MISMATCH" in line or "failed" in line.lower()
                      or "error" in line.lower())[:800]), file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def signature_and_pin(exe, pins):
    """None when the program's own check takes the signature of `exe` for
    one of `pins` and it carries nothing else; else why not. The one place
    that judges a signature for the release scripts."""
    judged = tool("signed", exe, *pins)
    if judged.returncode != 0:
        pin = signer_pin(exe)
        if pin is not None and pin not in pins:
            return "it is signed by the key %s, which the build does not pin (%s)" % (pin, ";".join(pins))
        return "a build that pins %s would refuse it: %s" % (";".join(pins), said(judged, exe))
    judged = tool("release", exe, *pins)
    return None if judged.returncode == 0 else said(judged, exe)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    if len(argv) == 4 and argv[1] == "compare":
        why = compare(argv[2], argv[3])
    elif len(argv) >= 5 and argv[1] == "check":
        why = compare(argv[2], argv[3])
        if why is None and layout(argv[3])[3] == 0:
            why = "it has no signature"
        if why is None:
            why = signature_and_pin(argv[3], [p.lower() for p in argv[4].split(";") if p])
        if why is None:
            show_chain(argv[3], argv[5:])
    elif len(argv) == 3 and argv[1] == "stamped":
        return 0 if tool("stamped", argv[2]).returncode == 0 else 1
    elif len(argv) == 3 and argv[1] in ("signer", "version"):
        result = tool(argv[1], argv[2])
        if result.returncode != 0:
            print("%s: %s" % (argv[2], said(result, argv[2]) or "cannot tell"), file=sys.stderr)
            return 1
        print(result.stdout.decode().split(" ", 1)[0].strip())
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
