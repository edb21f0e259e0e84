#!/usr/bin/env bash
# The Debian package's life under a real systemd (Debian 12's, booted as
# PID 1 in a container): installation enables the unit without starting it,
# an upgrade restarts the running service on the new executable, removal
# stops it and leaves no link behind, purge forgets it, and a reinstallation
# after removal is enabled again; a unit the administrator disabled stays
# disabled through removal, and a purge forgets that too.
#   tests/container/systemd_test.sh BASE_IMAGE BUILD_DIR
# BASE_IMAGE is a local Debian 12 image (base_image.sh); the packages are made
# with cpack from BUILD_DIR, under its version and two higher ones.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/lib.sh"

base="${1:?base image}"
build="$(cd "${2:?build directory}" && pwd)"

require_podman
work="$(mktemp -d "${TMPDIR:-/tmp}/latchkey-systemd.XXXXXX")"
name="latchkey-systemd-$$"
cleanup() {
  podman_ rm -f -t 0 "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Three packages of one build: its own version, and rebuilds with higher ones.
version="$(env -i "$build/latchkey" --version | sed -n 's/^latchkey //p')"
[ -n "$version" ] || fail "cannot read the version of $build/latchkey"
newer="$version+rebuild1"
newest="$version+rebuild2"
for v in "$version" "$newer" "$newest"; do
  cpack -G DEB --config "$build/CPackConfig.cmake" -R "$v" -B "$work/deb-$v" >"$work/cpack.log" 2>&1 ||
    fail "cpack $v: $(tail -n 20 "$work/cpack.log")"
  mv "$work/deb-$v"/latchkey_*.deb "$work/latchkey-$v.deb"
done

# The image is rebuilt only when the base image changes (podman's layer cache).
podman_ build --pull=never --format docker --build-arg BASE="$base" -t localhost/latchkey-systemd:test \
  -f "$here/systemd.Containerfile" "$here" >"$work/build.log" 2>&1 ||
  fail "podman build: $(tail -n 30 "$work/build.log")"
# Its predecessors on earlier base images, now untagged.
podman_ image prune -f --filter label=latchkey.test=systemd >/dev/null 2>&1 || true
# systemd needs to mount its own file systems and set up the unit's sandbox.
podman_ run -d --name "$name" --privileged --systemd=always "${RUN_LIMITS[@]}" \
  localhost/latchkey-systemd:test >/dev/null || fail "cannot boot systemd in a container"
inside() { podman_ exec "$name" "$@"; }
booted() { inside systemctl is-system-running | grep -qE '^(running|degraded)$'; }
wait_until "systemd to boot" 300 booted
note "$(inside systemctl --version | head -n 1) booted"
for v in "$version" "$newer" "$newest"; do podman_ cp "$work/latchkey-$v.deb" "$name:/tmp/"; done

install_package() {
  inside env DEBIAN_FRONTEND=noninteractive apt-get install -y "/tmp/latchkey-$1.deb" >"$work/apt.log" 2>&1 ||
    fail "apt-get install $1: $(tail -n 20 "$work/apt.log")"
  [ "$(inside dpkg-query -W -f='${Version}' latchkey)" = "$1" ] || fail "version $1 is not installed"
}
state() { inside systemctl is-enabled latchkey.service 2>/dev/null || true; }
active() { inside systemctl is-active latchkey.service 2>/dev/null || true; }
main_pid() { inside systemctl show -P MainPID latchkey.service; }
# Symbolic links under /etc/systemd whose target is gone.
dangling() { inside find /etc/systemd -xtype l; }
no_service_process() { ! inside pgrep -x latchkey >/dev/null; }

# Installed: enabled, but not started, since its secrets do not exist yet.
install_package "$version"
[ "$(state)" = enabled ] || fail "after installation the unit is $(state), not enabled"
[ "$(active)" = inactive ] || fail "after installation the unit is $(active), not inactive"
note "installed $version: enabled, not started"

# The secrets. systemd's credentials need a ramfs or a tmpfs with ACLs for the
# service's dynamic user, which this container does not get, so the service
# reads plain copies here; everything else in the unit stays as shipped.
inside sh -c 'install -d -m 0700 /etc/latchkey &&
  head -c 48 /dev/urandom | base64 -w 0 >/etc/latchkey/signing_key &&
  printf pw-test >/etc/latchkey/login_password && chmod 0600 /etc/latchkey/* &&
  install -d -m 0755 /etc/latchkey-test && cp /etc/latchkey/* /etc/latchkey-test/ &&
  chmod 0644 /etc/latchkey-test/* &&
  mkdir -p /etc/systemd/system/latchkey.service.d &&
  printf "%s\n" "[Service]" \
    "Environment=SIGNING_KEY_FILE=/etc/latchkey-test/signing_key LOGIN_PASSWORD_FILE=/etc/latchkey-test/login_password" \
    "Environment=METRICS_ADDRESS=127.0.0.1:9323" \
    >/etc/systemd/system/latchkey.service.d/test.conf && systemctl daemon-reload'
inside systemctl start latchkey.service || fail "systemctl start: $(inside journalctl -u latchkey -n 20 --no-pager)"
# The drop-in of docs/operations.md for the optional settings takes effect.
[ "$(inside curl -s --max-time 2 http://127.0.0.1:9323/readyz)" = ready ] ||
  fail "METRICS_ADDRESS from an Environment= line of a drop-in is not served"
serving() { [ "$(inside curl -s --max-time 2 http://127.0.0.1:1323/)" = "Hello, World!" ]; }
wait_until "the service to answer" 100 serving
old_pid="$(main_pid)"
note "started: main PID $old_pid"

# Upgrade: the running service is restarted on the new executable.
install_package "$newer"
wait_until "the service to answer after the upgrade" 100 serving
new_pid="$(main_pid)"
[ "$new_pid" != 0 ] && [ "$new_pid" != "$old_pid" ] ||
  fail "the upgrade did not restart the service (main PID $old_pid, then $new_pid)"
exe="$(inside readlink "/proc/$new_pid/exe")"
[ "$exe" = /usr/bin/latchkey ] || fail "the service runs $exe, not /usr/bin/latchkey"
[ "$(inside stat -L -c %i "/proc/$new_pid/exe")" = "$(inside stat -c %i /usr/bin/latchkey)" ] ||
  fail "the service does not run the upgraded executable"
note "upgraded to $newer: restarted, main PID $new_pid runs the new /usr/bin/latchkey"

# A stopped service stays stopped through an upgrade (try-restart).
inside systemctl stop latchkey.service
install_package "$newest"
[ "$(active)" = inactive ] || fail "an upgrade started a stopped service"

# --- The unit's start-up notification and drain.
# Type=notify: systemctl start returns once the service answers, not before.
inside systemctl start latchkey.service || fail "systemctl start: $(inside journalctl -u latchkey -n 20 --no-pager)"
serving || fail "systemctl start returned before the service answered"
# systemctl stop drains: a login whose body is still arriving when the stop
# begins (6 KB at 2 KB/s) is answered 200, and the service then ends cleanly.
inside sh -c 'pad="$(head -c 6000 /dev/zero | tr "\0" a)" &&
  curl -s -o /dev/null -w "%{http_code}" --limit-rate 2k --max-time 20 \
    --data "username=jon&password=pw-test&pad=$pad" http://127.0.0.1:1323/login >/tmp/slow.code' &
slow=$!
sleep 1
inside systemctl stop latchkey.service || fail "systemctl stop failed"
wait "$slow" || true
[ "$(inside cat /tmp/slow.code)" = 200 ] || fail "a login under way during the stop got $(inside cat /tmp/slow.code)"
[ "$(inside systemctl show -P Result latchkey.service)" = success ] ||
  fail "the stop ended as $(inside systemctl show -P Result latchkey.service)"
# journald reads the service's output on its own time: the drain's last line
# may reach the journal a moment after systemctl stop has returned.
drain_logged() { inside journalctl -u latchkey --no-pager | grep -q 'http: drained after '; }
for ((i = 0; i < 50; i++)); do drain_logged && break; sleep 0.1; done
drain_logged || fail "no drain in the journal: $(inside journalctl -u latchkey -n 10 --no-pager)"
note "systemctl start returned once the service answered; systemctl stop drained a login under way"
# A bad setting: systemctl start fails, and the unit ends failed instead of
# restarting for ever.
inside sh -c 'printf "%s\n" "[Service]" "Environment=DRAIN_SECONDS=0" \
  >/etc/systemd/system/latchkey.service.d/bad.conf && systemctl daemon-reload'
! inside systemctl start latchkey.service 2>/dev/null || fail "systemctl start succeeded with a bad setting"
sleep 3  # past RestartSec
[ "$(active)" = failed ] || fail "with a bad setting the unit is $(active), not failed"
[ "$(inside systemctl show -P NRestarts latchkey.service)" = 0 ] || fail "the unit restarted with a bad setting"
inside journalctl -u latchkey --no-pager | grep -q 'the setting DRAIN_SECONDS is not' ||
  fail "the journal does not name the bad setting"
inside sh -c 'rm /etc/systemd/system/latchkey.service.d/bad.conf && systemctl daemon-reload &&
  systemctl reset-failed latchkey.service'
note "a bad setting: systemctl start failed, the unit failed, no restart"

# Removal: stopped, no process left, no link dangling.
inside systemctl start latchkey.service
wait_until "the service to answer" 100 serving
inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y latchkey >"$work/apt.log" 2>&1 ||
  fail "apt-get remove: $(tail -n 20 "$work/apt.log")"
[ "$(active)" = inactive ] || fail "after removal the unit is $(active)"
no_service_process || fail "a latchkey process still runs after removal: $(inside pgrep -a latchkey)"
[ -z "$(dangling)" ] || fail "dangling links after removal: $(dangling)"
inside test ! -e /usr/bin/latchkey || fail "/usr/bin/latchkey is still there after removal"
note "removed: stopped, $(state), no process, no dangling link"

# Reinstalled after removal: enabled again, as on a first installation.
install_package "$newest"
[ "$(state)" = enabled ] || fail "a reinstallation after removal left the unit $(state)"
[ "$(active)" = inactive ] || fail "a reinstallation after removal started the unit"

# Purge: nothing of the unit left in systemd's configuration or deb-systemd-helper's records.
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y latchkey >"$work/apt.log" 2>&1 ||
  fail "apt-get purge: $(tail -n 20 "$work/apt.log")"
left="$(inside sh -c 'find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled \
  /var/lib/systemd/deb-systemd-helper-masked -name "latchkey.service*" ! -path "*/latchkey.service.d*" 2>/dev/null')" || true
[ -z "$left" ] || fail "purge left $left"
[ -z "$(dangling)" ] || fail "dangling links after purge: $(dangling)"
no_service_process || fail "a latchkey process runs after purge"
# The administrator's drop-in stays, as docs/operations.md tells: a purge removes
# only what the package and its scripts made.
inside test -f /etc/systemd/system/latchkey.service.d/test.conf ||
  fail "purge removed the administrator's drop-in"
note "purged: no trace in /etc/systemd or deb-systemd-helper's state but the administrator's drop-in"

# The administrator's choice lasts through a removal but not through a purge:
# a unit disabled and removed stays disabled when installed again; disabled
# and purged, it is enabled again as on a first installation. Neither
# reinstallation starts it.
apt_() {
  inside env DEBIAN_FRONTEND=noninteractive apt-get "$@" >"$work/apt.log" 2>&1 ||
    fail "apt-get $*: $(tail -n 20 "$work/apt.log")"
}
check_a_disabled_unit_through_removal_and_purge() {
  install_package "$newest"
  inside systemctl disable latchkey.service >/dev/null 2>&1
  [ "$(state)" = disabled ] || fail "systemctl disable left the unit $(state)"
  apt_ remove -y latchkey
  install_package "$newest"
  [ "$(state)" = disabled ] || fail "a reinstallation after removal of the disabled unit left it $(state)"
  [ "$(active)" = inactive ] || fail "a reinstallation after removal started the disabled unit"
  note "disabled, removed, reinstalled: still disabled, not started"
  apt_ purge -y latchkey
  install_package "$newest"
  [ "$(state)" = enabled ] || fail "a reinstallation after purging the disabled unit left it $(state)"
  [ "$(active)" = inactive ] || fail "a reinstallation after purging started the unit"
  note "disabled, purged, reinstalled: enabled, not started"
}
check_a_disabled_unit_through_removal_and_purge
note "systemd: ok"
