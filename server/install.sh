#!/usr/bin/env bash
# Installs the distribution server on a Debian host with nginx and php-fpm,
# as root, for one host name:
#   server/install.sh HOST CERT KEY
# HOST is the name the program was built for (its DIST_HOST, without a
# port), CERT the certificate for it with its chain, KEY its key (PEM). The
# site answers for HOST alone on ports 80 and 443, so Debian's default site
# and every other site keep their own requests; it serves /var/www/vtr/current,
# which scripts/upload.sh fills. Run it again after a change of server/: the
# new configuration replaces the old only once `nginx -t` and php-fpm's own
# test accept it, and then nginx and php-fpm are reloaded (through systemd
# where it runs, else through the daemons themselves, started if they are
# not running).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

refuse() {
  echo "install.sh: $*" >&2
  exit 1
}

[ $# -eq 3 ] || refuse "usage: server/install.sh HOST CERT KEY"
host=$1
cert=$2
key=$3
[ "$(id -u)" -eq 0 ] || refuse "run it as root"
[[ $host =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] ||
  refuse "\"$host\" is no host name (give it without scheme, port or path)"
command -v nginx >/dev/null || refuse "nginx is not installed (apt-get install nginx-light)"
command -v openssl >/dev/null || refuse "openssl is not installed"
pools=$(ls -d /etc/php/*/fpm/pool.d 2>/dev/null | sort -V | tail -n 1)
[ -n "$pools" ] || refuse "php-fpm is not installed (apt-get install php-fpm)"
php_version=$(basename "$(dirname "$(dirname "$pools")")")
php_fpm=php-fpm$php_version
command -v "$php_fpm" >/dev/null || refuse "$php_fpm is not installed"

# The certificate must be for HOST and belong to KEY: nginx would start
# with either wrong, and every program would refuse the connection.
[ -r "$cert" ] && [ -r "$key" ] || refuse "cannot read $cert and $key"
cert_key=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) || refuse "$cert holds no PEM certificate"
key_key=$(openssl pkey -in "$key" -pubout 2>/dev/null) || refuse "$key holds no PEM key without a passphrase"
[ "$cert_key" = "$key_key" ] || refuse "$cert is not the certificate of $key"
if [[ $host =~ ^[0-9.]+$ ]]; then check=(-checkip "$host"); else check=(-checkhost "$host"); fi
openssl x509 -in "$cert" -noout "${check[@]}" 2>/dev/null | grep -q 'does match' ||
  refuse "$cert is not a certificate for $host"

conf=/etc/nginx/vtr
link=/etc/nginx/sites-enabled/vtr.conf
pool=$pools/vtr.conf
stage=$conf.install
previous=$conf.previous
rm -rf "$stage" "$previous"
mkdir -p "$stage/tls"
cp "$here"/*.conf "$stage/"
sed -i "s/@HOST@/$host/g" "$stage/nginx-site.conf"
install -m 0644 "$cert" "$stage/tls/fullchain.pem"
install -m 0600 "$key" "$stage/tls/privkey.pem"

# In place, with what was there kept aside until both tests pass.
had_link=0
[ -L "$link" ] && had_link=1
[ -f "$pool" ] && cp -p "$pool" "$pool.previous"
[ -d "$conf" ] && mv "$conf" "$previous"
mv "$stage" "$conf"
ln -sfn "$conf/nginx-site.conf" "$link"
cp "$here/php-fpm-pool.conf" "$pool"
if ! tested=$(nginx -t 2>&1 && "$php_fpm" -t 2>&1); then
  rm -rf "$conf"
  [ -d "$previous" ] && mv "$previous" "$conf"
  [ "$had_link" -eq 1 ] || rm -f "$link"
  if [ -f "$pool.previous" ]; then mv "$pool.previous" "$pool"; else rm -f "$pool"; fi
  echo "$tested" >&2
  refuse "the configuration does not pass its test; the host's is as it was, nothing was reloaded"
fi
rm -rf "$previous" "$pool.previous"
mkdir -p /var/www/vtr/releases

# alive PIDFILE: the process the file names is running.
alive() {
  [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null
}
if [ -d /run/systemd/system ]; then
  systemctl reload-or-restart "php$php_version-fpm"
  systemctl reload-or-restart nginx
else
  fpm_pid=/run/php/php$php_version-fpm.pid
  if alive "$fpm_pid"; then
    kill -USR2 "$(cat "$fpm_pid")"
  else
    mkdir -p /run/php
    "$php_fpm"
  fi
  if alive /run/nginx.pid; then
    nginx -s reload
  else
    nginx
  fi
fi
# php-fpm makes the pool's socket once it has read the new configuration.
for _ in $(seq 100); do
  [ -S /run/php/vtr-fpm.sock ] && break
  sleep 0.1
done
[ -S /run/php/vtr-fpm.sock ] || refuse "php-fpm did not open the pool's socket /run/php/vtr-fpm.sock"
echo "install.sh: https://$host/vtr/ serves /var/www/vtr/current; upload each release with"
echo "  scripts/upload.sh SITE root@$host:/var/www/vtr"
