#!/usr/bin/env bash
# Two latchkey instances behind nginx with packaging/nginx/latchkey.conf, as an
# operator would run them, on one machine:
#   scaleout_test.sh BINARY SOURCE_DIR
# Each instance runs in a network namespace of its own on :1323 (127.0.1.11 and
# 127.0.2.12, loopback-range addresses routed over veth pairs with
# route_localnet), nginx in a third one that reaches both; nothing leaves these
# namespaces. The shipped file is used as it stands except for its ADAPT lines:
# the two upstream addresses, and the certificate paths, which point to a
# throw-away self-signed certificate, so the TLS server block is the one tested.
# The instances drain on SIGTERM (DRAIN_SECONDS, as the package's unit sets
# it). The signing key is rotated, and then the instances restarted once
# more, as docs/rotation.md and docs/operations.md tell, one instance at a time with their waits,
# under client traffic (rotation_traffic.py), and not one request may fail. Exit status 0 when every
# check passed, 1 on a failure, 77 when this
# machine cannot run it (not root, no nginx, curl, openssl or python3, or no
# network namespaces).
set -euo pipefail

bin="$(realpath "${1:?latchkey executable}")"
source_dir="$(cd "${2:?source directory}" && pwd)"
conf="$source_dir/packaging/nginx/latchkey.conf"

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
for tool in nginx ip curl openssl python3 timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x "$bin" ] || fail "$bin is not executable"

# Names unique to this run; interface names stay within 15 characters.
tag="lk$$"
ns_proxy="$tag-proxy"
ns_a="$tag-a"
ns_b="$tag-b"
work="$(mktemp -d "${TMPDIR:-/tmp}/latchkey-scaleout.XXXXXX")"
chmod 755 "$work"
pids=()
namespaces=()

cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# --- The network: proxy <-> a and proxy <-> b, point to point.
ip netns add "$ns_proxy" 2>"$work/netns.err" || skip "cannot create a network namespace: $(cat "$work/netns.err")"
namespaces+=("$ns_proxy")
for ns in "$ns_a" "$ns_b"; do
  ip netns add "$ns" || fail "ip netns add $ns"
  namespaces+=("$ns")
done
# Loopback-range addresses may then be routed over the veth links: lo keeps
# 127.0.0.1 alone instead of the whole 127.0.0.0/8.
for ns in "${namespaces[@]}"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" addr del 127.0.0.1/8 dev lo
  ip -n "$ns" addr add 127.0.0.1/32 dev lo
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1
done
# link NAMESPACE PROXY_END_ADDRESS INSTANCE_ADDRESS SUFFIX
link() {
  local ns="$1" near="$2" far="$3" suffix="$4"
  ip -n "$ns_proxy" link add "${tag}p$suffix" type veth peer name "${tag}i$suffix" netns "$ns"
  ip -n "$ns_proxy" addr add "$near/32" dev "${tag}p$suffix"
  ip -n "$ns_proxy" link set "${tag}p$suffix" up
  ip -n "$ns_proxy" route add "$far/32" dev "${tag}p$suffix" src "$near"
  ip -n "$ns" addr add "$far/32" dev "${tag}i$suffix"
  ip -n "$ns" link set "${tag}i$suffix" up
  ip -n "$ns" route add "$near/32" dev "${tag}i$suffix"
}
link "$ns_a" 127.0.1.1 127.0.1.11 a
link "$ns_b" 127.0.2.1 127.0.2.12 b
grep -q '^ *server 10.0.0.11:1323 .*# ADAPT' "$conf" && grep -q '^ *server 10.0.0.12:1323 .*# ADAPT' "$conf" ||
  fail "the shipped upstream no longer names 10.0.0.11 and 10.0.0.12 on ADAPT lines"

# --- The secrets, shared by both instances; the password needs URL encoding.
# new_signing_key is the key that the rotation below brings in.
key="$(head -c 48 /dev/urandom | base64 -w 0)"
password='p+w&d=100%?'
(umask 077 && printf '%s\n' "$key" >"$work/signing_key" && printf '%s' "$password" >"$work/login_password" &&
  head -c 48 /dev/urandom | base64 -w 0 >"$work/new_signing_key")

# Waits until file $1 holds text $2 while process $3 runs; false after 30 s.
wait_for_text() {
  local i
  for i in $(seq 600); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

declare -A instance_pid
# start_instance NAMESPACE NAME [SETTING=VALUE...]: the key settings, by
# default the first key alone.
start_instance() {
  local ns="$1" name="$2"
  shift 2
  [ $# -gt 0 ] || set -- SIGNING_KEY_FILE="$work/signing_key"
  ip netns exec "$ns" env -i PATH=/usr/bin:/bin "$@" LOGIN_PASSWORD_FILE="$work/login_password" \
    DRAIN_SECONDS=10 "$bin" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  instance_pid[$name]=$!
  wait_for_text "$work/$name.out" "http server started on" $! ||
    fail "instance $name did not start: $(cat "$work/$name.out" "$work/$name.err")"
  [ ! -s "$work/$name.err" ] || fail "instance $name: $(cat "$work/$name.err")"
}
start_instance "$ns_a" a
start_instance "$ns_b" b
# Both read the same key: --check shows the same fingerprint in each namespace.
fingerprints="$(for ns in "$ns_a" "$ns_b"; do
  ip netns exec "$ns" env -i SIGNING_KEY_FILE="$work/signing_key" \
    LOGIN_PASSWORD_FILE="$work/login_password" "$bin" --check
done | sort -u)"
[ "$(wc -l <<<"$fingerprints")" = 1 ] || fail "the instances' key fingerprints differ: $fingerprints"
# And each answers its own health probe.
for ns in "$ns_a" "$ns_b"; do
  ip netns exec "$ns" "$bin" --probe || fail "--probe in $ns"
done

# --- nginx with the shipped file, only its certificate paths changed.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=auth.example.org \
  -addext subjectAltName=DNS:auth.example.org -keyout "$work/tls.key" -out "$work/tls.pem" \
  2>"$work/openssl.log" || fail "openssl: $(cat "$work/openssl.log")"
sed -e "s|server 10.0.0.11:1323|server 127.0.1.11:1323|" -e "s|server 10.0.0.12:1323|server 127.0.2.12:1323|" \
  -e "s|/etc/ssl/certs/auth.example.org.pem|$work/tls.pem|" \
  -e "s|/etc/ssl/private/auth.example.org.key|$work/tls.key|" "$conf" >"$work/latchkey.conf"
diff <(grep -v ADAPT "$conf") <(grep -v ADAPT "$work/latchkey.conf") >/dev/null ||
  fail "more than the ADAPT lines changed"
grep -qF "$work/tls.pem" "$work/latchkey.conf" || fail "the certificate path was not replaced"
mkdir -p "$work/nginx-temp"
chown nobody:nogroup "$work/nginx-temp"
cat >"$work/nginx.conf" <<NGINX
user nobody nogroup;
# Several workers, each with its own view of which instance failed.
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log info;
events { worker_connections 512; }
http {
    # The upstream that answered each request, last of those tried; the
    # rotation's clients tag requests with ?lk=, the checks here with X-Probe.
    log_format upstream '\$upstream_addr \$status \$request_method \$uri \$arg_lk \$http_x_probe';
    access_log $work/access.log upstream;
    client_body_temp_path $work/nginx-temp/body;
    proxy_temp_path $work/nginx-temp/proxy;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    include $work/latchkey.conf;
}
NGINX
ip netns exec "$ns_proxy" nginx -t -q -e "$work/nginx-error.log" -c "$work/nginx.conf" \
  >"$work/nginx-t.log" 2>&1 || fail "nginx -t: $(cat "$work/nginx-t.log" "$work/nginx-error.log")"
ip netns exec "$ns_proxy" nginx -e "$work/nginx-error.log" -c "$work/nginx.conf" -g 'daemon off;' \
  >"$work/nginx.out" 2>&1 &
pids+=($!)
nginx_pid=$!

# curl in the proxy's namespace, trusting the throw-away certificate.
pcurl() {
  ip netns exec "$ns_proxy" curl -sS --max-time 20 --cacert "$work/tls.pem" \
    --resolve auth.example.org:443:127.0.0.1 --resolve auth.example.org:80:127.0.0.1 "$@"
}
base=https://auth.example.org
ready=""
for i in $(seq 100); do
  if [ "$(pcurl -o /dev/null -w '%{http_code}' "$base/" 2>/dev/null)" = 200 ]; then ready=yes; break; fi
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ready" ] || fail "nginx did not answer GET /: $(cat "$work/nginx.out" "$work/nginx-error.log")"

# The instance (a or b) that answered the latest request of send, found by
# its X-Probe tag (other clients' requests may be logged in between); waits
# for its log line.
probe=0
last_instance() {
  local i addr=""
  for i in $(seq 250); do
    addr="$(grep -E " probe-$probe\$" "$work/access.log" | tail -n 1)" && [ -n "$addr" ] && break
    sleep 0.02
  done
  addr="${addr%% [0-9][0-9][0-9] *}"
  case "${addr##*, }" in
    127.0.1.11:1323) echo a ;;
    127.0.2.12:1323) echo b ;;
    *) echo "none ($addr)" ;;
  esac
}

# send WHAT STATUS CURL_ARGS...: one request through the proxy that must
# answer STATUS; the body is left in $work/body, the header in $work/head.
send() {
  local what="$1" status="$2" code
  shift 2
  probe=$((probe + 1))
  code="$(pcurl -o "$work/body" -D "$work/head" -w '%{http_code}' -H "X-Probe: probe-$probe" "$@")" ||
    fail "$what: curl failed"
  [ "$code" = "$status" ] || fail "$what answered $code, not $status: $(head -c 300 "$work/body")"
}
# via INSTANCE WHAT STATUS CURL_ARGS...: sends the request until INSTANCE
# answered it (round robin alternates, but other clients' requests may come
# in between, and the proxy may be resting the instance); every answer must
# be STATUS. Gives up after 30 s.
via() {
  local want="$1" what="$2" status="$3" got deadline=$((SECONDS + 30))
  shift 3
  while :; do
    send "$what" "$status" "$@"
    got="$(last_instance)"
    [ "$got" = "$want" ] && return 0
    [ "$SECONDS" -lt "$deadline" ] || fail "$what never reached instance $want within 30 s (last: $got)"
    sleep 0.05
  done
}
body_is() { [ "$(cat "$work/body")" = "$1" ] || fail "$2: answered $(head -c 300 "$work/body")"; }
# The answer is the service's error body with this message, as JSON.
json_error() {
  grep -qi '^content-type: application/json' "$work/head" || fail "$2: not JSON: $(cat "$work/head")"
  python3 -c 'import json, sys
body = json.load(open(sys.argv[1]))
assert body == {"message": sys.argv[2]}, body' "$work/body" "$1" || fail "$2: body $(cat "$work/body")"
}
member() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/body" "$1"; }

login_args=(--data-urlencode username=jon --data-urlencode "password@$work/login_password" "$base/login")

# --- A token issued by one instance is accepted by the other, both ways.
for pair in "a b" "b a"; do
  read -r issuer other <<<"$pair"
  via "$issuer" "login on $issuer" 200 "${login_args[@]}"
  access="$(member access_token)"
  refresh="$(member refresh_token)"
  via "$other" "/private on $other" 200 -H "Authorization: Bearer $access" "$base/private"
  body_is "Welcome Jon Doe!" "/private on $other"
  via "$other" "/admin on $other" 200 -H "Authorization: Bearer $access" "$base/admin"
  body_is "Welcome Jon Doe!" "/admin on $other"
  via "$other" "/token (JSON) on $other" 200 -H 'Content-Type: application/json' \
    --data-binary "{\"refresh_token\":\"$refresh\"}" "$base/token"
  member access_token >/dev/null
  via "$other" "/token (XML) on $other" 200 -H 'Content-Type: application/xml' \
    --data-binary "<r><RefreshToken>$refresh</RefreshToken></r>" "$base/token"
  member refresh_token >/dev/null
  via "$other" "/token (form) on $other" 200 --data-urlencode "RefreshToken=$refresh" "$base/token"
  # The pair refreshed on one instance works on the first.
  access="$(member access_token)"
  via "$issuer" "/admin with the refreshed token on $issuer" 200 -H "Authorization: Bearer $access" "$base/admin"
  echo "tokens of $issuer accepted by $other: ok"
done
send "a wrong password" 401 --data-urlencode username=jon --data-urlencode password=wrong "$base/login"
json_error Unauthorized "a wrong password"

# --- Large bearer tokens pass the proxy's header buffers; a field over 64 KiB does not.
# Signs an access token padded with an extra claim to about $1 bytes.
big_token() {
  python3 - "$work/signing_key" "$1" <<'PY'
import base64, hashlib, hmac, json, sys, time
key = open(sys.argv[1], "rb").read().rstrip(b"\n")
size = int(sys.argv[2])
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
header = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
def token(pad):
    claims = {"admin": True, "exp": int(time.time()) + 900, "name": "Jon Doe", "pad": "x" * pad, "sub": 1}
    signing_input = header + "." + b64(json.dumps(claims, separators=(",", ":")).encode())
    return signing_input + "." + b64(hmac.new(key, signing_input.encode(), hashlib.sha256).digest())
pad = size * 3 // 4
while len(token(pad)) > size:
    pad -= 1
print(token(pad))
PY
}
for size in 16384 61440; do
  token="$(big_token "$size")"
  [ "${#token}" -le "$size" ] && [ "${#token}" -gt $((size - 8)) ] || fail "token of ${#token} bytes"
  send "a bearer token of ${#token} bytes" 200 -H "Authorization: Bearer $token" "$base/private"
  body_is "Welcome Jon Doe!" "a bearer token of ${#token} bytes"
done
token="$(big_token 70000)"
send "a bearer token of ${#token} bytes" 431 -H "Authorization: Bearer $token" "$base/private"
json_error "Request Header Fields Too Large" "a header field over 64 KiB"
echo "bearer tokens of 16 and 60 KB: ok; 70 KB: 431"

# --- Login bodies: 9 MiB passes, 11 MiB meets the proxy's 10 MiB limit.
login_body() {
  python3 - "$work/login_password" "$1" <<'PY'
import sys, urllib.parse
password = open(sys.argv[1]).read()
head = "username=jon&password=" + urllib.parse.quote(password, safe="") + "&pad="
sys.stdout.write(head + "a" * (int(sys.argv[2]) - len(head)))
PY
}
login_body $((9 * 1024 * 1024)) >"$work/login-9m"
[ "$(stat -c %s "$work/login-9m")" = $((9 * 1024 * 1024)) ] || fail "the 9 MiB body"
send "a 9 MiB login" 200 --data-binary "@$work/login-9m" "$base/login"
member access_token >/dev/null
login_body $((11 * 1024 * 1024)) >"$work/login-11m"
send "an 11 MiB login" 413 --data-binary "@$work/login-11m" "$base/login"
json_error "Request Entity Too Large" "an 11 MiB login"
rm -f "$work/login-9m" "$work/login-11m"
echo "login bodies of 9 MiB: ok; 11 MiB: 413"

# --- CORS preflights are answered at the proxy; other OPTIONS reach the service.
origin=https://app.example.org
send "a preflight" 204 -X OPTIONS -H "Origin: $origin" -H 'Access-Control-Request-Method: POST' \
  -H 'Access-Control-Request-Headers: content-type' "$base/login"
grep -qix "access-control-allow-origin: $origin"$'\r' "$work/head" || fail "preflight: $(cat "$work/head")"
grep -qi '^access-control-allow-methods: .*POST' "$work/head" || fail "preflight methods: $(cat "$work/head")"
grep -qi '^access-control-allow-headers: .*authorization' "$work/head" || fail "preflight headers"
send "a preflight from another origin" 204 -X OPTIONS -H "Origin: https://evil.example" \
  -H 'Access-Control-Request-Method: POST' "$base/login"
! grep -qi '^access-control-allow-origin' "$work/head" || fail "another origin was allowed"
send "a login from the app's origin" 200 -H "Origin: $origin" "${login_args[@]}"
grep -qix "access-control-allow-origin: $origin"$'\r' "$work/head" || fail "login: no CORS header"
send "a plain OPTIONS" 405 -X OPTIONS "$base/login"
json_error "Method Not Allowed" "a plain OPTIONS"
# Plain HTTP only redirects to TLS.
code="$(pcurl -o /dev/null -D "$work/head" -w '%{http_code}' http://auth.example.org/private?x)"
[ "$code" = 308 ] || fail "http:// answered $code"
grep -qix "location: $base/private?x"$'\r' "$work/head" || fail "redirect: $(cat "$work/head")"
echo "CORS and the redirect to TLS: ok"

# --- Rotating the signing key, as docs/rotation.md tells, under client traffic:
# (a) ACCEPTED_SIGNING_KEY=new on each instance in turn, (b) SIGNING_KEY=new
# with ACCEPTED_SIGNING_KEY=old, (c) after the refresh tokens' lifetime
# SIGNING_KEY=new alone. One instance is restarted at a time, as Rolling
# restarts (docs/operations.md) tells: the next only once the restarted one
# answers --probe, and then its wait more, in which every proxy worker takes it back.
old_key="$work/signing_key"
new_key="$work/new_signing_key"
# A token of the access claims under key file $1, made here, not by the service.
token_under() {
  python3 - "$1" <<'PY'
import base64, hashlib, hmac, json, sys, time
key = open(sys.argv[1], "rb").read().rstrip(b"\n")
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
claims = {"admin": True, "exp": int(time.time()) + 900, "name": "Jon Doe", "sub": 1}
signing_input = b64(b'{"alg":"HS256","typ":"JWT"}') + "." + b64(json.dumps(claims).encode())
print(signing_input + "." + b64(hmac.new(key, signing_input.encode(), hashlib.sha256).digest()))
PY
}
# gate_answers STATUS TOKEN WHAT: GET /private on each instance answers STATUS.
gate_answers() {
  local status="$1" token="$2" what="$3" name
  for name in a b; do
    via "$name" "$what on $name" "$status" -H "Authorization: Bearer $token" "$base/private"
    if [ "$status" = 200 ]; then body_is "Welcome Jon Doe!" "$what on $name"; else json_error "invalid or expired jwt" "$what on $name"; fi
  done
}
set_phase() {
  echo "$1" >"$work/phase.new" && mv "$work/phase.new" "$work/phase"
}
# The wait after a restarted instance answers --probe (docs/operations.md:
# Rolling restarts), kept equal to it here.
restart_wait=4
grep -qF "then $restart_wait seconds more" "$source_dir/docs/operations.md" ||
  fail "docs/operations.md's wait between restarts is no longer $restart_wait seconds"
# rolling_restart SETTING=VALUE...: each instance restarted with these key
# settings, one after the other, as docs/rotation.md tells: SIGTERM (which drains),
# the new instance started, --probe until it answers, then the wait.
rolling_restart() {
  local name ns status
  echo "  --check: $(env -i "$@" LOGIN_PASSWORD_FILE="$work/login_password" "$bin" --check)"
  for name in a b; do
    ns="$ns_a"
    [ "$name" = a ] || ns="$ns_b"
    kill -TERM "${instance_pid[$name]}"
    status=0
    wait "${instance_pid[$name]}" 2>/dev/null || status=$?
    [ "$status" = 0 ] || fail "instance $name ended with $status on SIGTERM, not 0 after a drain"
    grep -q '^http: drained after ' "$work/$name.out" ||
      fail "instance $name: no drain line: $(tail -n 3 "$work/$name.out")"
    start_instance "$ns" "$name" "$@"
    until ip netns exec "$ns" "$bin" --probe 2>/dev/null; do sleep 0.1; done
    sleep "$restart_wait"
    kill -0 "$traffic_pid" 2>/dev/null || fail "the clients stopped: $(cat "$work/traffic.log")"
    echo "  instance $name restarted; --probe answered, and $restart_wait s passed"
  done
}

# A pair issued before the rotation, kept for after it.
send "a login before the rotation" 200 "${login_args[@]}"
old_access="$(member access_token)"
old_refresh="$(member refresh_token)"
gate_answers 401 "$(token_under "$new_key")" "a token under the new key before the rotation"
set_phase before
ip netns exec "$ns_proxy" python3 "$source_dir/tests/scaleout/rotation_traffic.py" run "$work" \
  "$work/login_password" "$work/tls.pem" >"$work/traffic.log" 2>&1 &
traffic_pid=$!
pids+=("$traffic_pid")
sleep 2
echo "rotation (a): ACCEPTED_SIGNING_KEY=new"
set_phase a
rolling_restart SIGNING_KEY_FILE="$old_key" ACCEPTED_SIGNING_KEY_FILE="$new_key"
gate_answers 200 "$(token_under "$new_key")" "a token under the new key after (a)"
echo "rotation (b): SIGNING_KEY=new, ACCEPTED_SIGNING_KEY=old"
set_phase b
rolling_restart SIGNING_KEY_FILE="$new_key" ACCEPTED_SIGNING_KEY_FILE="$old_key"
gate_answers 200 "$old_access" "an access token issued before the rotation, after (b)"
# What stands for the refresh tokens' 24 hours: the clients go on with the old
# key's tokens and get pairs under the new one; then they drop the old ones.
set_phase after-b
sleep 2
echo "rotation (c): SIGNING_KEY=new alone"
set_phase c
sleep 1
rolling_restart SIGNING_KEY_FILE="$new_key"
set_phase after-c
sleep 2
echo "rolling restart with the same settings"
set_phase restart
rolling_restart SIGNING_KEY_FILE="$new_key"
set_phase after-restart
sleep 2
set_phase stop
wait "$traffic_pid" || fail "the clients failed: $(cat "$work/traffic.log")"
/usr/bin/env python3 "$source_dir/tests/scaleout/rotation_traffic.py" report "$work" "$old_key" "$new_key" ||
  fail "the rotation's traffic: $(cat "$work/traffic.log")"
# After (c) the old key's tokens are refused as any unknown key's: 401 at the
# gate, and POST /token fails as for any token it cannot verify.
gate_answers 401 "$old_access" "an access token issued before the rotation, after (c)"
gate_answers 401 "$(token_under "$old_key")" "a token under the old key after (c)"
for name in a b; do
  via "$name" "/token with a refresh token issued before the rotation on $name" 500 \
    -H 'Content-Type: application/json' --data-binary "{\"refresh_token\":\"$old_refresh\"}" "$base/token"
  json_error "Internal Server Error" "/token with an old refresh token on $name"
done
echo "key rotation with traffic through the proxy: ok"

# The pair the load below uses, taken before the login burst uses up the allowance.
send "a login for the load" 200 "${login_args[@]}"
access="$(member access_token)"
refresh="$(member refresh_token)"

# --- Logins are throttled per client: a burst of 60 wrong ones meets 429.
pcurl -o "$work/burst-#1" -w '%{http_code}\n' --data-urlencode username=jon \
  --data-urlencode password=wrong "$base/login?[1-60]" >"$work/burst-codes"
[ "$(grep -c . "$work/burst-codes")" = 60 ] || fail "the login burst: $(cat "$work/burst-codes")"
throttled="$(grep -nx 429 "$work/burst-codes" | head -n 1 | cut -d: -f1 || true)"
[ -n "$throttled" ] || fail "no login of 60 was throttled: $(sort "$work/burst-codes" | uniq -c)"
grep -qvx -e 401 -e 429 "$work/burst-codes" && fail "the login burst: $(sort "$work/burst-codes" | uniq -c)"
python3 -c 'import json, sys
assert json.load(open(sys.argv[1])) == {"message": "Too Many Requests"}' "$work/burst-$throttled" ||
  fail "a throttled login answered $(cat "$work/burst-$throttled")"
echo "login throttling: $(grep -cx 429 "$work/burst-codes") of 60 answered 429"

# --- One instance stopped under load costs no client an error.
load() {
  local i
  for i in $(seq 60); do
    if [ $((i % 2)) = 0 ]; then
      pcurl -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $access" "$base/private" || echo curl-failed
    else
      pcurl -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
        --data-binary "{\"refresh_token\":\"$refresh\"}" "$base/token" || echo curl-failed
    fi
  done
}
load_pids=()
for n in 1 2 3 4; do
  timeout 120 bash -c "$(declare -f load pcurl); $(declare -p ns_proxy work base access refresh); load" \
    >"$work/load-$n" 2>&1 &
  load_pids+=($!)
  pids+=($!)
done
for i in $(seq 200); do
  [ "$(cat "$work"/load-* | grep -c .)" -ge 40 ] && break
  sleep 0.05
done
# Frozen first, so that requests are under way at it when it ends: they and
# the connections that the proxy holds open to it fail, and are sent again.
kill -STOP "${instance_pid[a]}"
sleep 1
kill -TERM "${instance_pid[a]}"
kill -CONT "${instance_pid[a]}"
wait "${instance_pid[a]}" 2>/dev/null || true
for pid in "${load_pids[@]}"; do wait "$pid" || fail "a load loop did not finish"; done
answers="$(cat "$work"/load-*)"
[ "$(grep -c . <<<"$answers")" = 240 ] || fail "load: $(grep -c . <<<"$answers") answers of 240"
grep -qvx 200 <<<"$answers" && fail "load with an instance stopped: $(sort <<<"$answers" | uniq -c)"
send "GET / with a stopped" 200 "$base/"
[ "$(last_instance)" = b ] || fail "an instance that was stopped answered"
echo "240 requests while instance a froze and stopped: all 200"

# --- With no instance left, the proxy's own 502 is the JSON error body.
kill -TERM "${instance_pid[b]}"
wait "${instance_pid[b]}" 2>/dev/null || true
send "GET / with both stopped" 502 "$base/"
json_error "Bad Gateway" "GET / with both stopped"
grep -qi '^strict-transport-security:' "$work/head" || fail "502 without HSTS"
echo "both stopped: 502 with the JSON error body"
echo "scale-out: ok"
