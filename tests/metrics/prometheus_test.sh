#!/usr/bin/env bash
# The service's metrics as Debian's Prometheus scrapes them:
#   prometheus_test.sh BINARY SOURCE_DIR
# The service (with METRICS_ADDRESS) and Prometheus run in a network namespace
# of their own, so ports 1323 and 9090 of this machine stay free. Prometheus
# scrapes every second with packaging/prometheus/latchkey-rules.yml loaded;
# known traffic is sent with curl, and Prometheus's HTTP API is polled until
# its series show it. promtool checks the exposition and the rules, runs the
# rules' unit tests (latchkey-rules.test.yml) and checks Debian's own
# prometheus.yml with the metrics page's scrape entries added under its keys. Exit
# status 0 when every check passed, 1 on a failure, 77 when this machine
# cannot run it (not root, no prometheus, promtool, curl or python3, or no
# network namespaces).
set -euo pipefail

bin="$(realpath "${1:?latchkey executable}")"
source_dir="$(cd "${2:?source directory}" && pwd)"
rules="$source_dir/packaging/prometheus/latchkey-rules.yml"

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  [ -n "${work:-}" ] && for f in "$work"/*.log; do echo "--- $f" >&2; tail -20 "$f" >&2; done
  exit 1
}

for tool in prometheus promtool ip curl python3 timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x "$bin" ] || fail "$bin is not executable"

# --- The rules and the metrics page's scrape entries, offline.
promtool check rules "$rules" >/dev/null || fail "promtool check rules $rules"
# Unit tests of the rules: normal traffic does not page, faults do.
(cd "$(dirname "$rules")" && promtool test rules latchkey-rules.test.yml) ||
  fail "promtool test rules latchkey-rules.test.yml"
# Debian's own prometheus.yml with the metrics page's entries added under its keys.
debian_config=/etc/prometheus/prometheus.yml
if [ -f "$debian_config" ]; then
  readme_config="$(mktemp "${TMPDIR:-/tmp}/latchkey-readme-config.XXXXXX")"
  python3 "$source_dir/tests/metrics/readme_scrape_config.py" "$source_dir/docs/metrics.md" \
    "$debian_config" "$rules" "$readme_config" || fail "the metrics page's scrape entries"
  promtool check config "$readme_config" || fail "promtool check config of the metrics page's entries in $debian_config"
  rm -f "$readme_config"
else
  echo "note: no $debian_config, the metrics page's scrape entries are not checked"
fi

[ "$(id -u)" = 0 ] || skip "needs root for a network namespace"

ns="lkm$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/latchkey-prometheus.XXXXXX")"
pids=()
have_ns=""
cleanup() {
  local pid
  # Whatever still runs in the namespace ends with it, not only what was started here.
  [ -n "$have_ns" ] && ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "$have_ns" ] && ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

ip netns add "$ns" 2>"$work/netns.err" || skip "cannot create a network namespace: $(cat "$work/netns.err")"
have_ns=1
ip -n "$ns" link set lo up
in_ns() { ip netns exec "$ns" "$@"; }

key="prometheus-test-key-0123456789abcdef"
password="prometheus test password"
SIGNING_KEY="$key" LOGIN_PASSWORD="$password" METRICS_ADDRESS=127.0.0.1:9323 \
  ip netns exec "$ns" "$bin" >"$work/latchkey.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  grep -q "metrics server started on 127.0.0.1:9323" "$work/latchkey.log" && break
  sleep 0.1
done
grep -q "metrics server started on 127.0.0.1:9323" "$work/latchkey.log" || fail "the service did not start"

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: latchkey
    static_configs:
      - targets: ["127.0.0.1:9323"]
YAML
promtool check config "$work/prometheus.yml" >"$work/check-config.log" 2>&1 ||
  fail "promtool check config: $(cat "$work/check-config.log")"
ip netns exec "$ns" prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address=127.0.0.1:9090 >"$work/prometheus.log" 2>&1 &
pids+=($!)

# --- Known traffic.
service=http://127.0.0.1:1323
greetings=7
for _ in $(seq "$greetings"); do
  [ "$(in_ns curl -s "$service/")" = "Hello, World!" ] || fail "GET / did not greet"
done
pair="$(in_ns curl -s -d "username=jon&password=prometheus+test+password" "$service/login")"
access="$(python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])' <<<"$pair")" ||
  fail "no token pair from POST /login: $pair"
# The same token with another signature.
forged="${access%.*}.$(printf 'A%.0s' $(seq 43))"
[ "$(in_ns curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $forged" "$service/private")" = 401 ] ||
  fail "a forged token was not refused"
[ "$(in_ns curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $access" "$service/private")" = 200 ] ||
  fail "the issued token was not admitted"
[ "$(in_ns curl -s -o /dev/null -w '%{http_code}' -d 'username=jon&password=wrong' "$service/login")" = 401 ] ||
  fail "a wrong password was not refused"

# --- The exposition, as promtool reads it.
in_ns curl -s http://127.0.0.1:9323/metrics >"$work/exposition.txt" || fail "no scrape"
promtool check metrics <"$work/exposition.txt" >"$work/check-metrics.log" 2>&1 ||
  fail "promtool check metrics: $(cat "$work/check-metrics.log")"

# --- What Prometheus stored. query EXPR EXPECTED: polls the API (up to 90 s)
# until the expression's one value equals EXPECTED.
query() {
  local expr="$1" expected="$2" got=""
  for _ in $(seq 180); do
    got="$(in_ns curl -s --get --data-urlencode "query=$expr" http://127.0.0.1:9090/api/v1/query |
      python3 -c '
import json, sys
try:
    r = json.load(sys.stdin)["data"]["result"]
    print(r[0]["value"][1] if len(r) == 1 else "%d series" % len(r))
except Exception:
    print("no answer")
' 2>/dev/null || true)"
    [ "$got" = "$expected" ] && return 0
    sleep 0.5
  done
  fail "$expr: expected $expected, Prometheus has $got"
}
query 'up{job="latchkey"}' 1
query 'latchkey_http_requests_total{route="/",code="200"}' "$greetings"
query 'latchkey_http_requests_total{route="/private",code="401"}' 1
query 'latchkey_token_checks_total{checker="gate",outcome="signature"}' 1
query 'latchkey_token_checks_total{checker="gate",outcome="admitted"}' 1
query 'latchkey_logins_total{outcome="wrong_password"}' 1
query 'latchkey_logins_total{outcome="issued"}' 1
query 'latchkey_http_request_duration_seconds_count{route="/"}' "$greetings"
query 'count(latchkey_key_info{role="signing"})' 1
query 'latchkey_build_info' 1
query 'count(process_open_fds > 0)' 1
query 'count(process_start_time_seconds > 0)' 1
# The alert rules are loaded and evaluate without error.
rules_state="$(in_ns curl -s http://127.0.0.1:9090/api/v1/rules | python3 -c '
import json, sys
groups = json.load(sys.stdin)["data"]["groups"]
print(" ".join(sorted(r["name"] + ":" + r["health"] for g in groups for r in g["rules"])))')"
for _ in $(seq 60); do
  case "$rules_state" in *unknown*) ;; *) break ;; esac
  sleep 0.5
  rules_state="$(in_ns curl -s http://127.0.0.1:9090/api/v1/rules | python3 -c '
import json, sys
groups = json.load(sys.stdin)["data"]["groups"]
print(" ".join(sorted(r["name"] + ":" + r["health"] for g in groups for r in g["rules"])))')"
done
[ "$rules_state" = "LatchkeyErrorRate:ok LatchkeyKeyMismatch:ok LatchkeyRefusedTokenRate:ok" ] || fail "rules: $rules_state"
# No secret reached a series.
for secret in "$key" "$password" "$access" "$forged" "prometheus+test"; do
  grep -qF -- "$secret" "$work/exposition.txt" && fail "a secret is in the exposition"
done
echo "PASS"
