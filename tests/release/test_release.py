"""The release exe as scripts/release.sh makes it: what Windows reads from it
(version resource, manifest, icon, imports), the same bytes from two copies
of the source in two folders, Authenticode signing, and what the scripts do
with an earlier run's options and with a failed step.

Run with Debian's Python, which sees python3-pefile:
  /usr/bin/python3 tests/release/test_release.py [--windows-tests BUILD]
BUILD is a configured and built Windows test folder (scripts/test_windows.sh
makes one); with it, the signed release also runs Windows end-to-end
scenarios under Wine, with that folder's stand-in tool, Wine prefix and
loopback host.
"""
import argparse
import calendar
import hashlib
import http.server
import os
import pty
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import xml.etree.ElementTree as ET
import zipfile

import pefile

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The program's name, from the one file the build and the scripts read.
with open(os.path.join(ROOT, "cmake", "program_name.txt"), encoding="ascii") as f:
    PROGRAM = f.read().split()[0]
EXE = PROGRAM + ".exe"
HOST = "dist.example.com"
# A release build is a whole cross build; the e2e run is two Wine scenarios.
BUILD_TIMEOUT = 900
E2E_TIMEOUT = 600
# DLLs that Windows 10 and 11 load from their own folder alone (KnownDLLs),
# whatever lies beside the exe. Any other DLL it needs (crypt32, bcrypt) is
# loaded from system32 by the program itself, never imported.
KNOWN_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll", "advapi32.dll",
              "gdi32.dll", "ole32.dll", "oleaut32.dll", "shlwapi.dll", "ws2_32.dll"}
# Where the releases say their source is.
SOURCE_URL = "https://example.org/vantorel/vtr.git"
E2E_SCENARIOS = ["WindowsBuild.test_first_run_in_an_empty_folder",
                 "WindowsBuild.test_waits_one_key_per_retry_until_a_device_is_ready"]

WINDOWS_TESTS = None  # set from --windows-tests
work = None  # the module's scratch folder and what setUpModule made there


def read_version():
    with open(os.path.join(ROOT, "VERSION"), encoding="ascii") as f:
        return f.readline().strip()


def copy_source(target):
    """The working tree as git would hand it over, uncommitted work
    included, without build folders or anything else ignored."""
    names = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                            "--exclude-standard"], check=True, capture_output=True,
                           timeout=60).stdout.split(b"\0")
    for name in filter(None, (n.decode() for n in names)):
        src = os.path.join(ROOT, name)
        if not os.path.isfile(src):  # deleted in the working tree
            continue
        dst = os.path.join(target, name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)


def run_script(source, script, *args, env=None, cwd=None):
    """Runs one of scripts/ in `source` (from `cwd`, by default `source`),
    without the release settings of the caller's environment."""
    full_env = dict(os.environ)
    for name in ("VTR_SIGN_CERT", "VTR_SIGN_KEY", "VTR_SIGN_TIMESTAMP_URL",
                 "VTR_RELEASE_BUILD", "VTR_RELEASE_DIST", "VTR_RUNTIME_DIR",
                 "VTR_SOURCE_URL"):
        full_env.pop(name, None)
    full_env.update(env or {})
    return subprocess.run([os.path.join(source, "scripts", script), *args],
                          cwd=cwd or source, env=full_env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=BUILD_TIMEOUT)


def checked(result):
    if result.returncode != 0:
        raise AssertionError("%s failed:\n" % result.args[0] + result.stdout.decode(errors="replace")
                             + result.stderr.decode(errors="replace"))
    return result


def release(source, *cmake_args, dist="dist", env=None):
    """Runs scripts/release.sh in `source`; returns the dist folder and
    what the script printed. Unless `env` names the runtime files' folder,
    the release pins none, saying so."""
    if "VTR_RUNTIME_DIR" not in (env or {}):
        cmake_args += ("-DVTR_RUNTIME_FILES=",)
    result = checked(run_script(source, "release.sh", *cmake_args,
                                env={"VTR_RELEASE_DIST": dist, **(env or {})}))
    return os.path.join(source, dist), result.stdout.decode()


def folder_state(folder):
    """{name: (mode, bytes)} of a folder's files; None when it is missing."""
    if not os.path.isdir(folder):
        return None
    return {name: (os.stat(os.path.join(folder, name)).st_mode, read(os.path.join(folder, name)))
            for name in sorted(os.listdir(folder))}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=120)


def make_signer(folder):
    """A throwaway CA and a code-signing certificate it issued; returns the
    CA certificate, the signer's certificate and the signer's key."""
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in
                                  ("ca.key", "ca.pem", "signer.key", "signer.csr", "signer.pem"))
    ext = os.path.join(folder, "signer.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "2", "-subj", "/CN=Throwaway Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=Throwaway Test Signer")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def verify(exe, ca):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", exe],
                          capture_output=True, timeout=120)


def loopback_host(build):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("TEST_DIST_HOST:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("no TEST_DIST_HOST in " + build)


def run_wine_scenarios(program, script, *names, **environment):
    """Runs the named scenarios of a Windows test script (a path below
    tests/) on `program` under Wine, with the Windows tests' build folder's
    stand-ins, prefix and loopback host, and `environment` besides."""
    build = os.path.realpath(WINDOWS_TESTS)
    env = dict(os.environ)
    env.update({
        "VTR_WIN_PROGRAM": program,
        "VTR_WIN_FAKE": os.path.join(build, "tests", "windows", "vtr_fake_tool.exe"),
        "VTR_WIN_FAKE_DLL": os.path.join(build, "tests", "windows", "libvtr_fake_dll.dll"),
        "VTR_WINE_RUN": os.path.join(ROOT, "cmake", "wine-run.sh"),
        "VTR_WINEPREFIX": os.path.join(build, "wineprefix"),
        "VTR_TEST_DIST_HOST": loopback_host(build),
        **environment,
    })
    return subprocess.run([sys.executable, os.path.join(ROOT, "tests", *script.split("/")), *names],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=E2E_TIMEOUT,
                          start_new_session=True)


def setUpModule():
    global work
    top = tempfile.mkdtemp(prefix="vtr-release-")
    work = argparse.Namespace(top=top)
    # Two folders of different depth and length, one with a blank in it.
    work.first = os.path.join(top, "a")
    work.second = os.path.join(top, "second copy", "of the source")
    for folder in (work.first, work.second):
        copy_source(folder)
    work.dist, _ = release(work.first, "-DDIST_HOST=" + HOST)
    keys = os.path.join(top, "keys")
    os.makedirs(keys)
    work.ca, work.cert, work.key = make_signer(keys)
    work.exe = os.path.join(work.dist, EXE)
    work.pe = pefile.PE(work.exe)


def tearDownModule():
    if work is not None:
        shutil.rmtree(work.top, ignore_errors=True)


def version_strings(pe):
    tables = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                tables[table.LangID.decode()] = {k.decode(): v.decode()
                                                 for k, v in table.entries.items()}
    return tables


def resources(pe, type_id):
    """{resource id: bytes} of one resource type."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        if kind.id != type_id:
            continue
        for item in kind.directory.entries:
            for lang in item.directory.entries:
                rva, size = lang.data.struct.OffsetToData, lang.data.struct.Size
                found[item.id] = pe.get_data(rva, size)
    return found


class ReleaseExe(unittest.TestCase):
    maxDiff = None

    def test_version_resource_reads_back(self):
        version = read_version()
        title = "Vantorel 中兴 ZTE F30B Pro 切换卡槽"
        self.assertEqual(version_strings(work.pe), {"080404B0": {
            "CompanyName": "Vantorel 工作室",
            "FileDescription": title,
            "FileVersion": version,
            "InternalName": PROGRAM,
            "LegalCopyright": "版权所有 © %s Vantorel 工作室" % version[:4],
            "OriginalFilename": EXE,
            "ProductName": title,
            "ProductVersion": version,
        }})
        year, month, day = (int(n) for n in version.split("."))
        self.assertTrue(hasattr(work.pe, "VS_FIXEDFILEINFO"))
        fixed = work.pe.VS_FIXEDFILEINFO[0]
        for ms, ls in ((fixed.FileVersionMS, fixed.FileVersionLS),
                       (fixed.ProductVersionMS, fixed.ProductVersionLS)):
            self.assertEqual((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), (year, month, day, 0))
        translations = [v.entry for info in getattr(work.pe, "FileInfo", []) for e in info
                        for v in getattr(e, "Var", [])]
        self.assertEqual(translations, [{b"Translation": "0x0804 0x04b0"}])

    def test_manifest_asks_for_no_elevation_and_names_windows_10(self):
        manifests = resources(work.pe, pefile.RESOURCE_TYPE["RT_MANIFEST"])
        self.assertEqual(list(manifests), [1])
        root = ET.fromstring(manifests[1])
        levels = [e.attrib for e in root.iter("{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")]
        self.assertEqual(levels, [{"level": "asInvoker", "uiAccess": "false"}])
        systems = [e.get("Id") for e in root.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")]
        self.assertEqual(systems, ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])
        # The command lines that the C runtime hands to cmd (system, _popen)
        # stay in the system's ANSI code page.
        self.assertEqual([e.tag for e in root.iter() if e.tag.endswith("activeCodePage")], [])

    def test_icon_is_the_one_in_the_repository(self):
        ico = read(os.path.join(ROOT, "res", "windows", "icon.ico"))
        count = int.from_bytes(ico[4:6], "little")
        entries = [ico[6 + 16 * i:6 + 16 * (i + 1)] for i in range(count)]
        groups = resources(work.pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
        images = resources(work.pe, pefile.RESOURCE_TYPE["RT_ICON"])
        self.assertEqual(list(groups), [1])
        group = groups[1]
        self.assertEqual(group[:6], ico[:6])
        for i, entry in enumerate(entries):
            item = group[6 + 14 * i:6 + 14 * (i + 1)]
            # The same 12 bytes of sizes and depth; a resource id for the offset.
            self.assertEqual(item[:12], entry[:12])
            size = int.from_bytes(entry[8:12], "little")
            offset = int.from_bytes(entry[12:16], "little")
            self.assertEqual(images[int.from_bytes(item[12:14], "little")], ico[offset:offset + size])
        self.assertEqual(sorted((e[0] or 256) for e in entries), [16, 24, 32, 48, 256])

    def test_icon_file_is_what_its_drawing_gives(self):
        result = subprocess.run([os.path.join(ROOT, "res", "windows", "make_icon.sh"), "--check"],
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))

    def test_imports_are_only_dlls_windows_loads_from_its_own_folder(self):
        imported = {e.dll.decode().lower() for e in work.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertLessEqual(imported, KNOWN_DLLS)
        self.assertFalse(hasattr(work.pe, "DIRECTORY_ENTRY_DELAY_IMPORT"))

    def test_two_copies_in_two_folders_give_the_same_bytes(self):
        second, _ = release(work.second, "-DDIST_HOST=" + HOST)
        self.assertEqual(read(os.path.join(second, EXE)), read(work.exe))
        self.assertEqual(read(os.path.join(second, "SHA256SUMS")), read(os.path.join(work.dist, "SHA256SUMS")))
        self.assertEqual(work.pe.FILE_HEADER.TimeDateStamp, 0)


with open(os.path.join(ROOT, "cmake", "runtime_file_names.txt"), encoding="ascii") as f:
    RUNTIME_NAMES = f.read().split()


def make_runtime_files(folder):
    """Throwaway runtime files, each a small whole Windows image."""
    os.makedirs(folder)
    source = os.path.join(folder, "stand_in.c")
    with open(source, "w") as f:
        f.write("__declspec(dllexport) int stand_in(void) { return 0; }\n"
                "int main(void) { return stand_in(); }\n")
    for name in RUNTIME_NAMES:
        kind = ["-shared"] if name.endswith(".dll") else []
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-O2", *kind, "-o", os.path.join(folder, name),
                        source], check=True, capture_output=True, timeout=120)
    os.remove(source)


def package_name():
    return "%s-%s.zip" % (PROGRAM, read_version())


def stand_in_runtime_files(folder):
    """The Windows tests' stand-ins as the four runtime files: the fake
    tool as both programs, the fake DLL as both libraries, so that the
    release's package runs under Wine with that build's scenarios."""
    os.makedirs(folder)
    made = os.path.join(os.path.realpath(WINDOWS_TESTS), "tests", "windows")
    for name in RUNTIME_NAMES:
        source = "libvtr_fake_dll.dll" if name.endswith(".dll") else "vtr_fake_tool.exe"
        shutil.copyfile(os.path.join(made, source), os.path.join(folder, name))


class PinnedRelease(unittest.TestCase):
    """A release pinned to its runtime files, with its full package; for the
    loopback host and with the Windows tests' stand-ins when those are
    given, so that the package runs under Wine."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(work.top, "runtime")
        if WINDOWS_TESTS:
            stand_in_runtime_files(cls.files)
        else:
            make_runtime_files(cls.files)
        cls.host = loopback_host(WINDOWS_TESTS) if WINDOWS_TESTS else HOST
        cls.dist, _ = release(work.first, "-DDIST_HOST=" + cls.host, dist="pinned",
                              env={"VTR_RUNTIME_DIR": cls.files, "VTR_SOURCE_URL": SOURCE_URL})

    def test_the_runtime_files_are_checked_pinned_and_published(self):
        files, dist = self.files, self.dist
        listed = "".join("%s  %s\n" % (hashlib.sha256(read(os.path.join(files, n))).hexdigest(), n)
                         for n in RUNTIME_NAMES)
        self.assertEqual(read(os.path.join(dist, "runtime-files.sha256")).decode(), listed)
        exe = read(os.path.join(dist, EXE))
        settings = read(os.path.join(dist, "build-settings.txt"))
        self.assertEqual(read(os.path.join(dist, "SHA256SUMS")).decode(),
                         "%s  %s\n%s  runtime-files.sha256\n%s  %s\n%s  build-settings.txt\n" % (
                             hashlib.sha256(exe).hexdigest(), EXE,
                             hashlib.sha256(listed.encode()).hexdigest(),
                             hashlib.sha256(read(os.path.join(dist, package_name()))).hexdigest(),
                             package_name(), hashlib.sha256(settings).hexdigest()))
        # What a rebuild needs, with the list by its name beside it.
        self.assertEqual(settings.decode().splitlines()[1:4], ["version " + read_version(), "source unknown",
                                                               "repository " + SOURCE_URL])
        self.assertEqual(settings.decode().splitlines()[5:7],
                         ["cmake -DDIST_HOST=" + self.host, "cmake -DVTR_RUNTIME_FILES=runtime-files.sha256"])
        # Then the values the build has of what the page states.
        self.assertEqual(settings.decode().splitlines()[7:],
                         read(os.path.join(work.first, "build-release", "effective-settings.txt")).decode().splitlines())
        self.assertEqual([line.split()[1] for line in settings.decode().splitlines()[7:]],
                         ["VTR_DOWNLOAD_SECONDS", "VTR_DOWNLOAD_MIN_RATE", "VTR_STALL_NOTICE_MS",
                          "VTR_HELD_FILE_WAIT_MS"])
        # The pins are in the exe, as the digests' bytes in the names'
        # order, and it differs from the unpinned one only so.
        self.assertIn(b"".join(hashlib.sha256(read(os.path.join(files, n))).digest()
                               for n in RUNTIME_NAMES), exe)
        self.assertNotEqual(exe, read(work.exe))

    def test_the_full_package_holds_the_release_as_it_is_and_comes_out_the_same_twice(self):
        top = package_name()[:-len(".zip")] + "/"
        expected = [(top, None), (top + EXE, read(os.path.join(self.dist, EXE))), (top + "bin/", None)]
        expected += [(top + "bin/" + n, read(os.path.join(self.files, n))) for n in RUNTIME_NAMES]
        expected.append((top + "mod/", None))
        package = os.path.join(self.dist, package_name())
        year, month, day = (int(n) for n in read_version().split("."))
        with zipfile.ZipFile(package) as archive:
            infos = archive.infolist()
            self.assertEqual([i.filename for i in infos], [name for name, _ in expected])
            for info, (name, body) in zip(infos, expected):
                with self.subTest(name):
                    self.assertEqual(archive.read(info), body or b"")
                    # Dated the release's day, MS-DOS attributes, nothing
                    # that differs from one build to the next.
                    self.assertEqual(info.date_time, (year, month, day, 0, 0, 0))
                    self.assertEqual((info.create_system, info.external_attr, info.extra, info.flag_bits),
                                     (0, 0x10 if body is None else 0x20, b"", 0))
        self.assertEqual(os.stat(package).st_mode & 0o777, 0o644)
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=self.dist, capture_output=True, timeout=60)
        self.assertEqual(check.stdout.decode(), "%s: OK\nruntime-files.sha256: OK\n%s: OK\nbuild-settings.txt: OK\n"
                         % (EXE, package_name()))
        # From the other copy of the source: the same zip, byte for byte.
        again, _ = release(work.second, "-DDIST_HOST=" + self.host, dist="pinned-again",
                           env={"VTR_RUNTIME_DIR": self.files})
        self.assertEqual(read(os.path.join(again, package_name())), read(package))

    def test_the_full_package_runs_without_a_server_under_wine(self):
        if not WINDOWS_TESTS:
            self.skipTest("needs --windows-tests")
        build = os.path.realpath(WINDOWS_TESTS)
        result = run_wine_scenarios(
            os.path.join(self.dist, EXE), "windows/test_windows_pinned_files.py",
            "PinnedFiles.test_the_full_package_runs_where_the_server_cannot_be_reached",
            VTR_WIN_PACKAGE=os.path.join(self.dist, package_name()),
            VTR_WIN_PINNED_ADB=os.path.join(build, "tests", "windows", "pinned", "adb.exe"),
            VTR_RUNTIME_FIXTURES=os.path.join(ROOT, "tests", "fixtures", "runtime_files"))
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))

    def test_no_release_without_whole_runtime_files_or_a_word_on_them(self):
        files = os.path.join(work.top, "runtime-bad")
        make_runtime_files(files)
        # A library where a program belongs.
        shutil.copyfile(os.path.join(files, "AdbWinApi.dll"), os.path.join(files, "7z.exe"))
        cases = {
            "a file that is no whole image": (
                {"VTR_RUNTIME_DIR": files}, ["-DDIST_HOST=" + HOST],
                b"release.sh: VTR_RUNTIME_DIR must hold 7z.exe as the server serves it"),
            "no folder and no word": (
                {}, ["-DDIST_HOST=" + HOST], b"VTR_RUNTIME_DIR=folder scripts/release.sh"),
        }
        for case, (env, args, message) in cases.items():
            with self.subTest(case):
                result = run_script(work.first, "release.sh", *args,
                                    env={"VTR_RELEASE_DIST": "refused", **env})
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(work.first, "refused", EXE)))


class Scripts(unittest.TestCase):
    """What the maintainer's scripts do with their options and failures."""

    def test_paths_are_taken_from_where_the_maker_stands(self):
        stand = os.path.join(work.top, "maker")
        os.makedirs(os.path.join(stand, "runtime"))
        shutil.copy(work.cert, os.path.join(stand, "codesign.pem"))
        shutil.copy(work.key, os.path.join(stand, "codesign.key"))
        with open(os.path.join(stand, "runtime", "adb.exe"), "wb") as f:
            f.write(b"MZ not a whole image")
        pin = hashlib.sha256(subprocess.run(["openssl", "pkey", "-in", work.key, "-pubout", "-outform", "DER"],
                                            check=True, capture_output=True, timeout=60).stdout).hexdigest()
        # The key is read and its runtime folder's adb.exe judged, both from
        # the maker's folder; that adb.exe stops the release.
        result = run_script(work.first, "release.sh", "-DDIST_HOST=" + HOST, cwd=stand,
                            env={"VTR_SIGN_CERT": "codesign.pem", "VTR_SIGN_KEY": "codesign.key",
                                 "VTR_RUNTIME_DIR": "runtime", "VTR_RELEASE_DIST": "refused"})
        self.assertEqual(result.returncode, 1)
        self.assertIn(("VTR_UPDATE_SIGNERS=%s\n" % pin).encode(), result.stdout)
        self.assertIn(b"release.sh: VTR_RUNTIME_DIR must hold adb.exe as the server serves it", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(stand, "refused")))

    def test_a_release_names_its_host(self):
        for args in ([], ["-DDIST_HOST="], ["-DVTR_WERROR=ON"]):
            with self.subTest(args=args):
                result = run_script(work.first, "release.sh", *args,
                                    env={"VTR_RELEASE_DIST": "nohost"})
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr.decode(),
                                 "release.sh: name the distribution server, e.g. "
                                 "-DDIST_HOST=dist.example.com (-DDIST_HOST=vtr-dist.invalid "
                                 "for a release that reaches no server)\n")
                self.assertFalse(os.path.exists(os.path.join(work.first, "nohost")))

    def test_a_release_takes_only_settings_that_it_can_be_verified_with(self):
        names = ", ".join(["DIST_HOST", "VTR_UPDATE_SIGNERS", "VTR_RUNTIME_FILES", "VTR_DEVICE_TOOL_SECONDS",
                           "VTR_DOWNLOAD_SECONDS", "VTR_DOWNLOAD_MIN_RATE", "VTR_VERSION_CHECK_SECONDS",
                           "VTR_DOWNLOAD_MAX_MIB"])
        for args, said in ((["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"],
                            "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache sets CMAKE_CXX_COMPILER_LAUNCHER, not one of " + names),
                           (["-D", "VTR_DOWNLOAD_SECONDS=20"], "-D is not -DNAME=VALUE"),
                           (["-DVTR_DOWNLOAD_SECONDS=0"], "-DVTR_DOWNLOAD_SECONDS=0 gives VTR_DOWNLOAD_SECONDS a value "
                                                          "of another form")):
            with self.subTest(args=args):
                result = run_script(work.first, "release.sh", "-DDIST_HOST=" + HOST, "-DVTR_RUNTIME_FILES=", *args,
                                    env={"VTR_RELEASE_DIST": "unverifiable"})
                self.assertEqual((result.returncode, result.stderr.decode().splitlines()[-1]), (
                    2, "release.sh: %s; a release is made with -DNAME=VALUE settings of these names alone" % said))
                self.assertFalse(os.path.exists(os.path.join(work.first, "unverifiable")))

    def test_a_failed_signing_leaves_the_last_release_as_it_was(self):
        before = folder_state(work.dist)
        self.assertEqual(sorted(before), [EXE, "SHA256SUMS", "VERSION", "build-settings.txt"])
        # A time-stamp server that refuses: a loopback port bound and not listening.
        with socket.socket() as refusing:
            refusing.bind(("127.0.0.1", 0))
            url = "http://127.0.0.1:%d" % refusing.getsockname()[1]
            result = run_script(work.first, "release.sh", "-DDIST_HOST=" + HOST, "-DVTR_RUNTIME_FILES=", env={
                "VTR_RELEASE_DIST": "dist", "VTR_SIGN_CERT": work.cert, "VTR_SIGN_KEY": work.key,
                "VTR_SIGN_TIMESTAMP_URL": url})
        self.assertEqual(result.returncode, 1)
        errors = result.stderr.decode().splitlines()
        self.assertEqual(errors[-1], "release.sh: signing failed; dist/ is as it was "
                         "(output: build-release/release/signing.log)")
        self.assertIn("RFC 3161 timestamping failed", errors)
        self.assertEqual(folder_state(work.dist), before)

    def test_build_windows_forgets_a_host_given_to_an_earlier_run(self):
        exe = os.path.join(work.second, "build-windows", EXE)
        checked(run_script(work.second, "build_windows.sh", "-DDIST_HOST=stale.example.com"))
        self.assertTrue(b"stale.example.com" in read(exe))
        checked(run_script(work.second, "build_windows.sh"))
        self.assertFalse(b"stale.example.com" in read(exe))
        self.assertTrue(b"vtr-dist.invalid" in read(exe))


class SignedRelease(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.ca = work.ca
        # The loopback host, so that the Windows end-to-end scenarios can run
        # the signed exe as it comes out of the release.
        cls.host = loopback_host(WINDOWS_TESTS) if WINDOWS_TESTS else HOST
        cls.dist, printed = release(work.first, "-DDIST_HOST=" + cls.host, dist="signed",
                                    env={"VTR_SIGN_CERT": work.cert, "VTR_SIGN_KEY": work.key})
        cls.exe = os.path.join(cls.dist, EXE)
        pins = [line.split("=", 1)[1] for line in printed.splitlines()
                if line.startswith("VTR_UPDATE_SIGNERS=")]
        assert len(pins) == 1, printed
        cls.pin = pins[0]

    def test_the_published_page_names_the_release_and_its_signer(self):
        # The signed exe as publish.sh takes a release: with its version and
        # the list of the runtime files it is served with.
        release_dir = os.path.join(work.top, "signed-release")
        files = os.path.join(work.top, "signed-runtime")
        os.makedirs(release_dir)
        make_runtime_files(files)
        shutil.copy2(self.exe, release_dir)
        shutil.copy2(os.path.join(self.dist, "VERSION"), release_dir)
        shutil.copy2(os.path.join(self.dist, "build-settings.txt"), release_dir)
        with open(os.path.join(release_dir, "runtime-files.sha256"), "w") as f:
            for name in RUNTIME_NAMES:
                f.write("%s  %s\n" % (hashlib.sha256(read(os.path.join(files, name))).hexdigest(), name))
        package = checked(subprocess.run([os.path.join(ROOT, "scripts", "package.py"), release_dir, files],
                                         capture_output=True, timeout=60)).stdout.decode().strip()
        with open(os.path.join(release_dir, "SHA256SUMS"), "w") as f:
            for name in (EXE, "runtime-files.sha256", package, "build-settings.txt"):
                f.write("%s  %s\n" % (hashlib.sha256(read(os.path.join(release_dir, name))).hexdigest(), name))
        site = os.path.join(work.top, "signed-site")
        # The signature is checked against the signing certificate with its chain.
        chain = os.path.join(work.top, "signer-chain.pem")
        with open(chain, "wb") as f:
            f.write(read(work.cert) + read(self.ca))
        env = dict(os.environ, VTR_SIGN_CERT=chain)
        result = subprocess.run([os.path.join(ROOT, "scripts", "publish.sh"), release_dir, files, site],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=BUILD_TIMEOUT, env=env)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        page = read(os.path.join(site, "vtr", "index.html")).decode()
        with open(os.path.join(ROOT, "VERSION")) as f:
            version = f.read().strip()
        thumbprint = subprocess.run(["openssl", "x509", "-in", work.cert, "-noout", "-fingerprint", "-sha1"],
                                    check=True, capture_output=True, timeout=60).stdout.decode()
        thumbprint = thumbprint.split("=", 1)[1].strip().replace(":", "").lower()
        for fact in (self.pin, version, hashlib.sha256(read(self.exe)).hexdigest(),
                     "Throwaway Test Signer", thumbprint):
            self.assertIn(fact, page)
        self.assertEqual(read(os.path.join(site, "vtr", "download", EXE)), read(self.exe))
        # An exe whose version resource says otherwise is not published.
        with open(os.path.join(release_dir, "VERSION"), "w") as f:
            f.write("2099.01.01\n")
        result = subprocess.run([os.path.join(ROOT, "scripts", "publish.sh"), release_dir, files,
                                 os.path.join(work.top, "mislabelled-site")],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=BUILD_TIMEOUT, env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn(("says it is version %s, VERSION says 2099.01.01" % version).encode(), result.stderr)

    def test_the_full_package_of_a_signed_release_holds_the_signed_exe(self):
        files = os.path.join(work.top, "signed-pinned-runtime")
        make_runtime_files(files)
        dist, _ = release(work.first, "-DDIST_HOST=" + HOST, dist="signed-pinned", env={
            "VTR_SIGN_CERT": work.cert, "VTR_SIGN_KEY": work.key, "VTR_RUNTIME_DIR": files})
        exe = read(os.path.join(dist, EXE))
        with zipfile.ZipFile(os.path.join(dist, package_name())) as archive:
            packed = archive.read(package_name()[:-len(".zip")] + "/" + EXE)
        self.assertEqual(packed, exe)
        self.assertEqual(verify(os.path.join(dist, EXE), self.ca).returncode, 0)

    def test_signature_verifies_against_its_ca_and_a_changed_byte_breaks_it(self):
        result = verify(self.exe, self.ca)
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
        self.assertIn(b"Message digest algorithm  : SHA256", result.stdout)
        changed = bytearray(read(self.exe))
        # A byte of code, well inside what the signature covers.
        at = pefile.PE(self.exe, fast_load=True).sections[0].PointerToRawData + 0x100
        changed[at] ^= 0xFF
        tampered = os.path.join(work.top, "tampered.exe")
        with open(tampered, "wb") as f:
            f.write(changed)
        self.assertNotEqual(verify(tampered, self.ca).returncode, 0)

    def test_checksum_is_of_the_signed_exe_and_the_readme_steps_give_its_bytes(self):
        signed = read(self.exe)
        settings = read(os.path.join(self.dist, "build-settings.txt"))
        self.assertEqual(read(os.path.join(self.dist, "SHA256SUMS")),
                         ("%s  %s\n%s  build-settings.txt\n" % (hashlib.sha256(signed).hexdigest(), EXE,
                                                                 hashlib.sha256(settings).hexdigest())).encode())
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=self.dist,
                               capture_output=True, timeout=60)
        self.assertEqual(check.stdout, ("%s: OK\nbuild-settings.txt: OK\n" % EXE).encode())
        # The pin the release computed is among the settings.
        self.assertIn(("\ncmake -DVTR_UPDATE_SIGNERS=%s\n" % self.pin).encode(), settings)
        # The steps docs/releasing.md gives: an unsigned release from another copy of
        # the source with the printed pin, the signature taken off, cmp.
        rebuilt, _ = release(work.second, "-DDIST_HOST=" + self.host,
                             "-DVTR_UPDATE_SIGNERS=" + self.pin, dist="check")
        stripped = os.path.join(work.top, "stripped.exe")
        subprocess.run(["osslsigncode", "remove-signature", "-in", self.exe, "-out", stripped],
                       check=True, capture_output=True, timeout=120)
        same = subprocess.run(["cmp", stripped, os.path.join(rebuilt, EXE)], capture_output=True,
                              timeout=60)
        self.assertEqual(same.returncode, 0, same.stdout)
        self.assertNotEqual(signed, read(stripped))
        self.assertEqual(os.stat(self.exe).st_mode, os.stat(work.exe).st_mode)

    def test_signed_exe_passes_windows_scenarios_under_wine(self):
        if not WINDOWS_TESTS:
            self.skipTest("needs --windows-tests")
        result = run_wine_scenarios(self.exe, "windows/test_windows_e2e.py", *E2E_SCENARIOS)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))


def code_byte(exe):
    """The offset of a byte well inside the code, which a signature covers."""
    return pefile.PE(exe, fast_load=True).sections[0].PointerToRawData + 0x100


class SameBuild(unittest.TestCase):
    """scripts/signed_build.py compare: which bytes a signature may change
    in a build, and which not."""

    def test_only_what_signing_changes_may_differ(self):
        signed_path = os.path.join(work.top, "same-build-signed.exe")
        subprocess.run(["osslsigncode", "sign", "-certs", work.cert, "-key", work.key, "-h", "sha256",
                        "-in", work.exe, "-out", signed_path], check=True, capture_output=True, timeout=120)
        built, signed = read(work.exe), read(signed_path)
        pe = pefile.PE(work.exe, fast_load=True)
        checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
        table = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].get_field_absolute_offset("VirtualAddress")
        at = code_byte(work.exe)
        start = int.from_bytes(signed[table:table + 4], "little")

        def changed(data, offset, value):
            return data[:offset] + bytes([value]) + data[offset + 1:]
        cases = {
            "the build itself": (built, None),
            "the build plus its signature": (signed, None),
            "its checksum field set otherwise": (changed(signed, checksum, signed[checksum] ^ 0x5A), None),
            "a byte of code changed": (changed(signed, at, signed[at] ^ 1),
                                       "it differs from the build at offset %d (0x%x)" % (at, at)),
            "a byte of code changed, unsigned": (changed(built, at, built[at] ^ 1),
                                                 "it differs from the build at offset %d (0x%x)" % (at, at)),
            "eight bytes after the signature": (signed + bytes(8),
                                                "it has bytes after its signature (from %d)" % len(signed)),
            "another table type": (changed(signed, start + 6, 1),
                                   "its certificate table holds no single Authenticode signature"),
            "the build cut short": (built[:-16], "it differs from the build at offset %d (0x%x)"
                                    % (len(built) - 16, len(built) - 16)),
        }
        given = os.path.join(work.top, "same-build-given.exe")
        for case, (data, why) in cases.items():
            with self.subTest(case):
                with open(given, "wb") as f:
                    f.write(data)
                result = subprocess.run([os.path.join(ROOT, "scripts", "signed_build.py"), "compare", work.exe,
                                         given], capture_output=True, timeout=120)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (0, "") if why is None else (1, "%s: %s\n" % (given, why)))


class TakenBack(unittest.TestCase):
    """A build stopped for signing elsewhere and the signed exe taken back:
    only the build itself plus a pinned key's signature finishes the
    release."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.chain = os.path.join(work.top, "taken-chain.pem")
        with open(cls.chain, "wb") as f:
            f.write(read(work.cert) + read(work.ca))
        cls.files = os.path.join(work.top, "taken-runtime")
        make_runtime_files(cls.files)
        result = checked(run_script(work.first, "release.sh", "--stop-for-signing", "-DDIST_HOST=" + HOST, env={
            "VTR_SIGN_CERT": cls.chain, "VTR_RUNTIME_DIR": cls.files, "VTR_RELEASE_DIST": "taken",
            "VTR_RELEASE_BUILD": "build-taken"}))
        cls.printed = result.stdout.decode()
        cls.built = os.path.join(work.first, "build-taken", "release", "to-sign", EXE)
        cls.dist = os.path.join(work.first, "taken")
        # Another key with a certificate from the same CA: its signature
        # verifies, and the build does not pin it.
        other = os.path.join(work.top, "other-signer")
        os.makedirs(other)
        cls.other_cert, cls.other_key = (os.path.join(other, n) for n in ("other.pem", "other.key"))
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.other_key,
                "-out", os.path.join(other, "other.csr"), "-subj", "/CN=Other Test Signer")
        openssl("x509", "-req", "-in", os.path.join(other, "other.csr"), "-CA", work.ca,
                "-CAkey", os.path.join(os.path.dirname(work.ca), "ca.key"), "-CAcreateserial",
                "-out", cls.other_cert, "-days", "2")

    def sign(self, image, cert, key, name, *options):
        unsigned, signed = (os.path.join(work.top, "%s-%s.exe" % (name, n)) for n in ("in", "out"))
        with open(unsigned, "wb") as f:
            f.write(image)
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", *options,
                        "-in", unsigned, "-out", signed], check=True, capture_output=True, timeout=120)
        return signed

    def take(self, signed):
        return run_script(work.first, "release.sh", "--take-signed", signed,
                          env={"VTR_RELEASE_DIST": "taken", "VTR_RELEASE_BUILD": "build-taken"})

    def assertNotTaken(self, signed, why):
        result = self.take(signed)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(result.stderr.decode(), "%s: %s\nrelease.sh: %s is not taken; taken/ and the "
                         "build in build-taken/release/to-sign/ are as they were\n" % (signed, why, signed))
        self.assertIsNone(folder_state(self.dist))

    def test_a_build_whose_version_the_program_cannot_read_is_not_taken(self):
        built = read(self.built)
        pe = pefile.PE(data=built)
        kind = next(e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == pefile.RESOURCE_TYPE["RT_VERSION"])
        name_at = kind.directory.entries[0].struct.get_file_offset()
        fixed_at = pe.VS_FIXEDFILEINFO[0].get_file_offset()
        assert built[fixed_at:fixed_at + 4] == struct.pack("<I", 0xFEEF04BD)
        cases = {
            "the version resource under id 2": (name_at, struct.pack("<I", 2)),
            "a VS_FIXEDFILEINFO whose signature is 0": (fixed_at, bytes(4)),
        }
        try:
            for case, (at, value) in cases.items():
                with self.subTest(case):
                    # The waiting build itself so made, as a build tool that
                    # wrote it so would leave it.
                    changed = built[:at] + value + built[at + len(value):]
                    with open(self.built, "wb") as f:
                        f.write(changed)
                    signed = self.sign(changed, self.chain, work.key, "version-%d" % at)
                    self.assertNotTaken(signed, "it states no version that the program reads "
                                                "(RT_VERSION id 1, a VS_FIXEDFILEINFO)")
        finally:
            with open(self.built, "wb") as f:
                f.write(built)

    def test_only_the_build_plus_a_pinned_signature_is_taken(self):
        self.assertIn("release.sh: sign build-taken/release/to-sign/%s" % EXE, self.printed)
        built = read(self.built)
        changed = bytearray(built)
        at = code_byte(self.built)
        changed[at] ^= 0xFF
        unsigned = os.path.join(work.top, "not-signed.exe")
        shutil.copyfile(self.built, unsigned)
        pin = self.printed.split("VTR_UPDATE_SIGNERS=", 1)[1].split()[0]
        refused = {
            "no signature": (unsigned, "it has no signature"),
            "signed by another key": (
                self.sign(built, self.other_cert, self.other_key, "other"),
                "it is signed by the key %s, which the build does not pin (%s)" % (
                    hashlib.sha256(subprocess.run(["openssl", "pkey", "-in", self.other_key, "-pubout", "-outform",
                                                   "DER"], check=True, capture_output=True,
                                                  timeout=60).stdout).hexdigest(), pin)),
            "one byte of code changed, then signed": (
                self.sign(bytes(changed), self.chain, work.key, "changed"),
                "it differs from the build at offset %d (0x%x)" % (at, at)),
        }
        # The pinned signature with more than a time stamp beside it: a
        # stranger's signature nested in it, which osslsigncode reports as
        # failed and still exits 0 for, or any other attribute.
        pinned = self.sign(built, self.chain, work.key, "pinned")
        nested, blob = (os.path.join(work.top, n) for n in ("nested.exe", "blob.exe"))
        for args in (["sign", "-nest", "-certs", self.other_cert, "-key", self.other_key, "-h", "sha256",
                      "-in", pinned, "-out", nested],
                     ["add", "-addUnauthenticatedBlob", "-in", pinned, "-out", blob]):
            subprocess.run(["osslsigncode", *args], check=True, capture_output=True, timeout=120)
        only = "; a release carries nothing there but at most one RFC 3161 time stamp"
        refused.update({
            "a nested signature": (nested, "its signature carries a nested signature (1.3.6.1.4.1.311.2.4.1)" + only),
            "another unauthenticated attribute": (
                blob, "its signature carries an unauthenticated attribute (1.3.6.1.4.1.42921.1.2.1)" + only),
        })
        for case, (signed, why) in refused.items():
            with self.subTest(case):
                self.assertNotTaken(signed, why)
                self.assertEqual(read(self.built), built)
        # A true one, time-stamped, is taken and said to be; the same build
        # waiting again (as the stop left it) and signed without a time
        # stamp is taken with a warning.
        tsa = TimeStampAuthority(os.path.join(work.top, "taken-tsa"))
        try:
            stamped = self.sign(built, self.chain, work.key, "stamped", "-ts", tsa.url)
        finally:
            tsa.close()
        waiting = os.path.dirname(self.built)
        shutil.copytree(waiting, waiting + ".kept")
        taken = "release.sh: taking %s: the build waiting in build-taken/release/to-sign/ plus a signature by %s\n"
        result = checked(self.take(stamped))
        self.assertIn(taken % (stamped, pin), result.stdout.decode())
        self.assertNotIn(b"time stamp", result.stderr)
        os.rename(waiting + ".kept", waiting)
        signed = self.sign(built, self.chain, work.key, "true")
        result = checked(self.take(signed))
        self.assertIn(taken % (signed, pin), result.stdout.decode())
        self.assertIn("release.sh: warning: the signature of %s has no time stamp: it verifies only while its "
                      "certificate is valid (sign with a time-stamp server, e.g. signtool's /tr URL /td sha256)\n"
                      % signed, result.stderr.decode())
        # Finished as a release signed here: every file, the package with
        # the signed exe, and the checksums.
        self.assertEqual(read(os.path.join(self.dist, EXE)), read(signed))
        self.assertEqual(sorted(os.listdir(self.dist)), sorted(
            [EXE, "SHA256SUMS", "VERSION", "build-settings.txt", "runtime-files.sha256", package_name()]))
        with zipfile.ZipFile(os.path.join(self.dist, package_name())) as archive:
            self.assertEqual(archive.read(package_name()[:-len(".zip")] + "/" + EXE), read(signed))
        check = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=self.dist, capture_output=True,
                               timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout)
        self.assertEqual(os.stat(os.path.join(self.dist, EXE)).st_mode & 0o777, 0o755)
        # Taken once.
        again = self.take(signed)
        self.assertEqual(again.returncode, 2)
        self.assertIn(b"no build waits for its signature", again.stderr)


def verify_release(given):
    """scripts/verify_release.sh of the second copy of the source, so that
    the rebuild is made in another folder than the release."""
    return run_script(work.second, "verify_release.sh", given)


class VerifyRelease(unittest.TestCase):
    """Anyone's check of a release against the source: the pinned release
    and its package are this source's build; one byte changed is not, and
    the check names that byte."""

    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(work.top, "verify-runtime")
        make_runtime_files(cls.files)
        cls.dist, _ = release(work.first, "-DDIST_HOST=" + HOST, dist="verify",
                              env={"VTR_RUNTIME_DIR": cls.files})

    def test_the_release_and_its_package_are_the_sources_build_and_a_changed_byte_is_found(self):
        exe = os.path.join(self.dist, EXE)
        result = verify_release(exe)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines()[-1],
                         "verify_release.sh: %s is the build of version %s from this source" % (exe, read_version()))
        package = os.path.join(self.dist, package_name())
        result = verify_release(package)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines()[-1],
                         "verify_release.sh: %s is the package of the build of version %s from this source, "
                         "with the runtime files it pins" % (package, read_version()))
        # Beside the release's own files, as a downloaded copy would be.
        changed = bytearray(read(exe))
        at = code_byte(exe)
        changed[at] ^= 0x01
        tampered = os.path.join(self.dist, "tampered.exe")
        with open(tampered, "wb") as f:
            f.write(changed)
        result = verify_release(tampered)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines()[-2:], [
            "%s: it differs from the build at offset %d (0x%x)" % (tampered, at, at),
            "verify_release.sh: %s is NOT the build of version %s from this source" % (tampered, read_version())])

    def served(self, name, change):
        """A copy of the release as a server that lies would serve it: its
        folder changed by `change(folder)`, and SHA256SUMS made anew."""
        folder = os.path.join(work.top, "served", name)
        shutil.copytree(self.dist, folder)
        change(folder)
        listed = [line.split()[1].lstrip("*") for line in read(os.path.join(folder, "SHA256SUMS")).decode().splitlines()]
        checked(subprocess.run(["sh", "-c", 'sha256sum "$@" >SHA256SUMS', "sh", *listed], cwd=folder,
                               capture_output=True, timeout=60))
        return folder

    def test_settings_that_would_run_anything_are_refused_and_nothing_runs(self):
        marker = os.path.join(work.top, "ran")
        script = os.path.join(work.top, "runs.cmake")
        with open(script, "w") as f:
            f.write('file(WRITE "%s" "ran")\n' % marker)
        names = ", ".join(["DIST_HOST", "VTR_UPDATE_SIGNERS", "VTR_RUNTIME_FILES", "VTR_DEVICE_TOOL_SECONDS",
                           "VTR_DOWNLOAD_SECONDS", "VTR_DOWNLOAD_MIN_RATE", "VTR_VERSION_CHECK_SECONDS",
                           "VTR_DOWNLOAD_MAX_MIB"])
        cases = {
            "a launcher": ("cmake -DCMAKE_CXX_COMPILER_LAUNCHER=sh;-c;echo ran >" + marker,
                           "sets CMAKE_CXX_COMPILER_LAUNCHER, not one of " + names),
            "a toolchain file": ("cmake -DCMAKE_TOOLCHAIN_FILE=" + script,
                                 "sets CMAKE_TOOLCHAIN_FILE, not one of " + names),
            "a project include": ("cmake -DCMAKE_PROJECT_INCLUDE=" + script,
                                  "sets CMAKE_PROJECT_INCLUDE, not one of " + names),
            "an unknown setting": ("cmake -DVTR_EXTRA=1", "sets VTR_EXTRA, not one of " + names),
            "a cache script": ("cmake -C" + script, "is not -DNAME=VALUE"),
            "a host that is more": ('cmake -DDIST_HOST=x");file(WRITE ' + marker + ' ran)#',
                                    "gives DIST_HOST a value of another form"),
            "another kind of line": ("run sh -c true", "is no line a release writes"),
        }
        for case, (line, why) in cases.items():
            with self.subTest(case):
                def add_line(folder):
                    settings = os.path.join(folder, "build-settings.txt")
                    lines = read(settings).decode().splitlines()
                    lines.insert(5, line)
                    with open(settings, "w") as f:
                        f.write("\n".join(lines) + "\n")
                exe = os.path.join(self.served(case.replace(" ", "-"), add_line), EXE)
                result = verify_release(exe)
                self.assertEqual((result.returncode, result.stderr.decode().splitlines()[-1]), (
                    2, "verify_release.sh: the build-settings.txt beside %s is not what a release writes, and "
                       "nothing of it is run: line 6 %s: %s" % (exe, why, line)))
                self.assertNotIn(b"building version", result.stdout)
                self.assertFalse(os.path.exists(marker))

    def test_a_package_member_that_fails_its_checksum_is_named(self):
        member = package_name()[:-len(".zip")] + "/bin/adb.exe"

        def break_crc(folder):
            path = os.path.join(folder, package_name())
            with zipfile.ZipFile(path) as archive:
                crc = struct.pack("<I", archive.getinfo(member).CRC)
            data = read(path)
            with open(path, "wb") as f:
                f.write(data.replace(crc, bytes(b ^ 0xFF for b in crc)))
        package = os.path.join(self.served("member", break_crc), package_name())
        result = verify_release(package)
        self.assertEqual((result.returncode, result.stderr.decode().splitlines()[-1]), (
            1, "verify_release.sh: %s: its member %s cannot be read whole (Bad CRC-32 for file '%s')"
            % (package, member, member)))

    @unittest.skipUnless(os.geteuid() == 0, "a clean root needs root (scripts/clean_root.sh)")
    def test_the_package_made_here_is_the_same_build_in_a_clean_root(self):
        # A clean root builds a commit: the source as git hands it over,
        # committed in a copy of its own.
        source = os.path.join(work.top, "committed")
        copy_source(source)
        git = ["git", "-C", source, "-c", "user.name=verify", "-c", "user.email=verify@invalid"]
        for args in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "the source"]):
            checked(subprocess.run(git + args, capture_output=True, stdin=subprocess.DEVNULL, timeout=120))
        package = os.path.join(self.dist, package_name())
        result = run_script(source, "verify_release.sh", "--clean-root", package)
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace")
                         + result.stderr.decode(errors="replace"))
        self.assertEqual(result.stdout.decode().splitlines()[-1],
                         "verify_release.sh: %s is the package of the build of version %s from this source, "
                         "with the runtime files it pins" % (package, read_version()))


SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
# The children of release.sh whose argument lists and environments are
# recorded: every one that touches the key, the certificate or the build.
RECORDED = ("osslsigncode", "openssl", "cmake", "python3", "sha256sum", "cp", "sh")


def trial_token_recipe():
    """The commands of docs/releasing.md's trial with SoftHSM2, as they
    stand there: the indented block after its heading."""
    with open(os.path.join(ROOT, "docs", "releasing.md"), encoding="utf-8") as f:
        lines = f.read().split("**A trial with SoftHSM2.**", 1)[1].splitlines()
    first = next(n for n, line in enumerate(lines) if line.startswith("    "))
    block = []
    for line in lines[first:]:
        if not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block) + "\n"


def make_token(folder):
    """A SoftHSM2 token in `folder` (its own configuration, tokens and PIN
    file, nothing elsewhere), made by the trial's commands of
    docs/releasing.md, run from a folder whose scripts/ is this source's;
    its key certified by the module's throwaway CA from the request those
    commands made. Returns what a release needs of it."""
    os.makedirs(folder, exist_ok=True)
    os.symlink(os.path.join(ROOT, "scripts"), os.path.join(folder, "scripts"))
    env = {name: value for name, value in os.environ.items() if not name.startswith(("VTR_", "SOFTHSM"))}
    subprocess.run(["bash", "-euo", "pipefail", "-c", trial_token_recipe()], cwd=folder, env=env,
                   stdin=subprocess.DEVNULL, check=True, capture_output=True, timeout=300)
    trial = os.path.join(folder, "token")
    token = argparse.Namespace(folder=folder, label="vtr-trial")
    token.conf = os.path.join(trial, "softhsm2.conf")
    token.env = dict(os.environ, SOFTHSM2_CONF=token.conf)
    token.pin_file = os.path.join(trial, "pin")
    with open(token.pin_file) as f:
        token.pin = f.read().rstrip("\n")
    token.uri = "pkcs11:token=%s;object=signing%%20key;pin-source=file:%s" % (token.label, token.pin_file)
    token.self_made = os.path.join(trial, "codesign.pem")
    public = subprocess.run(["openssl", "req", "-in", os.path.join(trial, "codesign.csr"), "-noout", "-pubkey"],
                            check=True, capture_output=True, timeout=60).stdout
    token.pin_of_key = hashlib.sha256(subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public,
                                                     check=True, capture_output=True, timeout=60).stdout).hexdigest()
    # The certificate a CA issues from the request (here the module's
    # throwaway CA), and the chain a maker gives as VTR_SIGN_CERT.
    token.cert = os.path.join(folder, "token-signer.pem")
    ext = os.path.join(folder, "signer.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    ca_key = os.path.join(os.path.dirname(work.ca), "ca.key")
    openssl("x509", "-req", "-in", os.path.join(trial, "codesign.csr"), "-subj", "/CN=Token Test Signer",
            "-CA", work.ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", token.cert)
    token.chain = os.path.join(folder, "token-chain.pem")
    with open(token.chain, "wb") as f:
        f.write(read(token.cert) + read(work.ca))
    return token


def recording_path(folder, record):
    """A folder for the front of PATH whose programs record their argument
    list and environment in `record`, then run the real one."""
    os.makedirs(folder)
    for name in RECORDED:
        real = shutil.which(name)
        with open(os.path.join(folder, name), "w") as f:
            f.write("#!/bin/sh\n{ printf '%%s\\n' \"$0\" \"$@\"; env; } >>'%s'\nexec '%s' \"$@\"\n"
                    % (record, real))
        os.chmod(os.path.join(folder, name), 0o755)
    return folder + os.pathsep + os.environ["PATH"]


# The outcomes of tests/release/hand_over.py, by the name of its test.
TAKEN = "HandOver.test_the_release_is_taken_and_runs"
REFUSED = "HandOver.test_the_release_is_refused_and_the_program_keeps_its_place"


class TokenRelease(unittest.TestCase):
    """A release signed with a key in a PKCS#11 token (SoftHSM2), made for
    this run in the build folder and removed after it."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # In the Windows tests' build folder when there is one, else in the
        # module's scratch folder; never anywhere else.
        cls.folder = tempfile.mkdtemp(prefix="release-token-", dir=os.path.realpath(WINDOWS_TESTS or work.top))
        cls.token = make_token(cls.folder)
        cls.record = os.path.join(cls.folder, "children.txt")
        cls.host = loopback_host(WINDOWS_TESTS) if WINDOWS_TESTS else HOST
        env = {"SOFTHSM2_CONF": cls.token.conf, "VTR_SIGN_CERT": cls.token.chain,
               "VTR_SIGN_KEY": cls.token.uri, "VTR_SIGN_PKCS11_MODULE": SOFTHSM_MODULE,
               "VTR_RELEASE_BUILD": "build-token", "PATH": recording_path(os.path.join(cls.folder, "bin"),
                                                                          cls.record)}
        result = checked(run_script(work.first, "release.sh", "-DDIST_HOST=" + cls.host, "-DVTR_RUNTIME_FILES=",
                                    env={"VTR_RELEASE_DIST": "token", **env}))
        cls.printed = result.stdout + result.stderr
        cls.dist = os.path.join(work.first, "token")
        cls.exe = os.path.join(cls.dist, EXE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def with_a_byte_flipped(self, at, name):
        """A copy of the release's exe, in its dist folder as `name`, with
        the byte at `at` flipped."""
        data = bytearray(read(self.exe))
        data[at] ^= 0x01
        path = os.path.join(self.dist, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_signed_by_the_token_and_pinned_to_its_key(self):
        self.assertIn(("VTR_UPDATE_SIGNERS=%s\n" % self.token.pin_of_key).encode(), self.printed)
        self.assertEqual(verify(self.exe, work.ca).returncode, 0)
        signer = checked(subprocess.run([os.path.join(ROOT, "scripts", "signed_build.py"), "signer", self.exe],
                                        capture_output=True, timeout=120))
        self.assertEqual(signer.stdout.decode().strip(), self.token.pin_of_key)
        self.assertIn(bytes.fromhex(self.token.pin_of_key), read(self.exe))
        # Anyone's check finds it this source's build, signed by the key it pins.
        result = verify_release(self.exe)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines()[-1],
                         "verify_release.sh: %s is the build of version %s from this source, plus a signature "
                         "by %s, a key it pins" % (self.exe, read_version(), self.token.pin_of_key))
        # The same bytes outside the signature, and a signature value that
        # no longer verifies: not the release, whatever key it names.
        data = read(self.exe)
        table = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[4].VirtualAddress
        assert data[table + 8:table + 10] == b"\x30\x82"
        der_end = table + 8 + 4 + int.from_bytes(data[table + 10:table + 12], "big")
        # Inside the signer's signature, the DER's last field.
        broken = self.with_a_byte_flipped(der_end - 10, "broken-signature.exe")
        result = verify_release(broken)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines()[-1],
                         "verify_release.sh: %s is the build of version %s from this source, plus a signature "
                         "by %s that the program refuses: the signer's signature does not verify with its key"
                         % (broken, read_version(), self.token.pin_of_key))
        # A byte of the CA's certificate, which the signature carries and
        # nothing judges: still the build and its signer, and still not the
        # file that the release lists.
        ca = subprocess.run(["openssl", "x509", "-in", work.ca, "-outform", "DER"], check=True,
                            capture_output=True, timeout=60).stdout
        at = read(self.exe).index(ca) + len(ca) - 1
        changed = self.with_a_byte_flipped(at, "changed-certificate.exe")
        result = verify_release(changed)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines()[-1],
                         "verify_release.sh: %s is the build of version %s from this source, plus a signature "
                         "by %s, a key it pins, but not the %s that SHA256SUMS lists (sha256 %s, listed %s); it "
                         "differs from %s beside it at offset %d (0x%x), inside the signature's certificate table"
                         % (changed, read_version(), self.token.pin_of_key, EXE, hashlib.sha256(read(changed)).hexdigest(),
                            hashlib.sha256(read(self.exe)).hexdigest(), EXE, at, at))

    def test_the_pin_is_in_no_argument_list_environment_log_or_build_file(self):
        pin = self.token.pin.encode()
        recorded = read(self.record)
        # osslsigncode was run, and with the token's URI.
        self.assertIn(b"pkcs11:token=vtr-trial;object=signing%20key;pin-source=file:/dev/fd/3\n", recorded)
        self.assertNotIn(pin, recorded)
        self.assertNotIn(pin, self.printed)
        for folder in (os.path.join(work.first, "build-token"), self.dist):
            for path, _, names in os.walk(folder):
                for name in names:
                    self.assertNotIn(pin, read(os.path.join(path, name)), os.path.join(path, name))

    def test_without_a_pin_file_the_pin_is_asked_on_the_terminal_and_not_shown(self):
        uri = self.token.uri.split(";pin-source=")[0]
        env = dict(os.environ, SOFTHSM2_CONF=self.token.conf, VTR_SIGN_CERT=self.token.chain, VTR_SIGN_KEY=uri,
                   VTR_SIGN_PKCS11_MODULE=SOFTHSM_MODULE, VTR_RELEASE_BUILD="build-token",
                   VTR_RELEASE_DIST="token-asked")
        for name in ("VTR_SIGN_TIMESTAMP_URL", "VTR_RUNTIME_DIR"):
            env.pop(name, None)
        pid, terminal = pty.fork()
        if pid == 0:  # the child, on the terminal
            try:
                os.chdir(work.first)
                os.execve(os.path.join(work.first, "scripts", "release.sh"),
                          ["release.sh", "-DDIST_HOST=" + HOST, "-DVTR_RUNTIME_FILES="], env)
            finally:
                os._exit(127)
        shown = b""
        deadline = time.monotonic() + BUILD_TIMEOUT
        answered = False
        while time.monotonic() < deadline:
            ready, _, _ = select.select([terminal], [], [], 1)
            if ready:
                try:
                    chunk = os.read(terminal, 4096)
                except OSError:  # the terminal closed: the script has ended
                    break
                if not chunk:
                    break
                shown += chunk
            if not answered and b"PIN of %s: " % uri.encode() in shown:
                os.write(terminal, self.token.pin.encode() + b"\n")
                answered = True
        else:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        os.close(terminal)
        self.assertTrue(answered, shown)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, shown)
        self.assertNotIn(self.token.pin.encode(), shown)
        self.assertEqual(verify(os.path.join(work.first, "token-asked", EXE), work.ca).returncode, 0)

    def test_an_older_build_pinned_to_the_token_takes_the_release_under_wine(self):
        if not WINDOWS_TESTS:
            self.skipTest("needs --windows-tests")
        older = os.path.join(work.top, "older")
        copy_source(older)
        with open(os.path.join(older, "VERSION"), "w") as f:
            f.write("2024.01.01\n")
        dist, _ = release(older, "-DDIST_HOST=" + self.host, "-DVTR_UPDATE_SIGNERS=" + self.token.pin_of_key)
        result = run_wine_scenarios(os.path.join(dist, EXE), "release/hand_over.py", TAKEN,
                                    VTR_OFFERED_BUILD=self.exe)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))


# OpenSC's module that records every call of the module it stands before.
SPY_MODULE = "/usr/lib/x86_64-linux-gnu/pkcs11-spy.so"


class TokenPin(unittest.TestCase):
    """The token's PIN and the certificate's key tried once, before anything
    is built: a fault costs the maker no build and the token one try."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="token-pin-", dir=work.top)
        cls.token = make_token(cls.folder)

    def refused_release(self, name, uri, cert, **env):
        """release.sh with the token's key in a build folder of its own;
        returns what it printed and the build and dist folders."""
        build, dist = os.path.join(self.folder, "build-" + name), os.path.join(self.folder, "dist-" + name)
        result = run_script(work.first, "release.sh", "-DDIST_HOST=" + HOST, "-DVTR_RUNTIME_FILES=", env={
            "SOFTHSM2_CONF": self.token.conf, "VTR_SIGN_CERT": cert, "VTR_SIGN_KEY": uri,
            "VTR_SIGN_PKCS11_MODULE": SOFTHSM_MODULE, "VTR_RELEASE_BUILD": build, "VTR_RELEASE_DIST": dist, **env})
        self.assertEqual(result.returncode, 1, result.stderr.decode(errors="replace"))
        # Nothing configured or compiled, and no release.
        self.assertFalse(os.path.exists(os.path.join(build, "CMakeCache.txt")))
        self.assertFalse(os.path.exists(os.path.join(build, EXE)))
        self.assertFalse(os.path.exists(dist))
        return result.stdout.decode(), result.stderr.decode()

    def test_the_pin_prompt_shows_with_echo_already_off(self):
        # A PIN typed or pasted the moment its prompt shows must not be
        # drawn: the terminal's echo is off before the prompt, not once the
        # read begins.
        pid, terminal = pty.fork()
        if pid == 0:  # the child, on the terminal
            try:
                os.execve("/bin/bash", ["bash", "-c", "signing_me=test; . \"$1\"; signing_read_pin; echo read",
                                        "bash", os.path.join(ROOT, "scripts", "signing.sh")],
                          dict(os.environ, VTR_SIGN_KEY=self.token.uri.split(";pin-source=")[0]))
            finally:
                os._exit(127)
        shown, echo_at_prompt = b"", None
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline and b"read" not in shown:
                ready, _, _ = select.select([terminal], [], [], 1)
                if ready:
                    try:
                        chunk = os.read(terminal, 4096)
                    except OSError:  # the terminal closed
                        break
                    if not chunk:
                        break
                    shown += chunk
                if echo_at_prompt is None and b"PIN of " in shown:
                    echo_at_prompt = bool(termios.tcgetattr(terminal)[3] & termios.ECHO)
                    os.write(terminal, self.token.pin.encode() + b"\n")
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(terminal)
        self.assertIs(echo_at_prompt, False, shown)
        self.assertIn(b"read", shown)
        self.assertNotIn(self.token.pin.encode(), shown)

    def test_a_wrong_pin_stops_the_release_before_the_build_after_one_failed_login(self):
        wrong = os.path.join(self.folder, "wrong-pin")
        with open(wrong, "w") as f:
            f.write(self.token.pin + "x\n")
        spy_log = os.path.join(self.folder, "spy.log")
        printed, errors = self.refused_release(
            "wrong-pin", self.token.uri.replace(self.token.pin_file, wrong), self.token.chain,
            VTR_SIGN_PKCS11_MODULE=SPY_MODULE, PKCS11SPY=SOFTHSM_MODULE, PKCS11SPY_OUTPUT=spy_log)
        self.assertEqual(printed.splitlines()[-1], "release.sh: trying the signing key")
        dist = os.path.join(self.folder, "dist-wrong-pin")
        self.assertEqual(errors.splitlines()[-2:], [
            "release.sh: the token refused the PIN in %s (the pin-source of VTR_SIGN_KEY). A token locks itself "
            "after a few wrong PINs in a row (often three): check the PIN before you try again" % wrong,
            "release.sh: nothing was built; %s/ is as it was" % dist])
        self.assertNotIn("/dev/fd/", printed + errors)
        # The token saw one login, and it failed.
        logins = [line for line in read(spy_log).decode(errors="replace").split("\n\n") if ": C_Login\n" in line]
        self.assertEqual(len(logins), 1, logins)
        self.assertIn("CKR_PIN_INCORRECT", logins[0])

    def test_a_certificate_of_another_key_stops_the_release_before_the_build_naming_both(self):
        _, errors = self.refused_release("another-key", self.token.uri, work.cert)
        self.assertEqual(errors.splitlines()[-2:], [
            "release.sh: the key pkcs11:token=vtr-trial;object=signing%%20key (VTR_SIGN_KEY) is not the key of "
            "the certificate subject=CN=Throwaway Test Signer in %s (VTR_SIGN_CERT)" % work.cert,
            "release.sh: nothing was built; %s/ is as it was" % os.path.join(self.folder, "dist-another-key")])
        self.assertNotIn(self.token.pin, errors)

    def test_every_form_of_a_pin_file_is_read_alike_and_the_recipes_certificate_is_the_keys(self):
        # One line end, of either kind, or none, is the file's and not the
        # PIN's; a second line is no PIN file.
        cases = [("LF", "\n", 0), ("CR LF", "\r\n", 0), ("no line end", "", 0),
                 ("two lines", "\n\n", 2)]
        for case, end, status in cases:
            with self.subTest(case):
                pin_file = os.path.join(self.folder, "pin-" + case.replace(" ", "-"))
                with open(pin_file, "w", newline="") as f:
                    f.write(self.token.pin + end)
                result = run_script(work.first, "signing_key.sh", "try", env={
                    "SOFTHSM2_CONF": self.token.conf, "VTR_SIGN_CERT": self.token.self_made,
                    "VTR_SIGN_KEY": self.token.uri.replace(self.token.pin_file, pin_file),
                    "VTR_SIGN_PKCS11_MODULE": SOFTHSM_MODULE})
                self.assertEqual(result.returncode, status, result.stderr.decode(errors="replace"))
                if status:
                    self.assertEqual(result.stderr.decode(), "signing_key.sh: the PIN file %s must hold the PIN "
                                     "alone, on one line\n" % pin_file)
                else:
                    self.assertEqual(result.stdout.decode(),
                                     "signing_key.sh: the key pkcs11:token=vtr-trial;object=signing%%20key signs, "
                                     "and it is the key of subject=CN=Vantorel 工作室 (trial) in %s\n"
                                     % self.token.self_made)


def pin_of_certificate(cert):
    """A key's pin as docs/releasing.md has the maker take it from the
    certificate: the SHA-256 of its public key's DER."""
    public = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"], check=True,
                            capture_output=True, timeout=60).stdout
    return hashlib.sha256(subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public,
                                         check=True, capture_output=True, timeout=60).stdout).hexdigest()


class KeyChange(unittest.TestCase):
    """The change of signing key as docs/releasing.md gives it, with three
    signed releases of one copy of the source and one build folder: the
    old build (key A, pinning A), the bridge (newer, signed by A, pinning A
    and B) and the new build (newer still, key B, pinning B), each handed
    the next under Wine."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not WINDOWS_TESTS:
            raise unittest.SkipTest("needs --windows-tests")
        cls.folder = os.path.join(work.top, "key-change")
        source = os.path.join(cls.folder, "source")
        copy_source(source)
        # The runtime files the releases pin are the ones the scenarios lay out.
        files = os.path.join(cls.folder, "runtime")
        stand_in_runtime_files(files)
        signers = {}
        for name in ("A", "B"):
            os.makedirs(os.path.join(cls.folder, name))
            signers[name] = make_signer(os.path.join(cls.folder, name))
        cls.pins = {name: pin_of_certificate(cert) for name, (_, cert, _) in signers.items()}
        host = "-DDIST_HOST=" + loopback_host(WINDOWS_TESTS)

        def build(version, signer, dist, *cmake_args):
            with open(os.path.join(source, "VERSION"), "w") as f:
                f.write(version + "\n")
            _, cert, key = signers[signer]
            dist, printed = release(source, host, *cmake_args, dist=dist, env={
                "VTR_SIGN_CERT": cert, "VTR_SIGN_KEY": key, "VTR_RUNTIME_DIR": files})
            return os.path.join(dist, EXE), printed

        cls.old, cls.old_printed = build("2031.01.01", "A", "dist-old")
        cls.bridge, _ = build("2031.01.02", "A", "dist-bridge",
                              "-DVTR_UPDATE_SIGNERS=%s;%s" % (cls.pins["A"], cls.pins["B"]))
        cls.new, cls.new_printed = build("2031.01.03", "B", "dist")

    def test_the_old_build_reaches_the_new_key_only_through_the_bridge(self):
        # release.sh pins the signing key by default, the pin the
        # certificate gives; the bridge holds both as the program reads them.
        self.assertIn("VTR_UPDATE_SIGNERS=%s\n" % self.pins["A"], self.old_printed)
        self.assertIn("VTR_UPDATE_SIGNERS=%s\n" % self.pins["B"], self.new_printed)
        self.assertIn(bytes.fromhex(self.pins["A"]) + bytes.fromhex(self.pins["B"]), read(self.bridge))
        hand_overs = [
            ("the old build takes the bridge", self.old, self.bridge, TAKEN),
            ("the bridge takes the new build", self.bridge, self.new, TAKEN),
            # What the bridge is for: the new key is not one the old build pins.
            ("the old build refuses the new build", self.old, self.new, REFUSED),
        ]
        for case, program, offered, outcome in hand_overs:
            with self.subTest(case):
                result = run_wine_scenarios(program, "release/hand_over.py", outcome, VTR_OFFERED_BUILD=offered)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))


TSA_CONFIG = """[ tsa ]
default_tsa = loopback
[ loopback ]
serial = {folder}/serial
crypto_device = builtin
signer_cert = {folder}/tsa.pem
certs = {folder}/tsa-ca.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimeStampAuthority:
    """An RFC 3161 time-stamp authority on loopback: openssl ts behind a
    small HTTP server, with a CA of its own valid for years."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.folder = folder
        self.ca = os.path.join(folder, "tsa-ca.pem")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(folder, "tsa-ca.key"),
                "-out", self.ca, "-days", "3650", "-subj", "/CN=Loopback TSA Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(os.path.join(folder, "tsa.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=critical,timeStamping\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(folder, "tsa.key"),
                "-out", os.path.join(folder, "tsa.csr"), "-subj", "/CN=Loopback Test TSA")
        openssl("x509", "-req", "-in", os.path.join(folder, "tsa.csr"), "-CA", self.ca,
                "-CAkey", os.path.join(folder, "tsa-ca.key"), "-CAcreateserial", "-days", "3650",
                "-extfile", os.path.join(folder, "tsa.ext"), "-out", os.path.join(folder, "tsa.pem"))
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("01\n")
        self.config = os.path.join(folder, "tsa.cnf")
        with open(self.config, "w") as f:
            f.write(TSA_CONFIG.format(folder=folder))
        self.requests = 0
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                reply = subprocess.run(["openssl", "ts", "-reply", "-config", authority.config,
                                        "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
                                       input=query, capture_output=True, timeout=60)
                authority.requests += 1
                self.send_response(200 if reply.returncode == 0 else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply.stdout)))
                self.end_headers()
                self.wfile.write(reply.stdout)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TimeStamps(unittest.TestCase):
    """A release time-stamped by VTR_SIGN_TIMESTAMP_URL outlives its
    certificate; one signed without a time stamp does not."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tsa = TimeStampAuthority(os.path.join(work.top, "tsa"))
        try:
            cls.dist, _ = release(work.first, "-DDIST_HOST=" + HOST, dist="stamped", env={
                "VTR_SIGN_CERT": work.cert, "VTR_SIGN_KEY": work.key, "VTR_SIGN_TIMESTAMP_URL": cls.tsa.url})
        finally:
            cls.tsa.close()
        cls.stamped = os.path.join(cls.dist, EXE)
        # The same build signed by the same key at the same time, unstamped.
        cls.unstamped = os.path.join(work.top, "unstamped.exe")
        subprocess.run(["osslsigncode", "sign", "-certs", work.cert, "-key", work.key, "-h", "sha256",
                        "-in", work.exe, "-out", cls.unstamped], check=True, capture_output=True, timeout=120)

    def verify_at(self, exe, when):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", work.ca, "-TSA-CAfile", self.tsa.ca,
                               "-time", str(int(when)), "-in", exe], capture_output=True, timeout=120)

    def test_a_stamped_release_verifies_after_its_certificate_ends_and_an_unstamped_one_does_not(self):
        self.assertEqual(self.tsa.requests, 1)
        end = subprocess.run(["openssl", "x509", "-in", work.cert, "-noout", "-enddate"], check=True,
                             capture_output=True, timeout=60).stdout.decode().split("=", 1)[1].strip()
        after_end = calendar.timegm(time.strptime(end, "%b %d %H:%M:%S %Y GMT")) + 86400
        now = time.time()
        for exe, when, verifies in ((self.stamped, now, True), (self.unstamped, now, True),
                                    (self.stamped, after_end, True), (self.unstamped, after_end, False)):
            with self.subTest(exe=os.path.basename(os.path.dirname(exe)), after_end=when != now):
                result = self.verify_at(exe, when)
                self.assertEqual(result.returncode == 0, verifies, result.stdout.decode(errors="replace"))
        # Stamped by this run's authority: its CA issued the stamp's signer
        # (what osslsigncode 2.5 and later both name).
        said = self.verify_at(self.stamped, after_end).stdout.decode(errors="replace")
        self.assertIn("Loopback TSA Test CA", said)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-tests", metavar="BUILD")
    args, rest = parser.parse_known_args()
    WINDOWS_TESTS = args.windows_tests
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
