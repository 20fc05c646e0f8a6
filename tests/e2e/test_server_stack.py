"""The distribution server as a maker deploys it: scripts/publish.sh lays out
a tree from a release, scripts/upload.sh puts it where Debian's nginx with
PHP-FPM serves it with server/'s configuration (tests/support/web_stack.py).
The POSIX program runs against it; odd requests, bad releases and the
information page are tried too. Optional: VTR_PAGE_SCREENSHOT=FILE keeps a
phone-width picture of the page."""
import hashlib
import html.parser
import os
import re
import shutil
import struct
import subprocess
import sys

import harness
import scenario
from harness import FAKE_ADB
from scenario import BANNER, CONNECTED, EXIT_PROMPT, FILES_OK, LISTING_READY, MENU

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tiny_pe  # noqa: E402
import web_stack  # noqa: E402

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PUBLISH = os.path.join(TOP, "scripts", "publish.sh")
PACKAGE = os.path.join(TOP, "scripts", "package.py")
UPLOAD = os.path.join(TOP, "scripts", "upload.sh")
with open(os.path.join(TOP, "VERSION")) as f:
    VERSION_NOW = f.read().strip()
# The program's name, from the one file the build and the scripts read.
with open(os.path.join(TOP, "cmake", "program_name.txt"), encoding="ascii") as f:
    PROGRAM = f.read().split()[0]
EXE = PROGRAM + ".exe"
RUNTIME = {
    "adb.exe": FAKE_ADB.encode(),
    "AdbWinApi.dll": b"MZ api",
    "AdbWinUsbApi.dll": b"MZ usb api",
    "7z.exe": b"MZ 7-zip",
}
VERCHECK = "/vtr/fw/vercheck.php"
DEVICE = scenario.DEVICE
# The settings a release states for the page; none of them the build's
# default, so that a page that kept a default is caught.
PAGE_SETTINGS = ("setting VTR_DOWNLOAD_SECONDS 20\nsetting VTR_DOWNLOAD_MIN_RATE 2048\n"
                 "setting VTR_STALL_NOTICE_MS 4000\nsetting VTR_HELD_FILE_WAIT_MS 1500\n")
# Where a release says its source is.
SOURCE = "source 0123456789abcdef0123456789abcdef01234567\nrepository https://example.org/vantorel/vtr.git\n"
# What the POSIX program runs when it takes an offered build; the server
# publishes only Windows programs, so the tests that run it put it in place
# of the published one.
NEW_BUILD = b"#!/bin/sh\necho 'the published build runs'\n"
# What PHP writes when it reports a problem in a page, and its source.
PHP_TEXT = re.compile(rb"PHP|Warning|Notice|Fatal|Deprecated|Parse error|<\?php|Stack trace", re.I)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def package_name(version):
    return "%s-%s.zip" % (PROGRAM, version)


class PublishedTree(harness.Case):
    """A release folder, the runtime files and the published tree, in the
    scratch folder; the web stack is started by the tests that need it."""

    def setUp(self):
        super().setUp()
        top = self.s.top
        # nginx's workers and PHP run as nobody when the tests run as root.
        os.chmod(top, 0o755)
        self.release = os.path.join(top, "release")
        self.runtime = os.path.join(top, "runtime")
        self.out = os.path.join(top, "out")
        self.dest = os.path.join(top, "www")
        os.makedirs(self.release)
        os.makedirs(self.runtime)
        for name, body in RUNTIME.items():
            self.put(self.runtime, name, body)
        self.make_release(VERSION_NOW)
        self.stack = None
        # What the uploads run with (the judge of a signed tree checks
        # signatures as publish.sh does).
        self.upload_env = None

    def put(self, folder, name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def make_release(self, version, exe=None):
        """What scripts/release.sh writes, for `exe` as the build (by
        default a Windows program that states `version`)."""
        self.put(self.release, EXE, exe if exe is not None else tiny_pe.make_exe(version))
        self.put(self.release, "VERSION", version + "\n")
        self.put(self.release, "build-settings.txt", "version %s\n%s%s" % (version, SOURCE, PAGE_SETTINGS))
        self.put(self.release, "runtime-files.sha256",
                 "".join("%s  %s\n" % (sha256(body), name) for name, body in RUNTIME.items()))
        self.package(version)
        self.resum()

    def package(self, version):
        """The full package as scripts/release.sh makes it, of the release's
        exe and the runtime folder as they are now."""
        if not version_form(version):
            return
        subprocess.run([PACKAGE, self.release, self.runtime], check=True, capture_output=True, timeout=60)

    def resum(self):
        sums = ""
        with open(os.path.join(self.release, "VERSION")) as f:
            package = package_name(f.read().strip())
        for name in (EXE, "runtime-files.sha256", package, "build-settings.txt"):
            if name in (package, "build-settings.txt") and not os.path.exists(os.path.join(self.release, name)):
                continue
            with open(os.path.join(self.release, name), "rb") as f:
                sums += "%s  %s\n" % (sha256(f.read()), name)
        self.put(self.release, "SHA256SUMS", sums)

    def publish(self):
        return subprocess.run([PUBLISH, self.release, self.runtime, self.out],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def published(self):
        result = self.publish()
        self.assertEqual(result.returncode, 0, result.stderr.decode())

    def upload(self):
        result = subprocess.run([UPLOAD, self.out, self.dest], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120, env=self.upload_env)
        self.assertEqual(result.returncode, 0, result.stderr.decode())

    def served(self, *parts):
        """A path in the release folder being served."""
        return os.path.join(self.dest, "current", *parts)

    def serve(self):
        """Uploads what is published and serves it."""
        self.upload()
        self.stack = web_stack.start_stack(os.path.join(self.s.top, "stack"), self.dest, harness.PORT)
        self.addCleanup(self.stack.stop)
        self.s.ca = self.stack.ca

    def access_log(self):
        with open(os.path.join(self.stack.prefix, "logs", "access.log"), encoding="utf-8") as f:
            return f.read().splitlines()

    def tree(self):
        """Every file below `out` with its bytes."""
        found = {}
        for root, _, files in os.walk(self.out):
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.out)] = f.read()
        return found


def version_form(text):
    return re.fullmatch(r"[0-9]{4}\.[0-9]{2}\.[0-9]{2}", text) is not None


class ProgramAgainstTheStack(PublishedTree):
    def test_an_empty_folder_gets_the_four_files_and_the_published_version_no_offer(self):
        self.published()
        self.serve()
        self.s.listings(LISTING_READY)
        result = self.s.run("3\n")
        self.assertRun(result, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
        for name, body in RUNTIME.items():
            self.assertEqual(self.s.read("bin/" + name), body)
        requests = [line.split('"')[1] for line in self.access_log()]
        statuses = [line.split('"')[2].split()[0] for line in self.access_log()]
        self.assertEqual(requests, [
            "GET %s?dev=%s&ver=%s HTTP/1.1" % (VERCHECK, DEVICE, VERSION_NOW)] + [
            "GET /vtr/fw/bin/%s HTTP/1.1" % name for name in RUNTIME])
        self.assertEqual(statuses, ["404"] + ["200"] * len(RUNTIME))

    def test_an_older_build_is_offered_the_published_build_and_hands_over(self):
        self.make_release("2099.12.31")
        self.published()
        self.serve()
        self.put(self.served("vtr", "download"), EXE, NEW_BUILD)
        result = self.s.run("")
        self.assertRun(result, BANNER + "the published build runs\n")
        self.assertEqual(self.s.read(os.path.basename(self.s.exe)), NEW_BUILD)
        self.assertNotIn("vtr_installer.tmp", self.s.names())


class OddRequests(PublishedTree):
    def test_only_the_programs_own_request_gets_a_build(self):
        self.make_release("2030.01.01")
        build = tiny_pe.make_exe("2030.01.01")
        self.published()
        self.serve()
        status, headers, body = self.stack.get(VERCHECK + "?dev=" + DEVICE + "&ver=2030.01.00")
        self.assertEqual((status, body), (200, build))
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        self.assertEqual(headers["Content-Length"], str(len(build)))
        self.assertEqual(headers["Cache-Control"], "no-store")

        cases = [
            ("the same version", VERCHECK + "?dev=" + DEVICE + "&ver=2030.01.01"),
            ("a newer version", VERCHECK + "?dev=" + DEVICE + "&ver=2031.01.01"),
            ("an unknown device", VERCHECK + "?dev=ZTE_OTHER&ver=2025.12.01"),
            ("a device in lower case", VERCHECK + "?dev=zte_f30bpro_sw&ver=2025.12.01"),
            ("no version", VERCHECK + "?dev=" + DEVICE),
            ("no device", VERCHECK + "?ver=2025.12.01"),
            ("no query", VERCHECK),
            ("a short month", VERCHECK + "?dev=" + DEVICE + "&ver=2025.1.01"),
            ("dashes", VERCHECK + "?dev=" + DEVICE + "&ver=2025-12-01"),
            ("a version with a tail", VERCHECK + "?dev=" + DEVICE + "&ver=2025.12.01x"),
            ("a version with a line feed", VERCHECK + "?dev=" + DEVICE + "&ver=2025.12.01%0A"),
            ("a path as version", VERCHECK + "?dev=" + DEVICE + "&ver=../../download/VERSION"),
            ("a path as device", VERCHECK + "?dev=../download&ver=2025.12.01"),
            ("an encoded device", VERCHECK + "?dev=ZTE%5FF30BPRO%5FSW&ver=2025.12.01"),
            ("an array", VERCHECK + "?dev[]=" + DEVICE + "&ver=2025.12.01"),
            ("the device twice", VERCHECK + "?dev=ZTE_OTHER&dev=" + DEVICE + "&ver=2025.12.01"),
            ("the version twice", VERCHECK + "?dev=" + DEVICE + "&ver=2031.01.01&ver=2025.12.01"),
            ("the order turned", VERCHECK + "?ver=2025.12.01&dev=" + DEVICE),
            ("one parameter more", VERCHECK + "?dev=" + DEVICE + "&ver=2025.12.01&x=1"),
            ("a path after the script", VERCHECK + "/x?dev=" + DEVICE + "&ver=2025.12.01"),
            ("the script in capitals", "/vtr/fw/VERCHECK.php?dev=" + DEVICE + "&ver=2025.12.01"),
            ("the script's source", "/vtr/fw/vercheck.phps"),
            # nginx itself turns these away, with 400, before any location.
            ("an encoded null", "/vtr/fw/vercheck.php%00.txt", 400),
            ("the folder of the script", "/vtr/fw/"),
            ("the runtime files' folder", "/vtr/fw/bin/"),
            ("a runtime file that is not there", "/vtr/fw/bin/evil.exe"),
            ("outside the tree", "/../../etc/passwd", 400),
            ("the root", "/"),
        ]
        for name, path, *expected in cases:
            with self.subTest(name):
                status, headers, body = self.stack.get(path)
                self.assertEqual(status, expected[0] if expected else 404, path)
                self.assertNotRegex(body, PHP_TEXT)
                self.assertNotIn("X-Powered-By", headers)
        with self.subTest("another method"):
            status, _, body = self.stack.get(VERCHECK + "?dev=" + DEVICE + "&ver=2025.12.01", method="POST")
            self.assertEqual(status, 404)
            self.assertNotRegex(body, PHP_TEXT)
        # Plain HTTP answers each path with the same one over HTTPS, also
        # on the TLS port (the banner's http://HOST:PORT/vtr/).
        for path in (VERCHECK + "?dev=" + DEVICE + "&ver=2025.12.01", "/vtr/fw/bin/adb.exe", "/vtr/"):
            for port in (self.stack.http_port, self.stack.https_port):
                with self.subTest("plain HTTP", path=path, port=port):
                    status, headers, body = self.stack.get(path, https=False, port=port)
                    self.assertEqual((status, headers["Location"]),
                                     (301, "https://127.0.0.1:%d%s" % (self.stack.https_port, path)))
        self.assertEqual(self.stack.get("/vtr/fw/bin/adb.exe")[0], 200)

    def test_a_published_version_file_that_is_not_a_version_offers_nothing(self):
        self.published()
        self.serve()
        with open(self.served("vtr", "download", "VERSION"), "w") as f:
            f.write("9999.99.99 and more\n")
        status, _, body = self.stack.get(VERCHECK + "?dev=" + DEVICE + "&ver=2025.12.01")
        self.assertEqual(status, 404)
        self.assertNotRegex(body, PHP_TEXT)


class PublishRefuses(PublishedTree):
    def test_each_bad_release_leaves_the_published_tree_as_it_was(self):
        self.published()
        before = self.tree()

        def runtime_file_changed():
            self.put(self.runtime, "AdbWinApi.dll", b"MZ another api")

        def runtime_file_missing():
            os.remove(os.path.join(self.runtime, "7z.exe"))

        def list_names_another_file():
            with open(os.path.join(self.release, "runtime-files.sha256"), "a") as f:
                f.write("%s  evil.exe\n" % ("0" * 64))
            self.resum()

        def exe_not_the_summed_one():
            self.make_release("2031.01.01")
            self.put(self.release, EXE, tiny_pe.make_exe("2031.01.01") + b"#")

        def same_version():
            self.make_release(VERSION_NOW, tiny_pe.make_exe(VERSION_NOW, 4096))

        def older_version():
            self.make_release("2000.01.01")

        def version_malformed():
            self.make_release("2031.1.1")

        def exe_not_in_sums():
            self.make_release("2031.01.01")
            self.put(self.release, "SHA256SUMS", "")

        def not_a_windows_program():
            self.make_release("2031.01.01", NEW_BUILD)

        def exe_states_another_version():
            self.make_release("2031.01.01", tiny_pe.make_exe("2031.01.02"))

        def package_not_in_sums():
            self.put(self.release, "SHA256SUMS", "".join(
                line for line in read_file(os.path.join(self.release, "SHA256SUMS")).decode().splitlines(True)
                if not line.endswith(".zip\n")))

        def settings_missing():
            os.remove(os.path.join(self.release, "build-settings.txt"))
            self.resum()

        def a_setting_missing():
            self.put(self.release, "build-settings.txt", PAGE_SETTINGS.replace("setting VTR_STALL_NOTICE_MS", "#"))
            self.resum()

        def package_of_other_runtime_files():
            self.put(self.runtime, "7z.exe", b"MZ another 7-zip")
            self.package("2031.01.01")
            self.put(self.runtime, "7z.exe", RUNTIME["7z.exe"])
            self.resum()

        cases = [
            (runtime_file_changed, "AdbWinApi.dll does not match the release's list"),
            (runtime_file_missing, "7z.exe is missing"),
            (list_names_another_file, "names files other than the four runtime files"),
            (exe_not_the_summed_one, "SHA256SUMS does not match the files beside it"),
            (exe_not_in_sums, "SHA256SUMS names no " + EXE),
            (same_version, "already publishes version %s; %s is not newer" % (VERSION_NOW, VERSION_NOW)),
            (older_version, "is not newer"),
            (version_malformed, "not YYYY.MM.DD"),
            (not_a_windows_program, EXE + " is not a Windows x86-64 program"),
            (exe_states_another_version, "says it is version 2031.01.02, VERSION says 2031.01.01"),
            (package_not_in_sums, "SHA256SUMS names no " + package_name("2031.01.01")),
            (settings_missing, "build-settings.txt is missing: give the folder that scripts/release.sh wrote"),
            (a_setting_missing, "build-settings.txt states no VTR_STALL_NOTICE_MS: "
                                "make the release again with this scripts/release.sh"),
            (package_of_other_runtime_files,
             package_name("2031.01.01") + " does not hold this release's exe and runtime files"),
        ]
        for spoil, message in cases:
            with self.subTest(spoil.__name__):
                shutil.rmtree(self.runtime)
                os.makedirs(self.runtime)
                for name, body in RUNTIME.items():
                    self.put(self.runtime, name, body)
                self.make_release("2031.01.01")
                spoil()
                result = self.publish()
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                self.assertEqual(self.tree(), before)
        self.assertEqual(sorted(os.listdir(self.s.top)).count("out"), 1)
        self.assertEqual([n for n in os.listdir(self.s.top) if ".publish." in n], [])

    def test_two_publishes_at_once_leave_the_newer_on_top(self):
        self.published()
        releases = []
        for version in ("2031.01.01", "2031.01.02"):
            self.release = os.path.join(self.s.top, "release-" + version)
            os.makedirs(self.release)
            self.make_release(version)
            releases.append(self.release)
        # The newer one first: without the lock the older, started just
        # after, could still end on top.
        publishes = [subprocess.Popen([PUBLISH, release, self.runtime, self.out], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                     for release in reversed(releases)]
        results = [(p.wait(timeout=120), p.stderr.read().decode()) for p in publishes]
        for p in publishes:
            p.stderr.close()
        with open(os.path.join(self.out, "vtr", "download", "VERSION")) as f:
            self.assertEqual(f.read(), "2031.01.02\n")
        self.assertEqual(self.tree()["vtr/download/" + EXE], tiny_pe.make_exe("2031.01.02"))
        # Only the package of the release on top is offered.
        self.assertEqual([n for n in self.tree() if n.endswith(".zip")],
                         ["vtr/download/" + package_name("2031.01.02")])
        self.assertIn(0, [status for status, _ in results])


class SignedTree(PublishedTree):
    """Two signers, A and B, of one throwaway CA, and signed releases."""

    def setUp(self):
        super().setUp()
        self.ca, self.signers, self.chain = make_signers(os.path.join(self.s.top, "signers"))
        self.upload_env = dict(os.environ, VTR_SIGN_CERT=self.chain)

    def check_what_upload_fetches_back(self):
        """What upload.sh fetches back from a served tree with a bridge: the
        build, and the bridge for a build older than it; a bridge that is
        not served is named."""
        check = [sys.executable, os.path.join(TOP, "scripts", "served_check.py"),
                 "127.0.0.1:%d" % self.stack.https_port, self.out]
        env = dict(os.environ, SSL_CERT_FILE=self.stack.ca)
        result = subprocess.run(check, capture_output=True, timeout=120, env=env)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        served_bridge = self.served("vtr", "fw", "bridge", EXE)
        kept = read_file(served_bridge)
        os.remove(served_bridge)
        try:
            result = subprocess.run(check, capture_output=True, timeout=120, env=env)
        finally:
            self.put(os.path.dirname(served_bridge), EXE, kept)
        self.assertEqual((result.returncode, result.stdout.decode()), (
            1, "https://127.0.0.1:%d/vtr/fw/vercheck.php?dev=%s&ver=0000.00.00 (the version check (the bridge)) "
               "answers 404\n" % (self.stack.https_port, DEVICE)))

    def signed_release(self, version, signer, change_byte=False, pins=None, digest="sha256", fill=b"",
                       spoil=None, add=()):
        """A release signed by `signer`; with `pins`, a build that pins
        those signers' keys, as the program holds them; `spoil` changes the
        build's bytes before they are signed, `add` is an osslsigncode
        command that adds to the signature after."""
        unsigned = os.path.join(self.s.top, "unsigned.exe")
        if pins:
            held = b"".join(bytes.fromhex(self.pin(name)) for name in pins)
            image = tiny_pe.make_exe(version, 4096, held + fill + b"\0")
        else:
            image = tiny_pe.make_exe(version)
        self.put(self.s.top, "unsigned.exe", spoil(image) if spoil else image)
        cert, key = self.signers[signer]
        signed = os.path.join(self.s.top, "signed.exe")
        if os.path.exists(signed):
            os.remove(signed)
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", digest,
                        "-in", unsigned, "-out", signed], check=True, capture_output=True, timeout=60)
        if add:
            added = os.path.join(self.s.top, "added.exe")
            if os.path.exists(added):
                os.remove(added)
            subprocess.run(["osslsigncode", *add, "-in", signed, "-out", added], check=True, capture_output=True,
                           timeout=60)
            os.replace(added, signed)
        exe = bytearray(read_file(signed))
        if change_byte:
            exe[0x400 + 3] ^= 0xFF  # in the resource section, which the signature covers
        self.make_release(version, bytes(exe))

    def publish_with(self, *options, path=None, env=None):
        env = dict(os.environ, VTR_SIGN_CERT=self.chain, **(env or {}))
        if path:
            env["PATH"] = path
        return subprocess.run([PUBLISH, *options, self.release, self.runtime, self.out],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120, env=env)

    def pin(self, name):
        return pin_of(self.signers[name][0])

    def kept_release(self, name):
        """A copy of the release folder as it is now."""
        folder = os.path.join(self.s.top, name)
        shutil.copytree(self.release, folder)
        return folder

    def updates_of(self, version, pins):
        """What a build of `version` that pins `pins` (signer names) does at
        each start: it takes an offered build when that is signed by a key
        it pins, and then runs that one. Returns the versions it ran after
        its own and the bytes of the last."""
        certs = {}
        for name in self.signers:
            certs[name] = subprocess.run(["openssl", "x509", "-in", self.signers[name][0], "-outform", "DER"],
                                         check=True, capture_output=True, timeout=60).stdout
        ran, body = [], None
        for _ in range(5):
            status, _, offered = self.stack.get(VERCHECK + "?dev=" + DEVICE + "&ver=" + version)
            if status != 200:
                self.assertEqual((status, offered), (404, b""))
                break
            signer = [name for name, der in certs.items() if der in offered]
            self.assertEqual(len(signer), 1, "a build signed by one of the test signers")
            self.assertIn(signer[0], pins, "%s, pinning %s, refuses a build signed by %s" % (version, pins, signer[0]))
            body = offered
            version = "%04d.%02d.%02d" % tiny_pe.version_of(offered)
            pins = [name for name in self.signers if bytes.fromhex(self.pin(name)) in offered]
            ran.append(version)
        return ran, body



class Signing(SignedTree):
    """A signed build, and what may follow it."""

    def test_a_change_of_key_goes_through_the_bridge(self):
        # What users run: a build signed with key A that pins A alone.
        self.signed_release("2031.01.01", "A", pins=["A"])
        self.assertEqual(self.publish_with().returncode, 0)
        # Step 1: the bridge, signed with A, pins A and B.
        self.signed_release("2031.01.02", "A", pins=["A", "B"])
        self.assertEqual(self.publish_with().returncode, 0)
        bridge = self.kept_release("bridge")
        # Bridges that would strand someone.
        self.signed_release("2031.01.02", "B", pins=["A", "B"])
        signed_by_b = self.kept_release("signed-by-b")
        self.signed_release("2031.01.02", "A", pins=["A"])
        pins_a_alone = self.kept_release("pins-a-alone")
        self.signed_release("2031.01.03", "A", pins=["A", "B"])
        not_older = self.kept_release("not-older")
        self.signed_release("2031.01.01", "A", pins=["A", "B"])
        behind = self.kept_release("behind")
        self.signed_release("2031.01.02", "A", pins=["A", "B"], fill=b"another build")
        another_of_its_version = self.kept_release("another-of-its-version")
        # Step 2: the release signed with B, pinning B.
        self.signed_release("2031.01.03", "B", pins=["B"])
        new = read_file(os.path.join(self.release, EXE))
        before = self.tree()
        cases = [
            ((), "%s/%s is signed by another key (%s), and %s publishes a build signed by %s: every build that "
                 "pins that key would download it and refuse it at every start. To go on, publish a change of key "
                 "with its bridge, a release signed by the published build's key that pins both keys: --bridge "
                 "BRIDGE_DIR, as docs/releasing.md's \"Changing the signing key\" says. --new-signer publishes it "
                 "without that and strands every copy out there on the build it runs"
                 % (self.release, EXE, self.pin("B"), self.out, self.pin("A"))),
            (("--bridge", signed_by_b), "is signed by %s, not by %s, the key that" % (self.pin("B"), self.pin("A"))),
            (("--bridge", pins_a_alone), "does not pin %s, the key that signs" % self.pin("B")),
            (("--bridge", not_older), "the bridge 2031.01.03 is not older than 2031.01.03"),
            (("--bridge", behind), "the bridge 2031.01.01 is older than 2031.01.02, the build of the replaced key"),
            (("--bridge", another_of_its_version), "the bridge 2031.01.02 is not the build 2031.01.02 that"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                result = self.publish_with(*options)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(self.tree(), before)
        result = self.publish_with("--bridge", bridge)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stderr, b"")
        self.serve()
        # A build older than the bridge takes it, then the new build.
        self.assertEqual(self.updates_of("2031.01.01", ["A"]), (["2031.01.02", "2031.01.03"], new))
        self.assertEqual(self.updates_of("2030.06.01", ["A"]), (["2031.01.02", "2031.01.03"], new))
        self.assertEqual(self.updates_of("2031.01.02", ["A", "B"]), (["2031.01.03"], new))
        self.assertEqual(self.updates_of("2031.01.03", ["B"]), ([], None))
        self.check_what_upload_fetches_back()
        # The bridge stays for the releases that follow.
        self.signed_release("2031.01.04", "B", pins=["B"])
        self.assertEqual(self.publish_with().returncode, 0)
        self.upload()
        newer = read_file(os.path.join(self.release, EXE))
        self.assertEqual(self.updates_of("2031.01.01", ["A"]), (["2031.01.02", "2031.01.04"], newer))

    def test_a_fresh_site_cannot_drop_the_served_signer_or_bridge(self):
        def upload_fresh(*options, bridge=None, first=None):
            """Publishes the release into a fresh folder (after `first`, a
            release folder, and with `bridge`) and uploads it."""
            shutil.rmtree(self.out, ignore_errors=True)
            if first:
                published = subprocess.run([PUBLISH, first, self.runtime, self.out], stdin=subprocess.DEVNULL,
                                           capture_output=True, timeout=120, env=self.upload_env)
                self.assertEqual(published.returncode, 0, published.stderr.decode())
            published = self.publish_with(*(("--bridge", bridge) if bridge else ()))
            self.assertEqual(published.returncode, 0, published.stderr.decode())
            return subprocess.run([UPLOAD, *options, self.out, self.dest], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=120, env=self.upload_env)

        self.signed_release("2031.01.06", "A", pins=["A"])
        self.assertEqual(upload_fresh().returncode, 0)
        served = os.readlink(os.path.join(self.dest, "current"))
        # What a fresh site may start from: a build of each key, and bridges
        # that publish.sh takes there.
        self.signed_release("2031.01.01", "A", pins=["A"])
        a_first = self.kept_release("a-first")
        self.signed_release("2031.01.01", "B", pins=["B"])
        b_first = self.kept_release("b-first")
        self.signed_release("2031.01.02", "A", pins=["A", "B"])
        behind = self.kept_release("behind")
        self.signed_release("2031.01.07", "B", pins=["A", "B"])
        signed_by_b = self.kept_release("signed-by-b")
        judged = "publish.sh refuses %s's release against what %s serves: " % (self.out, self.dest)
        cases = [
            ("unsigned", lambda: self.make_release("2031.01.08"), {},
             (judged, "is unsigned, and %s publishes a build signed by %s" % (self.dest, self.pin("A")))),
            ("another key", lambda: self.signed_release("2031.01.08", "B", pins=["B"]), {},
             (judged, "is signed by another key (%s)" % self.pin("B"))),
            # The bridges of a key change that a publish into the served
            # tree refuses as well.
            ("a bridge behind the served build", lambda: self.signed_release("2031.01.08", "B", pins=["B"]),
             dict(first=a_first, bridge=behind),
             (judged, "the bridge 2031.01.02 is older than 2031.01.06, the build of the replaced key that %s "
                      "publishes" % self.dest)),
            ("a bridge of another key than the served one",
             lambda: self.signed_release("2031.01.08", "A", pins=["A"]), dict(first=b_first, bridge=signed_by_b),
             (judged, "no key is replaced, and no bridge is needed")),
        ]
        for name, make, fresh, messages in cases:
            with self.subTest(name):
                make()
                result = upload_fresh(**fresh)
                self.assertEqual(result.returncode, 1)
                for message in messages:
                    self.assertIn(message, result.stderr.decode())
                self.assertIn("or say --accept-change; nothing was changed", result.stderr.decode())
                self.assertEqual(os.readlink(os.path.join(self.dest, "current")), served)
                self.assertFalse(os.path.exists(os.path.join(self.dest, "releases", "2031.01.08")))
        # Said on purpose: uploaded, with the reason as a warning.
        self.signed_release("2031.01.08", "B", pins=["B"])
        result = upload_fresh("--accept-change", first=a_first, bridge=behind)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("upload.sh: warning: " + judged, result.stderr.decode())
        # A served bridge, and a later release published afresh without it.
        self.signed_release("2031.01.09", "A", pins=["A", "B"])
        bridge = self.kept_release("bridge")
        self.signed_release("2031.01.10", "B", pins=["B"])
        self.assertEqual(upload_fresh(first=a_first, bridge=bridge).returncode, 0)
        self.signed_release("2031.01.11", "B", pins=["B"])
        result = upload_fresh()
        self.assertEqual(result.returncode, 1)
        self.assertIn("serves a bridge of a change of key, and %s has none" % self.out, result.stderr.decode())
        result = subprocess.run([UPLOAD, "--accept-change", self.out, self.dest], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120, env=self.upload_env)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("upload.sh: warning: %s serves a bridge" % self.dest, result.stderr.decode())

    def test_the_signer_is_read_from_either_form_of_an_extracted_signature(self):
        # osslsigncode 2.5 (Debian 12's) writes the WIN_CERTIFICATE whole,
        # an 8-byte header before the DER that 2.9 writes. Where the real
        # tool is 2.5 already, its output is left as it is.
        real = shutil.which("osslsigncode")
        wrapped = os.path.join(self.s.top, "osslsigncode-2.5")
        os.makedirs(wrapped)
        self.put(wrapped, "osslsigncode", """#!/bin/sh
"%s" "$@" || exit
[ "$1" = extract-signature ] || exit 0
while [ $# -gt 1 ]; do [ "$1" = -out ] && out=$2; shift; done
python3 -c 'import struct, sys
p = sys.argv[1]
der = open(p, "rb").read()
if der[:1] == b"\\x30":
    open(p, "wb").write(struct.pack("<IHH", len(der) + 8, 0x200, 2) + der)' "$out"
""" % real)
        os.chmod(os.path.join(wrapped, "osslsigncode"), 0o755)
        self.signed_release("2031.01.01", "A")
        result = self.publish_with(path=wrapped + ":" + os.environ["PATH"])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("VTR Test Signer A", self.tree()["vtr/index.html"].decode())

    def test_a_signed_tree_takes_only_builds_of_its_signer(self):
        self.signed_release("2031.01.01", "A")
        result = self.publish_with()
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        page = self.tree()["vtr/index.html"].decode()
        cert = self.signers["A"][0]
        thumbprint = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha1"],
                                    check=True, capture_output=True, timeout=60).stdout.decode()
        thumbprint = thumbprint.split("=")[1].strip().replace(":", "").lower()
        for fact in ("VTR Test Signer A", thumbprint, "Get-FileHash " + EXE, "certutil -hashfile " + EXE):
            self.assertIn(fact, page)
        before = self.tree()

        no_signature_tools = os.path.join(self.s.top, "path")
        os.makedirs(no_signature_tools)
        for folder in os.environ["PATH"].split(":"):
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                target = os.path.join(no_signature_tools, name)
                if name != "osslsigncode" and not os.path.exists(target):
                    os.symlink(os.path.join(folder, name), target)
        cases = [
            ("unsigned", lambda: self.make_release("2031.01.02"), {},
             "is unsigned, and %s publishes a build signed by %s: every build that pins that key would download "
             "it and refuse it at every start. To go on, sign it with the key that signed the published build. "
             "--new-signer publishes it without that" % (self.out, self.pin("A"))),
            ("another key", lambda: self.signed_release("2031.01.02", "B"), {},
             "is signed by another key"),
            ("one byte changed", lambda: self.signed_release("2031.01.02", "A", change_byte=True), {},
             "the signed digest is not the file's Authenticode digest"),
            # osslsigncode verifies it; every build out there refuses it.
            ("a SHA-1 signature", lambda: self.signed_release("2031.01.02", "A", digest="sha1"), {},
             "would refuse %s/%s: the signature does not use SHA-256 with RSA" % (self.release, EXE)),
            # osslsigncode 2.9 says "Signature verification: failed" of the
            # nested one and exits 0; every build out there would take it.
            ("a nested signature", lambda: self.signed_release("2031.01.02", "A", add=(
                "sign", "-nest", "-h", "sha256", "-certs", self.signers["B"][0], "-key", self.signers["B"][1])),
             {}, "its signature carries a nested signature (1.3.6.1.4.1.311.2.4.1); a release carries nothing "
                 "there but at most one RFC 3161 time stamp; nothing is published"),
            ("another unauthenticated attribute", lambda: self.signed_release("2031.01.02", "A", add=(
                "add", "-addUnauthenticatedBlob")), {},
             "its signature carries an unauthenticated attribute (1.3.6.1.4.1.42921.1.2.1)"),
            # What pefile would read, and the program would not: every build
            # out there would download it and drop it at every start.
            ("the version resource under id 2", lambda: self.signed_release("2031.01.02", "A", spoil=lambda b: (
                b[:tiny_pe.VERSION_NAME_ID_AT] + struct.pack("<I", 2) + b[tiny_pe.VERSION_NAME_ID_AT + 4:])), {},
             "states no version that the program reads (RT_VERSION id 1, a VS_FIXEDFILEINFO)"),
            ("a VS_FIXEDFILEINFO whose signature is 0", lambda: self.signed_release("2031.01.02", "A", spoil=lambda b: (
                b.replace(struct.pack("<I", 0xFEEF04BD), bytes(4)))), {},
             "states no version that the program reads (RT_VERSION id 1, a VS_FIXEDFILEINFO)"),
        ]
        for name, make, options, message in cases:
            with self.subTest(name):
                make()
                result = self.publish_with(**options)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(self.tree(), before)

        # Said on purpose: published, with a warning; osslsigncode, which
        # judges nothing, may be missing.
        self.signed_release("2031.01.02", "B")
        result = self.publish_with("--new-signer", path=no_signature_tools)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("publish.sh: note: no osslsigncode to show whether the chain of", result.stderr.decode())
        self.assertIn("warning: ", result.stderr.decode())
        self.assertIn("will download it and refuse it at every start", result.stderr.decode())
        self.assertIn("VTR Test Signer B", self.tree()["vtr/index.html"].decode())


def sentences(page):
    """The page's text, tags left out, cut into sentences."""
    text = re.sub(r"<[^>]+>", "", page)
    return [s for s in re.split(r"[。；\n]", text) if s.strip()]


class PageForTheCertificate(SignedTree):
    """What the page tells a user who downloads the build by hand, for
    where its signer's chain ends: Windows shows a CA's signer by name and
    "未知发布者" for any other, always; the page must never tell the user to
    refuse what Windows always shows for this release."""

    def test_the_page_says_what_windows_shows_for_this_release(self):
        own = os.path.join(self.s.top, "own")
        os.makedirs(own)
        self.signers["own"] = (os.path.join(own, "own.pem"), os.path.join(own, "own.key"))
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=VTR Own Signer",
                "-keyout", self.signers["own"][1], "-out", self.signers["own"][0],
                "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning")
        # A signer under an intermediate CA, whose signatures carry the
        # signer's certificate alone, as some signing tools leave them.
        tls = os.path.dirname(self.ca)
        middle = [os.path.join(tls, "middle" + suffix) for suffix in (".key", ".csr", ".pem")]
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=VTR Test Intermediate CA",
                "-keyout", middle[0], "-out", middle[1])
        self.put(tls, "middle.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n")
        openssl("x509", "-req", "-in", middle[1], "-CA", self.ca, "-CAkey", os.path.join(tls, "ca.key"),
                "-CAcreateserial", "-days", "2", "-extfile", os.path.join(tls, "middle.ext"), "-out", middle[2])
        self.signers["C"] = [os.path.join(tls, "C" + suffix) for suffix in (".pem", ".key")]
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=VTR Test Signer C",
                "-keyout", self.signers["C"][1], "-out", os.path.join(tls, "C.csr"))
        openssl("x509", "-req", "-in", os.path.join(tls, "C.csr"), "-CA", middle[2], "-CAkey", middle[0],
                "-CAcreateserial", "-days", "2", "-extfile", os.path.join(tls, "ext"), "-out", self.signers["C"][0])
        with_middle = os.path.join(tls, "C-chain.pem")
        with open(with_middle, "wb") as f:
            f.write(read_file(self.signers["C"][0]) + read_file(middle[2]) + read_file(self.ca))
        # The test's CA stands in for one of Windows' roots through the
        # setting, never by changing the machine's store.
        roots = {"VTR_PUBLIC_ROOTS": self.ca}
        own_said = ", the maker's own certificate; SmartScreen shows \"未知发布者\", and the SHA-256 and thumbprint tell " \
              "the genuine build"
        cases = [
            # case, signer, VTR_SIGN_CERT, settings, what publish.sh says, on the page, never on it
            ("self-made", "own", self.signers["own"][0], {}, "signed by VTR Own Signer" + own_said,
             ["发布者自己制作的证书", "Windows 总是这样显示", "证书链终止于不受信任的根证书"], ["此数字签名正常"]),
            ("the maker's own CA", "A", self.chain, {}, "signed by VTR Test Signer A" + own_said,
             ["发布者自己制作的证书", "Windows 总是这样显示"], ["此数字签名正常"]),
            ("a CA that Windows trusts", "A", None, roots, "signed by VTR Test Signer A, a certificate that Windows trusts; "
             "SmartScreen names it as the publisher",
             ["Windows 信任的证书颁发机构签发", "发布者应为上面的签名者", "此数字签名正常"],
             ["发布者自己制作的证书", "Windows 总是这样显示"]),
            ("a CA that Windows trusts, through an intermediate", "C", with_middle, roots,
             "signed by VTR Test Signer C, a certificate that Windows trusts; SmartScreen names it as the publisher",
             ["Windows 信任的证书颁发机构签发"], ["发布者自己制作的证书"]),
            ("unsigned", None, None, roots, "unsigned; SmartScreen shows \"未知发布者\", and the SHA-256 tells the genuine build",
             ["此版本未签名", "未签名的程序总是这样显示"], ["数字签名 →", "发布者应为上面的签名者"]),
        ]
        for case, signer, cert, settings, said, told, never in cases:
            with self.subTest(case):
                self.out = os.path.join(self.s.top, "out-" + case.replace(" ", "-"))
                if signer:
                    self.signed_release("2031.01.01", signer)
                else:
                    self.make_release("2031.01.01")
                env = dict(os.environ, **settings)
                env.pop("VTR_SIGN_CERT", None)
                if cert:
                    env["VTR_SIGN_CERT"] = cert
                result = subprocess.run([PUBLISH, self.release, self.runtime, self.out], stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=120, env=env)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertIn("\nthe page says: %s\n" % said, result.stdout.decode())
                # A CA's signature without a time stamp: the page's words
                # turn false when the certificate ends, and the maker is told.
                self.assertEqual("has no time stamp: once its certificate ends" in result.stderr.decode(),
                                 case.startswith("a CA that Windows trusts"), result.stderr.decode())
                page = self.tree()["vtr/index.html"].decode()
                for text in told + ["未知发布者", sha256(read_file(os.path.join(self.release, EXE)))]:
                    self.assertIn(text, page)
                for text in never + ["UAC", "用户帐户控制", "<!--@"]:
                    self.assertNotIn(text, page)
                # "Do not run it" only where Windows names a CA's signer, and
                # never for what it shows of every copy of this release.
                refusals = [s for s in sentences(page) if "未知发布者" in s and "不要运行" in s]
                self.assertEqual(bool(refusals), case.startswith("a CA that Windows trusts"), refusals)

    def test_the_page_names_where_the_source_is(self):
        self.published()
        page = self.tree()["vtr/index.html"].decode()
        for text in ("<code>git clone https://example.org/vantorel/vtr.git vtr</code>",
                     "<code>git checkout 0123456789abcdef0123456789abcdef01234567</code>"):
            self.assertIn(text, page)
        cases = [
            ("no repository", "source 0123456789abcdef0123456789abcdef01234567\n", 0,
             "the page cannot say where the source of this build is: it records no repository (VTR_SOURCE_URL"),
            ("uncommitted changes", SOURCE.replace("567\n", "567 with changes\n"), 0,
             'the page cannot say where the source of this build is: it was built from "0123456789abcdef0123456789abcdef01234567 '
             'with changes", not from a commit as it stands'),
            ("not an https address", SOURCE.replace("https://example.org/", 'https://x"><b>/'), 1,
             "not an https:// address"),
        ]
        for number, (case, source, status, message) in enumerate(cases, 2):
            with self.subTest(case):
                version = "2031.01.%02d" % number
                self.make_release(version)
                self.put(self.release, "build-settings.txt", "version %s\n%s%s" % (version, source, PAGE_SETTINGS))
                self.resum()
                result = self.publish()
                self.assertEqual(result.returncode, status, result.stderr.decode())
                self.assertIn(message, result.stderr.decode())
                if status == 0:
                    page = self.tree()["vtr/index.html"].decode()
                    self.assertIn("此版本发布时没有记录源代码的位置和提交", page)
                    self.assertNotIn("git clone", page)


class KeyChangeWithReleaseBuilds(SignedTree):
    """The change of key as docs/releasing.md gives it, with the builds that
    scripts/release.sh makes: the pins are in them as the program holds
    them, not as a stand-in's text. The builds are made once for the run
    (VTR_KEY_CHANGE_BUILDS, the CTest fixture key_change_builds), or here
    when none are given."""

    def setUp(self):
        super().setUp()
        self.builds = os.environ.get("VTR_KEY_CHANGE_BUILDS")
        if not self.builds:
            self.builds = os.path.join(self.s.top, "key-change")
            make_key_change_builds(self.builds)
        self.ca, self.signers, self.chain = signers_in(os.path.join(self.builds, "signers"))
        for name in RUNTIME:
            shutil.copy(os.path.join(self.builds, "runtime", name), os.path.join(self.runtime, name))

    def publish_release(self, dist, *options):
        result = subprocess.run([PUBLISH, *options, dist, self.runtime, self.out], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120, env=dict(os.environ, VTR_SIGN_CERT=self.chain))
        self.assertEqual(result.returncode, 0, result.stderr.decode())

    def test_the_documented_key_change_works_with_release_builds(self):
        old, bridge, new = (os.path.join(self.builds, dist) for _, _, dist, _ in KEY_CHANGE_RELEASES)
        # What users run: signed by A, pinning A (release.sh's default).
        self.publish_release(old)
        # Step 1: the bridge, signed by A, pinning A and B.
        self.publish_release(bridge)
        self.serve()
        # Step 2: the new key's release, published with the bridge.
        self.publish_release(new, "--bridge", bridge)
        self.upload()
        new_exe = read_file(os.path.join(new, EXE))
        self.assertEqual(read_file(self.served("vtr", "fw", "bridge", EXE)), read_file(os.path.join(bridge, EXE)))
        self.assertEqual(self.updates_of("2031.01.01", ["A"]), (["2031.01.02", "2031.01.03"], new_exe))
        self.assertEqual(self.updates_of("2031.01.02", ["A", "B"]), (["2031.01.03"], new_exe))
        self.assertEqual(self.updates_of("2031.01.03", ["B"]), ([], None))
        self.check_what_upload_fetches_back()


def signers_in(folder):
    """What make_signers made in `folder`: the CA's certificate, {name:
    (certificate, key)} of A and B, and the chain of all three."""
    return (os.path.join(folder, "ca.pem"),
            {name: (os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")) for name in "AB"},
            os.path.join(folder, "chain.pem"))


def make_signers(folder):
    """Two signers, A and B, of one throwaway CA, made in `folder`; returns
    signers_in(folder)."""
    os.makedirs(folder)
    ca, signers, chain = signers_in(folder)
    ca_key = os.path.join(folder, "ca.key")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=VTR Test CA",
            "-keyout", ca_key, "-out", ca,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    ext = os.path.join(folder, "ext")
    with open(ext, "w") as f:
        f.write("keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    for name, (cert, key) in signers.items():
        csr = os.path.join(folder, name + ".csr")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=VTR Test Signer " + name,
                "-keyout", key, "-out", csr)
        openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                "-days", "2", "-extfile", ext, "-out", cert)
    with open(chain, "wb") as f:
        for name in ("A", "B"):
            f.write(read_file(signers[name][0]))
        f.write(read_file(ca))
    return ca, signers, chain


def pin_of(cert):
    """The pin of a certificate's key: the SHA-256 of its DER public key."""
    key = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"],
                         check=True, capture_output=True, timeout=60).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                         check=True, capture_output=True, timeout=60).stdout
    return sha256(der)


# The change of key's releases: version, signer, dist folder, and the
# signers the build pins beyond its own (release.sh pins the signing key).
KEY_CHANGE_RELEASES = (("2031.01.01", "A", "dist-old", ""), ("2031.01.02", "A", "dist-bridge", "B"),
                       ("2031.01.03", "B", "dist", ""))


def make_key_change_builds(folder):
    """The three releases of the change of key, made afresh in `folder` by
    scripts/release.sh from a copy of the source as git would hand it over,
    with one build folder so that each builds only what changed:
    signers/ (make_signers), runtime/ (the whole Windows images they pin)
    and a dist folder a release (KEY_CHANGE_RELEASES). The copy and the
    build folder go afterwards."""
    shutil.rmtree(folder, ignore_errors=True)
    _, signers, _ = make_signers(os.path.join(folder, "signers"))
    source, build, runtime = (os.path.join(folder, name) for name in ("source", "build-release", "runtime"))
    names = subprocess.run(["git", "-C", TOP, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           check=True, capture_output=True, timeout=60).stdout.split(b"\0")
    for name in filter(None, (n.decode() for n in names)):
        if os.path.isfile(os.path.join(TOP, name)):
            os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
            shutil.copy2(os.path.join(TOP, name), os.path.join(source, name))
    # The runtime files a release pins are whole Windows images.
    os.makedirs(runtime)
    stand_in = os.path.join(folder, "stand_in.c")
    with open(stand_in, "w") as f:
        f.write("__declspec(dllexport) int stand_in(void) { return 0; }\nint main(void) { return stand_in(); }\n")
    for name in RUNTIME:
        kind = ["-shared"] if name.endswith(".dll") else []
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-O2", *kind, "-o", os.path.join(runtime, name),
                        stand_in], check=True, capture_output=True, timeout=120)
    for version, signer, dist, more in KEY_CHANGE_RELEASES:
        with open(os.path.join(source, "VERSION"), "w") as f:
            f.write(version + "\n")
        cert, key = signers[signer]
        pins = ";".join(pin_of(signers[name][0]) for name in signer + more)
        env = {name: value for name, value in os.environ.items() if not name.startswith("VTR_")}
        env.update(VTR_SIGN_CERT=cert, VTR_SIGN_KEY=key, VTR_RELEASE_BUILD=build,
                   VTR_RELEASE_DIST=os.path.join(folder, dist), VTR_RUNTIME_DIR=runtime)
        result = subprocess.run([os.path.join(source, "scripts", "release.sh"), "-DDIST_HOST=dist.example.com",
                                 *(["-DVTR_UPDATE_SIGNERS=" + pins] if more else [])],
                                cwd=source, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        if result.returncode != 0:
            sys.exit("release.sh of %s failed:\n%s%s" % (version, result.stdout.decode(errors="replace"),
                                                        result.stderr.decode(errors="replace")))
    shutil.rmtree(source)
    shutil.rmtree(build)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=120)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


class LinkCollector(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("href", "src") and value:
                self.links.append(value)


class InformationPage(PublishedTree):
    def test_the_page_states_the_waits_the_build_has(self):
        self.published()
        page = self.tree()["vtr/index.html"].decode()
        for said in ("表示已经 4 秒没有收到数据", "或者在 20 秒里平均每秒收到的不到 2 KB",
                     "程序等了约 1.5 秒仍无法"):
            self.assertIn(said, page)
        self.assertNotRegex(page, "@[A-Z_0-9]+@")
        self.make_release("2031.01.01")
        self.put(self.release, "build-settings.txt", PAGE_SETTINGS.replace("2048", "1000"))
        self.resum()
        self.published()
        self.assertIn("平均每秒收到的不到 1000 字节", self.tree()["vtr/index.html"].decode())

    def test_the_page_renders_in_a_browser_and_its_links_resolve(self):
        self.published()
        self.serve()
        # The address the banner prints: plain HTTP to the TLS port.
        page = "http://%s/vtr/" % scenario.HOST
        status, headers, body = self.stack.get("/vtr/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertIn("max-age=", headers["Strict-Transport-Security"])
        text = body.decode("utf-8")
        self.assertNotRegex(text, r"@[A-Z_0-9]+@")
        build = tiny_pe.make_exe(VERSION_NOW)
        package = read_file(os.path.join(self.release, package_name(VERSION_NOW)))
        for fact in (VERSION_NOW, sha256(build), "{:,}".format(len(build)), "14 天",
                     '<a class="download" href="download/%s">下载完整包（含运行文件，无需联网）</a>'
                     % package_name(VERSION_NOW), sha256(package), "{:,}".format(len(package))):
            self.assertIn(fact, text)
        self.assertEqual(self.stack.get("/vtr/download/" + package_name(VERSION_NOW))[::2], (200, package))
        collector = LinkCollector()
        collector.feed(text)
        self.assertGreater(len(collector.links), 2)
        for link in collector.links:
            with self.subTest(link=link):
                self.assertNotRegex(link, r"^[a-z]+:|^//", "a link that leaves the tree")
                path = "/vtr/" + link
                self.assertEqual(self.stack.get(path)[0], 200)

        shot = os.environ.get("VTR_PAGE_SCREENSHOT") or os.path.join(self.s.top, "page.png")
        browser = subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + os.path.join(self.s.top, "chromium"),
             "--ignore-certificate-errors-spki-list=" + web_stack.spki_hash(self.stack.cert),
             "--window-size=390,3400", "--screenshot=" + shot, page],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
            env=dict(os.environ, HOME=self.s.top))
        self.assertEqual(browser.returncode, 0, browser.stderr.decode(errors="replace"))
        self.assertTrue(os.path.getsize(shot) > 0)
        # What the browser asked for while it drew the page: the banner's
        # address (redirected), then the page, its stylesheet and its icon
        # over HTTPS, each found.
        browser_requests = [line for line in self.access_log() if "HeadlessChrome" in line]
        asked = [(line.split('"')[1].split()[1], line.split('"')[2].split()[0]) for line in browser_requests]
        self.assertEqual(asked[0], ("/vtr/", "301"))
        self.assertEqual(sorted(asked[1:]), [("/vtr/", "200"), ("/vtr/favicon.ico", "200"),
                                             ("/vtr/style.css", "200")])


if __name__ == "__main__":
    if sys.argv[1:2] == ["--key-change-builds"]:
        make_key_change_builds(sys.argv[2])
    else:
        harness.run()
