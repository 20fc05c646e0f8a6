#!/usr/bin/env python3
"""The full package: the program and its four runtime files in one zip, for
a PC that cannot reach the server (one that goes online only through the
device whose card has no service).
  scripts/package.py RELEASE_DIR RUNTIME_DIR          writes the zip
  scripts/package.py --check RELEASE_DIR RUNTIME_DIR  checks it
  scripts/package.py --extract ZIP FOLDER             takes the exe and the
      runtime files out of a package into FOLDER (the exe and bin/), each
      read whole and held to its CRC-32; names the first member that fails
RELEASE_DIR holds 03_zide30vera_sw.exe and VERSION (as scripts/release.sh
writes them), RUNTIME_DIR the four runtime files as the release pins them.
The zip, RELEASE_DIR/03_zide30vera_sw-VERSION.zip, holds one folder of that
name with the exe, bin/ with the four files and an empty mod/: what the
program finds in a folder where it has run before, so that Explorer's
"extract all" gives a folder that runs as it is, with no download.

The same inputs give the same bytes: entries in a fixed order, each dated
the release's day at midnight, with MS-DOS attributes and no extra fields,
so that a release built twice gives one zip, as it gives one exe. Names are
plain ASCII with "/", which every extractor, Windows' own among them, reads
alike. --check compares the names and every member's bytes with the files
the zip must hold, and prints what differs; status 1 then.
"""
import os
import re
import sys
import zipfile
import zlib

CMAKE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake")
# The program's name and the four runtime files', from the files the build
# and the other scripts read.
with open(os.path.join(CMAKE_DIR, "program_name.txt"), encoding="ascii") as f:
    PROGRAM = f.read().split()[0]
EXE = PROGRAM + ".exe"
with open(os.path.join(CMAKE_DIR, "runtime_file_names.txt"), encoding="ascii") as f:
    RUNTIME_NAMES = f.read().split()
# MS-DOS attributes, as Windows' extractor reads them.
DIRECTORY = 0x10
ARCHIVE = 0x20


def zip_name(version):
    return "%s-%s.zip" % (PROGRAM, version)


def layout(release, runtime):
    """(version, [(name in the zip, source file or None for a folder)])."""
    with open(os.path.join(release, "VERSION"), encoding="ascii") as f:
        version = f.readline().strip()
    if not re.fullmatch(r"[0-9]{4}\.[0-9]{2}\.[0-9]{2}", version):
        sys.exit("package.py: %s/VERSION holds \"%s\", not YYYY.MM.DD" % (release, version))
    # The MS-DOS dates that a zip entry carries.
    if not 1980 <= int(version[:4]) <= 2107:
        sys.exit("package.py: a zip cannot date its files %s" % version)
    top = zip_name(version)[:-len(".zip")] + "/"
    entries = [(top, None), (top + EXE, os.path.join(release, EXE)), (top + "bin/", None)]
    entries += [(top + "bin/" + name, os.path.join(runtime, name)) for name in RUNTIME_NAMES]
    entries.append((top + "mod/", None))
    return version, entries


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make(release, runtime):
    version, entries = layout(release, runtime)
    year, month, day = (int(n) for n in version.split("."))
    target = os.path.join(release, zip_name(version))
    # Written beside its place and renamed: never half a zip at its name.
    part = target + ".part"
    try:
        with zipfile.ZipFile(part, "w") as archive:
            for name, source in entries:
                info = zipfile.ZipInfo(name, date_time=(year, month, day, 0, 0, 0))
                info.create_system = 0
                if source is None:
                    info.external_attr = DIRECTORY
                    archive.writestr(info, b"")
                else:
                    info.external_attr = ARCHIVE
                    info.compress_type = zipfile.ZIP_DEFLATED
                    archive.writestr(info, read(source), compresslevel=9)
        os.chmod(part, 0o644)
        os.replace(part, target)
    except BaseException as e:
        if os.path.exists(part):
            os.remove(part)
        if isinstance(e, OSError):
            sys.exit("package.py: %s" % e)
        raise
    print(os.path.basename(target))


def check(release, runtime):
    version, entries = layout(release, runtime)
    path = os.path.join(release, zip_name(version))
    problems = []
    try:
        with zipfile.ZipFile(path) as archive:
            names = archive.namelist()
            if names != [name for name, _ in entries]:
                problems.append("it holds %s" % ", ".join(names))
            else:
                for name, source in entries:
                    if source is not None and archive.read(name) != read(source):
                        problems.append("its %s is not %s" % (name, source))
    except (OSError, zipfile.BadZipFile) as e:
        problems.append(str(e))
    for problem in problems:
        print("package.py: %s: %s" % (path, problem), file=sys.stderr)
    return 1 if problems else 0


def extract(path, target):
    """The members a package holds of the program, written into `target`
    under their names below the package's folder; no other member, and no
    name taken from the zip, makes a path here."""
    top = os.path.basename(path)[:-len(".zip")] + "/" if path.endswith(".zip") else ""
    wanted = {top + EXE: EXE}
    wanted.update({top + "bin/" + name: os.path.join("bin", name) for name in RUNTIME_NAMES})
    try:
        archive = zipfile.ZipFile(path)
    except (OSError, zipfile.BadZipFile) as e:
        print("package.py: %s is no zip (%s)" % (path, e), file=sys.stderr)
        return 1
    with archive:
        for info in archive.infolist():
            try:
                data = archive.read(info)
            except (zipfile.BadZipFile, zlib.error, OSError, EOFError, NotImplementedError, ValueError,
                    RuntimeError) as e:
                print("package.py: %s: its member %s cannot be read whole (%s)" % (path, info.filename, e),
                      file=sys.stderr)
                return 1
            if info.filename in wanted:
                out = os.path.join(target, wanted.pop(info.filename))
                os.makedirs(os.path.dirname(out), exist_ok=True)
                with open(out, "wb") as f:
                    f.write(data)
    for name in wanted:
        print("package.py: %s holds no %s" % (path, name), file=sys.stderr)
        return 1
    return 0


def main(argv):
    if argv[:1] == ["--extract"]:
        if len(argv) != 3:
            sys.exit("usage: scripts/package.py --extract ZIP FOLDER")
        return extract(*argv[1:])
    checking = argv[:1] == ["--check"]
    args = argv[1:] if checking else argv
    if len(args) != 2:
        sys.exit("usage: scripts/package.py [--check] RELEASE_DIR RUNTIME_DIR")
    if checking:
        return check(*args)
    make(*args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
