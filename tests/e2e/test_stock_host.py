"""The distribution server as a maker deploys it on a stock Debian host:
Debian's nginx and php-fpm with their stock configuration (the default
site left in, php.ini with opcache), in private mount and network
namespaces (tests/support/stock_host.py), installed with server/install.sh
and filled with scripts/publish.sh and scripts/upload.sh as docs/server.md
says. Clients run the program's requests while a release goes up.

Run as root: test_stock_host.py [unittest arguments]. Exits with 77 (a
skip for CTest) where namespaces cannot be made."""
import fcntl
import glob
import hashlib
import datetime
import http.client
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import release_load  # noqa: E402
import stock_host  # noqa: E402
import tiny_pe  # noqa: E402

TOP = os.path.realpath(os.path.join(HERE, "..", ".."))
HOST = "vtr.test"
DEST = "/var/www/vtr"
# The program's name, from the one file the build and the scripts read.
with open(os.path.join(TOP, "cmake", "program_name.txt"), encoding="ascii") as f:
    PROGRAM = f.read().split()[0]
EXE = PROGRAM + ".exe"
VERCHECK = release_load.VERCHECK
SCRIPT_TIMEOUT = 120
# The upload under load: the build and one runtime file change, and rsync
# sends them at 2 MB/s.
LOAD_EXE_SIZE = 4 << 20
LOAD_ADB_SIZE = 2 << 20
LOAD_BWLIMIT_KBPS = 2000

work = None  # the module's folders, set up once inside the namespaces
stock_nginx_conf = None  # Debian's nginx.conf, before install.sh raised its connections


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def run(*args, env=None, check=True):
    result = subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=SCRIPT_TIMEOUT, env=env)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (
            " ".join(args), result.returncode, result.stdout.decode(errors="replace"),
            result.stderr.decode(errors="replace")))
    return result


def openssl(*args):
    run("openssl", *args)


class Work:
    """The scratch folder: the host's CA and certificate, the maker's
    release, runtime files and published tree, and the next version."""

    def __init__(self, top):
        self.top = top
        self.tls = os.path.join(top, "tls")
        self.site = os.path.join(top, "site")
        os.makedirs(self.tls)
        self.ca = os.path.join(self.tls, "ca.pem")
        self.cert = os.path.join(self.tls, "host.pem")
        self.key = os.path.join(self.tls, "host.key")
        ca_key = self.ca_key = os.path.join(self.tls, "ca.key")
        # Longer than the 30 days that install.sh warns about.
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "90",
                "-subj", "/CN=VTR throwaway test CA", "-keyout", ca_key, "-out", self.ca)
        csr = os.path.join(self.tls, "host.csr")
        ext = os.path.join(self.tls, "host.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:%s\n" % HOST)
        # RSA, as most makers' certificates are: so that a key exchange
        # without forward secrecy could be offered, and is seen refused.
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + HOST,
                "-keyout", self.key, "-out", csr)
        openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
                "-days", "90", "-extfile", ext, "-out", self.cert)
        self.csr = csr
        self.ext = ext
        self.day = 0
        self.runtime = {"adb.exe": b"MZ adb 1", "AdbWinApi.dll": b"MZ api",
                        "AdbWinUsbApi.dll": b"MZ usb api", "7z.exe": b"MZ 7-zip"}
        self.releases = []

    def dated_cert(self, name, start, end):
        """A certificate for the host's key, valid from `start` to `end`
        (datetimes, UTC)."""
        folder = os.path.join(self.tls, name)
        os.makedirs(os.path.join(folder, "db"))
        write(os.path.join(folder, "db", "index"), "")
        write(os.path.join(folder, "db", "serial"), "%02X\n" % (len(os.listdir(self.tls)) + 16))
        write(os.path.join(folder, "ca.cnf"),
              "[ca]\ndefault_ca = c\n[c]\ndatabase = db/index\nnew_certs_dir = db\nserial = db/serial\n"
              "default_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n")
        cert = os.path.join(folder, "host.pem")
        subprocess.run(["openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", self.ca, "-keyfile", self.ca_key,
                        "-in", self.csr, "-extfile", self.ext, "-out", cert,
                        "-startdate", start.strftime("%Y%m%d%H%M%SZ"), "-enddate", end.strftime("%Y%m%d%H%M%SZ")],
                       cwd=folder, check=True, capture_output=True, timeout=SCRIPT_TIMEOUT)
        return cert

    def publish(self, exe_size=0, adb=None):
        """Publishes the next version into site/ (a changed adb.exe when
        given); returns its release_load.Release."""
        self.day += 1
        version = "2030.01.%02d" % self.day
        folder = os.path.join(self.top, "release-" + version)
        runtime = os.path.join(folder, "runtime")
        release = os.path.join(folder, "release")
        os.makedirs(runtime)
        os.makedirs(release)
        if adb is not None:
            self.runtime = dict(self.runtime, **{"adb.exe": adb})
        for name, body in self.runtime.items():
            write(os.path.join(runtime, name), body)
        exe = tiny_pe.make_exe(version, exe_size, os.urandom(4096) if exe_size else b"\0")
        write(os.path.join(release, EXE), exe)
        write(os.path.join(release, "VERSION"), version + "\n")
        settings = ("version %s\nsetting VTR_DOWNLOAD_SECONDS 30\nsetting VTR_DOWNLOAD_MIN_RATE 1024\n"
                    "setting VTR_STALL_NOTICE_MS 5000\nsetting VTR_HELD_FILE_WAIT_MS 2000\n" % version)
        write(os.path.join(release, "build-settings.txt"), settings)
        listing = "".join("%s  %s\n" % (sha256(b), n) for n, b in self.runtime.items())
        write(os.path.join(release, "runtime-files.sha256"), listing)
        package = run(os.path.join(TOP, "scripts", "package.py"), release, runtime).stdout.decode().strip()
        write(os.path.join(release, "SHA256SUMS"), "%s  %s\n%s  runtime-files.sha256\n%s  %s\n%s  build-settings.txt\n" % (
            sha256(exe), EXE, sha256(listing.encode()), sha256(read(os.path.join(release, package))), package,
            sha256(settings.encode())))
        run(os.path.join(TOP, "scripts", "publish.sh"), release, runtime, self.site)
        made = release_load.Release(version, exe, dict(self.runtime))
        made.package = (package, read(os.path.join(release, package)))
        self.releases.append(made)
        return made


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def narrow_umask(*argv):
    """argv, run under umask 027 (what a hardened root shell or sshd has)."""
    return ("sh", "-c", 'umask 027 && exec "$@"', "sh", *argv)


def upload(*extra, dest=DEST, check=True, env=None):
    return run(*narrow_umask(os.path.join(TOP, "scripts", "upload.sh"), *extra, work.site, dest),
               check=check, env=env)


def served():
    return os.readlink(os.path.join(DEST, "current"))


def request(path, method="GET", https=True, port=None, headers=None, host=HOST):
    """(status, headers, body) of one request to the host, as a client sends it."""
    if https:
        context = ssl.create_default_context(cafile=work.ca)
        connection = http.client.HTTPSConnection(host, port or 443, context=context, timeout=30)
    else:
        connection = http.client.HTTPConnection(host, port or 80, timeout=30)
    try:
        connection.request(method, path, headers=dict({"User-Agent": "VTR/1.0"}, **(headers or {})))
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def setUpModule():
    global work, stock_nginx_conf
    stock_host.prepare(os.path.join(SCRATCH, "host"))
    work = Work(os.path.join(SCRATCH, "maker"))
    with open(os.path.join(SCRATCH, "host", "hosts"), "w") as f:
        f.write("127.0.0.1 localhost %s\n::1 localhost\n" % HOST)
    subprocess.run(["mount", "--bind", os.path.join(SCRATCH, "host", "hosts"), "/etc/hosts"],
                   check=True, timeout=30)
    os.makedirs("/var/www/html")
    write("/var/www/html/index.html", "the default site\n")
    # The maker's machine trusts the host's CA, as it trusts a public one:
    # each upload fetches what it uploaded back through it.
    os.environ["SSL_CERT_FILE"] = work.ca
    stock_nginx_conf = read("/etc/nginx/nginx.conf")
    run(*narrow_umask(os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key))


def tearDownModule():
    stock_host.stop()


class Install(unittest.TestCase):
    def test_the_site_answers_for_its_host_and_the_default_site_keeps_the_rest(self):
        self.assertEqual(request("/", https=False, host="127.0.0.1")[::2], (200, b"the default site\n"))
        tested = run("nginx", "-t").stderr.decode()
        self.assertNotIn("conflicting server name", tested)
        # Every plain-HTTP path goes to the same path over HTTPS, on port 80
        # and on the TLS port itself.
        for path in ("/vtr/", "/vtr/fw/bin/adb.exe", VERCHECK % "2025.12.01", "/anything"):
            with self.subTest(path=path):
                status, headers, _ = request(path, https=False)
                self.assertEqual((status, headers["Location"]), (301, "https://%s%s" % (HOST, path)))
                status, headers, _ = request(path, https=False, port=443)
                self.assertEqual((status, headers["Location"]), (301, "https://%s:443%s" % (HOST, path)))
        # Again, as an update of server/ would: the same answers, and with
        # nothing changed, nothing reloaded.
        result = run(os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key)
        self.assertIn(b"install.sh: the configuration is as it was; nothing was reloaded\n", result.stdout)
        self.assertEqual(request("/vtr/", https=False)[0], 301)

    def test_a_configuration_that_fails_its_test_changes_nothing(self):
        # Stock again, so that the failed install raises its connections too.
        write("/etc/nginx/nginx.conf", stock_nginx_conf)
        self.addCleanup(run, os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key)
        before = tree("/etc/nginx") | tree("/etc/php")
        broken = os.path.join(SCRATCH, "broken-server")
        shutil.copytree(os.path.join(TOP, "server"), broken)
        with open(os.path.join(broken, "https-server.conf"), "a") as f:
            f.write("no_such_directive on;\n")
        result = run(os.path.join(broken, "install.sh"), HOST, work.cert, work.key, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"the configuration does not pass its test; the host's is as it was",
                      result.stderr)
        self.assertEqual(tree("/etc/nginx") | tree("/etc/php"), before)
        now = datetime.datetime.now(datetime.timezone.utc)
        expired = work.dated_cert("expired", datetime.datetime(2020, 1, 1), datetime.datetime(2021, 1, 1))
        early = work.dated_cert("early", now + datetime.timedelta(days=365), now + datetime.timedelta(days=730))
        self_signed = os.path.join(SCRATCH, "self-signed.pem")
        openssl("req", "-x509", "-new", "-key", work.key, "-subj", "/CN=" + HOST, "-addext",
                "subjectAltName=DNS:" + HOST, "-days", "90", "-out", self_signed)
        # A chain whose second certificate has expired.
        stale_chain = os.path.join(SCRATCH, "stale-chain.pem")
        write(stale_chain, read(work.cert) + read(expired))
        for args, message in (
                (("other.test", work.cert, work.key), b"is not a certificate for other.test"),
                ((HOST, work.ca, work.key), b"is not the certificate of"),
                (("https://" + HOST, work.cert, work.key), b"is no host name"),
                ((HOST, expired, work.key), b"/expired/host.pem expired on Jan  1 00:00:00 2021 GMT\n"),
                ((HOST, early, work.key), b"/early/host.pem is not valid before "),
                ((HOST, self_signed, work.key), b"self-signed.pem is self-signed: no program trusts it"),
                ((HOST, stale_chain, work.key), b"stale-chain.pem (the chain's CN=vtr.test) expired on Jan  1")):
            with self.subTest(args=args):
                result = run(os.path.join(TOP, "server", "install.sh"), *args, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(tree("/etc/nginx") | tree("/etc/php"), before)

    def test_before_any_upload_an_earlier_layout_is_served_and_else_nothing(self):
        # Nothing uploaded yet: the check's own empty 404.
        status, headers, body = request(VERCHECK % "2025.12.01")
        self.assertEqual((status, body, headers["Cache-Control"]), (404, b"", "no-store"))
        self.assertEqual(request("/vtr/")[0], 404)
        # A host of the earlier layout, the tree in place below /var/www/vtr.
        earlier = work.publish()
        shutil.copytree(os.path.join(work.site, "vtr"), os.path.join(DEST, "vtr"))
        # As rsynced in place under umask 027: nginx could not read it.
        for root, dirs, files in os.walk(os.path.join(DEST, "vtr")):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o750)
            for name in files:
                os.chmod(os.path.join(root, name), 0o640)
        try:
            result = run(*narrow_umask(os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key))
            self.assertIn(("install.sh: the tree of the earlier layout (%s/vtr/, version %s) is served as "
                           "releases/%s until the first upload; remove %s/vtr/ after it\n"
                           % (DEST, earlier.version, earlier.version, DEST)).encode(), result.stdout)
            self.assertEqual(served(), "releases/" + earlier.version)
            self.assertEqual(request(VERCHECK % "2025.12.01")[::2], (200, earlier.exe))
            self.assertEqual(request("/vtr/fw/bin/adb.exe")[::2], (200, earlier.files["adb.exe"]))
            # Installed again: the same release stays, nothing is copied anew.
            result = run(os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key)
            self.assertNotIn(b"earlier layout", result.stdout)
            self.assertEqual(served(), "releases/" + earlier.version)
        finally:
            remove_earlier_layout(earlier.version)

    def test_the_upgrade_from_the_earlier_layout_never_answers_with_php_fpm_text(self):
        # The earlier layout as it ran: the tree in place below DEST, nginx's
        # root DEST, and a pool that read DEST/vtr/ alone.
        earlier = work.publish()
        shutil.copytree(os.path.join(work.site, "vtr"), os.path.join(DEST, "vtr"))
        pool = glob.glob("/etc/php/*/fpm/pool.d/vtr.conf")[0]
        write(pool, re.sub(rb"(?m)^php_admin_value\[open_basedir\] = .*$", b"php_admin_value[open_basedir] = /var/www/vtr/vtr/",
                           read(pool)))
        site = "/etc/nginx/sites-enabled/vtr.conf"
        os.remove(site)
        write(site, "upstream vtr_php { server unix:/run/php/vtr-fpm.sock; }\n"
                    "server {\n listen 443 ssl;\n server_name %s;\n root %s;\n"
                    " ssl_certificate %s;\n ssl_certificate_key %s;\n"
                    " location = /vtr/fw/vercheck.php {\n  include fastcgi_params;\n"
                    "  fastcgi_param SCRIPT_FILENAME $document_root/vtr/fw/vercheck.php;\n"
                    "  fastcgi_pass vtr_php;\n }\n}\n" % (HOST, DEST, work.cert, work.key))
        run("sh", "-c", "kill -USR2 $(cat /run/php/php*-fpm.pid) && nginx -s reload")
        time.sleep(2)
        answers = []
        installing = threading.Event()
        installing.set()

        def ask():
            while installing.is_set():
                try:
                    answers.append(request(VERCHECK % "2025.12.01")[::2])
                except OSError as error:
                    answers.append((None, str(error).encode()))

        asker = threading.Thread(target=ask)
        asker.start()
        try:
            run(os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key)
            time.sleep(1)
        finally:
            installing.clear()
            asker.join(timeout=SCRIPT_TIMEOUT)
            remove_earlier_layout(earlier.version)
        # The earlier script offers nothing from its own place; the new site
        # offers the earlier tree's build. Never a text of php-fpm's.
        odd = [answer for answer in answers if answer not in ((404, b""), (200, earlier.exe))]
        print("\nthe upgrade from the earlier layout: %d version checks, %d others" % (len(answers), len(odd)),
              file=sys.stderr)
        self.assertEqual(odd, [])
        self.assertEqual(answers[-1], (200, earlier.exe))

    def test_a_certificate_near_its_end_is_installed_with_a_warning(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        soon = work.dated_cert("soon", now - datetime.timedelta(days=1), now + datetime.timedelta(days=10))
        try:
            result = run(os.path.join(TOP, "server", "install.sh"), HOST, soon, work.key)
            self.assertRegex(result.stderr.decode(), r"(^|\n)install\.sh: warning: %s expires on .*, within 30 days; "
                             r"every program refuses the server from then on\n" % soon)
        finally:
            run(os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key)
        self.assertEqual(request("/vtr/", https=False)[0], 301)

    def test_tls_offers_forward_secrecy_and_aead_only(self):
        cases = [
            ("-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", True),
            ("-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305", True),
            ("-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", True),
            ("-tls1_2", "-cipher", "AES128-GCM-SHA256", False),  # RSA key exchange
            ("-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA", False),  # CBC
            ("-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384", False),  # CBC
            ("-tls1_1", "-cipher", "ALL:@SECLEVEL=0", False),
        ]
        for version, option, cipher, accepted in cases:
            with self.subTest(cipher=cipher):
                result = subprocess.run(
                    ["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", HOST,
                     "-CAfile", work.ca, version, option, cipher],
                    input=b"", capture_output=True, timeout=30)
                self.assertEqual(result.returncode == 0, accepted, result.stdout.decode(errors="replace"))


def tree(top):
    """Every path below top with its bytes (links as their target)."""
    found = set()
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                found.add((path, os.readlink(path)))
            elif os.path.isfile(path):
                found.add((path, read(path)))
            else:
                found.add((path, None))
    return found


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.release = work.publish()
        upload()

    def test_the_version_check_hands_the_build_to_nginx(self):
        exe = self.release.exe
        status, headers, body = request(VERCHECK % "2025.12.01")
        self.assertEqual((status, body), (200, exe))
        for name, value in (("Content-Type", "application/octet-stream"),
                            ("Content-Length", str(len(exe))), ("Cache-Control", "no-store"),
                            ("Accept-Ranges", "bytes")):
            self.assertEqual(headers.get(name), value, name)
        self.assertIn("max-age=", headers["Strict-Transport-Security"])
        status, head_headers, body = request(VERCHECK % "2025.12.01", method="HEAD")
        self.assertEqual((status, body, head_headers["Content-Length"]), (200, b"", str(len(exe))))
        status, headers, body = request(VERCHECK % "2025.12.01", headers={"Range": "bytes=2-9"})
        self.assertEqual((status, body, headers["Content-Range"]), (206, exe[2:10], "bytes 2-9/%d" % len(exe)))
        for path, method in ((VERCHECK % self.release.version, "GET"),
                             (VERCHECK % self.release.version, "HEAD"),
                             (VERCHECK % "2025.12.01", "POST")):
            with self.subTest(path=path, method=method):
                status, headers, body = request(path, method=method)
                self.assertEqual((status, body), (404, b""))
                self.assertIn("Strict-Transport-Security", headers)
        # The builds' own folder is the server's alone.
        internal = "/releases/%s/vtr/download/%s" % (self.release.version, EXE)
        self.assertEqual(request(internal)[0], 404)

    def test_every_redirect_names_the_server_whatever_the_request_says(self):
        for path, to in (("/vtr", "/vtr/"), ("/vtr/download", "/vtr/download/"), ("/vtr/fw", "/vtr/fw/")):
            with self.subTest(path=path):
                status, headers, _ = request(path, headers={"Host": "evil.example"})
                self.assertEqual((status, headers.get("Location")), (301, "https://%s%s" % (HOST, to)))
                status, headers, _ = request(path, https=False, port=443, headers={"Host": "evil.example"})
                self.assertEqual((status, headers.get("Location")), (301, "https://%s:443%s" % (HOST, path)))

    def test_only_the_published_files_are_served(self):
        folder = os.path.join(DEST, "current")
        planted = {
            "vtr/.git/config": b"[remote]\n",
            "vtr/.env": b"SECRET=1\n",
            "vtr/index.html~": b"old page\n",
            "vtr/fw/bin/.adb.exe.swp": b"swap\n",
        }
        for rel, body in planted.items():
            os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
            write(os.path.join(folder, rel), body)
        os.symlink("/etc/passwd", os.path.join(folder, "vtr", "passwd.txt"))
        os.symlink("/etc/passwd", os.path.join(folder, "vtr", "fw", "bin", "7z.lnk"))
        try:
            for path in ["/" + rel for rel in planted] + ["/vtr/passwd.txt", "/vtr/fw/bin/7z.lnk"]:
                with self.subTest(path=path):
                    status, _, body = request(path)
                    self.assertIn(status, (403, 404))
                    self.assertNotIn(b"root:", body)
                    self.assertNotIn(b"SECRET", body)
        finally:
            upload_again = os.path.join(DEST, "releases", self.release.version)
            for rel in planted:
                os.remove(os.path.join(upload_again, rel))
            shutil.rmtree(os.path.join(upload_again, "vtr", ".git"))
            os.remove(os.path.join(upload_again, "vtr", "passwd.txt"))
            os.remove(os.path.join(upload_again, "vtr", "fw", "bin", "7z.lnk"))

    def test_the_full_package_is_sent_like_the_build(self):
        name, package = self.release.package
        path = "/vtr/download/" + name
        status, headers, body = request(path)
        self.assertEqual((status, body), (200, package))
        for header, value in (("Content-Type", "application/zip"), ("Content-Length", str(len(package))),
                              ("Accept-Ranges", "bytes")):
            self.assertEqual(headers.get(header), value, header)
        self.assertIn("max-age=", headers["Strict-Transport-Security"])
        status, headers, body = request(path, method="HEAD")
        self.assertEqual((status, body, headers["Content-Length"]), (200, b"", str(len(package))))
        status, headers, body = request(path, headers={"Range": "bytes=30-99"})
        self.assertEqual((status, body, headers["Content-Range"]),
                         (206, package[30:100], "bytes 30-99/%d" % len(package)))
        # What a browser on the PC without a network brings over: the
        # package, as the page links it.
        self.assertIn(('href="download/%s"' % name).encode(), request("/vtr/")[2])

    def test_a_download_of_the_folder_passes_sha256sum(self):
        folder = os.path.join(SCRATCH, "downloaded")
        os.makedirs(folder)
        status, _, sums = request("/vtr/download/SHA256SUMS")
        self.assertEqual(status, 200)
        for line in sums.decode().splitlines():
            name = line.split()[1].lstrip("*")
            status, _, body = request("/vtr/download/" + name)
            self.assertEqual(status, 200, name)
            write(os.path.join(folder, name), body)
        write(os.path.join(folder, "SHA256SUMS"), sums)
        result = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout)


def modes(top):
    """The paths below top (and top) whose mode is not 0755 (a folder) or
    0644 (a file); links are left out."""
    wrong = []
    for root, dirs, files in os.walk(top):
        for path, want in [(root, 0o755)] + [(os.path.join(root, name), 0o644) for name in files]:
            if not os.path.islink(path) and os.stat(path).st_mode & 0o777 != want:
                wrong.append(path)
    return wrong


class UploadToClosedFolders(unittest.TestCase):
    """What an install or upload under umask 027 made, or a maker's chmod,
    closed to nginx: the upload that the host cannot serve fails and says
    what, and the next install mends it. (unittest runs the classes by
    name: this one after Install and Renewal, which start from a host that
    serves nothing.)"""

    def test_an_unserved_upload_fails_and_an_install_mends_the_modes(self):
        old = work.publish()
        result = upload()
        self.assertIn(b"upload.sh: https://%s/ serves it: the version check, the page" % HOST.encode(),
                      result.stdout)
        self.assertEqual(modes(DEST), [])
        # Closed, as install.sh and upload.sh under umask 027 made them.
        for path in (DEST, os.path.join(DEST, "releases"), os.path.join(DEST, "releases", old.version, "vtr")):
            os.chmod(path, 0o750)
        self.assertEqual(request(VERCHECK % "2025.12.01")[::2], (404, b""))
        new = work.publish()
        result = upload(check=False)
        self.assertEqual(result.returncode, 1)
        check = VERCHECK.replace("ver=%s", "ver=0000.00.00")
        self.assertIn(("upload.sh: %s/current is releases/%s, and https://%s/ does not serve it:\n"
                       "https://%s%s (the version check (the build)) answers 404\n"
                       "https://%s/vtr/ (the page) answers 404\n" % (DEST, new.version, HOST, HOST, check, HOST)
                       ).encode(), result.stderr)
        self.assertIn(("the release served before stays in releases/%s; to serve it again:\n"
                       "  cd %s && ln -sfn releases/%s .current.new && mv -T .current.new current\n"
                       % (old.version, DEST, old.version)).encode(), result.stderr)
        # The upload mended its own releases/ folder, not DEST itself.
        self.assertEqual(os.stat(os.path.join(DEST, "releases")).st_mode & 0o777, 0o755)
        run(*narrow_umask(os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key))
        self.assertEqual(modes(DEST), [])
        self.assertEqual(request(VERCHECK % "2025.12.01")[::2], (200, new.exe))
        # An address the maker's machine cannot reach is no success either.
        newer = work.publish()
        with open(os.path.join(DEST, "host"), "w") as f:
            f.write("unreachable.invalid\n")
        try:
            result = upload(check=False)
        finally:
            run(os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"https://unreachable.invalid/vtr/ (the page) cannot be fetched: ", result.stderr)
        self.assertEqual(served(), "releases/" + newer.version)


class Upload(unittest.TestCase):
    def test_each_upload_keeps_the_one_before_and_a_switch_back_is_one_rename(self):
        first = work.publish()
        upload()
        second = work.publish()
        result = upload()
        self.assertEqual(served(), "releases/" + second.version)
        self.assertEqual(sorted(os.listdir(os.path.join(DEST, "releases"))),
                         [".lock", ".writers", first.version, second.version])
        # What did not change (the runtime files, the page's stylesheet) is
        # the file the release before holds, not a copy; the build is new.
        for name, linked in (("vtr/fw/bin/7z.exe", True), ("vtr/style.css", True),
                             ("vtr/download/" + EXE, False)):
            inodes = {os.stat(os.path.join(DEST, "releases", release.version, name)).st_ino
                      for release in (first, second)}
            self.assertEqual(len(inodes) == 1, linked, name)
        self.assertEqual(request(VERCHECK % "2025.12.01")[2], second.exe)
        # The switch back the upload printed.
        command = result.stdout.decode().splitlines()[-1].strip()
        self.assertEqual(command, "cd %s && ln -sfn releases/%s .current.new && mv -T .current.new current"
                         % (DEST, first.version))
        subprocess.run(["sh", "-c", command], check=True, timeout=30)
        self.assertEqual(request(VERCHECK % "2025.12.01")[2], first.exe)
        upload()  # the second again: newer than the first
        self.assertEqual(served(), "releases/" + second.version)

    def test_an_upload_that_is_not_newer_or_meets_another_changes_nothing(self):
        work.publish()
        upload()
        before = tree(DEST)
        result = upload(check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"is not newer", result.stderr)
        self.assertEqual(tree(DEST), before)
        newer = work.publish()
        with open(os.path.join(DEST, "releases", ".lock")) as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = upload(check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"another upload to %s is running" % DEST.encode(), result.stderr)
        self.assertEqual(tree(DEST), before)
        upload()
        self.assertEqual(served(), "releases/" + newer.version)

    def test_an_upload_killed_halfway_leaves_the_served_release_and_the_lock(self):
        work.publish()
        upload()
        before = served()
        work.publish(exe_size=LOAD_EXE_SIZE)
        uploader = subprocess.Popen([os.path.join(TOP, "scripts", "upload.sh"), "--bwlimit=1000", work.site, DEST],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True, env=killed_upload_env())
        partial = os.path.join(DEST, "releases", work.releases[-1].version)
        for _ in range(200):
            if os.path.isdir(partial):
                break
            time.sleep(0.05)
        time.sleep(0.5)
        os.killpg(uploader.pid, signal.SIGKILL)
        uploader.wait(timeout=10)
        self.assertEqual(served(), before)
        self.assertEqual(request(VERCHECK % "2025.12.01")[2], work.releases[-2].exe)
        upload()
        self.assertEqual(request(VERCHECK % "2025.12.01")[2], work.releases[-1].exe)

    def test_a_tree_that_arrives_damaged_is_not_switched_in(self):
        old = work.publish()
        upload()
        before = tree(DEST)
        new = work.publish()

        def flip_one_byte(data):
            return data[:3] + bytes([data[3] ^ 1]) + data[4:]

        def cut(data):
            return data[:len(data) // 2]

        def another_checksum(data):
            return data.replace(sha256(new.exe).encode(), b"0" * 64)

        cases = [
            ("vtr/fw/bin/adb.exe", flip_one_byte, None),
            ("vtr/download/" + EXE, cut, None),
            ("vtr/fw/bin/7z.exe", None, None),  # gone
            # The list of the runtime files names adb.exe first.
            ("vtr/download/runtime-files.sha256", flip_one_byte,
             "vtr/download/runtime-files.sha256, vtr/fw/bin/adb.exe"),
            ("vtr/index.html", another_checksum, None),
            # What the lists do not name: the manifest does.
            ("vtr/fw/vercheck.php", flip_one_byte, None),
            ("vtr/download/VERSION", lambda data: data + b"another line\n", None),
            ("vtr/fw/extra.php", "added", "vtr/fw/extra.php (not in the manifest)"),
        ]
        for name, spoil, named in cases:
            with self.subTest(name):
                path = os.path.join(work.site, name)
                good = read(path) if spoil != "added" else None
                if spoil == "added":
                    write(path, "<?php\n")
                elif spoil:
                    write(path, spoil(good))
                else:
                    os.remove(path)
                try:
                    result = upload(check=False)
                finally:
                    if good is None:
                        os.remove(path)
                    else:
                        write(path, good)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(), (
                    "upload.sh: the upload to %s/releases/%s does not match its checksums there: %s; "
                    "it was removed and not switched in, %s still serves %s\n" % (DEST, new.version, named or name,
                                                                                  DEST, old.version)))
                self.assertEqual(tree(DEST), before)
        # Whatever the umask, what goes up is for every reader.
        subprocess.run(["sh", "-c", 'umask 027 && exec "$@"', "sh", os.path.join(TOP, "scripts", "upload.sh"),
                        work.site, DEST], check=True, capture_output=True, timeout=SCRIPT_TIMEOUT)
        self.assertEqual(request(VERCHECK % "2025.12.01")[2], new.exe)
        for root, dirs, files in os.walk(os.path.join(DEST, "releases", new.version)):
            for name in dirs + files:
                mode = os.stat(os.path.join(root, name)).st_mode & 0o777
                self.assertEqual(mode, 0o755 if name in dirs else 0o644, os.path.join(root, name))

    def test_a_killed_upload_leaves_no_writer_to_a_second(self):
        work.publish()
        upload()
        seed = random.randrange(1 << 30)
        moments = random.Random(seed)
        for _ in range(3):
            # The first sends a slow release, the second a newer one into
            # another folder, which a writer left by the first would not meet.
            first_release = work.publish(exe_size=LOAD_EXE_SIZE)
            first_site = os.path.join(SCRATCH, "site-" + first_release.version)
            shutil.copytree(work.site, first_site)
            second_release = work.publish()
            first = subprocess.Popen([os.path.join(TOP, "scripts", "upload.sh"), "--bwlimit=500", first_site, DEST],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True,
                                     env=killed_upload_env())
            time.sleep(moments.uniform(0.05, 3.0))
            # The script alone: what it started lives on, as after a kill -9 of it.
            os.kill(first.pid, signal.SIGKILL)
            first.wait(timeout=10)
            watch = SessionWatch(first.pid)
            try:
                deadline = time.monotonic() + SCRIPT_TIMEOUT
                while True:
                    second = upload(check=False)
                    if second.returncode == 0 or time.monotonic() > deadline:
                        break
                    self.assertTrue(b"another upload to %s is running" % DEST.encode() in second.stderr or
                                    b"an earlier upload's rsync still writes" in second.stderr,
                                    second.stderr)
                    time.sleep(0.1)
            finally:
                last_seen = watch.stop()
            context = "seed %d" % seed
            self.assertEqual((second.returncode, watch.alive()), (0, []), context)
            # The switch came after the first's last process was seen.
            self.assertGreater(os.lstat(os.path.join(DEST, "current")).st_mtime, last_seen, context)
            self.assertEqual(served(), "releases/" + second_release.version, context)
            self.assertEqual(request(VERCHECK % "2025.12.01")[2], second_release.exe, context)

    def test_without_rsync_an_upload_refuses_at_once(self):
        work.publish()
        before = tree(DEST)
        no_rsync = os.path.join(SCRATCH, "no-rsync")
        os.makedirs(no_rsync)
        for folder in os.environ["PATH"].split(":"):
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                target = os.path.join(no_rsync, name)
                if name != "rsync" and not os.path.exists(target):
                    os.symlink(os.path.join(folder, name), target)
        result = upload(check=False, env=dict(os.environ, PATH=no_rsync))
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"upload.sh: rsync is not installed (apt-get install rsync)\n"))
        self.assertEqual(tree(DEST), before)

    def test_a_remote_folder_with_an_odd_name_through_ssh(self):
        # ssh as sshd runs a command: the words joined, to the login shell.
        bin_dir = os.path.join(SCRATCH, "fake-ssh")
        os.makedirs(bin_dir)
        write(os.path.join(bin_dir, "ssh"),
              '#!/bin/sh\nwhile [ $# -gt 0 ]; do case $1 in -o|-l|-p) shift 2;; -*) shift;; *) break;; esac; done\n'
              'shift\nexec sh -c "$*"\n')
        os.chmod(os.path.join(bin_dir, "ssh"), 0o755)
        work.publish()
        odd = os.path.join(SCRATCH, "it's a $folder; `x`")
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])
        upload(dest="root@%s:%s" % (HOST, odd), env=env)
        version = work.releases[-1].version
        self.assertEqual(os.readlink(os.path.join(odd, "current")), "releases/" + version)
        self.assertEqual(read(os.path.join(odd, "current", "vtr", "download", EXE)), work.releases[-1].exe)


# ssh as sshd runs a command: the words joined, to the login shell, in a
# session of its own that shares nothing with the client but its input and
# output, so that it runs on when the client is killed, as on a real host.
# Each connection is logged to VTR_SSH_LOG ("PID COMMAND") as it starts, and
# waits VTR_SSH_DELAY seconds before it runs (a slow line); the one that
# holds the upload's lock writes its pid to VTR_SSH_LOCKS, so that a test
# can drop it. Its commands run under umask 027, as a hardened sshd's do.
SSH_STAND_IN = """#!/usr/bin/env python3
import os, subprocess, sys
os.umask(0o027)
args = sys.argv[1:]
while args and args[0].startswith("-"):
    args = args[2:] if args[0] in ("-o", "-l", "-p") else args[1:]
command = " ".join(args[1:])
delay = os.environ.get("VTR_SSH_DELAY", "0")
host = subprocess.Popen(["sh", "-c", 'sleep "$1"; exec sh -c "$2"', "sh", delay, command],
                        start_new_session=True, cwd=os.environ.get("HOME", "/"))
if os.environ.get("VTR_SSH_LOG"):
    with open(os.environ["VTR_SSH_LOG"], "a") as f:
        f.write("%d %s\\n" % (host.pid, command.replace("\\n", " ")))
if "flock -n .lock" in command and os.environ.get("VTR_SSH_LOCKS"):
    with open(os.environ["VTR_SSH_LOCKS"], "a") as f:
        f.write("%d\\n" % host.pid)
sys.exit(host.wait())
"""


def remove_earlier_layout(version):
    """Takes away what a test of the upgrade from the earlier layout left
    in DEST: the link, the release copied from that layout, and the layout."""
    for path in ("current", "releases/" + version, "vtr"):
        path = os.path.join(DEST, path)
        if os.path.islink(path):
            os.remove(path)
        else:
            shutil.rmtree(path, ignore_errors=True)


def killed_upload_env(env=None):
    """The environment of an upload that a test kills: its temporary folder
    (the copy of what is served that it judges against) lies in this test's
    scratch, which goes at the end, since a killed script cannot remove it."""
    folder = os.path.join(SCRATCH, "killed-uploads-tmp")
    os.makedirs(folder, exist_ok=True)
    return dict(os.environ if env is None else env, TMPDIR=folder)


def ssh_env(**settings):
    """The environment of an upload through the ssh stand-in."""
    bin_dir = os.path.join(SCRATCH, "slow-ssh")
    if not os.path.exists(bin_dir):
        os.makedirs(bin_dir)
        write(os.path.join(bin_dir, "ssh"), SSH_STAND_IN)
        os.chmod(os.path.join(bin_dir, "ssh"), 0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VTR_SSH_")}
    return dict(env, PATH=bin_dir + ":" + os.environ["PATH"], **settings)


def running(pid):
    """The process runs (the test, the namespace's first process, does not
    reap what its killed children left)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


class UploadRaces(unittest.TestCase):
    """Two uploads through ssh connections that are slow or drop: in every
    run the served tree stays whole, and at most one says it succeeded."""

    remote = "root@%s:%s" % (HOST, DEST)

    def assert_served_whole(self, release, context):
        self.assertEqual(served(), "releases/" + release.version, context)
        self.assertEqual(read(os.path.join(DEST, "current", "vtr", "download", EXE)), release.exe, context)
        for name, body in release.files.items():
            self.assertEqual(read(os.path.join(DEST, "current", "vtr", "fw", "bin", name)), body, context)
        self.assertEqual(request(VERCHECK % "2025.12.01")[2], release.exe, context)

    def second_upload(self, site, context):
        """Uploads site until it succeeds, bounded; returns its result."""
        deadline = time.monotonic() + SCRIPT_TIMEOUT
        while True:
            result = run(os.path.join(TOP, "scripts", "upload.sh"), site, self.remote, env=ssh_env(), check=False)
            if result.returncode == 0 or time.monotonic() > deadline:
                return result
            self.assertTrue(b"another upload to %s is running" % self.remote.encode() in result.stderr or
                            b"an earlier upload's rsync still writes" in result.stderr, (context, result.stderr))
            time.sleep(0.1)

    def site_of(self, release):
        site = os.path.join(SCRATCH, "site-" + release.version)
        shutil.copytree(work.site, site)
        return site

    def test_a_killed_uploads_connection_on_its_way_changes_nothing_after_the_next(self):
        work.publish()
        upload()
        # An upload's connections, in order: rsync's presence, the lock, the
        # link, the served version, rsync, the check, the switch, the
        # cleanup. The first is killed while one of the last three is on
        # its way.
        for connection in (6, 7, 8):
            context = "killed during connection %d" % connection
            first_site = self.site_of(work.publish())
            second = work.publish()
            # Every connection of the first takes 4 s, longer than all of
            # the second upload.
            log = os.path.join(SCRATCH, "connections-%d" % connection)
            first = subprocess.Popen([os.path.join(TOP, "scripts", "upload.sh"), first_site, self.remote],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True, env=killed_upload_env(ssh_env(VTR_SSH_DELAY="4", VTR_SSH_LOG=log)))
            deadline = time.monotonic() + SCRIPT_TIMEOUT
            while (not os.path.exists(log) or len(read(log).splitlines()) < connection) and \
                    time.monotonic() < deadline:
                time.sleep(0.02)
            # The upload and its ssh clients, all at once; what the host
            # was sent runs on.
            os.killpg(first.pid, signal.SIGKILL)
            first.wait(timeout=10)
            result = self.second_upload(work.site, context)
            self.assertEqual(result.returncode, 0, (context, result.stderr))
            hosts = [int(line.split()[0]) for line in read(log).splitlines()]
            deadline = time.monotonic() + SCRIPT_TIMEOUT
            while any(running(pid) for pid in hosts) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assert_served_whole(second, context)

    def test_an_upload_whose_lock_connection_drops_stops_and_the_next_goes_up_whole(self):
        work.publish()
        upload()
        seed = random.randrange(1 << 30)
        moments = random.Random(seed)
        for round_ in range(3):
            context = "seed %d, round %d" % (seed, round_)
            first_release = work.publish(exe_size=LOAD_EXE_SIZE)
            first_site = self.site_of(first_release)
            second = work.publish()
            locks = os.path.join(SCRATCH, "locks-%d" % round_)
            first = subprocess.Popen([os.path.join(TOP, "scripts", "upload.sh"), "--bwlimit=1000", first_site,
                                      self.remote], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=killed_upload_env(ssh_env(VTR_SSH_LOCKS=locks)))
            partial = os.path.join(DEST, "releases", first_release.version)
            deadline = time.monotonic() + 30
            while not os.path.isdir(partial) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(moments.uniform(0.0, 3.0))
            # The lock's connection drops; the host ends its side.
            for pid in descendants(int(read(locks).split()[0])):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            result = self.second_upload(work.site, context)
            _, errors = first.communicate(timeout=SCRIPT_TIMEOUT)
            succeeded = [r for r, code in (("first", first.returncode), ("second", result.returncode)) if code == 0]
            self.assertEqual(succeeded, ["second"], (context, errors, result.stderr))
            self.assertIn(b"upload.sh: this upload lost %s's lock" % self.remote.encode(), errors, context)
            self.assert_served_whole(second, context)


    def test_a_maker_side_that_freezes_lets_the_lock_go(self):
        work.publish()
        upload()
        first_site = self.site_of(work.publish())
        second = work.publish()
        log = os.path.join(SCRATCH, "connections-frozen")
        first = subprocess.Popen([os.path.join(TOP, "scripts", "upload.sh"), first_site, self.remote],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 start_new_session=True,
                                 env=killed_upload_env(ssh_env(VTR_SSH_DELAY="2", VTR_SSH_LOG=log, VTR_UPLOAD_SILENCE="8")))
        owner = os.path.join(DEST, "releases", ".owner")
        deadline = time.monotonic() + SCRIPT_TIMEOUT
        while not (os.path.exists(owner) and read(owner).strip()) and time.monotonic() < deadline:
            time.sleep(0.05)
        # The maker's machine stops while it holds the lock (asleep, or its
        # link dead): nothing more of it reaches the host.
        os.killpg(first.pid, signal.SIGSTOP)
        try:
            started = time.monotonic()
            result = self.second_upload(work.site, "frozen")
            waited = time.monotonic() - started
        finally:
            os.killpg(first.pid, signal.SIGCONT)
        _, errors = first.communicate(timeout=SCRIPT_TIMEOUT)
        print("\nan upload frozen with the lock: the next went up after %.1f s" % waited, file=sys.stderr)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Woken, the first finds its lock gone, or the second's release
        # served, and changes nothing.
        self.assertEqual(first.returncode, 1, errors)
        self.assert_served_whole(second, "frozen")


class UploadThroughSsh(unittest.TestCase):
    def test_a_folder_in_the_logins_home(self):
        home = os.path.join(SCRATCH, "home")
        os.makedirs(home)
        work.publish()
        for dest in ("~/vtr", "~/"):
            with self.subTest(dest=dest):
                upload(dest="root@%s:%s" % (HOST, dest), env=ssh_env(HOME=home))
                top = os.path.join(home, dest[2:])
                self.assertEqual(os.readlink(os.path.join(top, "current")), "releases/" + work.releases[-1].version)
                self.assertFalse(os.path.exists(os.path.join(home, "~")))
                self.assertFalse(os.path.exists("~"))


class SessionWatch:
    """Watches the processes of one session from another thread, and keeps
    the last time any was seen alive."""

    def __init__(self, session):
        self.session = session
        self.last_seen = 0.0
        self.running = True
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def alive(self):
        found = []
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            # After the name: state, ppid, pgrp, session; zombies write nothing.
            if int(fields[3]) == self.session and fields[0] != "Z":
                found.append(int(pid))
        return found

    def watch(self):
        while self.running:
            if self.alive():
                self.last_seen = time.time()
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join(timeout=10)
        return self.last_seen


class Renewal(unittest.TestCase):
    """A certificate from an ACME server (Debian's pebble, validating over
    the host's port 80) issued and renewed with Debian's certbot as
    docs/server.md says, while clients run the program's requests."""

    def setUp(self):
        top = tempfile.mkdtemp(prefix="acme-", dir=SCRATCH)
        self.certbot_dirs = [os.path.join(top, name) for name in ("config", "work", "logs")]
        # pebble's own API speaks TLS, with a certificate of the test CA.
        api_key, api_cert, csr = (os.path.join(top, name) for name in ("api.key", "api.pem", "api.csr"))
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", api_key, "-out", csr)
        write(os.path.join(top, "api.ext"), "subjectAltName=DNS:localhost\n")
        openssl("x509", "-req", "-in", csr, "-CA", work.ca, "-CAkey", work.ca_key, "-CAcreateserial", "-days", "2",
                "-extfile", os.path.join(top, "api.ext"), "-out", api_cert)
        config = os.path.join(top, "pebble.json")
        write(config, '{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": '
                      '"127.0.0.1:15000", "certificate": "%s", "privateKey": "%s", "httpPort": 80, '
                      '"tlsPort": 443, "ocspResponderURL": "", "externalAccountBindingRequired": false}}'
              % (api_cert, api_key))
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0")
        self.pebble = subprocess.Popen(["pebble", "-config", config], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.pebble.wait, 10)
        self.addCleanup(self.pebble.terminate)
        context = ssl.create_default_context(cafile=work.ca)
        deadline = time.monotonic() + 30
        while True:
            try:
                connection = http.client.HTTPSConnection("localhost", 15000, context=context, timeout=10)
                connection.request("GET", "/roots/0")
                self.root = connection.getresponse().read()
                connection.close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "pebble did not start")
                time.sleep(0.2)
        self.roots = os.path.join(top, "roots.pem")
        write(self.roots, self.root)
        self.certbot_env = dict(os.environ, REQUESTS_CA_BUNDLE=work.ca)
        # Whatever happens here, the other tests' certificate comes back.
        self.addCleanup(run, os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key)

    def certbot(self, *args):
        config, workdir, logs = self.certbot_dirs
        return run("certbot", *args, "--server", "https://localhost:14000/dir", "--config-dir", config,
                   "--work-dir", workdir, "--logs-dir", logs, "--non-interactive", env=self.certbot_env)

    def served_cert(self, want):
        """The certificate nginx serves, once it is `want` (a reload's new
        workers take over within a moment), bounded."""
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        deadline = time.monotonic() + 10
        while True:
            with socket.create_connection(("127.0.0.1", 443), timeout=30) as raw:
                with context.wrap_socket(raw, server_hostname=HOST) as tls:
                    served = tls.getpeercert(binary_form=True)
            if served == want or time.monotonic() > deadline:
                return served
            time.sleep(0.1)

    def live_cert(self):
        pem = read(os.path.join(self.certbot_dirs[0], "live", HOST, "cert.pem")).decode()
        return ssl.PEM_cert_to_DER_cert(pem)

    def test_a_certificate_is_issued_and_renewed_with_nothing_dropped(self):
        # Before the first certificate: a placeholder, and port 80 answers
        # the challenge, which is asked over plain HTTP; the rest of port 80
        # still redirects.
        self.assertFalse(os.path.lexists(os.path.join(DEST, "current")))
        result = run(os.path.join(TOP, "server", "install.sh"), HOST, "--no-certificate-yet")
        self.assertIn(b"HTTPS has a placeholder certificate that no program accepts", result.stdout)
        write("/var/www/vtr-acme/.well-known/acme-challenge/probe", "probe")
        self.assertEqual(request("/.well-known/acme-challenge/probe", https=False)[::2], (200, b"probe"))
        os.remove("/var/www/vtr-acme/.well-known/acme-challenge/probe")
        self.assertEqual(request("/.well-known/other", https=False)[0], 301)

        self.certbot("certonly", "--webroot", "-w", "/var/www/vtr-acme", "-d", HOST, "--agree-tos",
                     "--register-unsafely-without-email", "--deploy-hook", "nginx -t -q && nginx -s reload")
        live = os.path.join(self.certbot_dirs[0], "live", HOST)
        run(os.path.join(TOP, "server", "install.sh"), HOST, live)
        first = self.live_cert()
        self.assertEqual(self.served_cert(first), first)
        release = work.publish()
        upload(env=dict(os.environ, SSL_CERT_FILE=self.roots))
        # Once a release is served, no placeholder replaces its certificate.
        result = run(os.path.join(TOP, "server", "install.sh"), HOST, "--no-certificate-yet", check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"serves a release: install it with its certificate", result.stderr)

        # A forced renewal while clients run; certbot's deploy hook reloads
        # nginx, which reads the live files in place.
        def renew(done):
            time.sleep(1)
            done.append(self.certbot("renew", "--force-renewal", "--no-random-sleep-on-renew"))
            time.sleep(1)

        runs, done = under_load(renew, self.roots, release)
        self.assertIsNotNone(done[0])
        renewed = self.live_cert()
        self.assertNotEqual(renewed, first)
        self.assertEqual(self.served_cert(renewed), renewed)
        total, broken, _, _ = release_load.summary(runs)
        print("\nrenewal under load: %d runs, %d broken answers" % (total, broken), file=sys.stderr)
        self.assertEqual([r.broken for r in runs if r.broken], [])
        self.assertGreater(total, 10)


    def test_a_renewal_that_nginx_did_not_take_is_found_and_mended(self):
        check = ("/etc/nginx/vtr/certificate-check.sh", HOST)
        self.certbot("certonly", "--webroot", "-w", "/var/www/vtr-acme", "-d", HOST, "--agree-tos",
                     "--register-unsafely-without-email", "--deploy-hook", "nginx -t -q && nginx -s reload")
        live = os.path.join(self.certbot_dirs[0], "live", HOST)
        run(os.path.join(TOP, "server", "install.sh"), HOST, live)
        self.assertEqual(run(*check).stderr, b"")
        broken = "/etc/nginx/conf.d/broken.conf"

        def renew_unserved():
            """A forced renewal whose deploy hook fails (a broken file
            elsewhere in nginx's configuration): certbot says it renewed,
            and nginx serves the certificate before it."""
            before = self.live_cert()
            write(broken, "no_such_directive on;\n")
            try:
                self.certbot("renew", "--force-renewal", "--no-random-sleep-on-renew")
                renewed = self.live_cert()
                self.assertNotEqual(renewed, before)
                self.assertEqual(self.served_cert(renewed), before)
                result = run(*check, check=False)
            finally:
                os.remove(broken)
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"certificate-check: nginx serves another certificate for %s than "
                          b"/etc/nginx/vtr/tls/fullchain.pem, and cannot be reloaded: nginx -t fails:\n" % HOST.encode(),
                          result.stderr)
            self.assertIn(b"no_such_directive", result.stderr)
            return renewed

        # Installed again by hand: the certificate served is compared, not
        # the names of its files.
        renewed = renew_unserved()
        result = run(os.path.join(TOP, "server", "install.sh"), HOST, live)
        self.assertNotIn(b"nothing was reloaded", result.stdout)
        self.assertEqual(self.served_cert(renewed), renewed)
        # Unattended: the next run of the check reloads.
        renewed = renew_unserved()
        result = run(*check)
        self.assertEqual(result.stderr, ("certificate-check: nginx served another certificate for %s than "
                                         "/etc/nginx/vtr/tls/fullchain.pem (a renewal whose reload did not take); "
                                         "reloaded, it serves that one now\n" % HOST).encode())
        self.assertEqual(self.served_cert(renewed), renewed)
        self.assertEqual(run(*check).stderr, b"")
        # A certificate near its end is told, and the check fails.
        now = datetime.datetime.now(datetime.timezone.utc)
        soon = work.dated_cert("ends-soon", now - datetime.timedelta(days=1), now + datetime.timedelta(days=10))
        run(os.path.join(TOP, "server", "install.sh"), HOST, soon, work.key)
        result = run(*check, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r"^certificate-check: the certificate served for %s ends on .*, "
                         r"within 14 days: every program refuses the server from then on; renew it" % HOST)
        # The units that run it where systemd runs, as systemd reads them.
        units = os.path.join(SCRATCH, "units")
        os.makedirs(units)
        for unit in ("vtr-certificate-check.service", "vtr-certificate-check.timer"):
            write(os.path.join(units, unit), read(os.path.join(TOP, "server", unit)).replace(b"@HOST@", HOST.encode()))
        result = run("systemd-analyze", "verify", "--man=no", *(os.path.join(units, unit) for unit in os.listdir(units)),
                     check=False)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, b""))


class SlowClients(unittest.TestCase):
    """One address that holds connections open, sending its request header
    a line at a time (over TLS on the TLS port) and opening a new
    connection for each one the server ends, leaves the others served."""

    SLOW = 3000          # connections the one address holds open (twice what filled stock nginx)
    LINE_EVERY = 5       # seconds between two header lines of each
    DURATION = 25        # seconds the normal client runs its requests
    MUST_SUCCEED = 0.99  # the share of the normal client's requests that must

    @classmethod
    def open_slow(cls, port, context):
        """A new slow connection, or, where the server ends it at once, a
        socket that reads as ended, to be opened again."""
        try:
            return cls.connect_slow(port, context)
        except OSError:
            return socket.socket()

    @staticmethod
    def connect_slow(port, context):
        connection = socket.socket()
        connection.bind(("127.0.0.2", 0))
        connection.settimeout(30)
        connection.connect(("127.0.0.1", port))
        # A header that never ends: nginx keeps such a connection (one that
        # has sent nothing yet it would close for another).
        if port == 443:
            connection = context.wrap_socket(connection, server_hostname=HOST)
        connection.sendall(b"GET /vtr/ HTTP/1.1\r\nHost: %s\r\n" % HOST.encode())
        connection.setblocking(False)
        return connection

    @staticmethod
    def ended(connection):
        try:
            return connection.recv(1) == b""
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return False
        except OSError:
            return True

    def test_slow_header_connections_from_one_address_leave_a_client_served(self):
        release = work.publish()
        upload()
        slow = []
        context = ssl.create_default_context(cafile=work.ca)
        try:
            for number in range(self.SLOW):
                port = 443 if number % 2 else 80
                slow.append([self.open_slow(port, context), port, True])
            succeeded = failed = reopened = 0
            started = last_line = time.monotonic()
            while time.monotonic() - started < self.DURATION:
                try:
                    connection = http.client.HTTPSConnection(HOST, 443, context=context, timeout=10)
                    connection.request("GET", VERCHECK % "2025.12.01")
                    response = connection.getresponse()
                    ok = response.status == 200 and response.read() == release.exe
                    connection.close()
                except OSError:
                    ok = False
                succeeded, failed = succeeded + ok, failed + (not ok)
                if time.monotonic() - last_line < self.LINE_EVERY:
                    continue
                last_line = time.monotonic()
                for entry in slow:
                    connection, port, _ = entry
                    if self.ended(connection):
                        connection.close()
                        entry[0], entry[2] = self.open_slow(port, context), False
                        reopened += 1
                    else:
                        try:
                            connection.send(b"X-Slow: %d\r\n" % last_line)
                        except OSError:
                            pass
            # The first connections to the TLS port have all been ended by
            # its header timeout (10 s) meanwhile.
            first_open_on_443 = sum(1 for connection, port, first in slow
                                    if port == 443 and first and not self.ended(connection))
        finally:
            for connection, _, _ in slow:
                connection.close()
        total = succeeded + failed
        print("\n%d slow connections held by one address (%d opened anew): %d of %d requests of another client "
              "succeeded in %d s; %d of the first on port 443 still open" % (
                  self.SLOW, reopened, succeeded, total, self.DURATION, first_open_on_443), file=sys.stderr)
        self.assertGreater(total, 50)
        self.assertGreaterEqual(succeeded, total * self.MUST_SUCCEED)
        self.assertEqual(first_open_on_443, 0)


def under_load(step, roots, release):
    """Runs `step(done)`, a maker's step that appends its results to `done`,
    in a thread while clients fetch `release` trusting `roots`, until it has
    ended (bounded). The clients' runs, and `done` with None at its end."""
    done = []

    def whole():
        try:
            step(done)
        finally:
            done.append(None)

    worker = threading.Thread(target=whole)
    started = time.monotonic()
    worker.start()
    runs = release_load.load(HOST, 443, roots, [release],
                             lambda: (not done or done[-1] is not None) and
                             time.monotonic() - started < SCRIPT_TIMEOUT)
    worker.join(timeout=SCRIPT_TIMEOUT)
    return runs, done


class UnderLoad(unittest.TestCase):
    def test_a_reinstall_under_load_drops_nothing(self):
        release = work.publish()
        upload()
        pool = glob.glob("/etc/php/*/fpm/pool.d/vtr.conf")[0]

        def reinstall(done):
            # Each round as after a change of server/: both daemons reload.
            for _ in range(12):
                with open(pool, "a") as f:
                    f.write("; changed\n")
                with open("/etc/nginx/vtr/hsts.conf", "a") as f:
                    f.write("# changed\n")
                result = run(os.path.join(TOP, "server", "install.sh"), HOST, work.cert, work.key, check=False)
                done.append(result)
                time.sleep(0.05)

        runs, done = under_load(reinstall, work.ca, release)
        results = done[:-1]
        self.assertEqual([r.returncode for r in results], [0] * 12, [r.stderr for r in results])
        total, broken, _, _ = release_load.summary(runs)
        print("\nre-installs under load: %d runs, %d broken answers" % (total, broken), file=sys.stderr)
        self.assertEqual([r.broken for r in runs if r.broken], [])
        self.assertGreater(total, 10)

    def test_runs_during_an_upload_get_one_release_whole(self):
        work.publish(exe_size=LOAD_EXE_SIZE, adb=os.urandom(LOAD_ADB_SIZE))
        upload()
        old = served()
        new = work.publish(exe_size=LOAD_EXE_SIZE, adb=os.urandom(LOAD_ADB_SIZE))
        uploader = subprocess.Popen([os.path.join(TOP, "scripts", "upload.sh"),
                                     "--bwlimit=%d" % LOAD_BWLIMIT_KBPS, work.site, DEST],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        runs, took, switched = release_load.during(uploader, os.path.join(DEST, "current"), HOST, 443,
                                                   work.ca, work.releases[-2:], bound=SCRIPT_TIMEOUT)
        _, errors = uploader.communicate(timeout=SCRIPT_TIMEOUT)
        self.assertEqual(uploader.returncode, 0, errors)
        self.assertIsNotNone(switched)
        total, broken, mixed, outside = release_load.summary(runs, switched)
        print("\nunder load: %d runs in %.1f s of upload, %d broken answers, %d mixed runs "
              "(%d not straddling the switch)" % (total, took, broken, mixed, outside), file=sys.stderr)
        self.assertEqual([r.broken for r in runs if r.broken], [])
        self.assertEqual(outside, 0)
        self.assertGreater(took, 1.5, "the upload was not slowed")
        self.assertGreater(total, 10)
        builds = {r.build for r in runs}
        self.assertEqual(builds, {old.split("/")[1], new.version})


if __name__ == "__main__":
    if not stock_host.inside():
        reason = stock_host.available()
        if reason:
            print("skipped: " + reason)
            sys.exit(77)
        lacking = stock_host.missing()
        if lacking:
            print("test_stock_host.py: tools missing (%s)" % lacking)
            sys.exit(1)
        scratch = tempfile.mkdtemp(prefix="vtr-stock-")
        try:
            sys.exit(stock_host.enter([sys.executable, os.path.abspath(__file__), scratch, *sys.argv[1:]]))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    SCRATCH = sys.argv.pop(1)
    unittest.main(verbosity=2)
