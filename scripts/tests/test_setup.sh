#!/bin/sh
# scripts/setup.sh run for real in a mount namespace of its own, where the
# folders of boot links, /usr/sbin (for policy-rc.d) and /var/lib (for its
# record) are empty tmpfs, and stubs stand in front of apt-get,
# dpkg-query, systemctl and update-rc.d: nothing is installed and nothing
# of the machine changes. An install that fails or is killed after a
# package enabled its service leaves nothing enabled at boot that was not
# enabled before, at once or by the next run; what was enabled before the
# first attempt stays. Needs root (exits 77, skipped, otherwise).
set -eu

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "skipped: needs root and a mount namespace"
    exit 77
  fi
  exec unshare --mount --propagation private sh "$0" --inside "$(cd "$(dirname "$0")/.." && pwd)/setup.sh"
fi
setup=$2

for d in /etc/systemd/system /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d \
  /etc/rc6.d /etc/rcS.d /usr/sbin /var/lib; do
  mount -t tmpfs none "$d"
done
stubs=$(mktemp -d)
mount -t tmpfs none "$stubs"
mode="$stubs/apt-mode"

# dpkg-query: every package installed once the file "installed" exists.
cat > "$stubs/dpkg-query" <<STUB
#!/bin/sh
[ -e "$stubs/installed" ] && printf 'install ok installed'
exit 0
STUB
# apt-get install: as the mode file says, Dovecot's service enabled (a
# systemd link and a start link), then the install fails ("fail"), the
# script is killed ("kill"), or the install succeeds ("enable"); "quiet"
# enables nothing. Services may never start: policy-rc.d must be there.
cat > "$stubs/apt-get" <<STUB
#!/bin/sh
[ "\$1" = install ] || exit 0
[ -x /usr/sbin/policy-rc.d ] || { echo "no policy-rc.d during the install" >&2; exit 1; }
m=\$(cat "$mode")
if [ "\$m" != quiet ]; then
  mkdir -p /etc/systemd/system/multi-user.target.wants
  ln -s /lib/systemd/system/dovecot.service /etc/systemd/system/multi-user.target.wants/dovecot.service
  ln -s ../init.d/dovecot /etc/rc2.d/S01dovecot
fi
case "\$m" in
  fail) exit 100 ;;
  kill) kill -KILL \$PPID; sleep 5 ;;
esac
exit 0
STUB
cat > "$stubs/systemctl" <<'STUB'
#!/bin/sh
[ "$1" = disable ] || exit 1
for name; do :; done
find /etc/systemd/system -name "$name" -type l -delete
STUB
cat > "$stubs/update-rc.d" <<'STUB'
#!/bin/sh
[ "$2" = disable ] || exit 1
rm -f /etc/rc?.d/S[0-9]*"$1"
STUB
chmod 755 "$stubs"/*

links() {
  find /etc/systemd/system /etc/rc?.d /etc/rcS.d -type l | sort | tr '\n' ' '
}
run() {
  echo "$1" > "$mode"
  PATH="$stubs:$PATH" sh "$setup" --tests > "$stubs/out" 2>&1
}
failures=0
passes=0
check() {  # what, expected, actual
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
    passes=$((passes + 1))
  else
    echo "FAILED: $1: expected '$2', got '$3'"
    sed 's/^/  | /' "$stubs/out"
    failures=$((failures + 1))
  fi
}

# Enabled before any attempt, and kept so.
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -s /lib/systemd/system/ssh.service /etc/systemd/system/multi-user.target.wants/ssh.service
ln -s ../init.d/cron /etc/rc2.d/S01cron
before=$(links)

status=0; run fail || status=$?
check "a failed install fails" 100 "$status"
check "a failed install leaves nothing enabled" "$before" "$(links)"
check "a failed install leaves no record" no "$([ -e /var/lib/orvane-setup/boot-links ] && echo yes || echo no)"
check "a failed install leaves no policy-rc.d of its own" no "$([ -e /usr/sbin/policy-rc.d ] && echo yes || echo no)"

status=0; run kill || status=$?
check "a killed install is killed" 137 "$status"
check "a killed install leaves its record" yes "$([ -e /var/lib/orvane-setup/boot-links ] && echo yes || echo no)"
touch "$stubs/installed"
status=0; run quiet || status=$?
check "the run after it, with nothing to install, succeeds" 0 "$status"
check "the run after it disables what the killed one enabled" "$before" "$(links)"
check "the run after it leaves no record" no "$([ -e /var/lib/orvane-setup/boot-links ] && echo yes || echo no)"

rm "$stubs/installed"
status=0; run kill || status=$?
status=0; run fail || status=$?
check "a failed install after a killed one disables what both enabled" "$before" "$(links)"
status=0; run enable || status=$?
check "an install that succeeds" 0 "$status"
check "an install that succeeds leaves nothing enabled" "$before" "$(links)"

# Lazily: a killed install's stub may still be sleeping in there.
umount -l "$stubs"
rmdir "$stubs"
echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
