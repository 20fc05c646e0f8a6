#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGS...]
# PREFIX is a Wine prefix folder, made on first use.
set -e
if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
WINEPREFIX=$1
shift
export WINEPREFIX
# Wine's own notices would land in the program's standard error.
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs when a prefix is made, no menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Console programs need no display; an inherited one would only slow a
# prefix's first start.
unset DISPLAY WAYLAND_DISPLAY
# A server that outlives each program by a minute: one that shuts down as the
# last program ends can drop the next program as it connects ("wine client
# error: recvmsg: Connection reset by peer"). When one runs already, this
# one gives up at once.
wineserver -p60 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
