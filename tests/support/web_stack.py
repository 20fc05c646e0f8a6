#!/usr/bin/env python3
"""The distribution server as it is deployed: Debian's nginx and PHP-FPM,
started unprivileged from a folder of their own with server/'s configuration,
TLS from a throwaway CA made at start. Loopback only. It serves the folder
that scripts/upload.sh fills (DEST/current, the builds from DEST/releases),
as the installed site serves /var/www/vtr.

Usable as a module (start_stack) or as a command:
  web_stack.py --root DEST --prefix DIR --https-port N --http-port N [--ready-file FILE]
The ready file gets "HTTPS_PORT HTTP_PORT CA_FILE" once both answer.
"""
import argparse
import base64
import glob
import hashlib
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.join(HERE, "..", "..", "server")
START_TIMEOUT = 20


def php_fpm():
    found = sorted(glob.glob("/usr/sbin/php-fpm*"))
    if not found:
        raise RuntimeError("php-fpm is not installed")
    return found[-1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_ca_and_certificate(folder):
    """A CA that exists for this run only, and a certificate it signed for
    127.0.0.1 and localhost. Returns (ca, chain, key)."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    cert, ext = os.path.join(folder, "server.pem"), os.path.join(folder, "server.ext")
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=VTR throwaway test CA",
                    "-keyout", ca_key, "-out", ca], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert], **quiet)
    os.chmod(key, 0o644)  # nginx's workers run as another user when we are root
    return ca, cert, key


NGINX_CONF = """daemon off;
worker_processes 1;
pid run/nginx.pid;
error_log logs/error.log;
{user}
events {{ worker_connections 64; }}
http {{
    include mime.types;
    default_type application/octet-stream;
    access_log logs/access.log;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
    upstream vtr_php {{ server unix:{socket}; }}
    server {{
        listen 127.0.0.1:{http_port};
        server_name 127.0.0.1;
        server_tokens off;
        return 301 https://127.0.0.1:{https_port}$request_uri;
    }}
    server {{
        listen 127.0.0.1:{https_port} ssl;
        server_name 127.0.0.1;
        root {root}/current;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        include vtr/https-server.conf;
        location ^~ /releases/ {{
            internal;
            root {root};
            include vtr/release-files.conf;
        }}
    }}
}}
"""

FPM_CONF = """[global]
pid = {prefix}/run/php-fpm.pid
error_log = {prefix}/logs/php-fpm.log
daemonize = no
[vtr]
{user}
listen = {socket}
{listen_owner}
pm = static
pm.max_children = 2
"""


class Stack:
    def __init__(self, prefix, root, https_port, http_port):
        self.prefix = os.path.abspath(prefix)
        self.root = os.path.abspath(root)
        self.https_port = https_port
        self.http_port = http_port
        self.procs = []
        self.ca = None

    def start(self):
        for d in ("conf", "run", "logs", "tmp", "tls"):
            os.makedirs(os.path.join(self.prefix, d), exist_ok=True)
        conf = os.path.join(self.prefix, "conf")
        vtr = os.path.join(conf, "vtr")
        shutil.rmtree(vtr, ignore_errors=True)
        shutil.copytree(SERVER_DIR, vtr)
        for name in ("mime.types", "fastcgi_params"):
            shutil.copy(os.path.join("/etc/nginx", name), conf)
        self.ca, cert, key = make_ca_and_certificate(os.path.join(self.prefix, "tls"))
        self.cert = cert
        socket_path = os.path.join(self.prefix, "run", "php-fpm.sock")
        root_user = os.geteuid() == 0
        # The pool's settings of the deployed server (no error text, and the
        # script confined to the published tree), with this run's paths.
        pool = []
        with open(os.path.join(SERVER_DIR, "php-fpm-pool.conf")) as f:
            for line in f:
                if line.startswith("php_admin_"):
                    pool.append(line.replace("/var/www/vtr/", self.root + "/"))
        os.makedirs(os.path.join(self.root, "releases"), exist_ok=True)
        with open(os.path.join(conf, "php-fpm.conf"), "w") as f:
            f.write(FPM_CONF.format(
                prefix=self.prefix, socket=socket_path,
                user="user = nobody\ngroup = nogroup" if root_user else "",
                listen_owner="listen.owner = nobody\nlisten.group = nogroup" if root_user else "")
                + "".join(pool))
        with open(os.path.join(conf, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(
                user="user nobody nogroup;" if root_user else "", socket=socket_path,
                http_port=self.http_port, https_port=self.https_port, root=self.root,
                cert=cert, key=key))
        log = open(os.path.join(self.prefix, "logs", "start.log"), "ab")
        self.procs.append(subprocess.Popen(
            [php_fpm(), "-n", "-y", os.path.join(conf, "php-fpm.conf"), "-p", self.prefix, "-F"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log))
        self.procs.append(subprocess.Popen(
            ["/usr/sbin/nginx", "-p", self.prefix + "/", "-c", "conf/nginx.conf"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log))
        log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if any(p.poll() is not None for p in self.procs):
                break
            if os.path.exists(socket_path) and self.answers():
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the web stack did not start: " + self.log_text())

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.https_port), timeout=1), \
                 socket.create_connection(("127.0.0.1", self.http_port), timeout=1):
                return True
        except OSError:
            return False

    def log_text(self):
        text = []
        for name in ("start.log", "error.log", "php-fpm.log"):
            try:
                with open(os.path.join(self.prefix, "logs", name), errors="replace") as f:
                    text.append(f.read())
            except FileNotFoundError:
                pass
        return "\n".join(text)

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGQUIT)
        for proc in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
        self.procs = []

    def get(self, path, https=True, method="GET", port=None, headers=None):
        """(status, headers, body) of one request, as a client would send it;
        plain HTTP goes to the HTTP port unless another is given."""
        context = ssl.create_default_context(cafile=self.ca)
        port = port or (self.https_port if https else self.http_port)
        url = "%s://127.0.0.1:%d%s" % ("https" if https else "http", port, path)
        request = urllib.request.Request(url, method=method,
                                         headers=dict({"User-Agent": "VTR/1.0"}, **(headers or {})))
        opener = urllib.request.build_opener(
            urllib.request.HTTPSHandler(context=context), NoRedirect())
        try:
            with opener.open(request, timeout=10) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()


def spki_hash(cert):
    """The base64 SHA-256 of a certificate's public key, as Chromium's
    --ignore-certificate-errors-spki-list takes it."""
    key = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                         capture_output=True, timeout=60).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key, check=True,
                         capture_output=True, timeout=60).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def start_stack(prefix, root, https_port, http_port=None):
    return Stack(prefix, root, https_port, http_port or free_port()).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--ready-file")
    args = parser.parse_args()
    stack = start_stack(args.prefix, args.root, args.https_port or free_port(),
                        args.http_port or free_port())
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("%d %d %s\n" % (stack.https_port, stack.http_port, stack.ca))
    stopping = []
    signal.signal(signal.SIGTERM, lambda *a: stopping.append(1))
    try:
        while not stopping and all(p.poll() is None for p in stack.procs):
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    stack.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
