#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libmozjs-102-dev libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbz2-dev libsqlite3-dev
  unixodbc-dev odbcinst libsqliteodbc libxml2-dev libmsgpack-dev libgeoip-dev
  libmagickwand-6.q16-dev uuid-dev geoip-database geoip-bin
  nginx-light libfcgi-bin spawn-fcgi fcgiwrap dnsmasq-base iproute2 util-linux
  curl gzip bzip2 python3 python3-msgpack wrk php-fpm php-cgi
  openssl python3-cryptography bsdutils sqlite3 php-sqlite3 php8.2-sqlite3
  lynx-common python3-aiosmtpd imagemagick-6.q16
  odbc-postgresql postgresql
  dovecot-pop3d dovecot-imapd python3-pyftpdlib vsftpd openssh-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (run as root): ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The packaged nginx, php-fpm, dovecot, vsftpd and ssh services are not ours
# to run: tests and the demo start their own instances on loopback ports.
for svc in nginx php8.2-fpm dovecot vsftpd ssh; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
done
exit 0
