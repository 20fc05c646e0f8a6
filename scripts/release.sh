#!/usr/bin/env bash
# Cross-builds the release exe into dist/03_zide30vera_sw.exe and writes
# dist/SHA256SUMS. Arguments go to CMake's configure step, e.g.
#   scripts/release.sh -DDIST_HOST=dist.example.com
# With VTR_SIGN_CERT and VTR_SIGN_KEY (PEM files) the exe is signed
# (Authenticode, SHA-256) before the checksum is taken, time-stamped by
# VTR_SIGN_TIMESTAMP_URL when that is set. A signed release takes updates
# only from its own key: unless -DVTR_UPDATE_SIGNERS=... is given, the pin of
# VTR_SIGN_KEY goes into the build and is printed. VTR_RELEASE_BUILD (default
# build-release) and VTR_RELEASE_DIST (default dist) name the folders.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(cmake make @mingw)
if [ -n "${VTR_SIGN_CERT:-}${VTR_SIGN_KEY:-}" ]; then
  if [ -z "${VTR_SIGN_CERT:-}" ] || [ -z "${VTR_SIGN_KEY:-}" ]; then
    echo "release.sh: VTR_SIGN_CERT and VTR_SIGN_KEY go together" >&2
    exit 2
  fi
  packages+=(osslsigncode openssl)
fi
scripts/install_deps.sh "${packages[@]}"

build=${VTR_RELEASE_BUILD:-build-release}
dist=${VTR_RELEASE_DIST:-dist}
exe=03_zide30vera_sw.exe
cmake_args=("$@")

if [ -n "${VTR_SIGN_CERT:-}" ]; then
  signers_given=0
  previous=
  for arg in "$@"; do
    case "$previous$arg" in
      -DVTR_UPDATE_SIGNERS=* | -DVTR_UPDATE_SIGNERS:*) signers_given=1 ;;
    esac
    previous=
    [ "$arg" = -D ] && previous=-D
  done
  if [ "$signers_given" -eq 0 ]; then
    # The key that signs, whatever order VTR_SIGN_CERT lists its chain in.
    pin=$(openssl pkey -in "$VTR_SIGN_KEY" -pubout -outform DER | sha256sum | cut -d' ' -f1)
    cmake_args+=("-DVTR_UPDATE_SIGNERS=$pin")
    echo "VTR_UPDATE_SIGNERS=$pin"
  fi
fi

# --fresh: a release is made from the options given now, never from what an
# earlier configure left in the cache (a host given once would stay).
cmake --fresh -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVTR_TESTS=OFF \
  "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target 03_zide30vera_sw

mkdir -p "$dist"
rm -f "$dist/$exe" "$dist/$exe.part" "$dist/SHA256SUMS"
if [ -n "${VTR_SIGN_CERT:-}" ]; then
  timestamp=()
  if [ -n "${VTR_SIGN_TIMESTAMP_URL:-}" ]; then
    timestamp=(-ts "$VTR_SIGN_TIMESTAMP_URL")
  fi
  osslsigncode sign -certs "$VTR_SIGN_CERT" -key "$VTR_SIGN_KEY" -h sha256 "${timestamp[@]}" \
    -in "$build/$exe" -out "$dist/$exe.part" >/dev/null
  mv "$dist/$exe.part" "$dist/$exe"
else
  cp "$build/$exe" "$dist/$exe"
fi
(cd "$dist" && sha256sum "$exe" >SHA256SUMS)
cat "$dist/SHA256SUMS"
