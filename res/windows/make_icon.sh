#!/usr/bin/env bash
# Makes icon.ico from icon.svg: 16, 24, 32 and 48 px as bitmaps (what older
# shells and small views read) and 256 px as PNG (what Explorer's large views
# read). The .ico is kept in the repository beside its source, so the release
# exe's bytes depend only on the compiler, not on the renderer's version.
#   res/windows/make_icon.sh            writes icon.ico
#   res/windows/make_icon.sh --check    fails when icon.ico is not what icon.svg gives
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/install_deps.sh" librsvg2-bin icoutils

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bitmaps=()
for size in 16 24 32 48; do
  rsvg-convert -w "$size" -h "$size" -o "$tmp/$size.png" "$here/icon.svg"
  bitmaps+=("$tmp/$size.png")
done
rsvg-convert -w 256 -h 256 -o "$tmp/256.png" "$here/icon.svg"
icotool -c -o "$tmp/icon.ico" "${bitmaps[@]}" -r "$tmp/256.png"

if [ "${1:-}" = --check ]; then
  if ! cmp -s "$tmp/icon.ico" "$here/icon.ico"; then
    echo "res/windows/icon.ico is not what icon.svg gives: run res/windows/make_icon.sh" >&2
    exit 1
  fi
else
  cp "$tmp/icon.ico" "$here/icon.ico"
fi
