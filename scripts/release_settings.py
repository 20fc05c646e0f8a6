#!/usr/bin/env python3
"""The settings a release is made with, as scripts/release.sh records them
in build-settings.txt and scripts/verify_release.sh builds them again.
  scripts/release_settings.py args ARG...
      status 0 when every ARG is a CMake setting that a release may be
      made with (-DNAME=VALUE or -DNAME:TYPE=VALUE, NAME one of SETTINGS
      below, VALUE of its form); else names the first other one, status 1
  scripts/release_settings.py read FILE
      status 0 when every line of FILE is one that a release writes, and
      prints them; else names the first other line, status 1
The verifier reads a file that came from a server, so the file is data
only: a line is taken when it is one of the kinds a release writes, and
each CMake setting only with a name from a fixed list and a value of that
name's form. Nothing else can reach CMake: no launcher, toolchain file,
project include, generator or cache script, whatever it is called.
"""
import re
import sys

# The configure options a release may be made with, each with the form of
# its value: the server's host, the signer pins, the runtime files' list
# (by its name beside the settings, or none) and the build's bounds.
BOUND = r"[1-9][0-9]{0,6}"
SETTINGS = {
    "DIST_HOST": r"[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?(?::[1-9][0-9]{0,4})?",
    "VTR_UPDATE_SIGNERS": r"(?:[0-9A-Fa-f]{64}(?:;[0-9A-Fa-f]{64}){0,7})?",
    "VTR_RUNTIME_FILES": r"(?:runtime-files\.sha256)?",
    "VTR_DEVICE_TOOL_SECONDS": BOUND,
    "VTR_DOWNLOAD_SECONDS": BOUND,
    "VTR_DOWNLOAD_MIN_RATE": BOUND,
    "VTR_VERSION_CHECK_SECONDS": BOUND,
    "VTR_DOWNLOAD_MAX_MIB": BOUND,
}
TYPES = ("STRING", "FILEPATH")
SETTING = re.compile(r"-D([A-Z_]+)(?::([A-Z]+))?=(.*)", re.DOTALL)

# The other lines a release writes: a comment, the version, the commit it
# was made from and the repository that holds it, the compiler's own first
# line, and the values the build has of what the page states.
PRINTABLE = r"[\x20-\x7e]+"
LINES = (
    re.compile(r"#" + PRINTABLE),
    re.compile(r"version [0-9]{4}\.[0-9]{2}\.[0-9]{2}"),
    re.compile(r"source (?:[0-9a-f]{40}|[0-9a-f]{64})(?: with changes)?|source unknown"),
    re.compile(r"repository https://[A-Za-z0-9.-]+(?::[0-9]{1,5})?(?:/[A-Za-z0-9._~%+/-]*)?"),
    re.compile(r"compiler " + PRINTABLE),
    re.compile(r"setting VTR_[A-Z0-9_]{1,40} " + BOUND),
)
# Each of these once, and only once.
ONCE = ("version", "source", "compiler")
# And these at most once.
AT_MOST_ONCE = ("repository",)


def setting_error(arg):
    """None when `arg` is a setting a release may be made with; else why not."""
    match = SETTING.fullmatch(arg)
    if not match:
        return "is not -DNAME=VALUE"
    name, kind, value = match.groups()
    if name not in SETTINGS:
        return "sets %s, not one of %s" % (name, ", ".join(SETTINGS))
    if kind is not None and kind not in TYPES:
        return "gives %s the type %s, not one of %s" % (name, kind, ", ".join(TYPES))
    if not re.fullmatch(SETTINGS[name], value):
        return "gives %s a value of another form" % name
    return None


def shown(text):
    """`text` with every byte outside printable ASCII as \\xNN, so that a
    line names itself without reaching the terminal as a control."""
    return "".join(c if " " <= c <= "~" else "\\x%02x" % ord(c) for c in text)


def read_error(data):
    """None when the bytes `data` are lines a release writes; else why not."""
    if not data.endswith(b"\n"):
        return "it does not end with a line end"
    text = data.decode("latin-1")
    seen = dict.fromkeys(ONCE + AT_MOST_ONCE, 0)
    for number, line in enumerate(text[:-1].split("\n"), 1):
        if line.startswith("cmake "):
            why = setting_error(line[len("cmake "):])
        else:
            why = None if any(form.fullmatch(line) for form in LINES) else "is no line a release writes"
        if why is not None:
            return "line %d %s: %s" % (number, why, shown(line))
        kind = line.split(" ", 1)[0]
        if kind in seen:
            seen[kind] += 1
            if seen[kind] > 1:
                return "line %d is a second %s line: %s" % (number, kind, shown(line))
    missing = [kind for kind in ONCE if seen[kind] == 0]
    return "it has no %s line" % " and no ".join(missing) if missing else None


def main(argv):
    if len(argv) >= 2 and argv[1] == "args":
        for arg in argv[2:]:
            why = setting_error(arg)
            if why is not None:
                print("%s %s" % (shown(arg), why), file=sys.stderr)
                return 1
        return 0
    if len(argv) == 3 and argv[1] == "read":
        with open(argv[2], "rb") as f:
            data = f.read()
        why = read_error(data)
        if why is not None:
            print(why, file=sys.stderr)
            return 1
        sys.stdout.write(data.decode("ascii"))
        return 0
    print(__doc__.split("\n\n")[0], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
