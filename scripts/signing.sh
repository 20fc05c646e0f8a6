# shellcheck shell=bash
# Signing with the maker's key, for every script that signs (sourced after
# setting signing_me, the script's name for its messages).
# VTR_SIGN_CERT: the signing certificate with its chain (PEM, any order).
# VTR_SIGN_KEY: its key, a PEM file without a passphrase, or a PKCS#11 URI
#   (pkcs11:token=...;object=...) of a key in a token, a smart card, an HSM
#   or a signing service, whose PKCS#11 module VTR_SIGN_PKCS11_MODULE names.
#   The token's PIN comes from the file that the URI's pin-source names
#   (pin-source=file:/path) or, without one, is asked on the terminal. It is
#   read here once and handed to osslsigncode through a pipe: never on a
#   command line, in an environment, a log or a file of ours.
# VTR_SIGN_TIMESTAMP_URL: an RFC 3161 time-stamp server, when set.

# The PIN, once read; never exported.
signing_pin=
signing_pin_read=0

signing_is_token() {
  case ${VTR_SIGN_KEY:-} in pkcs11:*) return 0 ;; esac
  return 1
}

# The URI with its pin-source (or pin-value) attributes left out.
signing_uri_without_pin() {
  local uri=${VTR_SIGN_KEY#pkcs11:} part out='' sep
  local IFS=';'
  for part in ${uri%%\?*}; do
    case $part in pin-source=* | pin-value=*) continue ;; esac
    out=${out:+$out;}$part
  done
  if [ "${uri#*\?}" != "$uri" ]; then
    sep='?'
    IFS='&'
    for part in ${uri#*\?}; do
      case $part in pin-source=* | pin-value=*) continue ;; esac
      out=$out$sep$part
      sep='&'
    done
  fi
  printf 'pkcs11:%s' "$out"
}

# The file named by the URI's pin-source, when it names one.
signing_pin_file() {
  local uri=${VTR_SIGN_KEY#pkcs11:} part
  local IFS=';?&'
  for part in $uri; do
    case $part in pin-source=file:*) printf '%s' "${part#pin-source=file:}"; return 0 ;; esac
  done
  return 1
}

# Checks the settings; status 2 with the reason on standard error.
signing_check_settings() {
  if signing_is_token; then
    if [ -z "${VTR_SIGN_PKCS11_MODULE:-}" ]; then
      echo "$signing_me: VTR_SIGN_KEY is a PKCS#11 URI: name the token's module in VTR_SIGN_PKCS11_MODULE" \
           "(e.g. /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so)" >&2
      return 2
    fi
    if [ ! -f "$VTR_SIGN_PKCS11_MODULE" ]; then
      echo "$signing_me: VTR_SIGN_PKCS11_MODULE: no module at $VTR_SIGN_PKCS11_MODULE" >&2
      return 2
    fi
    case ";${VTR_SIGN_KEY#pkcs11:}" in
      *[\;\?\&]pin-value=*)
        echo "$signing_me: VTR_SIGN_KEY holds the PIN itself (pin-value): name a file holding it" \
             "(pin-source=file:/path) or leave both out to be asked" >&2
        return 2 ;;
    esac
  elif [ -n "${VTR_SIGN_PKCS11_MODULE:-}" ]; then
    echo "$signing_me: VTR_SIGN_PKCS11_MODULE goes with a PKCS#11 URI in VTR_SIGN_KEY" >&2
    return 2
  fi
  return 0
}

# Reads the token's PIN once: from the pin-source file, else from the
# terminal. Status 2 when neither can be had. The file holds the PIN alone,
# with or without one line end after it (LF or CR LF, as an editor or echo
# leaves it); the engine, which gets the PIN through a pipe, never sees
# that line end, whichever tool of ours reads the file.
signing_read_pin() {
  local file
  signing_is_token || return 0
  [ "$signing_pin_read" -eq 1 ] && return 0
  if file=$(signing_pin_file); then
    if [ ! -r "$file" ]; then
      echo "$signing_me: cannot read the PIN file that VTR_SIGN_KEY names ($file)" >&2
      return 2
    fi
    # Every byte, the final line end included, so that exactly one is left out.
    signing_pin=$(cat -- "$file" && printf x) || return 2
    signing_pin=${signing_pin%x}
    signing_pin=${signing_pin%$'\n'}
    signing_pin=${signing_pin%$'\r'}
    case $signing_pin in
      '' | *$'\n'* | *$'\r'*)
        signing_pin=
        echo "$signing_me: the PIN file $file must hold the PIN alone, on one line" >&2
        return 2 ;;
    esac
  elif { : </dev/tty >/dev/tty; } 2>/dev/null; then
    # Echo goes off before the prompt shows, so that a PIN typed or pasted
    # the moment it shows is never drawn (read -s turns it off only once it
    # reads); Ctrl+C meanwhile gives the terminal back as it was.
    local tty_was status=0
    tty_was=$(stty -g </dev/tty 2>/dev/null) || tty_was=echo
    trap 'stty "$tty_was" </dev/tty 2>/dev/null; printf "\n" >/dev/tty; exit 130' INT TERM
    stty -echo </dev/tty 2>/dev/null || true
    printf 'PIN of %s: ' "$(signing_uri_without_pin)" >/dev/tty
    IFS= read -r signing_pin </dev/tty || status=$?
    stty "$tty_was" </dev/tty 2>/dev/null || true
    trap - INT TERM
    printf '\n' >/dev/tty
    [ "$status" -eq 0 ] || return 2
  else
    echo "$signing_me: no terminal to ask the token's PIN on: name a file holding it in VTR_SIGN_KEY" \
         "(...;pin-source=file:/path)" >&2
    return 2
  fi
  signing_pin_read=1
}

# The certificates of a PEM file, one file each in DIR: DIR/cert1.pem ...
signing_split_certs() {
  awk -v dir="$2" '/-----BEGIN CERTIFICATE-----/ {n++; f = dir "/cert" n ".pem"}
                   n && f {print > f} /-----END CERTIFICATE-----/ {close(f); f = ""}' "$1"
}

# The signing certificate of VTR_SIGN_CERT: the one that issued none of the
# others. Prints its file in DIR; status 1 with the reason when there is
# not exactly one.
signing_leaf() {
  local dir=$1 cert other leaf='' count=0 subject issuer issued
  signing_split_certs "$VTR_SIGN_CERT" "$dir"
  for cert in "$dir"/cert*.pem; do
    [ -f "$cert" ] || continue
    subject=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253) || return 1
    issued=0
    for other in "$dir"/cert*.pem; do
      [ "$other" = "$cert" ] && continue
      issuer=$(openssl x509 -in "$other" -noout -issuer -nameopt RFC2253 | sed 's/^issuer=/subject=/')
      [ "$issuer" = "$subject" ] && issued=1
    done
    if [ "$issued" -eq 0 ]; then
      leaf=$cert
      count=$((count + 1))
    fi
  done
  if [ "$count" -ne 1 ]; then
    echo "$signing_me: VTR_SIGN_CERT must hold one signing certificate with its chain; $VTR_SIGN_CERT holds $count that issued no other" >&2
    return 1
  fi
  printf '%s\n' "$leaf"
}

# The pin of the signing certificate's key: the SHA-256 of its public key
# (DER), as the program's pins are written. Taken from the certificate, so
# that it is the same whether the key is a file, in a token, or elsewhere.
signing_pin_of_certificate() {
  local dir leaf status=1
  dir=$(mktemp -d) || return 1
  if leaf=$(signing_leaf "$dir"); then
    openssl x509 -in "$leaf" -noout -pubkey | openssl pkey -pubin -outform DER | sha256sum | cut -c1-64 &&
      status=0
  fi
  rm -rf "$dir"
  return $status
}

# The subject of the signing certificate, for messages.
signing_subject() {
  local dir leaf
  dir=$(mktemp -d) || return 1
  leaf=$(signing_leaf "$dir" 2>/dev/null) && openssl x509 -in "$leaf" -noout -subject -nameopt RFC2253,-esc_msb
  rm -rf "$dir"
}

# Where the PIN came from, for messages: the maker's file, never the pipe
# that hands it on.
signing_pin_origin() {
  local file
  if file=$(signing_pin_file); then
    printf 'the PIN in %s (the pin-source of VTR_SIGN_KEY)' "$file"
  else
    printf 'the PIN that was typed'
  fi
}

# signing_openssl COMMAND KEY-OPTION ARGS...: runs `openssl COMMAND` with the
# signing key after KEY-OPTION (-key, -inkey): the key file, or the token's
# key through the PKCS#11 engine, its PIN through a pipe as for signing.
signing_openssl() {
  local command=$1 option=$2
  shift 2
  if signing_is_token; then
    local uri sep=';'
    uri=$(signing_uri_without_pin)
    case $uri in *\?*) sep='&' ;; esac
    PKCS11_MODULE_PATH=$VTR_SIGN_PKCS11_MODULE openssl "$command" -engine pkcs11 -keyform engine \
      "$option" "$uri${sep}pin-source=file:/dev/fd/3" "$@" 3< <(printf '%s' "$signing_pin")
  else
    openssl "$command" "$option" "$VTR_SIGN_KEY" "$@"
  fi
}

# The key, in the token or its file, named for messages without a PIN.
signing_key_shown() {
  if signing_is_token; then signing_uri_without_pin; else printf '%s' "$VTR_SIGN_KEY"; fi
}

# Tries the key once, before anything is built: it signs a few bytes (a
# token's one login of this check), and the signature must verify with the
# certificate's key. A wrong PIN thus costs the token one try, said at
# once; a certificate of another key is found before the build too. Status
# 1 with the reason on standard error.
signing_try_key() {
  local dir leaf status=0 reason
  dir=$(mktemp -d) || return 1
  if ! leaf=$(signing_leaf "$dir"); then
    rm -rf "$dir"
    return 1
  fi
  openssl x509 -in "$leaf" -noout -pubkey >"$dir/public.pem" &&
    printf 'the signing key tried before the build' | openssl dgst -sha256 -binary >"$dir/digest" || status=1
  # In a subshell of its own, so that an engine that crashes on its way
  # out after a refused login is reported here and not by the shell.
  if [ "$status" -eq 0 ] &&
     ! (signing_openssl pkeyutl -inkey -sign -in "$dir/digest" -out "$dir/signature" || exit) \
       >"$dir/tried.log" 2>&1; then
    status=1
    if grep -q "PIN incorrect" "$dir/tried.log"; then
      reason="the token refused $(signing_pin_origin). A token locks itself after a few wrong PINs in a row (often three): check the PIN before you try again"
    elif grep -q "PIN locked" "$dir/tried.log"; then
      reason="the token is locked after too many wrong PINs. Unlock it with its SO PIN or PUK (the token's own tool) first"
    elif grep -q "PIN len range\|PIN invalid" "$dir/tried.log"; then
      reason="the token refused $(signing_pin_origin) as no PIN of its form (length or characters)"
    else
      reason="the key $(signing_key_shown) (VTR_SIGN_KEY) cannot sign:
$(grep -Ev '^[0-9A-F]+:error:[0-9A-F]+:|^Engine "pkcs11" set' "$dir/tried.log" | sed 's|pin-source=file:/dev/fd/3|pin-source=...|g' | head -n 5)"
    fi
  elif [ "$status" -eq 0 ] &&
       ! openssl pkeyutl -verify -pubin -inkey "$dir/public.pem" -in "$dir/digest" \
           -sigfile "$dir/signature" >/dev/null 2>&1; then
    status=1
    reason="the key $(signing_key_shown) (VTR_SIGN_KEY) is not the key of the certificate $(signing_subject) in $VTR_SIGN_CERT (VTR_SIGN_CERT)"
  fi
  [ "$status" -eq 0 ] || echo "$signing_me: ${reason:-cannot read the certificate in $VTR_SIGN_CERT}" >&2
  rm -rf "$dir"
  return "$status"
}

# sign IN OUT: signs the exe with VTR_SIGN_KEY for VTR_SIGN_CERT.
signing_sign() {
  local timestamp=() status=0 log
  [ -n "${VTR_SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$VTR_SIGN_TIMESTAMP_URL")
  log=$(mktemp) || return 1
  if signing_is_token; then
    local uri sep=';'
    uri=$(signing_uri_without_pin)
    case $uri in *\?*) sep='&' ;; esac
    # The PIN goes through a pipe on descriptor 3, which the engine reads
    # as the URI's PIN file.
    osslsigncode sign -pkcs11module "$VTR_SIGN_PKCS11_MODULE" -certs "$VTR_SIGN_CERT" \
      -key "$uri${sep}pin-source=file:/dev/fd/3" -h sha256 "${timestamp[@]}" -in "$1" -out "$2" \
      3< <(printf '%s' "$signing_pin") >"$log" 2>&1 || status=$?
  else
    osslsigncode sign -certs "$VTR_SIGN_CERT" -key "$VTR_SIGN_KEY" -h sha256 "${timestamp[@]}" \
      -in "$1" -out "$2" >"$log" 2>&1 || status=$?
  fi
  # The maker's PIN file, not the pipe that the engine names.
  sed "s|pin-source=file:/dev/fd/3|pin-source=...|g" "$log"
  if [ "$status" -ne 0 ] && grep -q "PIN incorrect" "$log"; then
    echo "$signing_me: the token refused $(signing_pin_origin)"
  fi
  if [ "$status" -ne 0 ] && grep -q "consistency of a private key" "$log"; then
    local key=$VTR_SIGN_KEY
    signing_is_token && key=$(signing_uri_without_pin)
    echo "$signing_me: the key $key (VTR_SIGN_KEY) is not the key of the certificate" \
         "$(signing_subject) in $VTR_SIGN_CERT (VTR_SIGN_CERT)"
  fi
  rm -f "$log"
  return "$status"
}
