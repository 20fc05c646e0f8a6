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
exe=03_zide30vera_sw.exe

cannot() {
  echo "verify_release.sh: $*" >&2
  exit 2
}
[ -f "$given" ] || cannot "no file $shown"
settings=$release/build-settings.txt
[ -f "$settings" ] ||
  cannot "no build-settings.txt beside $shown: give the exe or package in the folder scripts/release.sh wrote (or the server's download folder)"
[ "$clean_root" -eq 0 ] || exec scripts/clean_root.sh --verify "$given"
# g++ and libssl-dev: the program's own check of a signature, for this machine.
scripts/install_deps.sh cmake make @mingw python3 python3-pefile osslsigncode openssl g++ libssl-dev
# The settings and the runtime files' list are the ones the release lists;
# the exe itself is what is checked here, against the source.
[ -f "$release/SHA256SUMS" ] || cannot "no SHA256SUMS beside $shown"
grep -Eq '^[0-9a-f]{64} [ *]build-settings\.txt$' "$release/SHA256SUMS" ||
  cannot "$release/SHA256SUMS does not list build-settings.txt"
(cd "$release" && grep -E '^[0-9a-f]{64} [ *](build-settings\.txt|runtime-files\.sha256)$' SHA256SUMS |
   sha256sum --quiet --strict -c - >/dev/null 2>&1) ||
  cannot "build-settings.txt or runtime-files.sha256 beside $shown is not the one SHA256SUMS lists"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^version //p' "$settings")
mapfile -t cmake_args < <(sed -n 's/^cmake //p' "$settings")
pins=$(sed -n 's/^cmake -DVTR_UPDATE_SIGNERS\(:[A-Z]*\)\{0,1\}=//p' "$settings" | tail -n 1)
for i in "${!cmake_args[@]}"; do
  if [ "${cmake_args[$i]}" = -DVTR_RUNTIME_FILES=runtime-files.sha256 ]; then
    [ -f "$release/runtime-files.sha256" ] || cannot "the release pins its runtime files, and no runtime-files.sha256 lies beside $shown"
    cp "$release/runtime-files.sha256" "$work/runtime-files.sha256"
    cmake_args[i]=-DVTR_RUNTIME_FILES=$work/runtime-files.sha256
  fi
done

# The exe to check: the given one, or the package's.
case $given in
  *.zip)
    package=$given
    folder=$(basename "$given" .zip)
    mkdir "$work/package"
    python3 -m zipfile -e "$package" "$work/package" 2>/dev/null || { echo "verify_release.sh: $shown is no zip" >&2; exit 1; }
    [ -f "$work/package/$folder/$exe" ] || { echo "verify_release.sh: $shown holds no $folder/$exe" >&2; exit 1; }
    candidate=$work/package/$folder/$exe ;;
  *) package= ; candidate=$given ;;
esac

# Debian's own Python, which sees python3-pefile.
stated=$(/usr/bin/python3 scripts/signed_build.py version "$candidate") || cannot "$shown states no version"
[ "$stated" = "$version" ] || { echo "verify_release.sh: $shown says it is version $stated, build-settings.txt says $version" >&2; exit 1; }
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
       cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target 03_zide30vera_sw; } \
     >"$build/verify.log" 2>&1 </dev/null; then
  tail -n 20 "$build/verify.log" >&2
  cannot "the build failed"
fi

# The same judgement as a build signed elsewhere and taken back.
if ! python3 scripts/signed_build.py compare "$build/$exe" "$candidate"; then
  echo "verify_release.sh: $shown is NOT the build of version $version from this source" >&2
  exit 1
fi
what="the build of version $version from this source"
if ! cmp -s "$build/$exe" "$candidate"; then
  signer=$(python3 scripts/signed_build.py signer "$candidate" 2>/dev/null) || signer=unknown
  case ";$pins;" in
    *";$signer;"*) ;;
    *) echo "verify_release.sh: $shown is $what, plus a signature by $signer, a key it does NOT pin" >&2
       exit 1 ;;
  esac
  # The bytes outside the signature say nothing of the signature itself:
  # it is judged as a build that pins its signer judges an update.
  check=$(scripts/build_check.sh "$work") || cannot "cannot build the program's own check of a signature"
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
  while read -r _ name; do
    [ -f "$work/package/$folder/bin/$name" ] || { echo "verify_release.sh: $shown holds no bin/$name" >&2; exit 1; }
    cp "$work/package/$folder/bin/$name" "$work/runtime/$name"
  done <"$work/runtime-files.sha256"
  (cd "$work/runtime" && sha256sum --quiet --strict -c "$work/runtime-files.sha256") ||
    { echo "verify_release.sh: the runtime files in $shown are not the ones the release pins" >&2; exit 1; }
  python3 scripts/package.py "$work/again" "$work/runtime" >/dev/null
  if ! cmp "$work/again/$(basename "$package")" "$package" >"$work/cmp.out" 2>&1; then
    echo "verify_release.sh: $shown is NOT the release's package: $(cat "$work/cmp.out")" >&2
    exit 1
  fi
  what="the package of $what, with the runtime files it pins"
fi
echo "verify_release.sh: $shown is $what"
