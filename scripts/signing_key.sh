#!/usr/bin/env bash
# The signing key's certificate, made with the key where it is (a PEM key
# file or a key in a token), and a try of key, PIN and certificate:
#   scripts/signing_key.sh request SUBJECT OUT.csr      a certificate request,
#                                                       for a CA to issue
#   scripts/signing_key.sh self-made SUBJECT DAYS OUT.pem
#                                                       a self-made code-signing
#                                                       certificate
#   scripts/signing_key.sh try                          signs a few bytes and
#                                                       checks them against
#                                                       VTR_SIGN_CERT, as
#                                                       release.sh does first
# SUBJECT is the certificate's name as openssl writes it (/CN=...; UTF-8).
# VTR_SIGN_KEY and VTR_SIGN_PKCS11_MODULE name the key as for
# scripts/release.sh, and the PIN is read the same way (the pin-source file,
# else the terminal), once, and handed on through a pipe.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
signing_me=signing_key.sh
. "$here/scripts/signing.sh"
usage() {
  echo "usage: scripts/signing_key.sh request SUBJECT OUT.csr | self-made SUBJECT DAYS OUT.pem | try" >&2
  exit 2
}
what=${1:-}
case $what in
  request) [ $# -eq 3 ] || usage ;;
  self-made) [ $# -eq 4 ] && [[ $3 =~ ^[1-9][0-9]{0,4}$ ]] || usage ;;
  try) [ $# -eq 1 ] || usage ;;
  *) usage ;;
esac
if [ -z "${VTR_SIGN_KEY:-}" ]; then
  echo "signing_key.sh: name the key in VTR_SIGN_KEY (a PEM key file, or a pkcs11: URI with VTR_SIGN_PKCS11_MODULE)" >&2
  exit 2
fi
if [ "$what" = try ] && [ -z "${VTR_SIGN_CERT:-}" ]; then
  echo "signing_key.sh: name the certificate to try the key with in VTR_SIGN_CERT" >&2
  exit 2
fi
signing_check_settings || exit 2
packages=(openssl)
if signing_is_token; then packages+=(libengine-pkcs11-openssl); fi
"$here/scripts/install_deps.sh" "${packages[@]}"
signing_read_pin || exit 2

# openssl prints where its engine is; the line says nothing to the maker.
quiet_engine() {
  local log status=0
  log=$(mktemp)
  "$@" 2>"$log" || status=$?
  grep -v '^Engine "pkcs11" set\.$' "$log" | sed 's|pin-source=file:/dev/fd/3|pin-source=...|g' >&2 || true
  rm -f "$log"
  return "$status"
}

case $what in
  try)
    signing_try_key || exit 1
    echo "signing_key.sh: the key $(signing_key_shown) signs, and it is the key of $(signing_subject) in $VTR_SIGN_CERT"
    ;;
  request)
    quiet_engine signing_openssl req -key -new -utf8 -sha256 -subj "$2" -out "$3" ||
      { echo "signing_key.sh: no certificate request was made" >&2; exit 1; }
    echo "signing_key.sh: the request for $(signing_key_shown) is in $3"
    ;;
  self-made)
    quiet_engine signing_openssl req -key -new -x509 -utf8 -sha256 -subj "$2" -days "$3" \
      -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
      -addext "extendedKeyUsage=codeSigning" -out "$4" ||
      { echo "signing_key.sh: no certificate was made" >&2; exit 1; }
    echo "signing_key.sh: the self-made certificate of $(signing_key_shown) is in $4"
    ;;
esac
