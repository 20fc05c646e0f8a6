#!/usr/bin/env bash
# Runs the demo (scripts/run.sh, through tests/demo_in_a_terminal.sh) and
# then scripts/test.sh [PHASE...], or scripts/verify_release.sh on a
# release's file, in a minimal Debian 12 root made anew for this run, on a
# clean clone of the commit checked out here:
#   scripts/test.sh --clean-root [PHASE...]
#   scripts/verify_release.sh --clean-root EXE-or-ZIP
# (the latter calls this as clean_root.sh --verify FILE: the file and the
# release's own files beside it are copied into the root).
# The root holds nothing of this machine's installed packages, so a package
# that a test needs and no script installs fails the run here as it would on
# a fresh machine. It gets the host's apt sources and what it takes to reach
# them, /proc, /dev (with /dev/pts and /dev/shm) and /sys, an /etc/hosts with
# localhost and a host name, and nothing more. Everything runs in private
# mount and PID namespaces that end with the run; the root is removed after.
# Downloaded .deb files are kept between runs in VTR_CLEAN_ROOT_CACHE
# (default /var/cache/vtr-clean-root), outside the clone. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program's name, from the one file the build reads too.
program=$(head -n 1 cmake/program_name.txt)

if [ "$(id -u)" -ne 0 ]; then
  echo "clean_root.sh: a clean root needs root (mount, chroot); run it as root or with sudo" >&2
  exit 2
fi
scripts/install_deps.sh mmdebstrap git

# In the root: the README's first command as a new user types at it, before
# anything else is installed, then the test phases; or the check of one
# release file.
inner='demo=0
tests/demo_in_a_terminal.sh || demo=$?
tests=0
scripts/test.sh "$@" || tests=$?
if [ "$demo" -ne 0 ]; then
  echo "clean_root.sh: FAILED: scripts/run.sh on the fresh root (its output is at the top)"
  exit 1
fi
exit "$tests"'
release_files=()
if [ "${1:-}" = --verify ]; then
  [ $# -eq 2 ] && [ -f "$2" ] || { echo "usage: scripts/clean_root.sh --verify EXE-or-ZIP" >&2; exit 2; }
  given=$2
  from=$(dirname -- "$2")
  release_files=("$given")
  # The release's own exe too, when another file is given: a byte in which
  # that file differs from it is named.
  for f in build-settings.txt SHA256SUMS runtime-files.sha256 "$program.exe"; do
    [ -f "$from/$f" ] && [ "$f" != "$(basename -- "$given")" ] && release_files+=("$from/$f")
  done
  set -- "$(basename -- "$given")" "$given"
  inner='exec scripts/verify_release.sh --shown-as "$2" "/root/release/$1"'
fi

top=$(pwd)
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "clean_root.sh: the tree has uncommitted changes; the clean root tests the commit $commit only"
fi
cache=${VTR_CLEAN_ROOT_CACHE:-/var/cache/vtr-clean-root}
mkdir -p "$cache/debs"
root=$(mktemp -d "${VTR_CLEAN_ROOT_DIR:-/var/tmp}/vtr-clean-root.XXXXXX")
log=$cache/mmdebstrap.log

# A root is removed only once nothing is mounted below it any more, and never
# across a file system boundary: a mount left behind would otherwise take the
# host's /dev or /sys with it.
remove_root() {
  if findmnt -rn -o TARGET | grep -qF "$root/"; then
    echo "clean_root.sh: still mounted below $root; left in place" >&2
    findmnt -rn -o TARGET | grep -F "$root/" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}
trap remove_root EXIT

# The archive as the host reaches it: its sources, and the apt settings that
# tell how (a proxy; the date checks, which a snapshot of the archive fails).
mirrors=()
if grep -qE '^[[:space:]]*deb(-src)?[[:space:]]' /etc/apt/sources.list 2>/dev/null; then
  mirrors+=(/etc/apt/sources.list)
fi
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && mirrors+=("$f")
done
if [ ${#mirrors[@]} -eq 0 ]; then
  echo "clean_root.sh: this machine has no apt sources to give the root" >&2
  exit 1
fi
aptopts=()
while IFS= read -r line; do
  aptopts+=(--aptopt="$line")
done < <(apt-config dump | grep -iE '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy)[ :]' || true)

echo "=== clean root: making a minimal Debian 12 root (mmdebstrap --variant=minbase bookworm)"
started=$SECONDS
if ! mmdebstrap --variant=minbase --quiet "${aptopts[@]}" \
       --skip=essential/unlink \
       --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\"" \
       --setup-hook="sync-in $cache/debs /var/cache/apt/archives/" \
       --customize-hook="sync-out /var/cache/apt/archives $cache/debs" \
       bookworm "$root" "${mirrors[@]}" >"$log" 2>&1 </dev/null; then
  echo "clean_root.sh: mmdebstrap failed; its output:" >&2
  cat "$log" >&2
  exit 1
fi
# What every installed machine has and a bare root lacks.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
echo vtr-clean-root >"$root/etc/hostname"
git clone -q --no-hardlinks "$top" "$root/root/vtr"
git -C "$root/root/vtr" checkout -q --detach "$commit"
if [ ${#release_files[@]} -gt 0 ]; then
  mkdir "$root/root/release"
  cp -- "${release_files[@]}" "$root/root/release/"
  echo "=== clean root: ready in $((SECONDS - started)) s; checking $given in it"
else
  echo "=== clean root: ready in $((SECONDS - started)) s; running scripts/run.sh (the demo, typed at), then scripts/test.sh $* in it"
fi

# The root is bind-mounted onto itself so that the tests' own
# unshare --mount works inside it; the .deb files that apt fetches there
# land in the cache. unshare itself lets Ctrl+C and SIGTERM pass: they end
# the namespace here, every process in it with it (--kill-child).
unshare --mount --pid --fork --kill-child /bin/bash -c '
  set -e
  root=$1 cache=$2 inner=$3
  shift 3
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount --bind "$cache/debs" "$root/var/cache/apt/archives"
  exec chroot "$root" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb ${CI:+CI=$CI} ${VTR_FUZZ_SECONDS:+VTR_FUZZ_SECONDS=$VTR_FUZZ_SECONDS} \
    /bin/bash -c "cd /root/vtr || exit 2; $inner" clean-root "$@"
' clean-root "$root" "$cache" "$inner" "$@" </dev/null &
in_root=$!
stopped=0
trap 'stopped=1; kill -KILL "$in_root" 2>/dev/null || true' INT TERM
status=0
wait "$in_root" || status=$?
# A signal ends the wait before the namespace has gone.
while kill -0 "$in_root" 2>/dev/null; do
  wait "$in_root" || status=$?
done
if [ "$stopped" -eq 1 ]; then
  echo "clean_root.sh: stopped; the clean root and everything in it have ended" >&2
  exit 130
fi
exit "$status"
