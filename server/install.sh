#!/usr/bin/env bash
# Installs the distribution server on a Debian host with nginx and php-fpm,
# as root, for one host name:
#   server/install.sh [--test-certificate] HOST CERT KEY
#   server/install.sh [--test-certificate] HOST LIVE_FOLDER
#   server/install.sh HOST --no-certificate-yet
# HOST is the name the program was built for (its DIST_HOST, without a
# port), CERT the certificate for it with its chain, KEY its key (PEM),
# copied into nginx's configuration. LIVE_FOLDER is where an ACME client
# keeps the certificate it renews (certbot: /etc/letsencrypt/live/HOST, with
# fullchain.pem and privkey.pem): nginx reads those files in place, so a
# renewal reaches it with a reload (docs/server.md gives certbot's deploy
# hook). --no-certificate-yet installs the site before the first
# certificate, with a placeholder no program accepts, so that port 80
# answers the ACME challenge; it is refused once a release is served. A
# self-signed certificate is refused unless --test-certificate says it is
# one for a test. Port 80 serves /.well-known/acme-challenge/ from
# /var/www/vtr-acme (an ACME client's webroot) and redirects every other
# request to HTTPS. The
# site answers for HOST alone on ports 80 and 443, so Debian's default site
# and every other site keep their own requests; it serves /var/www/vtr/current,
# which scripts/upload.sh fills. Run it again after a change of server/: the
# new configuration replaces the old only once `nginx -t` and php-fpm's own
# test accept it, and then nginx and php-fpm are reloaded, each only when
# what it reads has changed (through systemd where it runs, else through
# the daemons themselves, started if they are not running); both reloads
# let the requests in flight finish. Where systemd runs, a timer checks
# every hour that nginx serves the certificate it was given, reloads it
# when it does not, and fails when that does not take or the certificate
# ends within 14 days (server/certificate-check.sh). The host's nginx.conf gets enough
# worker_connections for a fleet (raised, never lowered). A tree of the earlier layout, served
# from /var/www/vtr/vtr/, is served from releases/ until the first upload.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# What nginx and php-fpm (www-data) read must be readable whatever the umask
# of the shell this runs from; daemons started from here inherit it too.
umask 022

refuse() {
  echo "install.sh: $*" >&2
  exit 1
}

usage="usage: server/install.sh [--test-certificate] HOST CERT KEY | [--test-certificate] HOST LIVE_FOLDER | HOST --no-certificate-yet"
test_certificate=0
if [ "${1:-}" = --test-certificate ]; then
  test_certificate=1
  shift
fi
[ $# -eq 2 ] || [ $# -eq 3 ] || refuse "$usage"
host=$1
# How nginx gets the certificate: copied, read in place, or a placeholder.
live=
placeholder=0
if [ $# -eq 3 ]; then
  cert=$2
  key=$3
elif [ "$2" = --no-certificate-yet ]; then
  [ "$test_certificate" -eq 0 ] || refuse "$usage"
  placeholder=1
else
  live=${2%/}
  [ -d "$live" ] || refuse "$live is no folder: give CERT and KEY, or the folder where the ACME client keeps them"
  case $live in /*) ;; *) live=$PWD/$live ;; esac
  cert=$live/fullchain.pem
  key=$live/privkey.pem
fi
[ "$(id -u)" -eq 0 ] || refuse "run it as root"
[[ $host =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] ||
  refuse "\"$host\" is no host name (give it without scheme, port or path)"
# What the server runs, installed when missing, all in one go: any nginx
# serves (nginx-light is the least), PHP-FPM of the system's PHP, openssl
# for the certificates' checks, rsync because scripts/upload.sh sends each
# release with it, which runs at both ends.
missing=()
command -v nginx >/dev/null || missing+=(nginx-light)
command -v openssl >/dev/null || missing+=(openssl)
command -v rsync >/dev/null || missing+=(rsync)
ls -d /etc/php/*/fpm/pool.d >/dev/null 2>&1 || missing+=(php-fpm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "install.sh: installing ${missing[*]}"
  "$here/../scripts/install_deps.sh" "${missing[@]}" ||
    refuse "${missing[*]} could not be installed (apt-get install ${missing[*]})"
fi
command -v nginx >/dev/null || refuse "nginx is not installed (apt-get install nginx-light)"
command -v openssl >/dev/null || refuse "openssl is not installed"
command -v rsync >/dev/null || refuse "rsync is not installed (apt-get install rsync)"
pools=$(ls -d /etc/php/*/fpm/pool.d 2>/dev/null | sort -V | tail -n 1)
[ -n "$pools" ] || refuse "php-fpm is not installed (apt-get install php-fpm)"
php_version=$(basename "$(dirname "$(dirname "$pools")")")
php_fpm=php-fpm$php_version
command -v "$php_fpm" >/dev/null || refuse "$php_fpm is not installed"

www=/var/www/vtr
acme=/var/www/vtr-acme
if [ "$placeholder" -eq 1 ]; then
  [ ! -e "$www/current" ] && [ ! -L "$www/current" ] && [ ! -d "$www/vtr" ] ||
    refuse "$www serves a release: install it with its certificate, not --no-certificate-yet, or every program would refuse the server"
  placeholder_dir=$(mktemp -d)
  trap 'rm -rf "$placeholder_dir"' EXIT
  cert=$placeholder_dir/fullchain.pem
  key=$placeholder_dir/privkey.pem
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
    -keyout "$key" -out "$cert" >/dev/null 2>&1 || refuse "openssl could not make the placeholder certificate"
  test_certificate=1
fi

# The certificate must be for HOST and belong to KEY: nginx would start
# with either wrong, and every program would refuse the connection.
[ -r "$cert" ] && [ -r "$key" ] || refuse "cannot read $cert and $key"
cert_key=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) || refuse "$cert holds no PEM certificate"
key_key=$(openssl pkey -in "$key" -pubout 2>/dev/null) || refuse "$key holds no PEM key without a passphrase"
[ "$cert_key" = "$key_key" ] || refuse "$cert is not the certificate of $key"
if [[ $host =~ ^[0-9.]+$ ]]; then check=(-checkip "$host"); else check=(-checkhost "$host"); fi
openssl x509 -in "$cert" -noout "${check[@]}" 2>/dev/null | grep -q 'does match' ||
  refuse "$cert is not a certificate for $host"
# A self-signed leaf is trusted by no program: only a test installs one.
subject=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253)
issuer=$(openssl x509 -in "$cert" -noout -issuer -nameopt RFC2253)
if [ "${subject#subject=}" = "${issuer#issuer=}" ] && [ "$test_certificate" -eq 0 ]; then
  refuse "$cert is self-signed: no program trusts it (--test-certificate installs it for a test)"
fi
# Nor any certificate of the chain outside its dates, for the same reason.
chain_dir=$(mktemp -d)
awk -v dir="$chain_dir" '/-BEGIN CERTIFICATE-/ {n++} n {print > (dir "/" n ".pem")}' "$cert"
for part in $(ls "$chain_dir" | sort -n); do
  part=$chain_dir/$part
  which=$cert
  [ "$part" = "$chain_dir/1.pem" ] ||
    which="$cert (the chain's $(openssl x509 -in "$part" -noout -subject -nameopt RFC2253 | sed 's/^subject=//'))"
  not_before=$(openssl x509 -in "$part" -noout -startdate | cut -d= -f2)
  not_after=$(openssl x509 -in "$part" -noout -enddate | cut -d= -f2)
  openssl x509 -in "$part" -noout -checkend 0 >/dev/null || { rm -rf "$chain_dir"; refuse "$which expired on $not_after"; }
  [ "$(date -d "$not_before" +%s)" -le "$(date +%s)" ] || { rm -rf "$chain_dir"; refuse "$which is not valid before $not_before"; }
  [ "$placeholder" -eq 1 ] || openssl x509 -in "$part" -noout -checkend $((30 * 24 * 3600)) >/dev/null ||
    echo "install.sh: warning: $which expires on $not_after, within 30 days; every program refuses the server from then on" >&2
done
rm -rf "$chain_dir"

conf=/etc/nginx/vtr
link=/etc/nginx/sites-enabled/vtr.conf
pool=$pools/vtr.conf
stage=$conf.install
previous=$conf.previous
rm -rf "$stage" "$previous"
mkdir -p "$stage/tls"
cp "$here"/*.conf "$stage/"
install -m 0755 "$here/certificate-check.sh" "$stage/certificate-check.sh"
sed -i "s/@HOST@/$host/g" "$stage/nginx-site.conf"
if [ -n "$live" ]; then
  # Read in place: a renewal changes what the links name.
  ln -s "$cert" "$stage/tls/fullchain.pem"
  ln -s "$key" "$stage/tls/privkey.pem"
else
  install -m 0644 "$cert" "$stage/tls/fullchain.pem"
  install -m 0600 "$key" "$stage/tls/privkey.pem"
fi

# What nginx and php-fpm read, unchanged since the last install: no reload.
# The same names are not enough: a renewal whose reload did not take left
# nginx serving the certificate before it, so the one served is compared.
nginx_changed=1
[ "$(readlink "$link" 2>/dev/null)" = "$conf/nginx-site.conf" ] && diff -r -q "$stage" "$conf" >/dev/null 2>&1 &&
  "$here/certificate-check.sh" --same "$host" && nginx_changed=0
fpm_changed=1
cmp -s "$here/php-fpm-pool.conf" "$pool" && fpm_changed=0

# Enough connections for a fleet, and for one address that holds many
# open for as long as the header timeout lets it: Debian's nginx.conf has
# 768 per worker, which about 1,500 connections that send their header
# slowly fill, so that nobody else is served. Raised (never lowered) in the
# host's nginx.conf, with the open files they need; kept aside like the
# rest until the test passes.
main=/etc/nginx/nginx.conf
main_new=$(mktemp)
awk -v connections=4096 -v files=8192 -v has_files="$(grep -Ec '^[[:space:]]*worker_rlimit_nofile[[:space:]]' "$main" || true)" '
  function raise(least,    n) {
    n = $2 + 0
    if (n < least) sub(/[0-9]+/, least)
  }
  $1 == "worker_rlimit_nofile" { raise(files) }
  $1 == "worker_connections" { raise(connections) }
  $1 ~ /^events/ && !has_files {
    print "worker_rlimit_nofile " files ";  # server/install.sh: for worker_connections " connections
    has_files = 1
  }
  { print }' "$main" >"$main_new"
main_changed=0
cmp -s "$main_new" "$main" || { main_changed=1; nginx_changed=1; }

# In place, with what was there kept aside until both tests pass.
had_link=0
[ -L "$link" ] && had_link=1
[ -f "$pool" ] && cp -p "$pool" "$pool.previous"
[ -d "$conf" ] && mv "$conf" "$previous"
[ "$main_changed" -eq 0 ] || cp -p "$main" "$main.previous"
mv "$stage" "$conf"
ln -sfn "$conf/nginx-site.conf" "$link"
cp "$here/php-fpm-pool.conf" "$pool"
# In place, so that its owner, mode and links stay.
[ "$main_changed" -eq 0 ] || cat "$main_new" >"$main"
rm -f "$main_new"
if ! tested=$(nginx -t 2>&1 && "$php_fpm" -t 2>&1); then
  [ "$main_changed" -eq 0 ] || { cat "$main.previous" >"$main" && rm -f "$main.previous"; }
  rm -rf "$conf"
  [ -d "$previous" ] && mv "$previous" "$conf"
  [ "$had_link" -eq 1 ] || rm -f "$link"
  if [ -f "$pool.previous" ]; then mv "$pool.previous" "$pool"; else rm -f "$pool"; fi
  echo "$tested" >&2
  refuse "the configuration does not pass its test; the host's is as it was, nothing was reloaded"
fi
rm -rf "$previous" "$pool.previous" "$main.previous"
# open_to_readers FOLDER: every folder below it 0755 and every file 0644,
# as nginx and php-fpm need them; links are left as they are.
open_to_readers() {
  find "$1" -type d ! -perm 0755 -exec chmod 0755 {} +
  find "$1" -type f ! -perm 0644 -exec chmod 0644 {} +
}
# Made open, and mended where an earlier install, or an upload, under a
# narrow umask (027: drwxr-x---) left them closed: nginx would answer 404
# to every request, which the program takes for "no update".
install -d -m 0755 "$www" "$www/releases" "$acme" "$acme/.well-known" "$acme/.well-known/acme-challenge"
for release in "$www"/releases/[0-9][0-9][0-9][0-9].[0-9][0-9].[0-9][0-9]; do
  if [ -d "$release" ] && [ ! -L "$release" ]; then open_to_readers "$release"; fi
done
# The address the site answers at, for scripts/upload.sh to fetch what it
# uploaded as a client would (outside the folder served).
printf '%s\n' "$host" >"$www/.host.new"
mv -f "$www/.host.new" "$www/host"

# The earlier layout served /var/www/vtr/vtr/ in place. Until the first
# upload switches in a release, that tree goes on being served, as a
# release of its own; it stays where it is (remove it after that upload).
if [ ! -e "$www/current" ] && [ ! -L "$www/current" ] && [ -d "$www/vtr" ]; then
  earlier=$(head -n 1 "$www/vtr/download/VERSION" 2>/dev/null || true)
  if [[ $earlier =~ ^[0-9]{4}\.[0-9]{2}\.[0-9]{2}$ ]] && [ ! -e "$www/releases/$earlier" ]; then
    rm -rf "$www/releases/.$earlier.install"
    mkdir -p "$www/releases/.$earlier.install"
    cp -a "$www/vtr" "$www/releases/.$earlier.install/"
    open_to_readers "$www/releases/.$earlier.install"
    mv -T "$www/releases/.$earlier.install" "$www/releases/$earlier"
    ln -sfn "releases/$earlier" "$www/.current.new"
    mv -Tf "$www/.current.new" "$www/current"
    echo "install.sh: the tree of the earlier layout ($www/vtr/, version $earlier) is served as releases/$earlier until the first upload; remove $www/vtr/ after it"
  else
    echo "install.sh: warning: $www/vtr/ holds no version; nothing is served until an upload, so upload a release at once" >&2
  fi
fi

# alive PIDFILE: the process the file names is running.
alive() {
  [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null
}
# Both reloads are graceful: nginx's old workers finish what they serve,
# and php-fpm lets its workers finish their requests (the pool's
# process_control_timeout) while new ones wait on the socket it keeps open.
# php-fpm first, and nginx only once the pool's socket is there: a reload
# of php-fpm returns before it has read the new configuration, and an nginx
# whose new workers find no socket answers 502 (the upgrade from the
# earlier layout, whose nginx used no such pool, did). Nor before the
# pool's workers of before the reload have all gone: one of them, with the
# earlier open_basedir, would answer a request of the new nginx with
# php-fpm's "File not found." (the upgrade from the earlier layout, whose
# pool read /var/www/vtr/vtr/ alone, did).
old_workers=$(pgrep -f 'php-fpm: pool vtr' | sort || true)
if [ -d /run/systemd/system ]; then
  if [ "$fpm_changed" -eq 1 ] || ! systemctl is-active --quiet "php$php_version-fpm"; then
    systemctl reload-or-restart "php$php_version-fpm"
  fi
else
  fpm_pid=/run/php/php$php_version-fpm.pid
  if ! alive "$fpm_pid"; then
    mkdir -p /run/php
    "$php_fpm"
  elif [ "$fpm_changed" -eq 1 ]; then
    kill -USR2 "$(cat "$fpm_pid")"
  fi
fi
for _ in $(seq 100); do
  [ -S /run/php/vtr-fpm.sock ] && break
  sleep 0.1
done
[ -S /run/php/vtr-fpm.sock ] || refuse "php-fpm did not open the pool's socket /run/php/vtr-fpm.sock"
if [ "$fpm_changed" -eq 1 ] && [ -n "$old_workers" ]; then
  # Bounded by the pool's process_control_timeout (10 s), and some more.
  for _ in $(seq 150); do
    workers=$(pgrep -f 'php-fpm: pool vtr' | sort || true)
    [ -n "$workers" ] && [ -z "$(comm -12 <(echo "$old_workers") <(echo "$workers"))" ] && break
    sleep 0.1
  done
fi
if [ -d /run/systemd/system ]; then
  if [ "$nginx_changed" -eq 1 ] || ! systemctl is-active --quiet nginx; then
    systemctl reload-or-restart nginx
  fi
elif ! alive /run/nginx.pid; then
  nginx
elif [ "$nginx_changed" -eq 1 ]; then
  nginx -s reload
fi
[ "$nginx_changed$fpm_changed" = 00 ] && echo "install.sh: the configuration is as it was; nothing was reloaded"
# A reload's new workers take over within moments, a busy machine's within
# seconds; one that did not take is no install, and nginx's own last words
# say why.
waited=$SECONDS
until "$here/certificate-check.sh" --same "$host"; do
  if [ $((SECONDS - waited)) -ge 60 ]; then
    refuse "nginx does not serve $cert for $host on port 443 60 s after its reload; the end of its error log:
$(tail -n 5 /var/log/nginx/error.log 2>/dev/null)"
  fi
  sleep 0.2
done

# Every hour, a check that nginx serves the certificate it was given (a
# renewal whose reload failed is reloaded) and that it is not near its end
# (said in the journal, and the unit fails).
check="$conf/certificate-check.sh $host"
if [ -d /run/systemd/system ]; then
  units_changed=0
  for unit in vtr-certificate-check.service vtr-certificate-check.timer; do
    sed "s/@HOST@/$host/g" "$here/$unit" >"/etc/systemd/system/.$unit.new"
    if cmp -s "/etc/systemd/system/.$unit.new" "/etc/systemd/system/$unit"; then
      rm -f "/etc/systemd/system/.$unit.new"
    else
      chmod 0644 "/etc/systemd/system/.$unit.new"
      mv -f "/etc/systemd/system/.$unit.new" "/etc/systemd/system/$unit"
      units_changed=1
    fi
  done
  [ "$units_changed" -eq 0 ] || systemctl daemon-reload
  systemctl enable --now --quiet vtr-certificate-check.timer ||
    refuse "systemctl could not start vtr-certificate-check.timer; run $check every hour instead"
  echo "install.sh: vtr-certificate-check.timer runs $check every hour (journalctl -u vtr-certificate-check)"
else
  echo "install.sh: warning: no systemd here: run $check every hour (cron), or a renewal that nginx did not take goes unnoticed" >&2
fi
if [ "$placeholder" -eq 1 ]; then
  echo "install.sh: http://$host/.well-known/acme-challenge/ serves $acme; HTTPS has a placeholder certificate that no program accepts until you install the real one:"
  echo "  certbot certonly --webroot -w $acme -d $host --deploy-hook 'nginx -t -q && nginx -s reload'"
  echo "  server/install.sh $host /etc/letsencrypt/live/$host"
  exit 0
fi
echo "install.sh: https://$host/vtr/ serves /var/www/vtr/current; upload each release with"
echo "  scripts/upload.sh SITE root@$host:/var/www/vtr"
