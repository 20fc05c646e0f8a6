#!/usr/bin/env bash
# Uploads the tree that scripts/publish.sh made to the folder that the
# installed server serves (server/install.sh: /var/www/vtr), and switches
# the server to it at once:
#   scripts/upload.sh [--bwlimit=KBPS] SITE DEST
# DEST is a local folder or [user@]host:folder, reached through rsync over
# ssh. The tree goes, complete, into DEST/releases/VERSION (rsync --delete:
# exactly what publish.sh made, nothing else); then one rename of a link,
# DEST/current, makes it the one served, so every request sees one release
# whole. It refuses a version that is not newer than the one served; one
# upload at a time holds DEST's lock. The release served before stays (a
# switch back is one rename); older ones are removed. --bwlimit goes to
# rsync, to leave a slow line some room.
set -euo pipefail

refuse() {
  echo "upload.sh: $*" >&2
  exit 1
}

bwlimit=()
case ${1:-} in
  --bwlimit=*) bwlimit=("$1"); shift ;;
esac
[ $# -eq 2 ] || refuse "usage: scripts/upload.sh [--bwlimit=KBPS] SITE DEST"
site=${1%/}
dest=${2%/}
version_form='^[0-9]{4}\.[0-9]{2}\.[0-9]{2}$'

[ -f "$site/vtr/download/VERSION" ] && [ -f "$site/vtr/index.html" ] ||
  refuse "$site is not a tree that scripts/publish.sh made (no vtr/download/VERSION)"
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
fi

# One word for the shell on DEST's side, whatever the folder's name holds.
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}
q=$(quote "$folder")
# on_dest COMMAND: runs a shell command line where DEST lies.
on_dest() {
  if [ -n "$remote" ]; then
    ssh -o BatchMode=yes "$remote" "$1"
  else
    sh -c "$1"
  fi
}

# The lock: a process on DEST's side that holds it while its input is open,
# and so lets go when this script ends, however it ends (a dropped ssh
# connection too).
coproc LOCK { on_dest "mkdir -p $q/releases && exec flock -n $q/releases/.lock sh -c 'echo locked; exec cat >/dev/null'"; }
answer=
read -r -t 60 answer <&"${LOCK[0]}" || true
[ "$answer" = locked ] || refuse "another upload to $dest is running, or $dest cannot be written; nothing was changed"

# What is served now: the link's release folder and its version.
served_folder=$(on_dest "readlink $q/current || true")
served=$(on_dest "cat $q/current/vtr/download/VERSION 2>/dev/null || true" | head -n 1)
if [[ $served =~ $version_form ]] && [[ ! "$served" < "$version" ]]; then
  refuse "$dest serves version $served; $version is not newer"
fi
previous=
case $served_folder in
  releases/*/*) ;;
  releases/?*) previous=${served_folder#releases/} ;;
esac

# Into a folder of its own, complete; files unchanged since the served
# release are hard links to its own (-c compares contents, since
# publish.sh writes every file anew).
target=$folder/releases/$version/
[ -n "$remote" ] && target=$remote:$target
link_dest=()
[ -n "$previous" ] && link_dest=("--link-dest=../$previous")
rsync -rtc --delete --chmod=D755,F644 "${link_dest[@]}" "${bwlimit[@]}" "$site/" "$target" ||
  refuse "rsync to $target failed; $dest still serves ${served:-nothing}"
uploaded=$(on_dest "cat $q/releases/$version/vtr/download/VERSION" | head -n 1)
[ "$uploaded" = "$version" ] || refuse "$target does not hold version $version after the upload; $dest still serves ${served:-nothing}"

# The switch: one rename of a new link over the old one.
on_dest "cd $q && ln -sfn releases/$version .current.new && mv -Tf .current.new current" ||
  refuse "switching $dest/current to releases/$version failed"
echo "upload.sh: $dest serves version $version (releases/$version)"

# Keep the release served before, for a switch back; remove the rest.
keep=$(quote "${previous:-$version}")
on_dest "cd $q/releases && for d in *; do [ \"\$d\" = $version ] || [ \"\$d\" = $keep ] || rm -rf -- \"\$d\"; done"
if [ -n "$previous" ] && [ "$previous" != "$version" ]; then
  echo "upload.sh: the release served before stays in releases/$previous; to serve it again${remote:+, on $remote}:"
  printf '  cd %q && ln -sfn releases/%q .current.new && mv -T .current.new current\n' "$folder" "$previous"
fi
