#!/usr/bin/env bash
# Uploads the tree that scripts/publish.sh made to the folder that the
# installed server serves (server/install.sh: /var/www/vtr), and switches
# the server to it at once:
#   scripts/upload.sh [--bwlimit=KBPS] [--accept-change] SITE DEST
# DEST is a local folder or [user@]host:folder, reached through rsync over
# ssh. The tree goes, complete, into DEST/releases/VERSION (rsync --delete:
# exactly what publish.sh made, nothing else); there every file that the
# tree's checksum lists name is checked, byte for byte, and only a tree that
# passes is switched in: one rename of a link, DEST/current, makes it the
# one served, so every request sees one release whole. It refuses a version
# that is not newer than the one served; one upload at a time holds DEST's
# lock, and every process that writes into DEST proves it holds it. The
# release served before stays (a switch back is one rename); older ones are
# removed. --bwlimit goes to rsync, to leave a slow line some room. The
# served tree is the reference: what publish.sh would refuse to publish
# into it (VTR_SIGN_CERT as publish.sh takes it), or a tree that would drop
# its bridge, is refused unless --accept-change says so. Last, what the server
# now serves is fetched from https://HOST/ (DEST/host, which
# server/install.sh writes) as a client fetches it, and an upload that it
# does not serve fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$(head -n 1 "$here/../cmake/program_name.txt").exe
# What arrives is for every reader of the server (nginx, php-fpm), whatever
# the umask of either side.
umask 022

refuse() {
  echo "upload.sh: $*" >&2
  exit 1
}

bwlimit=()
accept_change=0
while [ $# -gt 0 ]; do
  case $1 in
    --bwlimit=*) bwlimit=("$1"); shift ;;
    --accept-change) accept_change=1; shift ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || refuse "usage: scripts/upload.sh [--bwlimit=KBPS] [--accept-change] SITE DEST"
site=${1%/}
dest=${2%/}
version_form='^[0-9]{4}\.[0-9]{2}\.[0-9]{2}$'

for f in vtr/download/VERSION vtr/index.html vtr/download/SHA256SUMS vtr/download/runtime-files.sha256 \
         manifest.sha256 signer; do
  [ -f "$site/$f" ] || refuse "$site is not a tree that scripts/publish.sh made (no $f; publish it again)"
done
# publish.sh holds this lock while it writes SITE: never send half of it.
exec 8<"$site"
flock -w 120 8 || refuse "a publish into $site holds its lock"
version=$(head -n 1 "$site/vtr/download/VERSION")
[[ $version =~ $version_form ]] || refuse "$site/vtr/download/VERSION holds \"$version\", not YYYY.MM.DD"
[ -n "$dest" ] || refuse "DEST is empty"

# As rsync reads DEST: a colon before any slash names a host.
remote=
folder=$dest
if [[ $dest =~ ^[^/]*: ]]; then
  remote=${dest%%:*}
  folder=${dest#*:}
  [ -n "$remote" ] && [ -n "$folder" ] || refuse "give DEST as [user@]host:folder"
  [ "${remote:0:1}" != - ] || refuse "\"$remote\" is no host"
  # host:~/folder as ssh and rsync read it: in the login's home, where the
  # remote commands start; quoted, "~" would be a folder of that name.
  case $folder in
    "~") folder=. ;;
    "~/"*) folder=${folder#\~/}; [ -n "$folder" ] || folder=. ;;
  esac
fi
# What the upload runs here, installed when it is missing: rsync (and ssh
# to a host), and Python for the check of what the server then serves. By
# the command, not the package: whichever ssh or Python is on the path does.
packages=()
command -v rsync >/dev/null || packages+=(rsync)
command -v python3 >/dev/null || packages+=(python3)
[ -z "$remote" ] || command -v ssh >/dev/null || packages+=(openssh-client)
[ ${#packages[@]} -eq 0 ] || "$here/install_deps.sh" "${packages[@]}" >&2 ||
  refuse "${packages[*]} could not be installed (apt-get install ${packages[*]})"
command -v rsync >/dev/null || refuse "rsync is not installed (apt-get install rsync)"
[ -z "$remote" ] || command -v ssh >/dev/null || refuse "ssh is not installed (apt-get install openssh-client)"

# One word for the shell on DEST's side, whatever the folder's name holds.
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}
q=$(quote "$folder")
# A link that went dead ends ssh within a minute, not when TCP gives up.
ssh_options="-o BatchMode=yes -o ServerAliveInterval=15 -o ServerAliveCountMax=4"
# How long DEST's side waits for a word from this upload before it takes it
# for gone (a machine that froze or slept, a link that went dead) and lets
# the lock go. (An rsync that was receiving then stays until the host's
# sshd drops the connection; the next upload says so meanwhile.)
silence=${VTR_UPLOAD_SILENCE:-120}
[[ $silence =~ ^[1-9][0-9]{0,4}$ ]] || refuse "VTR_UPLOAD_SILENCE holds \"$silence\", not a number of seconds"
# on_dest COMMAND: runs a shell command line where DEST lies.
on_dest() {
  if [ -n "$remote" ]; then
    # shellcheck disable=SC2086
    ssh $ssh_options "$remote" "umask 022; $1"
  else
    sh -c "$1"
  fi
}
# The lock, in DEST/releases, proved at every step. A process on DEST's
# side holds .lock for as long as its input is open, so it lets go when this
# script ends, however it ends (a dropped ssh connection too). Every process
# that writes into DEST holds .writers shared (rsync's receiving end among
# them, and a child inherits it), and first reads .owner, where the lock's
# holder wrote this upload's token: a step whose connection was still on
# its way when this upload was killed, or that runs after this upload's
# lock was lost, finds another token, or none, and changes nothing. The
# holder takes .writers alone to write the token, and again before it
# clears the token and lets .lock go, so no step of this upload runs while
# the token changes hands.
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
[ ${#token} -eq 32 ] || refuse "cannot read /dev/urandom"
owns="[ \"\$(cat $q/releases/.owner 2>/dev/null)\" = $token ]"
# writing SCRIPT [ARG...]: runs the sh script SCRIPT where DEST lies, with
# the ARGs as $1..., as one of this upload's writers; status 3 when this
# upload no longer holds DEST's lock, and nothing was run.
writing() {
  local script=$1 args= arg
  shift
  kill -0 "$lock_pid" 2>/dev/null || return 3
  for arg in "$@"; do args+=" $(quote "$arg")"; done
  on_dest "flock -s $q/releases/.writers sh -s --$args" <<<"$owns || exit 3
$script"
}
# lost STATUS WHAT: refuses, when STATUS is writing's 3, with the reason.
lost() {
  [ "$1" -eq 3 ] &&
    refuse "this upload lost $dest's lock (its connection dropped, or another upload took it) before $2; it changed nothing more"
  return 0
}

[ -n "$remote" ] && ! on_dest "command -v rsync >/dev/null" &&
  refuse "rsync is not installed on $remote (server/install.sh installs it), or $remote cannot be reached; nothing was changed"
holder='exec 9>>.writers
flock -w 100 -x 9 || { echo writing; exit 1; }
printf "%s\n" "$1" >.owner
flock -u 9
echo locked
while [ -n "$(timeout "$2" head -n 1)" ]; do :; done
flock -w 100 -x 9
[ "$(cat .owner 2>/dev/null)" != "$1" ] || rm -f .owner'
# The coprocess outlives a holder that could not start (the lock taken): it
# ends its answer, so that the read below sees the end at once, and then
# waits for this script to let go. Ended at once instead, bash would unset
# LOCK and close its pipes under this script's feet.
coproc LOCK {
  on_dest "mkdir -p $q/releases && cd $q/releases && { chmod go+rx . 2>/dev/null || true; } && exec flock -n .lock sh -c $(quote "$holder") sh $token $silence"
  exec >&-
  cat >/dev/null
}
lock_input=${LOCK[1]}
lock_pid=$LOCK_PID
# A word to the holder every 10 s (more often when the silence it waits
# for is short), for as long as this script runs; its silence lets the
# lock go. The pauses hold no copy of the holder's input, so that the input
# ends when this script lets go.
beat=$(( (silence + 3) / 4 ))
[ "$beat" -le 10 ] || beat=10
{
  (
    exec {lock_input}>&- 8<&-
    while kill -0 $$ 2>/dev/null && echo alive; do sleep "$beat" </dev/null >/dev/null 2>&1; done
  ) >&"$lock_input" &
} 2>/dev/null
heartbeat=$!
# At the end the lock's holder is told, and waited for: the next upload may
# start the moment this one has ended.
let_go() {
  kill "$heartbeat" 2>/dev/null || true
  exec {lock_input}>&-
  wait "$lock_pid" 2>/dev/null || true
}
trap let_go EXIT
answer=
read -r -t 120 answer <&"${LOCK[0]}" || true
[ "$answer" = writing ] &&
  refuse "an earlier upload's rsync still writes into $dest; nothing was changed"
[ "$answer" = locked ] || refuse "another upload to $dest is running, or $dest cannot be written; nothing was changed"

# What is served now, in one connection, one line each: the link's release
# folder, its version, whether it holds a bridge, and the address the
# server answers at (DEST/host, where server/install.sh set DEST up).
facts=$(on_dest "line() { printf '%s\\n' \"\$(head -n 1 \"\$1\" 2>/dev/null)\"; }
printf '%s\\n' \"\$(readlink $q/current 2>/dev/null)\"
line $q/current/vtr/download/VERSION
if [ -f $q/current/vtr/fw/bridge/$exe ]; then echo bridge; else echo; fi
line $q/host")
{ read -r served_folder; read -r served; read -r served_bridge; read -r served_host; } <<<"$facts" || true
if [[ $served =~ $version_form ]] && [[ ! "$served" < "$version" ]]; then
  refuse "$dest serves version $served; $version is not newer"
fi
[[ $served_host =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] || served_host=

# The served tree is the reference: what every program out there takes.
# A tree published afresh (a new clone, another machine) knows nothing of
# it, so what would strand those programs is refused here. A served bridge
# that the new tree drops, at once; the rest by the one judge of what may
# follow a published build, publish.sh, once the tree has arrived whole
# (below): for that, the served build (and bridge) now, into a scratch copy
# of the served tree.
judge=$(mktemp -d)
trap 'rm -rf "$judge"; let_go' EXIT
copy=$judge/served
if [[ $served =~ $version_form ]]; then
  mkdir -p "$copy/vtr/download" "$copy/vtr/fw/bridge"
  printf '%s\n' "$served" >"$copy/vtr/download/VERSION"
  on_dest "cat $q/current/vtr/download/$exe" >"$copy/vtr/download/$exe" ||
    refuse "cannot read the build $dest serves; nothing was changed"
  if [ "$served_bridge" = bridge ]; then
    on_dest "cat $q/current/vtr/fw/bridge/$exe" >"$copy/vtr/fw/bridge/$exe" ||
      refuse "cannot read the bridge $dest serves; nothing was changed"
  fi
fi
# refuse_change REASON [REMOVED]: refuses for REASON unless --accept-change
# says so, then warns; REMOVED tells what was undone.
refuse_change() {
  [ "$accept_change" -eq 1 ] ||
    refuse "$1; publish into a copy of the tree $dest serves ($served_folder) instead, or say --accept-change; nothing was changed${2:+ ($2)}"
  echo "upload.sh: warning: $1" >&2
}
if [ "$served_bridge" = bridge ] && [ ! -f "$site/vtr/fw/bridge/$exe" ]; then
  refuse_change "$dest serves a bridge of a change of key, and $site has none: every program older than the bridge would be offered a build it refuses"
fi
previous=
case $served_folder in
  releases/*/*) ;;
  releases/?*) previous=${served_folder#releases/} ;;
esac

# Into a folder of its own, complete; files unchanged since the served
# release are hard links to its own. -c compares contents, since
# publish.sh writes every file anew; and no -t: rsync links only a file
# whose kept attributes match too, and the fresh times of a publish never
# do (a file linked keeps the time it first arrived with).
target=$folder/releases/$version/
link_dest=()
[ -n "$previous" ] && link_dest=("--link-dest=../$previous")
# The side that writes runs only while this upload holds the lock.
receiver=$(quote "umask 022; $owns || exit 3; exec rsync \"\$@\"")
if [ -n "$remote" ]; then
  send=(rsync -e "ssh $ssh_options" "--rsync-path=flock -s $q/releases/.writers sh -c $receiver sh")
  target=$remote:$target
else
  send=(flock -s "$folder/releases/.writers" sh -c "$owns || exit 3; exec rsync \"\$@\"" sh)
fi
kill -0 "$lock_pid" 2>/dev/null || lost 3 "it sent the release"
if ! "${send[@]}" -rpc --delete --chmod=D755,F644 "${link_dest[@]}" "${bwlimit[@]}" "$site/" "$target"; then
  on_dest "$owns" || lost 3 "it sent the release"
  refuse "rsync to $target failed; $dest still serves ${served:-nothing}"
fi

# What arrived, checked where it lies, before it is switched in: each file
# that the release's SHA256SUMS, the runtime files' list and a bridge's
# SHA256SUMS name, and those lists themselves as they are in SITE; the page
# names the build's checksum. A tree that fails is removed; the served
# release stays.
list_sum() {
  if [ -f "$site/$1" ]; then sha256sum <"$site/$1" | cut -c1-64; else echo none; fi
}
check_at_dest=$(cat "$here/upload_check.sh")
status=0
damaged=$(writing "$check_at_dest" "$folder/releases/$version" "$(list_sum vtr/download/SHA256SUMS)" \
            "$(list_sum vtr/download/runtime-files.sha256)" "$(list_sum vtr/fw/bridge/SHA256SUMS)" \
            "$(list_sum manifest.sha256)" "$exe") || status=$?
lost "$status" "it checked the release"
[ "$status" -eq 0 ] ||
  refuse "the upload to $dest/releases/$version does not match its checksums there: ${damaged:-the check did not run}; it was removed and not switched in, $dest still serves ${served:-nothing}"

# The judge: SITE's release (and its bridge) published, with publish.sh's
# own checks, into the copy of what DEST serves. Whatever publish.sh
# refuses there (an unsigned build after a signed one, a build of another
# key without a bridge, a bridge behind the served build, not signed by
# the served key or not pinning the new one) would strand programs out
# there. The tree that arrived is SITE's, byte for byte, so SITE is judged.
if [ -d "$copy" ]; then
  bridge=()
  [ ! -f "$site/vtr/fw/bridge/$exe" ] || bridge=(--bridge "$site/vtr/fw/bridge")
  if ! "$here/publish.sh" "${bridge[@]}" "$site/vtr/download" "$site/vtr/fw/bin" "$copy" \
         >"$judge/publish.out" 2>&1 </dev/null; then
    # Its reason, with the copy named as what it stands for.
    reason=$(grep -A 20 '^publish\.sh: ' "$judge/publish.out" | sed 's/^publish\.sh: //')
    reason=${reason//"$copy"/"$dest"}
    removed=
    if [ "$accept_change" -eq 0 ]; then
      status=0
      writing 'cd "$1/releases" && [ "$(readlink ../current)" != "releases/$2" ] && rm -rf -- "$2"' \
        "$folder" "$version" || status=$?
      lost "$status" "it removed the release it refused"
      removed="what was sent is removed again"
    fi
    refuse_change "publish.sh refuses $site's release against what $dest serves: ${reason:-it failed}" "$removed"
  fi
fi

# The switch: one rename of a new link over the old one.
status=0
writing 'cd "$1" && ln -sfn "releases/$2" .current.new && mv -Tf .current.new current' "$folder" "$version" ||
  status=$?
lost "$status" "it switched $dest to releases/$version"
[ "$status" -eq 0 ] || refuse "switching $dest/current to releases/$version failed"
echo "upload.sh: $dest serves version $version (releases/$version)"

# Keep the release served before, for a switch back; remove the older
# ones, never the one served now or one newer than this upload's.
status=0
writing 'cd "$1/releases" || exit 1
served=$(readlink ../current)
for d in [0-9][0-9][0-9][0-9].[0-9][0-9].[0-9][0-9]; do
  [ -d "$d" ] && [ "$d" != "$2" ] && [ "$d" != "$3" ] && [ "releases/$d" != "$served" ] &&
    expr "$d" \< "$2" >/dev/null && rm -rf -- "$d"
done
exit 0' "$folder" "$version" "${previous:-$version}" || status=$?
lost "$status" "it removed the older releases"
switch_back=
if [ -n "$previous" ] && [ "$previous" != "$version" ]; then
  switch_back="the release served before stays in releases/$previous; to serve it again${remote:+, on $remote}:
$(printf '  cd %q && ln -sfn releases/%q .current.new && mv -T .current.new current' "$folder" "$previous")"
fi

# What the programs and browsers get now, fetched as they fetch it: an
# upload that the server cannot serve (a folder nginx may not read, a
# certificate nobody accepts) is no success.
if [ -z "$served_host" ]; then
  echo "upload.sh: $dest names no host (server/install.sh writes $dest/host), so nothing was fetched back from a server"
elif ! unserved=$(python3 "$here/served_check.py" "$served_host" "$site" 2>&1); then
  refuse "$dest/current is releases/$version, and https://$served_host/ does not serve it:
$unserved${switch_back:+
$switch_back}"
else
  echo "upload.sh: https://$served_host/ serves it: the version check, the page, the downloads' checksums and the runtime files, fetched as a client fetches them"
fi
[ -z "$switch_back" ] || echo "upload.sh: $switch_back"
