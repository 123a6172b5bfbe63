#!/bin/sh
# Installs every Debian package the engine needs to build, test and run.
# Idempotent: when everything is present it only checks and returns.
set -eu

PACKAGES="
  g++ cmake ninja-build pkg-config make
  libsqlite3-dev sqlite3
  libetpan-dev libcurl4-gnutls-dev libgnutls28-dev
  libssl-dev openssl ca-certificates
  nlohmann-json3-dev
  libsasl2-dev libsasl2-modules
  libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjs-text-encoding
  tzdata
  clang libclang-rt-14-dev
  libgmime-3.0-dev
  dovecot-imapd python3 python3-aiosmtpd python3-radicale xandikos python3-dateutil python3-vobject
  python3-icalendar
  isync notmuch
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "setup: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi

# Packaged services (dovecot) must not start on install: the tests run
# their own private instances on loopback.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
