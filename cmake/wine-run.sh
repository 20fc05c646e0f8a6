#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGS...]
# PREFIX is a Wine prefix folder, made on first use; PREFIX.lock and PREFIX.tmp
# go beside it.
#   wine-run.sh PREFIX --start   the prefix made and its server started to
#                                stay until --stop (a test run's first step)
#   wine-run.sh PREFIX --stop    that server and every program of it ended
set -e
if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...] | PREFIX --start | PREFIX --stop" >&2
  exit 2
fi
WINEPREFIX=$1
shift
export WINEPREFIX
# Wine keeps its server's socket in a wine-XXXXXX folder under TMPDIR and
# finds the server there again: one TMPDIR per prefix, beside it, so that
# nothing is left in /tmp. Whoever stops the server (wineserver -k) names
# the same folder.
TMPDIR=$WINEPREFIX.tmp
export TMPDIR
mkdir -p "$TMPDIR"
# Wine's own notices would land in the program's standard error. A test
# asks for Wine's trace of process starts and of ended jobs instead
# (VTR_WINE_TRACE_STARTS=1), takes it out of the output again and learns
# from it which starts Wine lost (tests/support/wine.py).
if [ "${VTR_WINE_TRACE_STARTS:-}" = 1 ]; then
  export WINEDEBUG=-all,trace+process,trace+sync
else
  export WINEDEBUG=-all
fi
# No Mono or Gecko installer dialogs when a prefix is made, no menu entries.
# A caller's own overrides (a test that makes Wine prefer a native DLL) come
# after these.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
# Console programs need no display; an inherited one would only slow a
# prefix's first start.
unset DISPLAY WAYLAND_DISPLAY
# Debian's wineserver quits the moment its last program ends, and drops a
# program that connects just then ("wine client error: recvmsg: Connection
# reset by peer"): that program ends at its start with no output. So the
# server is started here to stay a minute longer; a test run starts it with
# --start to stay until its last test's --stop, so that no program of the
# run can meet a server on its way out, however long a pause between two.
# Wine's own background programs (services.exe and the like) start with the
# first program of a server and keep its standard handles open for as long
# as the server lives, which would keep a test runner reading that program's
# output waiting; so a new server is first given a program of no account,
# with no standard handles, and a made prefix. The lock lets one caller do
# this while the others wait. File descriptor 9 must reach neither.
mkdir -p "$WINEPREFIX"
exec 9>"$WINEPREFIX.lock"
if ! flock -w 300 9; then
  echo "wine-run.sh: $WINEPREFIX.lock still held after 300 s" >&2
  exit 125
fi
case $1 in
  --stop)
    # Whatever a run left behind goes with its server.
    wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
    exit 0 ;;
  --start)
    # A server that a program started without this script would keep its
    # own persistence: it goes first.
    wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -p </dev/null >/dev/null 2>&1 9>&-
    # The prefix is made, or brought up to date, here and now: a prefix
    # that wineboot is still filling has programs of system32 missing
    # ("Can't recognize 'C:\windows\system32\...'" from cmd).
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&-
    exit 0 ;;
esac
if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
fi
exec 9>&-
exec wine "$@"
