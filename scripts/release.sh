#!/usr/bin/env bash
# Cross-builds the release exe into dist/03_zide30vera_sw.exe and writes
# dist/SHA256SUMS. Arguments go to CMake's configure step, e.g.
#   scripts/release.sh -DDIST_HOST=dist.example.com
# With VTR_SIGN_CERT and VTR_SIGN_KEY (PEM files) the exe is signed
# (Authenticode, SHA-256) before the checksum is taken, time-stamped by
# VTR_SIGN_TIMESTAMP_URL when that is set. A signed release takes updates
# only from its own key: unless -DVTR_UPDATE_SIGNERS=... is given, the pin of
# VTR_SIGN_KEY goes into the build and is printed. A release pins its runtime
# files: VTR_RUNTIME_DIR names the folder holding adb.exe, AdbWinApi.dll,
# AdbWinUsbApi.dll and 7z.exe exactly as the server will serve them (or
# -DVTR_RUNTIME_FILES= makes an unpinned release). VTR_RELEASE_BUILD (default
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
# The host's compiler builds the check of the runtime files' images.
[ -n "${VTR_RUNTIME_DIR:-}" ] && packages+=(g++)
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

# The runtime files: checked to be whole Windows images by the program's own
# check, then pinned by the list that sha256sum writes of them.
runtime_names=(adb.exe AdbWinApi.dll AdbWinUsbApi.dll 7z.exe)
runtime_given=0
runtime_value=
previous=
for arg in "$@"; do
  case "$previous$arg" in
    -DVTR_RUNTIME_FILES=* | -DVTR_RUNTIME_FILES:*) runtime_given=1 runtime_value=${arg#*=} ;;
  esac
  previous=
  [ "$arg" = -D ] && previous=-D
done
runtime_list=
if [ -n "${VTR_RUNTIME_DIR:-}" ]; then
  if [ "$runtime_given" -eq 1 ]; then
    echo "release.sh: give the runtime files either as VTR_RUNTIME_DIR or as -DVTR_RUNTIME_FILES, not both" >&2
    exit 2
  fi
  mkdir -p "$build"
  g++ -std=c++17 -O2 -Isrc -o "$build/vtr_image_check" tools/image_check/image_check_main.cpp \
    src/provisioning/image_check.cpp
  for name in "${runtime_names[@]}"; do
    kind=program
    case $name in *.dll) kind=library ;; esac
    "$build/vtr_image_check" "$kind" "$VTR_RUNTIME_DIR/$name" ||
      { echo "release.sh: VTR_RUNTIME_DIR must hold $name as the server serves it" >&2; exit 1; }
  done
  runtime_list="$(cd "$build" && pwd)/runtime-files.sha256"
  (cd "$VTR_RUNTIME_DIR" && sha256sum "${runtime_names[@]}") >"$runtime_list"
  cmake_args+=("-DVTR_RUNTIME_FILES=$runtime_list")
elif [ "$runtime_given" -eq 0 ]; then
  echo "release.sh: name the folder holding ${runtime_names[*]} exactly as the server serves them:" >&2
  echo "  VTR_RUNTIME_DIR=folder scripts/release.sh ...   (or -DVTR_RUNTIME_FILES= for a release that does not pin them)" >&2
  exit 2
elif [ -z "$runtime_value" ]; then
  echo "release.sh: warning: -DVTR_RUNTIME_FILES= is empty: this release does not pin its runtime files" >&2
else
  echo "release.sh: give the runtime files as VTR_RUNTIME_DIR, so that they are checked and the list is published" >&2
  exit 2
fi

# --fresh: a release is made from the options given now, never from what an
# earlier configure left in the cache (a host given once would stay).
cmake --fresh -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVTR_TESTS=OFF \
  "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target 03_zide30vera_sw

mkdir -p "$dist"
rm -f "$dist/$exe" "$dist/$exe.part" "$dist/SHA256SUMS" "$dist/runtime-files.sha256"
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
if [ -n "$runtime_list" ]; then
  cp "$runtime_list" "$dist/runtime-files.sha256"
  (cd "$dist" && sha256sum "$exe" runtime-files.sha256 >SHA256SUMS)
else
  (cd "$dist" && sha256sum "$exe" >SHA256SUMS)
fi
cat "$dist/SHA256SUMS"
