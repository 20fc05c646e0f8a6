#!/usr/bin/env bash
# Lays out the distribution server's tree for one release:
#   scripts/publish.sh [--new-signer] [--bridge BRIDGE_DIR] RELEASE_DIR RUNTIME_DIR OUT_DIR
# RELEASE_DIR is what scripts/release.sh wrote (the exe, VERSION, SHA256SUMS,
# runtime-files.sha256, build-settings.txt: the page states the waits that
# the build has from it); RUNTIME_DIR holds the four runtime files exactly as
# they are to be served. OUT_DIR becomes, or is brought up to date as, the
# tree that scripts/upload.sh puts on the server: vtr/index.html and its
# stylesheet (the address the program's banner prints), vtr/download/ with
# the published build and its checksums, and vtr/fw/ with the version check
# and the runtime files. Nothing in OUT_DIR changes unless every check
# passes; one publish at a time holds OUT_DIR's lock.
#
# Every judgement of a build (what it is, the version it states, who signed
# it, whether its signature holds and carries nothing but at most an RFC
# 3161 time stamp, the keys it pins) is the program's own code
# (tools/build_check, built for this machine). osslsigncode only shows
# whether the signer's chain verifies against VTR_SIGN_CERT, the
# certificate it was signed with, or the roots that Windows trusts
# (VTR_PUBLIC_ROOTS): what Windows shows as the publisher, and so what the
# page tells the user. When OUT_DIR publishes a signed build, the next one must
# be signed with the same key: every build already out refuses any other.
# --new-signer publishes it anyway, with a warning.
#
# The page tells the user what Windows shows for this build, which depends
# on where its signer's chain ends: at a root that Windows trusts (a CA's
# certificate), at the maker's own certificate or CA, or nowhere (unsigned).
# VTR_PUBLIC_ROOTS (default: the system's CA certificates, standing in for
# Windows' root program) names the roots, PEM. The page also names where
# the source is: the repository and commit that build-settings.txt records.
#
# The release's full package (03_zide30vera_sw-VERSION.zip, named in its
# SHA256SUMS) must hold exactly this exe and these runtime files; it is
# published beside the build and offered on the page.
#
# --bridge BRIDGE_DIR publishes a change of key: RELEASE_DIR is signed by
# the new key, BRIDGE_DIR (what scripts/release.sh wrote for an older
# version) by the key it replaces, pinning both. The version check offers
# the bridge to every build older than it and RELEASE_DIR's build to the
# rest; the bridge stays in OUT_DIR for the releases that follow.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# Whatever the maker's umask, the tree is for every reader of the server.
umask 022

refuse() {
  echo "publish.sh: $*" >&2
  exit 1
}

new_signer=0
bridge=
while [ $# -gt 0 ]; do
  case $1 in
    --new-signer) new_signer=1; shift ;;
    --bridge) [ $# -ge 2 ] || break; bridge=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 3 ] || refuse "usage: scripts/publish.sh [--new-signer] [--bridge BRIDGE_DIR] RELEASE_DIR RUNTIME_DIR OUT_DIR"
release=$1
runtime=$2
out=$3
# The program's name, from the one file the build reads too.
program=$(head -n 1 "$here/cmake/program_name.txt")
exe=$program.exe
[[ $program =~ ^[A-Za-z0-9_]{1,64}$ ]] || refuse "cmake/program_name.txt holds \"$program\", not 1 to 64 of A-Z, a-z, 0-9 and _"
device=$(head -n 1 "$here/cmake/device_id.txt")
[[ $device =~ ^[A-Z0-9_]{1,32}$ ]] || refuse "cmake/device_id.txt holds \"$device\", not 1 to 32 of A-Z, 0-9 and _"
# The four names come from the one list the build reads too.
mapfile -t runtime_names <"$here/cmake/runtime_file_names.txt"
version_form='^[0-9]{4}\.[0-9]{2}\.[0-9]{2}$'

for f in "$exe" VERSION SHA256SUMS runtime-files.sha256 build-settings.txt; do
  [ -f "$release/$f" ] || refuse "$release/$f is missing: give the folder that scripts/release.sh wrote"
done
[ -d "$runtime" ] || refuse "$runtime is no folder"

# The release's own checksums first: they say which exe this release is.
grep -Eq "^[0-9a-f]{64} [ *]$exe\$" "$release/SHA256SUMS" ||
  refuse "$release/SHA256SUMS names no $exe"
(cd "$release" && sha256sum --quiet --strict -c SHA256SUMS >/dev/null 2>&1) ||
  refuse "$release/SHA256SUMS does not match the files beside it"

# The waits the page tells the user of, as this build has them.
setting() {
  local value
  value=$(sed -n "s/^setting $1 \([1-9][0-9]*\)\$/\1/p" "$release/build-settings.txt" | tail -n 1)
  [ -n "$value" ] ||
    refuse "$release/build-settings.txt states no $1: make the release again with this scripts/release.sh"
  echo "$value"
}
page_settings=()
for name in VTR_DOWNLOAD_SECONDS VTR_DOWNLOAD_MIN_RATE VTR_STALL_NOTICE_MS VTR_HELD_FILE_WAIT_MS; do
  page_settings+=("$(setting "$name")")
done

# Where the source of this build is, for anyone to check it from the page
# alone: the repository and the commit, when the release recorded both and
# the build was made from that commit as it stands.
source_url=$(sed -n 's/^repository //p' "$release/build-settings.txt" | tail -n 1)
source_commit=$(sed -n 's/^source //p' "$release/build-settings.txt" | tail -n 1)
url_form='^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._~%+/-]*)?$'
if [ -z "$source_url" ]; then
  source_said="it records no repository (VTR_SOURCE_URL for scripts/release.sh)"
elif [[ ! $source_url =~ $url_form ]]; then
  refuse "$release/build-settings.txt names the repository \"$source_url\", not an https:// address"
elif [[ ! $source_commit =~ ^[0-9a-f]{40}$ ]]; then
  source_said="it was built from \"${source_commit:-no commit}\", not from a commit as it stands"
else
  source_said=
fi
if [ -n "$source_said" ]; then
  echo "publish.sh: warning: the page cannot say where the source of this build is: $source_said" >&2
  source_url=
  source_commit=
fi

version=$(head -n 1 "$release/VERSION")
[[ $version =~ $version_form ]] || refuse "$release/VERSION holds \"$version\", not YYYY.MM.DD"
[ "$(wc -l < "$release/VERSION")" -le 1 ] || refuse "$release/VERSION holds more than one line"

scripts_python=/usr/bin/python3
# Python fills the page; g++ and libssl-dev build the program's own check of
# a build; osslsigncode shows the signer's chain.
"$here/scripts/install_deps.sh" python3 osslsigncode g++ libssl-dev >&2 || true
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build_check=$("$here/scripts/build_check.sh" "$tmp" 2>"$tmp/build_check.err") ||
  refuse "cannot build the program's own check of a build (g++ and libssl-dev): $(head -n 3 "$tmp/build_check.err")"
# pe_facts EXE: "VERSION SIGNED" of a whole Windows x86-64 program, as the
# program reads it (VERSION "none" when it states none that the program
# reads; SIGNED 1 when it carries a certificate table, else 0); status 1
# for anything else.
pe_facts() {
  "$build_check" facts "$1" 2>/dev/null
}
# A Windows program that states its own version: the server must offer it
# as that one.
facts=$(pe_facts "$release/$exe") || refuse "$release/$exe is not a Windows x86-64 program"
read -r resource signed <<<"$facts"
[ "$resource" != none ] ||
  refuse "$release/$exe states no version that the program reads (RT_VERSION id 1, a VS_FIXEDFILEINFO): every build would download it and drop it at every start"
[ "$resource" = "$version" ] ||
  refuse "$release/$exe says it is version $resource, VERSION says $version"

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

# The full package: listed in SHA256SUMS (so checked above), and holding
# exactly this exe and these runtime files.
package=$program-$version.zip
grep -Eq "^[0-9a-f]{64} [ *]${package//./\\.}\$" "$release/SHA256SUMS" ||
  refuse "$release/SHA256SUMS names no $package: give the folder that scripts/release.sh wrote"
"$scripts_python" "$here/scripts/package.py" --check "$release" "$runtime" ||
  refuse "$release/$package does not hold this release's exe and runtime files"

# One publish at a time: the second waits, then finds the first one's
# version published and is measured against it.
mkdir -p "$out"
exec 9<"$out"
flock -w 120 9 || refuse "another publish into $out holds its lock"

# Never back: a build already published that is as new or newer stays.
published=$out/vtr/download/VERSION
if [ -f "$published" ]; then
  old=$(head -n 1 "$published")
  if [[ ! $old =~ $version_form ]] || [[ ! "$old" < "$version" ]]; then
    refuse "$out already publishes version $old; $version is not newer"
  fi
fi

# The roots that Windows trusts; the system's CA store stands in for
# Windows' root program.
public_roots=${VTR_PUBLIC_ROOTS:-/etc/ssl/certs/ca-certificates.crt}
[ -z "${VTR_PUBLIC_ROOTS:-}" ] || [ -r "$VTR_PUBLIC_ROOTS" ] ||
  refuse "VTR_PUBLIC_ROOTS names $VTR_PUBLIC_ROOTS, which cannot be read"
# signer_facts EXE: "PIN THUMBPRINT NAME" of the certificate that signed EXE:
# the SHA-256 of its public key (as the program's pins are written), its
# SHA-1 thumbprint and subject name as Windows shows them.
signer_facts() {
  "$build_check" signer "$1" 2>"$tmp/signer.out" && return 0
  # Its signature does not read as the program reads an offered build's.
  refuse "every build would refuse $(head -n 1 "$tmp/signer.out")"
}
# build_takes EXE PIN: refuses unless EXE passes the check with which a
# build that pins PIN judges an offered build, and is that build plus one
# signature with at most an RFC 3161 time stamp beside it (nothing nested).
build_takes() {
  "$build_check" signed "$1" "$2" 2>"$tmp/build_check.out" ||
    refuse "every build that pins $2 would refuse $(head -n 1 "$tmp/build_check.out")"
  "$build_check" release "$1" "$2" 2>"$tmp/build_check.out" ||
    refuse "$(head -n 1 "$tmp/build_check.out"); nothing is published"
}
# pins_key EXE PIN: EXE, a Windows program, pins the key PIN (64 hex
# digits). A build holds its pins as the digests' 32 bytes in its image
# (CMake writes them so); the signature, which lies outside what it
# covers, is not searched.
pins_key() {
  "$build_check" pins "$1" "$2" 2>/dev/null
}
# show_chain EXE: what osslsigncode says of EXE's certificate chain, as a
# warning when it does not verify: what Windows shows of the publisher
# depends on it, and nothing here does.
show_chain() {
  command -v osslsigncode >/dev/null || {
    echo "publish.sh: note: no osslsigncode to show whether the chain of $1 verifies" >&2
    return 0
  }
  osslsigncode verify -in "$1" -CAfile "$tmp/trusted.pem" >"$tmp/verify.out" 2>&1 &&
    ! grep -qi 'failed' "$tmp/verify.out" ||
    echo "publish.sh: warning: the certificate chain of $1 does not verify against $against; Windows may not show its publisher:
$(grep -E 'MISMATCH|Error|failed' "$tmp/verify.out" | head -n 5)" >&2
}
# bridge_not_behind: the bridge is no older than the old key's build that
# OUT_DIR publishes, or is that build. A program that runs a version
# between the two is not offered the bridge, and would take the new key's
# build and refuse it at every start.
bridge_not_behind() {
  [ -n "${published_pin:-}" ] && [ "$published_pin" = "$bridge_pin" ] || return 0
  [ -f "$published" ] || return 0
  local published_version
  published_version=$(head -n 1 "$published")
  [[ ! "$bridge_version" < "$published_version" ]] ||
    refuse "the bridge $bridge_version is older than $published_version, the build of the replaced key that $out publishes: a program that runs $published_version would not be offered the bridge and would refuse $version; make the bridge a release newer than $published_version"
  [ "$bridge_version" != "$published_version" ] || cmp -s "$bridge/$exe" "$published_exe" ||
    refuse "the bridge $bridge_version is not the build $published_version that $out publishes: a program that runs that one would not be offered the bridge and would refuse $version; make the bridge a release newer than $published_version"
}
# Who signed the exe, and whether the signature holds for these bytes.
signer_pin=
signer_thumbprint=
signer_name=
: >"$tmp/trusted.pem"
if [ "$signed" -eq 1 ]; then
  [ -n "${VTR_SIGN_CERT:-}" ] && cat "$VTR_SIGN_CERT" >>"$tmp/trusted.pem"
  [ -f "$public_roots" ] && cat "$public_roots" >>"$tmp/trusted.pem"
  against="the roots Windows trusts ($public_roots)"
  [ -n "${VTR_SIGN_CERT:-}" ] && against="$VTR_SIGN_CERT (VTR_SIGN_CERT) or the roots Windows trusts ($public_roots)"
  signer=$(signer_facts "$release/$exe") || exit 1
  read -r signer_pin signer_thumbprint signer_name <<<"$signer"
  build_takes "$release/$exe" "$signer_pin"
  show_chain "$release/$exe"
fi

# Where the signer's chain ends, which decides what Windows shows of the
# build (SmartScreen's publisher, the signature's details) and so what the
# page tells the user: ca when it ends at a root that Windows trusts, own
# when only the maker's certificate or CA (VTR_SIGN_CERT) carries it.
chain=unsigned
if [ "$signed" -eq 1 ]; then
  chain=own
  # With the roots, the certificates of VTR_SIGN_CERT that another issued
  # (never a self-signed one, which would make itself a root): Windows
  # fetches an intermediate that a signature leaves out, and so must this.
  : >"$tmp/public.pem"
  [ -f "$public_roots" ] && cat "$public_roots" >>"$tmp/public.pem"
  if [ -n "${VTR_SIGN_CERT:-}" ]; then
    mkdir "$tmp/given"
    awk -v dir="$tmp/given" '/-----BEGIN CERTIFICATE-----/ {n++; f = dir "/cert" n ".pem"}
                             n && f {print > f} /-----END CERTIFICATE-----/ {close(f); f = ""}' "$VTR_SIGN_CERT"
    for cert in "$tmp"/given/cert*.pem; do
      [ -f "$cert" ] || continue
      [ "$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253 | cut -d= -f2-)" = \
        "$(openssl x509 -in "$cert" -noout -issuer -nameopt RFC2253 | cut -d= -f2-)" ] || cat "$cert" >>"$tmp/public.pem"
    done
  fi
  if [ -s "$public_roots" ] &&
     osslsigncode verify -in "$release/$exe" -CAfile "$tmp/public.pem" >/dev/null 2>&1; then
    chain=ca
    # Past the certificate's end, Windows no longer names the publisher of
    # a signature without a time stamp, and the page would then tell users
    # to refuse every copy.
    "$build_check" stamped "$release/$exe" 2>/dev/null ||
      echo "publish.sh: warning: the signature of $release/$exe has no time stamp: once its certificate ends, Windows shows \"未知发布者\" for every copy, and the page tells users not to run it; publish a time-stamped build before then" >&2
  fi
fi

# The key that signed what OUT_DIR publishes: every build out there takes
# only that key's builds.
published_exe=$out/vtr/download/$exe
if [ -f "$published_exe" ] && published_facts=$(pe_facts "$published_exe") &&
   [ "${published_facts#* }" = 1 ]; then
  published_signer=$(signer_facts "$published_exe") || exit 1
  published_pin=${published_signer%% *}
  if [ "$signer_pin" != "$published_pin" ] && [ -z "$bridge" ]; then
    what="signed by another key ($signer_pin)"
    [ -z "$signer_pin" ] && what="unsigned"
    # The way out first: a bridge for a new key, the old key for an
    # unsigned build; --new-signer last, with what it costs.
    way="sign it with the key that signed the published build"
    [ -n "$signer_pin" ] &&
      way="publish a change of key with its bridge, a release signed by the published build's key that pins both keys: --bridge BRIDGE_DIR, as docs/releasing.md's \"Changing the signing key\" says"
    [ "$new_signer" -eq 1 ] ||
      refuse "$release/$exe is $what, and $out publishes a build signed by $published_pin: every build that pins that key would download it and refuse it at every start. To go on, $way. --new-signer publishes it without that and strands every copy out there on the build it runs"
    echo "publish.sh: warning: $release/$exe is $what; every build that pins $published_pin will download it and refuse it at every start" >&2
  fi
fi

# The bridge of a change of key: checked as the release is, signed by the
# key that the release's replaces (the key OUT_DIR publishes now, or that
# of the bridge it already holds), older than the release, and pinning the
# release's key, so that every build that takes it takes the release next.
if [ -n "$bridge" ]; then
  for f in "$exe" VERSION SHA256SUMS; do
    [ -f "$bridge/$f" ] || refuse "$bridge/$f is missing: give the folder that scripts/release.sh wrote for the bridge"
  done
  grep -Eq "^[0-9a-f]{64} [ *]$exe\$" "$bridge/SHA256SUMS" || refuse "$bridge/SHA256SUMS names no $exe"
  (cd "$bridge" && sha256sum --quiet --strict -c SHA256SUMS >/dev/null 2>&1) ||
    refuse "$bridge/SHA256SUMS does not match the files beside it"
  bridge_version=$(head -n 1 "$bridge/VERSION")
  [[ $bridge_version =~ $version_form ]] || refuse "$bridge/VERSION holds \"$bridge_version\", not YYYY.MM.DD"
  [[ "$bridge_version" < "$version" ]] ||
    refuse "the bridge $bridge_version is not older than $version, the build it leads to"
  facts=$(pe_facts "$bridge/$exe") || refuse "$bridge/$exe is not a Windows x86-64 program"
  read -r bridge_resource bridge_signed <<<"$facts"
  [ "$bridge_resource" = "$bridge_version" ] ||
    refuse "$bridge/$exe says it is version $bridge_resource, VERSION says $bridge_version"
  [ -n "$signer_pin" ] || refuse "$release/$exe is unsigned: a bridge leads to a build signed by a new key"
  [ "$bridge_signed" -eq 1 ] || refuse "$bridge/$exe is unsigned: a bridge is signed by the key that is replaced"
  bridge_signer=$(signer_facts "$bridge/$exe") || exit 1
  bridge_pin=${bridge_signer%% *}
  build_takes "$bridge/$exe" "$bridge_pin"
  show_chain "$bridge/$exe"
  replaced=
  if [ -n "${published_pin:-}" ] && [ "$published_pin" != "$signer_pin" ]; then
    replaced=$published_pin
  elif [ -f "$out/vtr/fw/bridge/$exe" ]; then
    replaced=$(signer_facts "$out/vtr/fw/bridge/$exe") || exit 1
    replaced=${replaced%% *}
  fi
  [ -n "$replaced" ] ||
    refuse "$out publishes no build of another key than the one that signs $release/$exe: no key is replaced, and no bridge is needed"
  [ "$bridge_pin" = "$replaced" ] ||
    refuse "$bridge/$exe is signed by $bridge_pin, not by $replaced, the key that $release/$exe replaces"
  pins_key "$bridge/$exe" "$signer_pin" ||
    refuse "$bridge/$exe does not pin $signer_pin, the key that signs $release/$exe: every build that takes the bridge would refuse each build after it"
  bridge_not_behind
fi

# write_signer OUT: OUT/signer, the pin of the key that signed the published
# build, or "unsigned": what scripts/upload.sh compares with the tree the
# server serves, so that a tree published afresh cannot drop a signer.
write_signer() {
  printf '%s\n' "${signer_pin:-unsigned}" >"$1/signer.new" && chmod 644 "$1/signer.new" &&
    mv -f "$1/signer.new" "$1/signer"
}
# write_manifest OUT: OUT/manifest.sha256, the SHA-256 of every file of the
# tree (each path from OUT, sorted), which scripts/upload.sh checks where the
# tree arrives: a file changed, missing or not listed there is refused. It
# lies beside vtr/, so the server never serves it.
write_manifest() {
  (cd "$1" && find vtr signer -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum >manifest.sha256.new &&
    chmod 644 manifest.sha256.new && mv -f manifest.sha256.new manifest.sha256)
}

size=$(stat -c %s "$release/$exe")
sha=$(sha256sum "$release/$exe" | cut -c1-64)

stage=$(mktemp -d "${out%/}.publish.XXXXXX")
trap 'rm -rf "$stage" "$tmp"' EXIT
mkdir -p "$stage/vtr/fw/bin" "$stage/vtr/download"
sed "s/@DEVICE@/$device/g; s/@EXE@/$exe/g" "$here/server/vercheck.php" >"$stage/vtr/fw/vercheck.php"
for name in "${runtime_names[@]}"; do
  cp "$runtime/$name" "$stage/vtr/fw/bin/$name"
done
# Every file SHA256SUMS names lies beside it, so that `sha256sum -c` passes.
cp "$release/$exe" "$release/SHA256SUMS" "$release/runtime-files.sha256" "$stage/vtr/download/"
# What a rebuild needs, for anyone to check the build against the source.
cp "$release/build-settings.txt" "$stage/vtr/download/"
if [ -n "$bridge" ]; then
  mkdir -p "$stage/vtr/fw/bridge"
  cp "$bridge/$exe" "$stage/vtr/fw/bridge/$exe"
  grep -E "^[0-9a-f]{64} [ *]$exe\$" "$bridge/SHA256SUMS" >"$stage/vtr/fw/bridge/SHA256SUMS"
  printf '%s\n' "$bridge_version" >"$stage/vtr/fw/bridge/VERSION"
fi
cp "$here/server/site/style.css" "$here/server/site/favicon.ico" "$stage/vtr/"
python3 - "$here/server/site/index.html.in" "$stage/vtr/index.html" \
  "$version" "$size" "$sha" "$signer_pin" "$signer_thumbprint" "$signer_name" "$exe" "$device" \
  "$chain" "$source_url" "$source_commit" "${page_settings[@]}" "${runtime_names[@]}" <<'PY'
import html, re, sys
template, target, version, size, sha, pin, thumbprint, name, exe, device = sys.argv[1:11]
chain, source_url, source_commit = sys.argv[11:14]
rate_seconds, min_rate, stall_ms, held_ms = (int(v) for v in sys.argv[14:18])
runtime_names = sys.argv[18:]
# The page's parts that hold for one case only: <!--@IF case@-->...<!--@END@-->,
# kept when the case holds, left out otherwise.
cases = {"chain-ca": chain == "ca", "chain-own": chain == "own", "unsigned": chain == "unsigned",
         "source-known": bool(source_url), "source-unknown": not source_url}


def seconds(ms):
    return ("%.1f" % (ms / 1000)).rstrip("0").rstrip(".")


def amount(size):
    return "%d KB" % (size // 1024) if size % 1024 == 0 else "%d 字节" % size


unsigned = "（此版本未签名）"
size = int(size)
facts = {
    "@VERSION@": version,
    "@SIZE@": "{:,}".format(size),
    "@SIZE_KB@": "%.1f" % (size / 1024),
    "@SHA256@": sha,
    "@SIGNER_PIN@": pin or unsigned,
    "@SIGNER_NAME@": html.escape(name) if pin else unsigned,
    "@SIGNER_THUMBPRINT@": thumbprint or unsigned,
    "@EXE@": exe,
    "@DEVICE@": device,
    "@SOURCE_URL@": html.escape(source_url),
    "@SOURCE_COMMIT@": source_commit,
    "@RATE_SECONDS@": str(rate_seconds),
    "@MIN_RATE@": amount(min_rate),
    "@STALL_SECONDS@": seconds(stall_ms),
    "@HELD_SECONDS@": seconds(held_ms),
}
for number, runtime_name in enumerate(runtime_names, 1):
    facts["@RUNTIME_FILE_%d@" % number] = runtime_name
with open(template, encoding="utf-8") as f:
    page = f.read()


def part(match):
    if match.group(1) not in cases:
        sys.exit("index.html.in: no case named %s" % match.group(1))
    return match.group(2) if cases[match.group(1)] else ""


page = re.sub(r"<!--@IF ([a-z-]+)@-->\n?(.*?)<!--@END@-->\n?", part, page, flags=re.S)
if "<!--@" in page:
    sys.exit("index.html.in: a case that is not closed")
for key, value in facts.items():
    page = page.replace(key, value)
with open(target, "w", encoding="utf-8") as f:
    f.write(page)
PY
# The full package beside the build, and its facts on the page.
cp "$release/$package" "$stage/vtr/download/"
python3 - "$stage/vtr/index.html" "$package" "$(stat -c %s "$release/$package")" \
  "$(sha256sum "$release/$package" | cut -c1-64)" <<'PY'
import sys
target, name, size, sha = sys.argv[1:]
size = int(size)
with open(target, encoding="utf-8") as f:
    page = f.read()
short = "%.1f MB" % (size / 1048576) if size >= 1048576 else "%.1f KB" % (size / 1024)
for key, value in (("@PACKAGE@", name), ("@PACKAGE_SIZE@", "{:,}".format(size)),
                   ("@PACKAGE_SIZE_SHORT@", short), ("@PACKAGE_SHA256@", sha)):
    page = page.replace(key, value)
with open(target, "w", encoding="utf-8") as f:
    f.write(page)
PY
printf '%s\n' "$version" > "$stage/vtr/download/VERSION"

find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
# The version last: a tree whose VERSION names this release is whole.
mv "$stage/vtr/download/VERSION" "$stage/VERSION"
cp -R "$stage/vtr" "$out/"
# The package of a release published before is no longer offered.
for f in "$out"/vtr/download/"$program"-*.zip; do
  if [ -e "$f" ] && [ "$(basename "$f")" != "$package" ]; then rm -f "$f"; fi
done
cp "$stage/VERSION" "$out/vtr/download/VERSION"
write_signer "$out"
write_manifest "$out"
echo "published version $version for $device into $out"
case $chain in
  ca) echo "the page says: signed by $signer_name, a certificate that Windows trusts; SmartScreen names it as the publisher" ;;
  own) echo "the page says: signed by $signer_name, the maker's own certificate; SmartScreen shows \"未知发布者\", and the SHA-256 and thumbprint tell the genuine build" ;;
  unsigned) echo "the page says: unsigned; SmartScreen shows \"未知发布者\", and the SHA-256 tells the genuine build" ;;
esac
echo "upload it to the server with: scripts/upload.sh $out root@HOST:/var/www/vtr"
