#!/usr/bin/env bash
# Takes docs/info-page.png: the information page that scripts/publish.sh
# makes, served by server/'s nginx and PHP-FPM configuration, as headless
# Chromium draws it at a phone's width. The release shown is the Windows
# build for dist.example.com, unsigned, with stand-ins for the runtime files;
# the picture carries no time stamp, so taking it again on unchanged sources
# leaves the file as it is. Not part of the tests (they load the same page).
set -euo pipefail
cd "$(dirname "$0")/.."
# The program's name, from the one file the build reads too.
program=$(head -n 1 cmake/program_name.txt)
scripts/install_deps.sh cmake make @mingw python3 python3-pefile openssl nginx-light php-fpm \
  chromium fonts-wqy-microhei imagemagick

dir=${VTR_SCREENSHOT_DIR:-build-screenshot-page}
out=docs/info-page.png
rm -rf "$dir/page"
mkdir -p "$dir/page/release" "$dir/page/runtime" "$dir/page/site" "$dir/page/www"
dir=$(cd "$dir" && pwd)
page=$dir/page
# nginx's workers and PHP run as nobody when this runs as root.
chmod 755 "$dir" "$page"
stack=
cleanup() {
  [ -n "$stack" ] && kill "$stack" 2>/dev/null && wait "$stack" 2>/dev/null
  true
}
trap cleanup EXIT

cmake --fresh --preset windows -B "$dir" -DDIST_HOST=dist.example.com >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "$program" >/dev/null

mapfile -t runtime_names <cmake/runtime_file_names.txt
for f in "${runtime_names[@]}"; do echo "stand-in for $f" >"$page/runtime/$f"; done
cp "$dir/$program.exe" "$page/release/"
head -n 1 VERSION >"$page/release/VERSION"
(cd "$page/runtime" && sha256sum "${runtime_names[@]}") >"$page/release/runtime-files.sha256"
package=$(python3 scripts/package.py "$page/release" "$page/runtime")
{ echo "version $(cat "$page/release/VERSION")"; cat "$dir/effective-settings.txt"; } >"$page/release/build-settings.txt"
(cd "$page/release" && sha256sum "$program.exe" runtime-files.sha256 "$package" build-settings.txt >SHA256SUMS)
scripts/publish.sh "$page/release" "$page/runtime" "$page/site" >/dev/null
scripts/upload.sh "$page/site" "$page/www" >/dev/null

python3 tests/support/web_stack.py --root "$page/www" --prefix "$page/stack" \
  --ready-file "$page/ready" >"$page/stack.out" 2>&1 &
stack=$!
for _ in $(seq 100); do [ -s "$page/ready" ] && break; sleep 0.1; done
[ -s "$page/ready" ] || { cat "$page/stack.out" >&2; exit 1; }
read -r https_port _ _ <"$page/ready"
spki=$(python3 -c 'import sys; sys.path.insert(0, "tests/support"); import web_stack; print(web_stack.spki_hash(sys.argv[1]))' \
  "$page/stack/tls/server.pem")

# A phone's width, and the height of three of its screens: the heading, what
# the program does, the two downloads (the build and the full package) with
# their facts, and what a user needs.
HOME=$page timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync --hide-scrollbars \
  --user-data-dir="$page/chromium" --ignore-certificate-errors-spki-list="$spki" \
  --window-size=390,2680 --screenshot="$page/shot.png" "https://127.0.0.1:$https_port/vtr/" >/dev/null 2>&1
convert "$page/shot.png" +set date:create +set date:modify -define png:exclude-chunks=date,time "$out"
echo "$out"
