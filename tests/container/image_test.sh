#!/usr/bin/env bash
# Builds the project's Dockerfile with podman and runs the image as an
# operator would: its secrets as files, its port on the loopback only.
#   tests/container/image_test.sh BASE_IMAGE DEB SOURCE_DIR
# BASE_IMAGE is a local Debian image (base_image.sh; Debian 13, the
# Dockerfile's default release), used as both the build and the runtime
# image; DEB is a package of the same release to install in it, fed to the
# Dockerfile's PACKAGE argument so that the image needs no compiler.
# Checks --check, GET /, a login, the health check (healthy, then unhealthy
# while the service is frozen), the event loops under --cpus, and that the
# service runs as the image's user on a read-only root.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/lib.sh"

base="${1:?base image}"
deb="$(cd "$(dirname "${2:?package}")" && pwd)/$(basename "$2")"
source_dir="$(cd "${3:?source directory}" && pwd)"

require_podman
work="$(mktemp -d "${TMPDIR:-/tmp}/latchkey-image.XXXXXX")"
image="localhost/latchkey-test:$$"
containers=()
cleanup() {
  local c
  for c in "${containers[@]}"; do podman_ rm -f -t 0 "$c" >/dev/null 2>&1 || true; done
  podman_ rmi -f "$image" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The context holds the package alone; the Dockerfile comes from the sources.
mkdir "$work/context"
cp "$deb" "$work/context/"
start=$SECONDS
# No layer cache: each run's package differs, and cached layers would pile up.
podman_ build --pull=never --format docker --layers=false -f "$source_dir/Dockerfile" \
  --build-arg BUILD_IMAGE="$base" --build-arg RUNTIME_IMAGE="$base" \
  --build-arg PACKAGE="$(basename "$deb")" -t "$image" "$work/context" >"$work/build.log" 2>&1 ||
  fail "podman build: $(tail -n 30 "$work/build.log")"
note "image built in $((SECONDS - start)) s"
# Docker's format keeps the HEALTHCHECK (the OCI format drops it).
[ "$(podman_ image inspect --format '{{json .Config.Healthcheck.Test}}' "$image")" = '["CMD","latchkey","--probe"]' ] ||
  fail "the image has no HEALTHCHECK running latchkey --probe"

# The secrets as files that only the image's user (uid 10001) may read.
secrets="$work/secrets"
mkdir -m 700 "$secrets"
key="$(head -c 48 /dev/urandom | base64 -w 0)"
password="pw-$(head -c 12 /dev/urandom | base64 -w 0 | tr '+/' '-_')"
(umask 077 && printf '%s\n' "$key" >"$secrets/signing_key" && printf '%s' "$password" >"$secrets/login_password")
chown -R 10001:10001 "$secrets"
mount=(-v "$secrets:/run/secrets:ro")

# podman runs health checks on a timer of the host's systemd; a host without
# one gets no timer (the checks below run them by hand) and no error per run.
health_timer=()
[ -d /run/systemd/system ] || health_timer=(--health-interval=disable)

out="$(podman_ run --rm "${RUN_LIMITS[@]}" "${health_timer[@]}" --read-only "${mount[@]}" "$image" \
  --check 2>"$work/check.err")" || fail "--check: $out $(cat "$work/check.err")"
grep -qx 'settings ok; signing key fingerprint [0-9a-f]\{16\}' <<<"$out" || fail "--check printed: $out"
note "--check: $out"

# Starts a container of the image, detached, with the options $2...; $1 names it.
start_container() {
  local name="$1"
  shift
  containers+=("$name")
  podman_ run -d --name "$name" "${RUN_LIMITS[@]}" "${health_timer[@]}" --read-only "${mount[@]}" \
    -p 127.0.0.1::1323 "$@" "$image" >/dev/null 2>"$work/run.err" ||
    fail "podman run $name: $(cat "$work/run.err")"
}
# The host PID of the service in container $1: tini's one child.
service_pid() {
  local tini
  tini="$(podman_ inspect --format '{{.State.Pid}}' "$1")"
  awk '{print $1}' "/proc/$tini/task/$tini/children"
}
started() { podman_ logs "$1" 2>&1 | grep -q 'http server started on'; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

name="latchkey-test-$$"
start_container "$name"
wait_until "the service in $name to start" 100 started "$name"
port="$(podman_ port "$name" 1323/tcp)"
case "$port" in 127.0.0.1:*) ;; *) fail "the port is published on $port, not on the loopback" ;; esac
url="http://$port"

body="$(curl -sS --max-time 5 "$url/")" || fail "GET / failed"
[ "$body" = "Hello, World!" ] || fail "GET / answered $body"
pair="$(curl -sS --max-time 5 -w '\n%{http_code}' --data-urlencode username=jon \
  --data-urlencode "password@$secrets/login_password" "$url/login")" || fail "POST /login failed"
[ "$(tail -n 1 <<<"$pair")" = 200 ] || fail "POST /login answered $(tail -n 1 <<<"$pair")"
/usr/bin/python3 -c 'import json, sys
pair = json.loads(sys.argv[1])
assert pair["access_token"].count(".") == 2 and pair["refresh_token"].count(".") == 2' \
  "$(head -n 1 <<<"$pair")" || fail "POST /login did not answer a token pair"
note "GET / and POST /login on $port: ok"

# The image's user, not root, on a root file system that cannot be written.
pid="$(service_pid "$name")"
[ -n "$pid" ] || fail "no service process in $name"
uids="$(awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$pid/status")"
[ "$uids" = "10001 10001 10001 10001" ] || fail "the service runs with uids $uids, not 10001"
if podman_ exec "$name" sh -c 'echo x >/written' 2>/dev/null; then fail "the root file system is writable"; fi
note "runs as uid 10001 on a read-only root: ok"

# The health check: healthy while serving, unhealthy while the service is
# frozen (--probe gives up after 3 s, within the check's 5 s time-out).
health="$(podman_ healthcheck run "$name" 2>&1)" || fail "health check: $health"
kill -STOP "$pid"
start=$SECONDS
if health="$(podman_ healthcheck run "$name" 2>&1)"; then
  kill -CONT "$pid"
  fail "the health check passed while the service was stopped: $health"
fi
took=$((SECONDS - start))
kill -CONT "$pid"
grep -q unhealthy <<<"$health" || fail "the frozen service's health check said: $health"
health="$(podman_ healthcheck run "$name" 2>&1)" || fail "health check after SIGCONT: $health"
note "health check: healthy, unhealthy after SIGSTOP (${took} s), healthy after SIGCONT"

# One event loop (thread) per CPU: the affinity's count, capped by --cpus
# (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us on v1 and hybrid hosts).
affinity="$(nproc)"
for cpus in 2 1; do
  cname="$name-cpus$cpus"
  start_container "$cname" --cpus="$cpus"
  wait_until "the service in $cname to start" 100 started "$cname"
  want=$((cpus < affinity ? cpus : affinity))
  got="$(threads "$(service_pid "$cname")")"
  [ "$got" = "$want" ] || fail "--cpus=$cpus with $affinity CPUs gave $got event loops, not $want"
  note "--cpus=$cpus: event loops: $got"
  podman_ rm -f -t 0 "$cname" >/dev/null 2>&1
done

podman_ stop -t 5 "$name" >/dev/null 2>&1
# No secret reached the container's output.
if podman_ logs "$name" 2>&1 | grep -qF -e "$key" -e "$password"; then
  fail "a secret appeared in the container's output"
fi
note "image: ok"
