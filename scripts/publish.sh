#!/usr/bin/env bash
# Lays out the distribution server's tree for one release:
#   scripts/publish.sh RELEASE_DIR RUNTIME_DIR OUT_DIR
# RELEASE_DIR is what scripts/release.sh wrote (the exe, VERSION, SHA256SUMS,
# runtime-files.sha256); RUNTIME_DIR holds the four runtime files exactly as
# they are to be served. OUT_DIR becomes, or is brought up to date as, the
# web root of server/: vtr/index.html and its stylesheet (the address the
# program's banner prints), vtr/download/ with the published build, and
# vtr/fw/ with the version check and the runtime files. Nothing in OUT_DIR
# changes unless every check passes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

refuse() {
  echo "publish.sh: $*" >&2
  exit 1
}

[ $# -eq 3 ] || refuse "usage: scripts/publish.sh RELEASE_DIR RUNTIME_DIR OUT_DIR"
release=$1
runtime=$2
out=$3
exe=03_zide30vera_sw.exe
device=ZTE_F30BPRO_SW
runtime_names=(adb.exe AdbWinApi.dll AdbWinUsbApi.dll 7z.exe)
version_form='^[0-9]{4}\.[0-9]{2}\.[0-9]{2}$'

for f in "$exe" VERSION SHA256SUMS runtime-files.sha256; do
  [ -f "$release/$f" ] || refuse "$release/$f is missing: give the folder that scripts/release.sh wrote"
done
[ -d "$runtime" ] || refuse "$runtime is no folder"

# The release's own checksums first: they say which exe this release is.
grep -Eq "^[0-9a-f]{64} [ *]$exe\$" "$release/SHA256SUMS" ||
  refuse "$release/SHA256SUMS names no $exe"
(cd "$release" && sha256sum --quiet --strict -c SHA256SUMS >/dev/null 2>&1) ||
  refuse "$release/SHA256SUMS does not match the files beside it"

version=$(head -n 1 "$release/VERSION")
[[ $version =~ $version_form ]] || refuse "$release/VERSION holds \"$version\", not YYYY.MM.DD"
[ "$(wc -l < "$release/VERSION")" -le 1 ] || refuse "$release/VERSION holds more than one line"
# A Windows exe states its own version; the server must offer it as that one.
if [ "$(head -c 2 "$release/$exe")" = MZ ]; then
  scripts_python=/usr/bin/python3
  "$here/scripts/install_deps.sh" python3-pefile
  resource=$("$scripts_python" - "$release/$exe" <<'PY'
import sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=False)
info = pe.VS_FIXEDFILEINFO[0]
print("%04d.%02d.%02d" % (info.FileVersionMS >> 16, info.FileVersionMS & 0xffff, info.FileVersionLS >> 16))
PY
  ) || refuse "$release/$exe carries no readable version resource"
  [ "$resource" = "$version" ] ||
    refuse "$release/$exe says it is version $resource, VERSION says $version"
fi

# The runtime files: exactly the four, each as the release pinned it.
list=$release/runtime-files.sha256
for name in "${runtime_names[@]}"; do
  [ "$(grep -Ec "^[0-9a-fA-F]{64} [ *]$name\$" "$list")" -eq 1 ] ||
    refuse "$list must name $name exactly once"
  [ -f "$runtime/$name" ] || refuse "$runtime/$name is missing"
done
[ "$(grep -c . "$list")" -eq ${#runtime_names[@]} ] || refuse "$list names files other than the four runtime files"
for name in "${runtime_names[@]}"; do
  want=$(grep -E " [ *]$name\$" "$list" | cut -c1-64 | tr 'A-F' 'a-f')
  have=$(sha256sum "$runtime/$name" | cut -c1-64)
  [ "$want" = "$have" ] || refuse "$runtime/$name does not match the release's list (sha256 $have, pinned $want)"
done

# Never back: a build already published that is as new or newer stays.
published=$out/vtr/download/VERSION
if [ -f "$published" ]; then
  old=$(head -n 1 "$published")
  if [[ ! $old =~ $version_form ]] || [[ ! "$old" < "$version" ]]; then
    refuse "$out already publishes version $old; $version is not newer"
  fi
fi

# Who signed the exe: the SHA-256 of its signer's public key, as the
# program's pins are written. An unsigned release says so on the page.
signer_pin=
if command -v osslsigncode >/dev/null && command -v openssl >/dev/null; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  if osslsigncode extract-signature -in "$release/$exe" -out "$tmp/sig.der" >/dev/null 2>&1; then
    serial=$(openssl pkcs7 -inform DER -in "$tmp/sig.der" -print 2>/dev/null |
      awk '/issuer_and_serial:/ {f = 1; next} f && $1 == "serial:" {print $2; exit}')
    case $serial in
      0x*) serial=${serial#0x} ;;
      *) serial=$(printf '%X' "$serial") ;;
    esac
    openssl pkcs7 -inform DER -in "$tmp/sig.der" -print_certs 2>/dev/null |
      awk -v dir="$tmp" '/BEGIN CERT/ {n++} n {print > (dir "/cert" n ".pem")}'
    for cert in "$tmp"/cert*.pem; do
      [ -f "$cert" ] || continue
      s=$(openssl x509 -in "$cert" -noout -serial | cut -d= -f2)
      if [ "$(echo "$s" | sed 's/^0*//')" = "$(echo "$serial" | tr a-f A-F | sed 's/^0*//')" ]; then
        signer_pin=$(openssl x509 -in "$cert" -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum | cut -c1-64)
      fi
    done
  fi
fi

size=$(stat -c %s "$release/$exe")
sha=$(sha256sum "$release/$exe" | cut -c1-64)

stage=$(mktemp -d "${out%/}.publish.XXXXXX")
trap 'rm -rf "$stage" ${tmp:+"$tmp"}' EXIT
mkdir -p "$stage/vtr/fw/bin" "$stage/vtr/download"
cp "$here/server/vercheck.php" "$stage/vtr/fw/vercheck.php"
for name in "${runtime_names[@]}"; do
  cp "$runtime/$name" "$stage/vtr/fw/bin/$name"
done
cp "$release/$exe" "$release/SHA256SUMS" "$stage/vtr/download/"
cp "$here/server/site/style.css" "$here/server/site/favicon.ico" "$stage/vtr/"
python3 - "$here/server/site/index.html.in" "$stage/vtr/index.html" \
  "$version" "$size" "$sha" "$signer_pin" "$exe" "$device" <<'PY'
import sys
template, target, version, size, sha, pin, exe, device = sys.argv[1:]
size = int(size)
facts = {
    "@VERSION@": version,
    "@SIZE@": "{:,}".format(size),
    "@SIZE_KB@": "%.1f" % (size / 1024),
    "@SHA256@": sha,
    "@SIGNER_PIN@": pin if pin else "（此版本未签名）",
    "@EXE@": exe,
    "@DEVICE@": device,
}
with open(template, encoding="utf-8") as f:
    page = f.read()
for key, value in facts.items():
    page = page.replace(key, value)
with open(target, "w", encoding="utf-8") as f:
    f.write(page)
PY
printf '%s\n' "$version" > "$stage/vtr/download/VERSION"

mkdir -p "$out"
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
# The version last, so that a server that reads the folder meanwhile never
# offers a version whose build is not there yet.
mv "$stage/vtr/download/VERSION" "$stage/VERSION"
cp -R "$stage/vtr" "$out/"
cp "$stage/VERSION" "$out/vtr/download/VERSION"
echo "published version $version for $device into $out"
echo "upload the whole of $out to the web root that server/nginx-site.conf names, so that:"
(cd "$out" && find vtr -type f ! -path vtr/download/VERSION | LC_ALL=C sort | sed 's|^|  /|')
echo "  /vtr/download/VERSION   (last: until it is there, the server offers the previous version)"
