#!/usr/bin/env bash
# Checks a release against this source: builds it again with the settings
# it was made with and says whether the given exe is that build (plus a
# signature, when signed), and for the full package whether every file in
# it is the release's.
#   scripts/verify_release.sh 03_zide30vera_sw.exe
#   scripts/verify_release.sh 03_zide30vera_sw-VERSION.zip
#   scripts/verify_release.sh --clean-root FILE
# The last builds in a minimal Debian 12 root made for the check, as CI
# makes it (scripts/clean_root.sh; needs root), from a clean clone of the
# commit checked out here: nothing of this machine's packages or files but
# the release's can make it pass.
# Beside the file lie what scripts/release.sh wrote with it (dist/, or the
# server's download folder): build-settings.txt (the version, the options,
# the compiler), runtime-files.sha256 when the release pins its runtime
# files, and SHA256SUMS, which lists both. The source checked out here must
# be that version's. VTR_VERIFY_BUILD (default build-verify) names the build
# folder. Status 0 when the release is this source's build, 1 when it is not
# (the first differing offset is printed), 2 when it cannot be checked.
# Nothing of the release folder runs: build-settings.txt is read by a strict
# grammar (scripts/release_settings.py), and only the settings it names, of
# the forms it allows, reach CMake.
set -euo pipefail
clean_root=0
shown=
case ${1:-} in
  --clean-root) clean_root=1; shift ;;
  # How the file was named outside the clean root, for the messages.
  --shown-as) shown=$2; shift 2 ;;
esac
if [ $# -ne 1 ]; then
  echo "usage: scripts/verify_release.sh [--clean-root] EXE-or-ZIP" >&2
  exit 2
fi
[ -n "$shown" ] || shown=$1
given=$(realpath -- "$1")
release=$(dirname "$given")
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VTR_VERIFY_BUILD:-build-verify}
case $build in /*) ;; *) build=$PWD/$build ;; esac
cd "$top"
# The program's name, from the one file the build reads too.
program=$(head -n 1 cmake/program_name.txt)
exe=$program.exe

cannot() {
  echo "verify_release.sh: $*" >&2
  exit 2
}
[ -f "$given" ] || cannot "no file $shown"
settings=$release/build-settings.txt
[ -f "$settings" ] ||
  cannot "no build-settings.txt beside $shown: give the exe or package in the folder scripts/release.sh wrote (or the server's download folder)"
[ "$clean_root" -eq 0 ] || exec scripts/clean_root.sh --verify "$given"
# g++ and libssl-dev: the program's own check of a build, for this machine;
# Python reads the settings and the package.
scripts/install_deps.sh cmake make @mingw python3 g++ libssl-dev
# The settings and the runtime files' list are the ones the release lists;
# the exe itself is what is checked here, against the source. Each is
# copied first and judged as the copy, which nothing else can change.
[ -f "$release/SHA256SUMS" ] || cannot "no SHA256SUMS beside $shown"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/listed"
for f in SHA256SUMS build-settings.txt runtime-files.sha256; do
  [ ! -f "$release/$f" ] || cp "$release/$f" "$work/listed/$f"
done
grep -Eq '^[0-9a-f]{64} [ *]build-settings\.txt$' "$work/listed/SHA256SUMS" ||
  cannot "the SHA256SUMS beside $shown does not list build-settings.txt"
(cd "$work/listed" && grep -E '^[0-9a-f]{64} [ *](build-settings\.txt|runtime-files\.sha256)$' SHA256SUMS |
   sha256sum --quiet --strict -c - >/dev/null 2>&1) ||
  cannot "build-settings.txt or runtime-files.sha256 beside $shown is not the one SHA256SUMS lists"
settings=$work/build-settings.txt
if ! refused=$(python3 scripts/release_settings.py read "$work/listed/build-settings.txt" 2>&1 >"$settings"); then
  cannot "the build-settings.txt beside $shown is not what a release writes, and nothing of it is run: $refused"
fi

version=$(sed -n 's/^version //p' "$settings")
mapfile -t cmake_args < <(sed -n 's/^cmake //p' "$settings")
pins=$(sed -n 's/^cmake -DVTR_UPDATE_SIGNERS\(:[A-Z]*\)\{0,1\}=//p' "$settings" | tail -n 1)
for i in "${!cmake_args[@]}"; do
  case ${cmake_args[$i]} in
    -DVTR_RUNTIME_FILES=?* | -DVTR_RUNTIME_FILES:*=?*)
      [ -f "$work/listed/runtime-files.sha256" ] ||
        cannot "the release pins its runtime files, and no runtime-files.sha256 lies beside $shown"
      cp "$work/listed/runtime-files.sha256" "$work/runtime-files.sha256"
      cmake_args[i]=-DVTR_RUNTIME_FILES=$work/runtime-files.sha256 ;;
  esac
done

# The exe to check: the given one, or the package's.
case $given in
  *.zip)
    package=$given
    folder=$(basename "$given" .zip)
    mkdir "$work/package"
    if ! taken=$(python3 scripts/package.py --extract "$package" "$work/package" 2>&1); then
      taken=${taken#package.py: }
      echo "verify_release.sh: ${taken//"$package"/"$shown"}" >&2
      exit 1
    fi
    candidate=$work/package/$exe ;;
  *) package=
     # Judged as a copy: every check below reads the same bytes.
     cp "$given" "$work/given.exe"
     candidate=$work/given.exe ;;
esac
# What the messages call the exe: the user's file, or the package's member.
candidate_shown=$shown
[ -z "$package" ] || candidate_shown="$folder/$exe in $shown"

# Every judgement of the exe's own bytes (its version, its signer, its
# signature, its layout) is the program's own code, built for this machine.
check=$(scripts/build_check.sh "$work" 2>"$work/build_check.err") ||
  cannot "cannot build the program's own check of a build: $(head -n 3 "$work/build_check.err")"
stated=$("$check" version "$candidate" 2>/dev/null) || cannot "$candidate_shown states no version that the program reads"
[ "$stated" = "$version" ] ||
  { echo "verify_release.sh: $candidate_shown says it is version $stated, build-settings.txt says $version" >&2; exit 1; }
here=$(head -n 1 VERSION)
[ "$here" = "$version" ] ||
  cannot "this source is version $here; check out the source of version $version ($(sed -n 's/^source //p' "$settings")) and run this again"
compiler=$(x86_64-w64-mingw32-g++-posix --version | head -n 1)
recorded=$(sed -n 's/^compiler //p' "$settings")
[ "$compiler" = "$recorded" ] ||
  echo "verify_release.sh: warning: the release was built with \"$recorded\", this machine has \"$compiler\"" >&2

echo "verify_release.sh: building version $version again (output: $build/verify.log)"
mkdir -p "$build"
if ! { cmake --fresh --preset release -B "$build" "${cmake_args[@]}" &&
       cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "$program"; } \
     >"$build/verify.log" 2>&1 </dev/null; then
  tail -n 20 "$build/verify.log" >&2
  cannot "the build failed"
fi

# The same judgement as a build signed elsewhere and taken back.
if ! differs=$(python3 scripts/signed_build.py compare "$build/$exe" "$candidate" 2>&1); then
  echo "$candidate_shown: ${differs#"$candidate: "}" >&2
  echo "verify_release.sh: $shown is NOT the build of version $version from this source" >&2
  exit 1
fi
what="the build of version $version from this source"
if ! cmp -s "$build/$exe" "$candidate"; then
  signer=$("$check" signer "$candidate" 2>/dev/null) && signer=${signer%% *} || signer=unknown
  case ";$pins;" in
    *";$signer;"*) ;;
    *) echo "verify_release.sh: $shown is $what, plus a signature by $signer, a key it does NOT pin" >&2
       exit 1 ;;
  esac
  # The bytes outside the signature say nothing of the signature itself:
  # it is judged as a build that pins its signer judges an update.
  if ! judged=$("$check" signed "$candidate" "$signer" 2>&1); then
    echo "verify_release.sh: $shown is $what, plus a signature by $signer that the program refuses: ${judged#"$candidate: "}" >&2
    exit 1
  fi
  what="$what, plus a signature by $signer, a key it pins"
fi

if [ -n "$package" ]; then
  # The package made again from the checked exe and the listed runtime
  # files: the same zip, byte for byte, or not the release's.
  mkdir "$work/again" "$work/runtime"
  cp "$candidate" "$work/again/$exe"
  echo "$version" >"$work/again/VERSION"
  [ -f "$work/runtime-files.sha256" ] || cannot "a package belongs to a release that pins its runtime files"
  # The four names from this source; the list must name each once, and
  # nothing else (no name of it makes a path here).
  mapfile -t runtime_names <cmake/runtime_file_names.txt
  for name in "${runtime_names[@]}"; do
    [ "$(grep -Ecx "[0-9a-f]{64} [ *]${name//./\\.}" "$work/runtime-files.sha256")" -eq 1 ] ||
      cannot "the runtime-files.sha256 beside $shown does not list $name once"
  done
  [ "$(wc -l <"$work/runtime-files.sha256")" -eq "${#runtime_names[@]}" ] ||
    cannot "the runtime-files.sha256 beside $shown lists more than the ${#runtime_names[@]} runtime files"
  cp "$work/package/bin/"* "$work/runtime/"
  if ! bad=$(cd "$work/runtime" && sha256sum --strict -c "$work/runtime-files.sha256" 2>/dev/null | grep -v ': OK$'); then
    bad=
  fi
  bad=${bad%%$'\n'*}
  [ -z "$bad" ] ||
    { echo "verify_release.sh: bin/${bad%%:*} in $shown is not the file the release pins" >&2; exit 1; }
  python3 scripts/package.py "$work/again" "$work/runtime" >/dev/null
  if ! cmp "$work/again/$(basename "$package")" "$package" >"$work/cmp.out" 2>&1; then
    echo "verify_release.sh: $shown is NOT the release's package: $(cat "$work/cmp.out")" >&2
    exit 1
  fi
  what="the package of $what, with the runtime files it pins"
fi

# The file the release lists, byte for byte: a change inside the signature
# (its time stamp, its certificates) leaves the build and the signer's
# arithmetic as they were, and is still not what was published.
listed_name=$exe
[ -z "$package" ] || listed_name=$(basename "$package")
listed=$(grep -E "^[0-9a-f]{64} [ *]${listed_name//./\\.}\$" "$work/listed/SHA256SUMS" | head -n 1 | cut -c1-64) || true
copy=$candidate
[ -z "$package" ] || copy=$package
have=$(sha256sum <"$copy" | cut -c1-64)
if [ -n "$listed" ] && [ "$have" != "$listed" ]; then
  where=
  beside=$release/$listed_name
  if [ -f "$beside" ] && [ "$(sha256sum <"$beside" | cut -c1-64)" = "$listed" ]; then
    at=$(cmp "$beside" "$copy" 2>/dev/null | sed -n 's/.* differ: byte \([0-9]*\),.*/\1/p') || true
    [ -n "$at" ] && at=$((at - 1)) || at=$(( $(stat -c %s "$beside") < $(stat -c %s "$copy") ? $(stat -c %s "$beside") : $(stat -c %s "$copy") ))
    part=
    if [ -z "$package" ]; then
      while read -r name start length; do
        if [ "$at" -ge "$start" ] && [ "$at" -lt $((start + length)) ]; then
          case $name in
            certificate-table) part=", inside the signature's certificate table" ;;
            unauthenticated-attributes) part=", inside the signature's time stamp (its unauthenticated attributes)" ;;
            *) part=", in its $name field" ;;
          esac
        fi
      done < <("$check" layout "$copy" 2>/dev/null)
    fi
    where="; it differs from $listed_name beside it at offset $at ($(printf '0x%x' "$at"))$part"
  fi
  echo "verify_release.sh: $shown is $what, but not the $listed_name that SHA256SUMS lists (sha256 $have, listed $listed)$where" >&2
  exit 1
fi
echo "verify_release.sh: $shown is $what"
