#!/usr/bin/env bash
# Takes docs/windows-console.png: the Windows build in a Wine console window
# (wineconsole, framed by Wine's own desktop) on a virtual X display, at the
# menu, with a stand-in device tool that lists a ready device. Not part of
# the tests. Arguments go to CMake's configure step, e.g.
# -DDIST_HOST=dist.example.com for banner line 6. With
# VTR_SCREENSHOT_DOWNLOAD=1 it takes docs/windows-download.png instead: a
# first run that fetches 7-Zip slowly, while the download's status line
# shows.
#
# Everything it makes stays in its build folder: the Wine prefix, the
# Chinese locale (found through LOCPATH; the system's locales are left as
# they are) and the scratch working folder.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program's name, from the one file the build reads too.
program=$(head -n 1 cmake/program_name.txt)
scripts/install_deps.sh cmake make @mingw @wine fonts-wine \
  xvfb xdotool imagemagick fonts-wqy-microhei locales

dir=${VTR_SCREENSHOT_DIR:-build-screenshot}
out=docs/windows-console.png
download=${VTR_SCREENSHOT_DOWNLOAD:-0}
[ "$download" = 1 ] && out=docs/windows-download.png
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# --fresh: without arguments the picture shows the unconfigured host, whatever
# an earlier run was given.
cmake --fresh --preset windows -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "$program"
x86_64-w64-mingw32-g++-posix -O2 -static -s -o "$dir/fake_tool.exe" tests/windows/fake_tool.cpp -lshell32
# The device tool's libraries must be whole DLLs, or the file check fetches them.
x86_64-w64-mingw32-g++-posix -O2 -static -s -shared -o "$dir/fake_dll.dll" tests/windows/fake_dll.cpp

# Wine shows a US English desktop, and no CJK text in its title bars, unless
# the locale exists.
if [ ! -e "$dir/locale/zh_CN.UTF-8/LC_CTYPE" ]; then
  mkdir -p "$dir/locale"
  localedef -i zh_CN -f UTF-8 "$dir/locale/zh_CN.UTF-8"
fi
# Given to Wine alone: this shell does not know the private locale.
zh=(env "LOCPATH=$dir/locale" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8)
export WINEPREFIX="$dir/wineprefix" WINEDEBUG=-all
# Wine's server folder (wine-XXXXXX) goes here, not into /tmp.
export TMPDIR="$dir/tmp"
mkdir -p "$TMPDIR"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

xvfb_pid=
cleanup() {
  timeout 30 wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# The first free display; Xvfb names it once it accepts clients.
rm -f "$dir/display"
Xvfb -displayfd 5 -screen 0 1000x720x24 -nolisten tcp 5>"$dir/display" </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
display=
for _ in $(seq 60); do
  display=$(cat "$dir/display")
  [ -n "$display" ] && break
  sleep 0.5
done
if [ -z "$display" ]; then
  echo "Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display"

if [ ! -e "$WINEPREFIX/system.reg" ]; then
  timeout 300 "${zh[@]}" wineboot -i >/dev/null 2>&1
fi
# Wine draws the console with the font named here; its default has no CJK.
timeout 60 "${zh[@]}" wine reg add 'HKCU\Console' /v FaceName /t REG_SZ /d "WenQuanYi Micro Hei Mono" /f >/dev/null 2>&1
# The console's caret blinks; hidden, it cannot make two pictures of the same
# screen differ.
timeout 60 "${zh[@]}" wine reg add 'HKCU\Console' /v CursorVisible /t REG_DWORD /d 0 /f >/dev/null 2>&1
# Debian's Wine does not find its own fonts; without Marlett the window's
# buttons show as letters.
mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"

# A working folder holding every runtime file, so that the run goes straight
# to the device check; the stand-in lists one ready device.
scratch="$dir/shot"
rm -rf "$scratch"
mkdir -p "$scratch/work/bin" "$scratch/work/mod" "$scratch/fake"
cp "$dir/$program.exe" "$scratch/work/"
cp "$dir/fake_tool.exe" "$scratch/work/bin/adb.exe"
cp "$dir/fake_tool.exe" "$scratch/work/bin/7z.exe"
for name in AdbWinApi.dll AdbWinUsbApi.dll; do
  cp "$dir/fake_dll.dll" "$scratch/work/bin/$name"
done
printf 'List of devices attached\n0123456789ABCDEF\tdevice\n\n' >"$scratch/fake/listing"
VTR_FAKE_DIR="Z:$(printf '%s' "$scratch/fake" | tr / '\\')"
export VTR_FAKE_DIR
# The stand-in PowerShell goes where the program looks for the real one, in
# the prefix's system folder; it serves what fake/server holds.
powershell=$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe
mkdir -p "$(dirname "$powershell")"
cp "$dir/fake_tool.exe" "$powershell"
if [ "$download" = 1 ]; then
  # 7-Zip is missing; the stand-in writes it in even pieces over 20 s.
  rm "$scratch/work/bin/7z.exe"
  mkdir -p "$scratch/fake/server/vtr/fw/bin"
  served=$scratch/fake/server/vtr/fw/bin/7z.exe
  cp "$dir/fake_tool.exe" "$served"
  head -c $((2800 * 1024 - $(stat -c %s "$served"))) /dev/zero >>"$served"
  echo 20 >"$served.slow"
fi

(cd "$scratch/work" && exec "${zh[@]}" wine explorer /desktop=vtr,1000x720 wineconsole "$program.exe") \
  </dev/null >/dev/null 2>&1 &
wine_pid=$!

# Waits (bounded) until the command CHECK succeeds; says WHAT did not happen
# else.
wait_for() {
  for _ in $(seq 240); do
    eval "$1" && return 0
    sleep 0.5
  done
  echo "$2" >&2
  exit 1
}
if [ "$download" = 1 ]; then
  # The status line appears within a second of the transfer's first bytes.
  wait_for '[ -s "$scratch/work/bin/7z.exe.tmp" ]' "the program never started to fetch 7z.exe"
  sleep 2
else
  # The menu follows the device listing at once; give Wine time to draw it.
  wait_for 'grep -qs "\"devices\"" "$scratch/fake/calls.log"' \
    "the program never asked for the device listing"
  sleep 3
fi

# The desktop's blue around the window goes: a border of that colour first,
# so that trimming starts from it even where the window touches the edge.
mkdir -p docs
import -window root "$scratch/screen.png"
background=$(convert "$scratch/screen.png" -format '%[pixel:p{999,719}]' info:)
# No time stamps in the file (PNG tIME, ImageMagick's date:create and
# date:modify): the same screen gives the same bytes.
convert "$scratch/screen.png" -bordercolor "$background" -border 1 -trim +repage \
  +set date:create +set date:modify -define png:exclude-chunks=date,time "$out"

# The download's run is ended with the rest of Wine.
[ "$download" = 1 ] && { echo "$out"; exit 0; }
# Choice 3 ends the run without touching the device, then one key for the
# exit prompt.
xdotool type 3
xdotool key Return
sleep 2
xdotool key x
for _ in $(seq 20); do
  kill -0 "$wine_pid" 2>/dev/null || break
  sleep 0.5
done
echo "$out"
