#!/usr/bin/env bash
# System calls per request on kept connections, counted by the kernel's
# syscall tracepoints (perf stat) while wrk drives the service: unlike strace,
# counting does not slow the service, so a read finds the socket as it finds
# it under load (strace makes the next request arrive before every read).
#   unshare -n bench/kept_syscalls.sh BINARY [PATH]    (as root; PATH / or /private)
# Holds port 1323; run it in a private network namespace, and under the
# shared machine's bench lock. Prints each call's count and its count per answer.
set -euo pipefail
bin=$1
path=${2:-/}
dir=$(mktemp -d -t lk-kept.XXXX)
trap 'kill "${svc:-}" 2>/dev/null || true; rm -rf "$dir"' EXIT
ip link set lo up 2>/dev/null || true
export SIGNING_KEY=kept-syscalls-signing-key-0123456789abcdef LOGIN_PASSWORD=pw
taskset -c 0,1 "$bin" >/dev/null 2>&1 &
svc=$!
for _ in $(seq 100); do "$bin" --probe 2>/dev/null && break; sleep 0.1; done
headers=()
if [ "$path" = /private ]; then
  token=$(curl -s --data-urlencode username=jon --data-urlencode password=pw \
    http://127.0.0.1:1323/login | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
  headers=(-H "Authorization: Bearer $token")
fi
calls=recvfrom,recvmsg,sendmsg,sendto,epoll_wait,epoll_ctl,accept4
events=$(sed 's/\([a-z_0-9]*\)/syscalls:sys_enter_\1/g' <<<"$calls")
taskset -c 2-5 wrk -t 4 -c 64 -d 4 "${headers[@]}" "http://127.0.0.1:1323$path" >"$dir/wrk" 2>&1 &
load=$!
sleep 1
perf stat -x, -e "$events" -p "$svc" -- sleep 2 2>"$dir/perf"
wait "$load"
# Each answer on a kept connection is one sendmsg: the counts are given per
# sendmsg, and as they stand.
awk -F, '$3 ~ /sys_enter_/ {sub("syscalls:sys_enter_", "", $3); n[$3] = $1; order[++k] = $3}
  END {for (i = 1; i <= k; i++) printf "%-11s %10d  %6.3f per answer\n", order[i], n[order[i]],
       n["sendmsg"] ? n[order[i]] / n["sendmsg"] : 0}' "$dir/perf"
