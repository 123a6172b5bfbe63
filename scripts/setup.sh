#!/bin/sh
# Installs the Debian packages the engine needs to build and run; with
# --tests, also those its tests and benchmarks need, the test servers among
# them. Idempotent: when everything is present it only checks and returns.
#
# No service of a package installed here runs afterwards or at the next
# boot: the engine needs none, and the tests start private instances of
# their servers on loopback. Starts are forbidden while packages install
# (by /usr/sbin/policy-rc.d: one already there is used and kept, else one
# is put there and removed again), and every service enabled at boot since
# the first attempt is disabled again when the script ends, whether the
# install succeeded, failed or was interrupted. What was enabled before the
# first attempt is recorded in /var/lib/orvane-setup/boot-links, kept until
# a run has disabled everything enabled since: a run after one that was
# killed or could not disable a service disables what that one enabled.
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

record=/var/lib/orvane-setup/boot-links
# Nothing to install, and no earlier run left services to disable.
[ -z "$missing" ] && [ ! -e "$record" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  if [ -n "$missing" ]; then
    echo "setup: missing packages:$missing (run scripts/setup.sh $* as root to install them)" >&2
    exit 1
  fi
  echo "setup: an earlier install did not finish; run scripts/setup.sh as root to disable the services it enabled at boot" >&2
  exit 0
fi

# The links that start a service at boot: systemd's wants and requires,
# and the start links of the init scripts.
boot_links() {
  find /etc/systemd/system /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d \
    /etc/rc6.d /etc/rcS.d \( -path '*.wants/*' -o -path '*.requires/*' -o -name 'S[0-9]*' \) \
    -type l 2>/dev/null | sort
}

# Each service enabled at boot since the record was made, once: a systemd
# unit, or an init script.
enabled_since_record() {
  boot_links | comm -13 "$record" - | while read -r link; do
    case "$link" in
      /etc/rc?.d/*) echo "script $(basename "$link" | sed 's/^S[0-9]*//')" ;;
      *) echo "unit $(basename "$link")" ;;
    esac
  done | sort -u
}

# Disables each of them; fails when one stays enabled.
disable_enabled_since_record() {
  services=$(mktemp)
  enabled_since_record > "$services"
  disabled=yes
  while read -r kind name; do
    if [ "$kind" = unit ] && command -v systemctl >/dev/null; then
      systemctl disable --quiet "$name" || disabled=""
    elif [ "$kind" = unit ]; then
      find /etc/systemd/system \( -path '*.wants/*' -o -path '*.requires/*' \) -name "$name" -type l -delete || disabled=""
    else
      update-rc.d "$name" disable >/dev/null || disabled=""
    fi
    if [ -n "$(enabled_since_record | grep -Fx "$kind $name")" ]; then
      echo "setup: cannot disable $name" >&2
      disabled=""
    else
      echo "setup: $name is not started at boot"
    fi
  done < "$services"
  rm -f "$services"
  [ -n "$disabled" ]
}

policy=/usr/sbin/policy-rc.d
made_policy=""
# Whatever ends the run, the services enabled since the record are
# disabled; the record goes once none is left.
finish() {
  status=$?
  trap - EXIT
  set +e
  if disable_enabled_since_record; then
    rm -f "$record"
  else
    status=1
  fi
  if [ -n "$made_policy" ]; then rm -f "$policy"; fi
  exit "$status"
}
if [ ! -e "$record" ]; then
  mkdir -p "$(dirname "$record")"
  boot_links > "$record.new"
  mv "$record.new" "$record"
fi
trap finish EXIT
trap 'exit 130' INT TERM
[ -z "$missing" ] && exit 0

if [ ! -e "$policy" ]; then
  made_policy=yes
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
