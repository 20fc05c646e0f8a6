#!/bin/sh
# What scripts/upload.sh runs where the release arrived, before it is
# switched in (sent as it is to "sh -s", under the upload's lock):
#   upload_check.sh FOLDER DOWNLOAD-SUM RUNTIME-SUM BRIDGE-SUM MANIFEST-SUM EXE
# FOLDER is DEST/releases/VERSION; each SUM is the SHA-256 of that list as
# SITE holds it ("none" where SITE has none); EXE is the build's file name.
# Exits 0 when every file the lists name lies there with its bytes, the page
# names the build's checksum and the tree is its manifest exactly; else
# removes FOLDER (never the one served), prints what failed and exits 1.
set -f
IFS="
"
cd "$1" || { echo "$1"; exit 1; }
bad=
# check FOLDER LIST SUM: LIST is the one SITE holds (SUM, or none where SITE
# has no such list), and every file it names lies in FOLDER with the bytes
# it names.
check() {
  [ "$3" = none ] && [ ! -e "$2" ] && return 0
  if [ "$3" = none ] || [ "$(sha256sum <"$2" | cut -c1-64)" != "$3" ]; then
    bad="$bad, $2"
    return 0
  fi
  names=$(awk "length(\$0) > 66 { print substr(\$0, 67) }" "$2")
  [ -n "$names" ] || { bad="$bad, $2"; return 0; }
  for name in $names; do
    case $name in */* | .*) bad="$bad, $2"; continue ;; esac
    want=$(awk -v n="$name" "substr(\$0, 67) == n { print tolower(substr(\$0, 1, 64)); exit }" "$2")
    have=$( { sha256sum <"$1/$name"; } 2>/dev/null | cut -c1-64)
    [ "$want" = "$have" ] || bad="$bad, $1/$name"
  done
}
check vtr/download vtr/download/SHA256SUMS "$2"
check vtr/fw/bin vtr/download/runtime-files.sha256 "$3"
check vtr/fw/bridge vtr/fw/bridge/SHA256SUMS "$4"
build=$(awk -v n="$6" "substr(\$0, 67) == n { print substr(\$0, 1, 64) }" vtr/download/SHA256SUMS 2>/dev/null)
[ -n "$build" ] && grep -qF "$build" vtr/index.html 2>/dev/null || bad="$bad, vtr/index.html"
# The whole tree against its manifest: every file listed, with its bytes,
# and nothing else (no link, no file the manifest does not name).
add() {
  case ", ${bad#, }, " in *", $1, "*) ;; *) bad="$bad, $1" ;; esac
}
if [ "$(sha256sum <manifest.sha256 2>/dev/null | cut -c1-64)" != "$5" ]; then
  add manifest.sha256
else
  for name in $(awk "length(\$0) > 66 { print substr(\$0, 67) }" manifest.sha256); do
    case $name in vtr/* | signer) ;; *) add manifest.sha256; continue ;; esac
    case /$name/ in */../* | */./*) add manifest.sha256; continue ;; esac
    want=$(awk -v n="$name" "substr(\$0, 67) == n { print substr(\$0, 1, 64); exit }" manifest.sha256)
    have=$( { sha256sum <"$name"; } 2>/dev/null | cut -c1-64)
    [ -f "$name" ] && [ ! -L "$name" ] && [ "$want" = "$have" ] || add "$name"
  done
  # IFS is a line end and globbing is off: one name a line, as it is.
  # shellcheck disable=SC2044
  for name in $(find vtr ! -type d); do
    [ -f "$name" ] && [ ! -L "$name" ] && awk -v n="$name" "substr(\$0, 67) == n { found = 1 } END { exit !found }" manifest.sha256 ||
      add "$name (not in the manifest)"
  done
fi
[ -z "$bad" ] && exit 0
release=$(pwd)
# Never the folder served.
[ "$(readlink ../../current)" = "releases/${release##*/}" ] || { cd .. && rm -rf -- "$release"; }
echo "${bad#, }"
exit 1
