#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with MinGW-w64 (warnings as
# errors) and runs them under Wine: the unit tests, and the end-to-end tests
# of tests/windows/ against Wine's own command interpreter; then checks the
# release exe that scripts/release.sh makes. Wine keeps its
# prefix in the build folder, so the user's ~/.wine is never touched.
#   scripts/test_windows.sh [wine|release]     default: both, in this order
# "release" needs the build folder that "wine" makes (its stand-in tool,
# prefix and loopback host); it builds it when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
case $what in
  all | wine | release) ;;
  *) echo "usage: scripts/test_windows.sh [wine|release]" >&2; exit 2 ;;
esac
# openssl and osslsigncode: the signature tests' throwaway keys and signed
# builds; python3-pefile, librsvg2-bin and icoutils: the release exe's checks;
# g++ and libssl-dev: the maker's build check, built for this machine;
# softhsm2, libengine-pkcs11-openssl and opensc: the release signed with a
# key in a token.
scripts/install_deps.sh cmake make python3 googletest @mingw @wine openssl osslsigncode \
  python3-pefile librsvg2-bin icoutils g++ libssl-dev softhsm2 libengine-pkcs11-openssl opensc

dir=build-windows-tests
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset windows-tests -B "$dir" >/dev/null
cmake --build "$dir" -j "$jobs"
status=0
# The one Wine noise the tests leave out of the program's error output
# (tests/support/wine.py) is noted here each time, and counted below.
noise=$dir/wine-exit-noise.log
rm -f "$noise"
if [ "$what" != release ]; then
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=$?
fi
# The release exe (tests/release/): what Windows reads from it, the same bytes
# from two folders, signing, the scripts' own behaviour, and the signed exe
# under Wine with this build's stand-ins. Debian's own Python sees
# python3-pefile.
# The prefix's server stays from the first Wine program to the last, as in
# the CTest run (its fixture wine_server), and goes with whatever a failed
# test left running.
if [ "$what" != wine ]; then
  prefix=$PWD/$dir/wineprefix
  if cmake/wine-run.sh "$prefix" --start; then
    timeout -k 10 2400 /usr/bin/python3 tests/release/test_release.py --windows-tests "$dir" || status=$?
  else
    echo "test_windows.sh: the Wine server of $prefix did not start" >&2
    status=1
  fi
  cmake/wine-run.sh "$prefix" --stop
fi
# The tests that ran once more, Wine having lost a process start
# (tests/support/wine.py, cmake/wine-run-once-more.py), as the CTest run
# noted them: the phase's last lines say so too.
if [ "$what" != release ]; then
  cmake/wine-run-once-more.py "$PWD/$dir/wineprefix" --report
fi
if [ -s "$noise" ]; then
  echo "test_windows.sh: Wine's ld.so failed its exit assertion in $(wc -l <"$noise") run(s), left out of their error output:"
  cat "$noise"
fi
exit "$status"
