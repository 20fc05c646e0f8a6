#!/usr/bin/env python3
"""Fetches what a published tree offers from the server that serves it, as
the program and a browser fetch it (HTTPS to HOST, the system's trust), and
compares each answer with the tree's own bytes:
  scripts/served_check.py HOST[:PORT] SITE
the version check (the build; with a bridge, the bridge for a build older
than it too), the page, the download folder's SHA256SUMS and the runtime
files. Prints one line per address that does not answer so and exits 1;
exits 0, silent, when all do. scripts/upload.sh runs it after the switch:
an upload that the server cannot serve is no success."""
import hashlib
import http.client
import os
import re
import ssl
import sys

TOP = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
with open(os.path.join(TOP, "cmake", "program_name.txt"), encoding="ascii") as f:
    EXE = f.readline().strip() + ".exe"
# Older than any build: the version check offers the bridge to it, when
# the tree holds one, and else the build.
OLDEST = "0000.00.00"
TIMEOUT = 60


def first_line(path):
    with open(path, encoding="utf-8") as f:
        return f.readline().strip()


def digest_of_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def expected(site):
    """(address path, what it is, SHA-256 of the answer it must give)."""
    device = first_line(os.path.join(TOP, "cmake", "device_id.txt"))
    with open(os.path.join(TOP, "cmake", "runtime_file_names.txt"), encoding="utf-8") as f:
        runtime = [line.strip() for line in f if line.strip()]
    vtr = os.path.join(site, "vtr")
    check = "/vtr/fw/vercheck.php?dev=%s&ver=%%s" % device
    build = digest_of_file(os.path.join(vtr, "download", EXE))
    wanted = []
    bridge = os.path.join(vtr, "fw", "bridge")
    if os.path.isfile(os.path.join(bridge, EXE)):
        bridge_version = first_line(os.path.join(bridge, "VERSION"))
        if not re.fullmatch(r"[0-9]{4}\.[0-9]{2}\.[0-9]{2}", bridge_version):
            raise ValueError("%s/VERSION holds no version" % bridge)
        wanted.append((check % bridge_version, "the version check (the build)", build))
        wanted.append((check % OLDEST, "the version check (the bridge)", digest_of_file(os.path.join(bridge, EXE))))
    else:
        wanted.append((check % OLDEST, "the version check (the build)", build))
    wanted.append(("/vtr/", "the page", digest_of_file(os.path.join(vtr, "index.html"))))
    wanted.append(("/vtr/download/SHA256SUMS", "the download's SHA256SUMS",
                   digest_of_file(os.path.join(vtr, "download", "SHA256SUMS"))))
    for name in runtime:
        wanted.append(("/vtr/fw/bin/" + name, "a runtime file", digest_of_file(os.path.join(vtr, "fw", "bin", name))))
    return wanted


def fetch(host, path, context):
    """(status, SHA-256 of the body) of one GET."""
    # HOST:PORT as the program's address may be; 443 by default.
    connection = http.client.HTTPSConnection(host, context=context, timeout=TIMEOUT)
    try:
        connection.request("GET", path, headers={"User-Agent": "VTR upload check"})
        response = connection.getresponse()
        digest = hashlib.sha256()
        while True:
            block = response.read(1 << 16)
            if not block:
                break
            digest.update(block)
        return response.status, digest.hexdigest()
    finally:
        connection.close()


def main():
    if len(sys.argv) != 3:
        print("usage: scripts/served_check.py HOST[:PORT] SITE", file=sys.stderr)
        return 2
    host, site = sys.argv[1:]
    try:
        wanted = expected(site)
    except (OSError, ValueError) as error:
        print("%s cannot be read: %s" % (site, error))
        return 1
    context = ssl.create_default_context()
    failed = 0
    for path, what, want in wanted:
        address = "https://%s%s" % (host, path)
        try:
            status, have = fetch(host, path, context)
        except (OSError, http.client.HTTPException) as error:
            print("%s (%s) cannot be fetched: %s" % (address, what, error))
            failed += 1
            continue
        if status != 200:
            print("%s (%s) answers %d" % (address, what, status))
            failed += 1
        elif have != want:
            print("%s (%s) answers other bytes than the tree's" % (address, what))
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
