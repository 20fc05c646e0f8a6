#!/usr/bin/env bash
# Finds a certificate that nginx does not serve, and one near its end.
# server/install.sh puts it into /etc/nginx/vtr/, and where systemd runs
# its timer (vtr-certificate-check.timer) runs it every hour, as root:
#   certificate-check.sh HOST
# compares the certificate nginx serves for HOST on port 443 with the one
# in /etc/nginx/vtr/tls/fullchain.pem (an ACME client's live file, read in
# place), and reloads nginx when they differ: a renewal whose deploy hook
# failed (a broken file elsewhere in nginx's configuration, a hook that was
# never set) is served at the next run. It fails, saying why, when the
# reload does not take, or when the certificate served ends within 14
# days: every program refuses the server from then on. Under systemd the
# lines go to the journal at warning level, and the unit shows in
# `systemctl --failed`.
#   certificate-check.sh --same HOST
# only compares: status 0 when nginx serves that file's certificate, 1
# when it serves another or none.
set -euo pipefail
umask 022
file=/etc/nginx/vtr/tls/fullchain.pem
days=14

# say TEXT: one line for whoever looks; a warning in the journal.
say() {
  if [ -n "${JOURNAL_STREAM:-}" ]; then echo "<4>certificate-check: $*" >&2; else echo "certificate-check: $*" >&2; fi
}

same_only=0
if [ "${1:-}" = --same ]; then
  same_only=1
  shift
fi
[ $# -eq 1 ] || { echo "usage: certificate-check.sh [--same] HOST" >&2; exit 2; }
host=$1

# served_leaf: the leaf certificate (PEM) nginx serves for HOST, or nothing.
served_leaf() {
  timeout 30 openssl s_client -connect 127.0.0.1:443 -servername "$host" </dev/null 2>/dev/null |
    openssl x509 2>/dev/null || true
}
file_leaf() {
  openssl x509 -in "$file" 2>/dev/null || true
}
same() {
  local served
  served=$(served_leaf)
  [ -n "$served" ] && [ "$served" = "$(file_leaf)" ]
}

if [ "$same_only" -eq 1 ]; then
  same
  exit
fi

[ -n "$(file_leaf)" ] || { say "$file holds no certificate"; exit 1; }
status=0
if ! same; then
  if ! tested=$(nginx -t 2>&1); then
    say "nginx serves another certificate for $host than $file, and cannot be reloaded: nginx -t fails:"
    printf '%s\n' "$tested" | while IFS= read -r line; do say "  $line"; done
    status=1
  else
    if [ -d /run/systemd/system ]; then reload=(systemctl reload nginx); else reload=(nginx -s reload); fi
    reloaded=$("${reload[@]}" 2>&1) || say "${reload[*]} failed: $reloaded"
    # A reload's new workers take over within moments.
    for _ in $(seq 50); do
      same && break
      sleep 0.2
    done
    if same; then
      say "nginx served another certificate for $host than $file (a renewal whose reload did not take); reloaded, it serves that one now"
    else
      say "nginx serves another certificate for $host than $file, and still does after a reload"
      status=1
    fi
  fi
fi

# What every program meets: the certificate served, whichever it is.
served=$(served_leaf)
if [ -z "$served" ]; then
  say "nothing answers TLS for $host on port 443"
  exit 1
fi
if ! openssl x509 -noout -checkend $((days * 24 * 3600)) <<<"$served" >/dev/null; then
  say "the certificate served for $host ends on $(openssl x509 -noout -enddate <<<"$served" | cut -d= -f2), within $days days: every program refuses the server from then on; renew it (certbot renew) and see that it is served"
  status=1
fi
exit "$status"
