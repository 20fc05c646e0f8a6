#!/usr/bin/env python3
"""Runs a GoogleTest program under Wine as cmake/wine-run.sh does, and once
more when Wine lost its start; keeps the log of the tests that ran once more.
  wine-run-once-more.py PREFIX PROGRAM [ARGS...]
  wine-run-once-more.py PREFIX --clear    the log emptied (a test run's first
                                          step)
  wine-run-once-more.py PREFIX --report [--terminal]
                                          how many tests ran once more and
                                          which, when any did (a test run's
                                          last step); with --terminal on the
                                          terminal too, if its output is not

A Wine process whose connection to the wineserver breaks while it starts
ends at once with exit status 0 and not a byte on either output (Wine's
client ends its thread with status 0 when the server goes), which is what
Wine 8 on a busy machine now and then does to a new process
(docs/testing.md). A GoogleTest program writes its first line before
anything else, so that ending is no run of the program's: it runs once
more, printed with the program, its arguments and its time, and noted in
the log of lost starts (wine-lost-starts.log beside the prefix, or
VTR_WINE_LOST_STARTS_LOG), where tests/support/wine.py notes the end-to-end
tests that ran once more too. The same ending a second time fails. Any other ending
stands as it is: a crash before main (abort()'s exit code 3, a fault's
status) fails at once.

Both outputs are passed on as they come, so that a hang shows its last
line, and nothing is written to disk but the log."""
import os
import select
import subprocess
import sys
import time

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine-run.sh")


def lost_starts_log(prefix):
    return os.environ.get("VTR_WINE_LOST_STARTS_LOG") or os.path.join(
        os.path.dirname(os.path.abspath(prefix)), "wine-lost-starts.log")


def once(args):
    """One run, both outputs passed on as they come: its exit status,
    whether it wrote anything, and its time in ms."""
    started = time.monotonic()
    proc = subprocess.Popen([RUN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sinks = {proc.stdout.fileno(): sys.stdout.buffer, proc.stderr.fileno(): sys.stderr.buffer}
    wrote = False
    reading = list(sinks)
    ended = False
    while reading:
        # A process that Wine started in the background may hold the
        # outputs after the program has ended: what is there then is read,
        # and no more waited for.
        ready, _, _ = select.select(reading, [], [], 0 if ended else 0.2)
        if not ready and ended:
            break
        for fd in ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                reading.remove(fd)
                continue
            wrote = True
            sinks[fd].write(chunk)
            sinks[fd].flush()
        ended = ended or proc.poll() is not None
    code = proc.wait()
    proc.stdout.close()
    proc.stderr.close()
    return code, wrote, int((time.monotonic() - started) * 1000)


def note(prefix, text):
    """Notes a test that runs once more, a line of `text` naming it first."""
    sys.stderr.write(text)
    sys.stderr.flush()
    with open(lost_starts_log(prefix), "a") as log:
        log.write(text)


def report(prefix):
    """What the log holds, as the end of a test run says it; "" for none."""
    try:
        with open(lost_starts_log(prefix)) as log:
            lines = log.readlines()
    except FileNotFoundError:
        return ""
    if not lines:
        return ""
    return "%d test(s) ran once more, Wine having lost a start:\n%s" % (
        len(lines), "".join("  " + line for line in lines))


def main(args):
    if len(args) < 2:
        sys.exit("usage: wine-run-once-more.py PREFIX PROGRAM [ARGS...] | PREFIX --clear | PREFIX --report [--terminal]")
    if args[1] == "--clear":
        open(lost_starts_log(args[0]), "w").close()
        return 0
    if args[1] == "--report":
        text = report(args[0])
        sys.stdout.write(text)
        # CTest shows no output of a test that passed: there it goes on the
        # terminal too, where there is one.
        if text and args[2:] == ["--terminal"] and not os.isatty(1):
            try:
                with open("/dev/tty", "w") as tty:
                    tty.write(text)
            except OSError:
                pass
        return 0
    run = " ".join([os.path.basename(args[1]), *args[2:]])
    code, wrote, ms = once(args)
    if code == 0 and not wrote:
        note(args[0], "%s: ended with exit code 0 after %d ms and no output; Wine lost its start, "
                      "it runs once more\n" % (run, ms))
        code, wrote, ms = once(args)
        if code == 0 and not wrote:
            sys.stderr.write("%s: ended with exit code 0 and no output again: it ran no test\n" % run)
            return 1
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
