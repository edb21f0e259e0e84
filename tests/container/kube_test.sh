#!/usr/bin/env bash
# packaging/kubernetes/latchkey.yaml run by `podman kube play` on the image
# that the Dockerfile builds, as far as podman 4.3 carries it out:
#   tests/container/kube_test.sh BASE_IMAGE DEB SOURCE_DIR
# BASE_IMAGE and DEB as for image_test.sh. The manifest is played with its
# image, its Secret's data, its pod's ports published on the loopback and one
# replica (see below) filled in; everything else stays as shipped. Checks that
# the pod starts and turns ready, that the secrets arrive as files, login and
# /private through the published port, /livez and /readyz, the user, the
# read-only root, the capabilities, the CPU limit, and that stopping the service
# drains: a client loop of new connections sees every request it began
# answered, and only refused connections once the listener has closed.
#
# What podman 4.3.1 does with the manifest, and so what this test cannot
# exercise:
# - it publishes every containerPort on the host, on hostPort or else on the
#   same port number, so two replicas of one pod collide on their ports: the
#   test plays one replica, with hostPort and hostIP 127.0.0.1 set;
# - the Service and the PodDisruptionBudget are ignored;
# - the readiness probe is ignored, and the liveness probe becomes a health
#   check that runs `curl -f http://localhost:PORT/livez` in the container (a
#   named port becomes 0): the image has no curl, so that check reports
#   unhealthy, and its timer needs the host's systemd; the test asks /livez and
#   /readyz itself;
# - preStop is ignored, and so is terminationGracePeriodSeconds (podman stops
#   with its own 10 s unless told otherwise: the test gives -t 25);
# - `podman pod stop` and `podman kube down` take the pod's network down
#   while the service drains: requests begun through the published port are
#   reset (in 5 runs of 7 here). Stopping the service's container first
#   (`podman stop -t 25 NAME-pod-0-latchkey`) drains with the network up; the
#   test does that, then `podman kube down`;
# - a Secret volume's files hold the Secret's data as written in the YAML, the
#   base64 text, where a cluster writes the decoded bytes; stringData is
#   ignored; the files are root's, 0644 (defaultMode ignored); a Secret volume
#   without `optional: false` makes podman panic.
# Exit status 0 when all passed, 1 on a failure, 77 when podman cannot run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/lib.sh"

base="${1:?base image}"
deb="$(cd "$(dirname "${2:?package}")" && pwd)/$(basename "$2")"
source_dir="$(cd "${3:?source directory}" && pwd)"
manifest="$source_dir/packaging/kubernetes/latchkey.yaml"

require_podman
[ -x /usr/libexec/podman/catatonit ] || [ -x /usr/bin/catatonit ] ||
  fail "catatonit is not installed (scripts/setup installs it): podman kube play needs it for the pod's pause container"
/usr/bin/python3 -c 'import yaml' 2>/dev/null || fail "python3-yaml is not installed"

work="$(mktemp -d "${TMPDIR:-/tmp}/latchkey-kube.XXXXXX")"
image="localhost/latchkey-kube-test:$$"
name="latchkey-kube-$$"
played=""
cleanup() {
  [ -n "$played" ] && podman_ kube down "$work/play.yaml" >/dev/null 2>&1 || true
  podman_ secret rm "$name" >/dev/null 2>&1 || true
  podman_ rmi -f "$image" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# kube play takes no --ulimit or --runtime: a containers.conf gives both (the
# same limits as RUN_LIMITS; without them runc fails with "error setting
# rlimit type 7" where the host grants fewer open files than podman's default).
cat >"$work/containers.conf" <<'CONF'
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=4096:4096"]
[engine]
runtime = "runc"
CONF
export CONTAINERS_CONF="$work/containers.conf"

mkdir "$work/context"
cp "$deb" "$work/context/"
podman_ build --pull=never --format docker --layers=false -f "$source_dir/Dockerfile" \
  --build-arg BUILD_IMAGE="$base" --build-arg RUNTIME_IMAGE="$base" \
  --build-arg PACKAGE="$(basename "$deb")" -t "$image" "$work/context" >"$work/build.log" 2>&1 ||
  fail "podman build: $(tail -n 30 "$work/build.log")"

# The secrets' texts, and the Secret's data: base64 of them, as a cluster wants.
key="$(head -c 48 /dev/urandom | base64 -w 0)"
password="pw-$(head -c 12 /dev/urandom | base64 -w 0 | tr '+/' '-_')"
# Two free ports of the loopback for the service and the metrics.
read -r port metrics_port < <(/usr/bin/python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')
KEY="$key" PASSWORD="$password" IMAGE="$image" NAME="$name" PORT="$port" METRICS_PORT="$metrics_port" \
  /usr/bin/python3 - "$manifest" "$work/play.yaml" <<'PY'
import base64, os, sys, yaml
docs = list(yaml.safe_load_all(open(sys.argv[1])))
kinds = [d["kind"] for d in docs]
assert kinds == ["Secret", "Deployment", "Service", "PodDisruptionBudget"], kinds
secret, deployment = docs[0], docs[1]
b64 = lambda s: base64.b64encode(s.encode()).decode()
secret["metadata"]["name"] = os.environ["NAME"]
secret["data"] = {"signing_key": b64(os.environ["KEY"] + "\n"), "login_password": b64(os.environ["PASSWORD"])}
deployment["metadata"]["name"] = os.environ["NAME"]
deployment["spec"]["replicas"] = 1
pod = deployment["spec"]["template"]["spec"]
pod["volumes"][0]["secret"]["secretName"] = os.environ["NAME"]
container = pod["containers"][0]
container["image"] = os.environ["IMAGE"]
for p, host_port in zip(container["ports"], (os.environ["PORT"], os.environ["METRICS_PORT"])):
    p["hostPort"], p["hostIP"] = int(host_port), "127.0.0.1"
yaml.safe_dump_all(docs, open(sys.argv[2], "w"), sort_keys=False)
PY

played=1
podman_ kube play "$work/play.yaml" >"$work/play.log" 2>&1 || fail "podman kube play: $(grep -v 'level=' "$work/play.log")"
container="$name-pod-0-latchkey"
pod="$name-pod-0"
service=http://127.0.0.1:$port
metrics=http://127.0.0.1:$metrics_port
ready() { [ "$(curl -s --max-time 2 "$metrics/readyz")" = ready ]; }
wait_until "the pod to turn ready" 300 ready
note "kube play: pod $pod ready"
[ "$(curl -s --max-time 2 "$metrics/livez")" = live ] || fail "/livez did not answer live"

# The secrets as files, holding the Secret's data as podman 4.3 writes them:
# the base64 text itself (a cluster decodes it).
in_container() { podman_ exec "$container" "$@"; }
[ "$(in_container cat /etc/latchkey/signing_key)" = "$(printf '%s\n' "$key" | base64 -w 0)" ] ||
  fail "/etc/latchkey/signing_key does not hold the Secret's signing_key"
[ "$(in_container cat /etc/latchkey/login_password)" = "$(printf '%s' "$password" | base64 -w 0)" ] ||
  fail "/etc/latchkey/login_password does not hold the Secret's login_password"
served_password="$(printf '%s' "$password" | base64 -w 0)"

# Through the published port: greeting, login, /private.
[ "$(curl -s --max-time 5 "$service/")" = "Hello, World!" ] || fail "GET / through the published port"
pair="$(curl -s --max-time 5 --data-urlencode username=jon --data-urlencode "password=$served_password" "$service/login")"
access="$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])' <<<"$pair")" ||
  fail "no token pair from POST /login: $pair"
[ "$(curl -s --max-time 5 -H "Authorization: Bearer $access" "$service/private")" = "Welcome Jon Doe!" ] ||
  fail "GET /private with the issued token"

# The pod's security context and limits, as the service sees them.
pid="$(podman_ inspect --format '{{.State.Pid}}' "$container")"
service_pid="$(awk '{print $1}' "/proc/$pid/task/$pid/children")"
status="/proc/$service_pid/status"
[ "$(awk '/^Uid:/ {print $2}' "$status")" = 10001 ] || fail "the service does not run as user 10001"
[ "$(awk '/^NoNewPrivs:/ {print $2}' "$status")" = 1 ] || fail "the service may gain privileges"
[ "$(awk '/^CapEff:/ {print $2}' "$status")" = 0000000000000000 ] || fail "the service holds capabilities"
[ "$(awk '/^CapBnd:/ {print $2}' "$status")" = 0000000000000000 ] || fail "the service's bounding set is not empty"
in_container touch /etc/latchkey-written 2>/dev/null && fail "the root file system is writable"
quota="$(in_container sh -c 'cat /sys/fs/cgroup/cpu.max 2>/dev/null ||
  echo "$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us) $(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)"')"
[ "$(awk '{print $1 / $2}' <<<"$quota")" = 2 ] || fail "the CPU limit is not 2 CPUs: $quota"
note "kube play: user 10001, no capabilities, no new privileges, read-only root, 2 CPUs"

# Stopping the service's container drains (the pod's network stays up: see
# above). Three requests are begun (their heads half sent)
# before the stop and finished once the drain has begun: each is answered.
# Meanwhile a client loop, 4 threads each opening a connection per request,
# runs until connections are refused for a second: every request answered
# has the right answer, whole; a connection the service closed without
# answering, or refused, took no part of its request (a client or proxy may
# send it again, elsewhere).
/usr/bin/python3 - "$port" "$access" "$pod" "$container" >"$work/stop.out" 2>&1 <<'PY' || fail "stopping the service: $(cat "$work/stop.out")"
import http.client, socket, subprocess, sys, threading, time
port, token, pod, container = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
podman = ["podman", "--runtime", "runc"]
request = ("GET /private HTTP/1.1\r\nHost: latchkey\r\nAuthorization: Bearer %s\r\n\r\n" % token).encode()
counts = {"answered": 0, "refused": 0, "closed unanswered": 0, "failed": 0}
lock = threading.Lock()
last_answer = [time.monotonic()]
def loop():
    while time.monotonic() - last_answer[0] < 1.0:
        outcome = "answered"
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("GET", "/private", headers={"Authorization": "Bearer " + token})
            r = c.getresponse()
            if r.status != 200 or r.read() != b"Welcome Jon Doe!":
                outcome = "failed"
            c.close()
        except ConnectionRefusedError:
            outcome = "refused"
        except (http.client.RemoteDisconnected, ConnectionResetError):
            outcome = "closed unanswered"
        except Exception as e:
            print("failed:", repr(e))
            outcome = "failed"
        with lock:
            counts[outcome] += 1
            if outcome == "answered":
                last_answer[0] = time.monotonic()
        if outcome != "answered":
            time.sleep(0.01)
threads = [threading.Thread(target=loop) for _ in range(4)]
for t in threads: t.start()
begun = []
for _ in range(3):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request[:20])
    begun.append(s)
time.sleep(0.5)
stop = subprocess.Popen(podman + ["stop", "-t", "25", container], stdout=subprocess.DEVNULL)
deadline = time.monotonic() + 20
while b"http: drain on SIGTERM" not in subprocess.run(podman + ["logs", container], capture_output=True).stdout:
    if time.monotonic() > deadline:
        sys.exit("no drain began")
    time.sleep(0.05)
for s in begun:
    s.sendall(request[20:])
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 ") or b"Connection: close" not in head or body != b"Welcome Jon Doe!":
        sys.exit("a request begun before the drain was not answered: %r" % answer[:200])
for t in threads: t.join()
if stop.wait(60) != 0:
    sys.exit("podman stop failed")
print(" ".join("%s %d" % kv for kv in counts.items()))
sys.exit(1 if counts["failed"] or not counts["answered"] else 0)
PY
note "client loop while the service stopped: $(tail -n 1 "$work/stop.out"); 3 requests begun before the stop answered"
podman_ logs "$container" >"$work/service.log" 2>&1
grep -q '^http: drain on SIGTERM' "$work/service.log" || fail "no drain began: $(tail -n 5 "$work/service.log")"
grep -q '^http: drained after' "$work/service.log" || fail "the drain did not end with no connection left: $(tail -n 5 "$work/service.log")"
[ "$(podman_ inspect --format '{{.State.ExitCode}}' "$container")" = 0 ] || fail "the service did not exit 0"
podman_ kube down "$work/play.yaml" >/dev/null 2>&1 || fail "podman kube down"
played=""
note "kube play: the service drained on stop and exited 0"
