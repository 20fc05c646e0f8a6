#!/usr/bin/env python3
"""A stand-in for the distribution server: HTTPS on loopback only.

Serves the files below a root folder at their paths (the query is not part of
the lookup), 404 for anything missing. A file "<name>.status" beside a served
path makes the server answer that status instead (e.g. 500). Beside a served
file, "<name>.slow" holding a number of seconds spreads its body over about
that time, "<name>.stall" sends half of it, waits that many seconds and
sends the rest, and "<name>.unsized" sends it with no Content-Length, ended
by a clean TLS close (so a body cut short looks whole to the client).
"<name>.redirect" holding an address answers 302 to that address instead
(a real server's redirect, which curl's line may follow only to https). Every
request is logged as one line: "<path with query>\t<User-Agent>", when it
arrives.

Usable as a module (start_server) or as a command:
  dist_server.py --root DIR --port N --cert-dir DIR [--log FILE] [--ready-file FILE]
"""
import argparse
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def make_certificate(cert_dir):
    """A self-signed certificate for 127.0.0.1 and localhost; returns its path
    (which doubles as the CA bundle a client trusts)."""
    os.makedirs(cert_dir, exist_ok=True)
    cert = os.path.join(cert_dir, "cert.pem")
    key = os.path.join(cert_dir, "key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", key, "-out", cert],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in separate writes; with Nagle's algorithm the
    # body can wait for a delayed ACK, which made timings jump by ~40 ms.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.log_lock:
            server.requests.append((self.path, self.headers.get("User-Agent", "")))
            if server.log_path:
                with open(server.log_path, "a", encoding="utf-8") as log:
                    log.write("%s\t%s\n" % (self.path, self.headers.get("User-Agent", "")))
        path = urllib.parse.urlsplit(self.path).path
        local = os.path.normpath(os.path.join(server.root, path.lstrip("/")))
        if not local.startswith(os.path.abspath(server.root) + os.sep):
            return self.answer(404, b"")
        if os.path.isfile(local + ".redirect"):
            with open(local + ".redirect") as f:
                location = f.read().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status_file = local + ".status"
        if os.path.isfile(status_file):
            with open(status_file) as f:
                return self.answer(int(f.read().strip()), b"error\n")
        if not os.path.isfile(local):
            return self.answer(404, b"not found\n")
        with open(local, "rb") as f:
            body = f.read()
        if os.path.isfile(local + ".unsized"):
            return self.answer_unsized(body)
        if os.path.isfile(local + ".cut"):
            return self.answer_cut(body)
        seconds = 0.0
        if os.path.isfile(local + ".slow"):
            with open(local + ".slow") as f:
                seconds = float(f.read().strip())
        stall = 0.0
        if os.path.isfile(local + ".stall"):
            with open(local + ".stall") as f:
                stall = float(f.read().strip())
        self.answer(200, body, seconds, stall)

    def answer(self, status, body, seconds=0.0, stall=0.0):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if stall > 0:
            try:
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                time.sleep(stall)
                self.wfile.write(body[len(body) // 2:])
            except OSError:
                self.close_connection = True
            return
        if seconds <= 0:
            self.wfile.write(body)
            return
        pieces = 20
        step = max(1, -(-len(body) // pieces))
        try:
            for start in range(0, len(body), step):
                self.wfile.write(body[start:start + step])
                self.wfile.flush()
                time.sleep(seconds / pieces)
        except OSError:  # the client went away, as a killed one does
            self.close_connection = True

    def answer_cut(self, body):
        """Half the body of the length announced, then the connection
        dropped, as a reset leaves it."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        self.close_connection = True

    def answer_unsized(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True
        # close_notify: the body's end as a client must take it.
        try:
            self.request.unwrap()
        except (OSError, ValueError):
            pass


def start_server(root, port, cert_dir, log_path=None):
    """Starts serving in a background thread; returns (server, ca_bundle).
    Stop it with server.shutdown(); server.server_close()."""
    cert, key = make_certificate(cert_dir)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.root = os.path.abspath(root)
    server.log_path = log_path
    server.log_lock = threading.Lock()
    server.requests = []
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, cert


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--log")
    parser.add_argument("--ready-file")
    args = parser.parse_args()
    server, _ = start_server(args.root, args.port, args.cert_dir, args.log)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("%d\n" % server.server_address[1])
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
