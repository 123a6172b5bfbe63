#!/bin/sh
# Installs the Debian packages the engine needs to build and run; with
# --tests, also those its tests and benchmarks need, the test servers among
# them. Idempotent: when everything is present it only checks and returns.
#
# No service of a package installed here runs afterwards or at the next
# boot: the engine needs none, and the tests start private instances of
# their servers on loopback. Starts are forbidden while packages install
# (by /usr/sbin/policy-rc.d: one already there is used and kept, else one
# is put there and removed again), and every service the install enabled
# is disabled again.
set -eu

ENGINE_PACKAGES="
  g++ cmake ninja-build pkg-config
  libsqlite3-dev
  libetpan-dev libcurl4-gnutls-dev libgnutls28-dev
  libssl-dev ca-certificates
  nlohmann-json3-dev
  libsasl2-dev libsasl2-modules
  libidn2-dev
  libjs-text-encoding python3
  tzdata
"
TEST_PACKAGES="
  sqlite3 openssl iproute2
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libgmime-3.0-dev
  dovecot-imapd python3-aiosmtpd python3-radicale xandikos python3-dateutil python3-vobject
  python3-icalendar
  isync notmuch
"

case "${1:-}" in
  "") packages=$ENGINE_PACKAGES ;;
  --tests) packages="$ENGINE_PACKAGES $TEST_PACKAGES" ;;
  *) echo "usage: setup.sh [--tests]" >&2; exit 2 ;;
esac

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "setup: missing packages:$missing (run scripts/setup.sh $* as root to install them)" >&2
  exit 1
fi

policy=/usr/sbin/policy-rc.d
links_before=$(mktemp)
made_policy=""
cleanup() {
  rm -f "$links_before"
  if [ -n "$made_policy" ]; then rm -f "$policy"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ ! -e "$policy" ]; then
  made_policy=yes
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
fi

# The links that start a service at boot: systemd's wants and requires,
# and the start links of the init scripts.
boot_links() {
  find /etc/systemd/system /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d \
    /etc/rc6.d /etc/rcS.d \( -path '*.wants/*' -o -path '*.requires/*' -o -name 'S[0-9]*' \) \
    -type l 2>/dev/null | sort
}
boot_links > "$links_before"

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing

# Each service the install enabled, once: a systemd unit, or an init
# script where the machine has no systemctl.
boot_links | comm -13 "$links_before" - | while read -r link; do
  case "$link" in
    /etc/rc?.d/*) echo "script $(basename "$link" | sed 's/^S[0-9]*//')" ;;
    *) echo "unit $(basename "$link")" ;;
  esac
done | sort -u | while read -r kind name; do
  if [ "$kind" = unit ] && command -v systemctl >/dev/null; then
    systemctl disable --quiet "$name" || { echo "setup: cannot disable $name" >&2; exit 1; }
  elif [ "$kind" = unit ]; then
    find /etc/systemd/system \( -path '*.wants/*' -o -path '*.requires/*' \) -name "$name" -type l -delete
  else
    update-rc.d "$name" disable >/dev/null || { echo "setup: cannot disable $name" >&2; exit 1; }
  fi
  echo "setup: $name is not started at boot"
done
