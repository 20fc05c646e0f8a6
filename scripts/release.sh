#!/usr/bin/env bash
# Cross-builds the release exe into dist/03_zide30vera_sw.exe and writes
# dist/SHA256SUMS, dist/VERSION and dist/build-settings.txt (what
# scripts/verify_release.sh needs to build it again). Arguments go to
# CMake's configure step and must name the distribution server, e.g.
#   scripts/release.sh -DDIST_HOST=dist.example.com
# (a release for the unconfigured placeholder host only when it is named
# just as explicitly: -DDIST_HOST=vtr-dist.invalid).
# With VTR_SIGN_CERT (the signing certificate with its chain, PEM) and
# VTR_SIGN_KEY (a PEM key file, or a PKCS#11 URI of a key in a token whose
# module VTR_SIGN_PKCS11_MODULE names) the exe is signed (Authenticode,
# SHA-256) before the checksum is taken, time-stamped by
# VTR_SIGN_TIMESTAMP_URL when that is set; the key is tried once, before
# anything is built (a wrong PIN or a certificate of another key stops the
# release there). A signed release takes updates
# only from its own key: unless -DVTR_UPDATE_SIGNERS=... is given, the pin of
# the certificate's key goes into the build and is printed.
# To sign elsewhere (a Windows PC, a signing service):
#   VTR_SIGN_CERT=... scripts/release.sh --stop-for-signing -D...
# builds and stops with the exe to sign in the build folder, and
#   scripts/release.sh --take-signed SIGNED.exe
# finishes the release with it, once it is shown to be that build plus a
# signature by a pinned key. A release pins its runtime
# files: VTR_RUNTIME_DIR names the folder holding adb.exe, AdbWinApi.dll,
# AdbWinUsbApi.dll and 7z.exe exactly as the server will serve them (or
# -DVTR_RUNTIME_FILES= makes an unpinned release); their list goes into
# dist/runtime-files.sha256, and they go with the exe into the full package,
# dist/03_zide30vera_sw-VERSION.zip (scripts/package.py). VTR_RELEASE_BUILD
# (default build-release) and VTR_RELEASE_DIST (default dist) name the
# folders. A relative path in any of these is taken from the current folder;
# the defaults lie in the repository. VTR_SOURCE_URL (https://...) names the
# repository that anyone can clone this source from; build-settings.txt
# records it beside the commit, and the information page names both.
#
# Every file of the release is made in a staging folder inside the build
# folder; dist/ is touched only once every step has succeeded, so a failed
# run (or Ctrl+C) leaves the last good release in place and says which step
# failed.
set -euo pipefail
# The paths the maker gives are taken from where the maker stands; the
# script itself works from the repository's top.
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(pwd -P)" != "$(cd "$top" && pwd -P)" ]; then
  for name in VTR_SIGN_CERT VTR_SIGN_KEY VTR_SIGN_PKCS11_MODULE VTR_RUNTIME_DIR VTR_RELEASE_BUILD \
              VTR_RELEASE_DIST; do
    case ${!name:-/} in
      /* | pkcs11:*) ;;
      *) export "$name=$PWD/${!name}" ;;
    esac
  done
fi
# So is a token's PIN file.
case ${VTR_SIGN_KEY:-} in
  pkcs11:*pin-source=file:[!/]*) export VTR_SIGN_KEY=${VTR_SIGN_KEY/pin-source=file:/pin-source=file:$PWD/} ;;
esac
mode=build
case ${1:-} in
  --stop-for-signing) mode=stop; shift ;;
  --take-signed)
    [ $# -eq 2 ] || { echo "usage: scripts/release.sh --take-signed SIGNED.exe" >&2; exit 2; }
    mode=take
    signed_exe=$(realpath -- "$2")
    shift 2 ;;
esac
cd "$top"
signing_me=release.sh
. scripts/signing.sh
build=${VTR_RELEASE_BUILD:-build-release}
dist=${VTR_RELEASE_DIST:-dist}
# The program's name, from the one file the build reads too.
program=$(head -n 1 cmake/program_name.txt)
exe=$program.exe
# What each step printed goes to its log here; the release is put together
# in stage/; a build to be signed elsewhere waits in to-sign/.
work=$build/release
stage=$work/stage
to_sign=$work/to-sign

# The value of -DNAME=... (also -DNAME:TYPE=... and -D NAME=...) among the
# arguments, the last one given; status 1 when none is.
cmake_value() {
  local name=$1 previous= arg both found=1
  shift
  value=
  for arg in "$@"; do
    both=$previous$arg
    case "$both" in
      "-D$name="* | "-D$name:"*=*) value=${both#*=}; found=0 ;;
    esac
    previous=
    [ "$arg" = -D ] && previous=-D
  done
  return $found
}

if [ "$mode" = take ]; then
  if [ ! -f "$to_sign/$exe" ]; then
    echo "release.sh: no build waits for its signature in $to_sign/: run scripts/release.sh --stop-for-signing first" >&2
    exit 2
  fi
  # What the first step recorded: the runtime files' folder and the pins.
  VTR_RUNTIME_DIR=$(cat "$to_sign/runtime-dir")
  packages=(osslsigncode openssl python3 g++ libssl-dev)
  scripts/install_deps.sh "${packages[@]}"
else  # a new build: its options checked before anything is made

# A release talks to the host built into it; one nobody named reaches no one.
if ! cmake_value DIST_HOST "$@" || [ -z "$value" ]; then
  echo "release.sh: name the distribution server, e.g. -DDIST_HOST=dist.example.com" \
       "(-DDIST_HOST=vtr-dist.invalid for a release that reaches no server)" >&2
  exit 2
fi

# Python reads the settings, here and in scripts/verify_release.sh.
packages=(cmake make @mingw python3)
if [ "$mode" = stop ]; then
  if [ -z "${VTR_SIGN_CERT:-}" ] || [ -n "${VTR_SIGN_KEY:-}" ]; then
    echo "release.sh: --stop-for-signing takes VTR_SIGN_CERT, the certificate that will sign, and no VTR_SIGN_KEY" >&2
    exit 2
  fi
  packages+=(openssl)
elif [ -n "${VTR_SIGN_CERT:-}${VTR_SIGN_KEY:-}" ]; then
  if [ -z "${VTR_SIGN_CERT:-}" ] || [ -z "${VTR_SIGN_KEY:-}" ]; then
    echo "release.sh: VTR_SIGN_CERT and VTR_SIGN_KEY go together" >&2
    exit 2
  fi
  signing_check_settings || exit 2
  packages+=(osslsigncode openssl)
  # The engine through which osslsigncode reaches a token's module.
  if signing_is_token; then packages+=(libengine-pkcs11-openssl); fi
fi
# The host's compiler builds the check of the runtime files' images;
# Python writes the full package.
[ -n "${VTR_RUNTIME_DIR:-}" ] && packages+=(g++ python3)

# The four names come from the one list the build and the page read too.
mapfile -t runtime_names <cmake/runtime_file_names.txt
if [ -n "${VTR_RUNTIME_DIR:-}" ]; then
  if cmake_value VTR_RUNTIME_FILES "$@"; then
    echo "release.sh: give the runtime files either as VTR_RUNTIME_DIR or as -DVTR_RUNTIME_FILES, not both" >&2
    exit 2
  fi
elif ! cmake_value VTR_RUNTIME_FILES "$@"; then
  echo "release.sh: name the folder holding ${runtime_names[*]} exactly as the server serves them:" >&2
  echo "  VTR_RUNTIME_DIR=folder scripts/release.sh ...   (or -DVTR_RUNTIME_FILES= for a release that does not pin them)" >&2
  exit 2
elif [ -z "$value" ]; then
  echo "release.sh: warning: -DVTR_RUNTIME_FILES= is empty: this release does not pin its runtime files" >&2
else
  echo "release.sh: give the runtime files as VTR_RUNTIME_DIR, so that they are checked and the list is published" >&2
  exit 2
fi
# Where anyone finds this source, for the page; a release without it says so.
if [ -z "${VTR_SOURCE_URL:-}" ]; then
  echo "release.sh: warning: no VTR_SOURCE_URL: the information page will not say where the source is" >&2
elif [[ ! $VTR_SOURCE_URL =~ ^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._~%+/-]*)?$ ]]; then
  echo "release.sh: VTR_SOURCE_URL must be an https:// address of the repository (letters, digits and ._~%+/- in its path)" >&2
  exit 2
fi
scripts/install_deps.sh "${packages[@]}"
# Only settings that scripts/verify_release.sh builds again: a release made
# with any other could be checked by nobody.
if ! refused=$(python3 scripts/release_settings.py args "$@" 2>&1); then
  echo "release.sh: $refused; a release is made with -DNAME=VALUE settings of these names alone" >&2
  exit 2
fi
# Asked before the build, so that the maker does not wait for the prompt,
# and tried once: a wrong PIN or a certificate of another key stops the
# release here, not after the build.
if [ -n "${VTR_SIGN_KEY:-}" ]; then
  signing_read_pin || exit 2
  echo "release.sh: trying the signing key"
  signing_try_key || { echo "release.sh: nothing was built; $dist/ is as it was" >&2; exit 1; }
fi
fi  # a new build's options
cmake_args=("$@")

# Runs one step with its output in its log. On failure: the log without
# OpenSSL's error-queue dump (the cause is among osslsigncode's own lines),
# then one line naming the step.
step() {
  local name=$1
  shift
  local log="$work/${name// /-}.log"
  echo "release.sh: $name"
  if ! "$@" >"$log" 2>&1 </dev/null; then
    grep -Ev '^[0-9A-F]+:error:[0-9A-F]+:' "$log" | tail -n 30 >&2 || true
    echo "release.sh: $name failed; $dist/ is as it was (output: $log)" >&2
    exit 1
  fi
}

# Building, unless a build signed elsewhere is taken back.
if [ "$mode" != take ]; then
mkdir -p "$build"
rm -rf "$work"
mkdir -p "$stage"

if [ -n "${VTR_SIGN_CERT:-}" ] && ! cmake_value VTR_UPDATE_SIGNERS "$@"; then
  # The certificate's key, whatever order VTR_SIGN_CERT lists its chain in,
  # and wherever the key itself is kept.
  step "reading the signing certificate" signing_pin_of_certificate
  pin=$(cat "$work/reading-the-signing-certificate.log")
  cmake_args+=("-DVTR_UPDATE_SIGNERS=$pin")
  echo "VTR_UPDATE_SIGNERS=$pin"
fi

# The runtime files: checked to be whole Windows images by the program's own
# check, then pinned by the list that sha256sum writes of them.
if [ -n "${VTR_RUNTIME_DIR:-}" ]; then
  step "building the image check" g++ -std=c++17 -O2 -Isrc -o "$work/vtr_image_check" \
    tools/image_check/image_check_main.cpp src/provisioning/image_check.cpp src/provisioning/pe_image.cpp \
    src/platform/files_posix.cpp
  for name in "${runtime_names[@]}"; do
    kind=program
    case $name in *.dll) kind=library ;; esac
    "$work/vtr_image_check" "$kind" "$VTR_RUNTIME_DIR/$name" || {
      echo "release.sh: VTR_RUNTIME_DIR must hold $name as the server serves it; $dist/ is as it was" >&2
      exit 1
    }
  done
  step "listing the runtime files" sh -c 'cd "$1" && shift && sha256sum "$@"' sh "$VTR_RUNTIME_DIR" \
    "${runtime_names[@]}"
  cp "$work/listing-the-runtime-files.log" "$stage/runtime-files.sha256"
  chmod 0644 "$stage/runtime-files.sha256"
  cmake_args+=("-DVTR_RUNTIME_FILES=$(cd "$stage" && pwd)/runtime-files.sha256")
fi

# What a rebuild needs, for anyone to check the exe against the source
# (scripts/verify_release.sh): the version, the commit when known, the
# compiler, and the options, the runtime files' list by its name in dist/;
# after the configure, the values of the build's settings.
{
  echo "# scripts/verify_release.sh builds this release again with these settings."
  echo "version $(head -n 1 VERSION)"
  source=unknown
  if command -v git >/dev/null && source=$(git rev-parse HEAD 2>/dev/null); then
    [ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] || source="$source with changes"
  else
    source=unknown
  fi
  echo "source $source"
  [ -z "${VTR_SOURCE_URL:-}" ] || echo "repository $VTR_SOURCE_URL"
  echo "compiler $(x86_64-w64-mingw32-g++-posix --version | head -n 1)"
  for arg in "${cmake_args[@]}"; do
    case $arg in
      "-DVTR_RUNTIME_FILES=$(cd "$stage" && pwd)/runtime-files.sha256") arg=-DVTR_RUNTIME_FILES=runtime-files.sha256 ;;
    esac
    printf 'cmake %s\n' "$arg"
  done
} >"$stage/build-settings.txt"
chmod 0644 "$stage/build-settings.txt"

# --fresh: a release is made from the options given now, never from what an
# earlier configure left in the cache (a host given once would stay).
step configuring cmake --fresh --preset release -B "$build" "${cmake_args[@]}"
# The values the build has for what the page tells the user (scripts/publish.sh).
cat "$build/effective-settings.txt" >>"$stage/build-settings.txt"
# As scripts/verify_release.sh will read it: a release it would refuse
# does not go out.
step "reading the settings back" python3 scripts/release_settings.py read "$stage/build-settings.txt"
step building cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "$program"

# The version the exe states, for scripts/publish.sh and the server.
head -n 1 VERSION >"$stage/VERSION"
chmod 0644 "$stage/VERSION"

if [ "$mode" = stop ]; then
  # The build waits here with what finishing it needs: the pins it holds,
  # the certificate it is to be signed with, and its runtime files' folder.
  mkdir -p "$to_sign"
  cp "$build/$exe" "$to_sign/$exe"
  sed -n 's/^VTR_UPDATE_SIGNERS:[A-Z]*=//p' "$build/CMakeCache.txt" >"$to_sign/pins"
  cp "$VTR_SIGN_CERT" "$to_sign/certificate.pem"
  printf '%s\n' "${VTR_RUNTIME_DIR:-}" >"$to_sign/runtime-dir"
  echo "release.sh: sign $to_sign/$exe (Authenticode, SHA-256, with a time stamp), then:"
  echo "  scripts/release.sh --take-signed SIGNED.exe"
  echo "release.sh: $dist/ is as it was"
  exit 0
elif [ -n "${VTR_SIGN_CERT:-}" ]; then
  step signing signing_sign "$build/$exe" "$stage/$exe"
else
  step "taking the exe" cp "$build/$exe" "$stage/$exe"
fi
else  # not built here: the exe signed elsewhere, taken back
  # The exe signed elsewhere: exactly the build waiting here plus a
  # signature that verifies and names a pinned key, or nothing changes.
  trusted=("$to_sign/certificate.pem")
  [ -n "${VTR_SIGN_CERT:-}" ] && trusted+=("$VTR_SIGN_CERT")
  [ -f /etc/ssl/certs/ca-certificates.crt ] && trusted+=(/etc/ssl/certs/ca-certificates.crt)
  if ! python3 scripts/signed_build.py check "$to_sign/$exe" "$signed_exe" "$(cat "$to_sign/pins")" \
       "${trusted[@]}"; then
    echo "release.sh: $signed_exe is not taken; $dist/ and the build in $to_sign/ are as they were" >&2
    exit 1
  fi
  if [ -n "$VTR_RUNTIME_DIR" ] &&
     ! (list=$(cd "$stage" && pwd)/runtime-files.sha256 && cd "$VTR_RUNTIME_DIR" &&
          sha256sum --quiet --strict -c "$list" >/dev/null 2>&1); then
    echo "release.sh: the runtime files in $VTR_RUNTIME_DIR changed since the build pinned them; $dist/ is as it was" >&2
    exit 1
  fi
  # Said where the maker looks: what was taken, and whether its signature
  # carries the time stamp that the stop asked for.
  taken_pin=$(python3 scripts/signed_build.py signer "$signed_exe" 2>/dev/null) || taken_pin="an unread key"
  echo "release.sh: taking $signed_exe: the build waiting in $to_sign/ plus a signature by $taken_pin"
  if ! python3 scripts/signed_build.py stamped "$signed_exe"; then
    echo "release.sh: warning: the signature of $signed_exe has no time stamp: it verifies only while its" \
         "certificate is valid (sign with a time-stamp server, e.g. signtool's /tr URL /td sha256)" >&2
  fi
  rm -f "$stage/$exe"
  cp "$signed_exe" "$stage/$exe"
fi  # building
# The same mode whether osslsigncode or cp wrote it, whatever the umask.
chmod 0755 "$stage/$exe"


# The full package: the exe as released (signed when the release is) with
# the runtime files it pins, for a PC that cannot reach the server.
package=
if [ -n "${VTR_RUNTIME_DIR:-}" ]; then
  step "making the full package" python3 scripts/package.py "$stage" "$VTR_RUNTIME_DIR"
  package=$(cat "$work/making-the-full-package.log")
fi

step "taking the checksum" sh -c 'cd "$1" && shift && sha256sum "$@" >SHA256SUMS' sh "$stage" "$exe" \
  $([ -f "$stage/runtime-files.sha256" ] && echo runtime-files.sha256) $package build-settings.txt
chmod 0644 "$stage/SHA256SUMS"

# Into dist/: each file copied beside its place first, then renamed over the
# old one, so dist/ never holds half a file; Ctrl+C waits for the renames.
copy_in() {
  local f
  mkdir -p "$dist"
  for f in "$stage"/*; do
    cp -p "$f" "$dist/.$(basename "$f").part" || return 1
  done
  trap '' INT TERM
  for f in "$stage"/*; do
    mv -f "$dist/.$(basename "$f").part" "$dist/$(basename "$f")"
  done
  # An unpinned release has no list; one left by an earlier release would
  # name files this exe does not pin.
  [ -f "$stage/runtime-files.sha256" ] || rm -f "$dist/runtime-files.sha256"
  # Nor an earlier release's package, nor one when this release has none.
  for f in "$dist"/"$program"-*.zip; do
    if [ -e "$f" ] && [ "$(basename "$f")" != "$package" ]; then rm -f "$f"; fi
  done
  trap - INT TERM
}
if ! copy_in; then
  rm -f "$dist"/.*.part
  echo "release.sh: copying into $dist/ failed; $dist/ is as it was" >&2
  exit 1
fi
# Taken once: a second --take-signed finds nothing waiting.
rm -rf "$to_sign"
cat "$dist/SHA256SUMS"
