#!/usr/bin/python3
"""Has many clients at once make the latchkey executable hold memory, closes
them, and prints whether the memory goes back.

    bench/memory_rounds.py build/release/latchkey [--round NAME]... [--repeat N]
                           [--scale F] [--cpus LIST] [--settle S] [--timeout S]

The rounds, one after another on one freshly started service (made-up
settings, standard output discarded):

  slow heads     5,000 connections, each sends 921,600 bytes of a request head
                 that never ends (about 5 GB held at the peak)
  half forms     500 connections, each a POST /login of a URL-encoded form
                 with Content-Length 5 MiB, of which half is sent
  large requests 4,000 POST /login requests at once, each with a 15 KB head
                 and a 16 KiB form body: the heads and half of each body are
                 sent to all, then the rest, and every answer is read

For each round the tool prints the service's resident memory (VmRSS of
/proc/PID/status) before it, its peak (VmHWM, reset before the round by
writing "5" to /proc/PID/clear_refs) and the resident memory some seconds
after all of the round's clients closed and the service's CPU time settled.
The target: after every round, resident memory within 100 MB of what it was
before the first one; the exit status is 1 when a round misses it or the
service stops answering GET /.

--repeat plays the selected rounds again, on the same service. --scale
multiplies the counts of clients: at 0.002, ten slow heads, one half form and
eight large requests show what a few large requests leave behind.

The service runs with as many event loops as the cores it may use; --cpus
(default: the first four this tool may use) pins it. It binds TCP port 1323,
so the tool runs itself in a network namespace of its own (see hostile.py).
The first round needs a descriptor limit above 5,000 (ulimit -n 20000) and
about 5 GB of free memory.
"""

import argparse
import os
import resource
import selectors
import socket
import sys
import time

# The service and the request shapes' helpers come from hostile.py, without
# leaving its bytecode in bench/.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402

PORT = hostile.PORT
MiB = hostile.MiB
MB = hostile.MB
# Resident memory may end this much above its value before the rounds.
TARGET_KIB = 100 * 1000 * 1000 // 1024
FORM = "application/x-www-form-urlencoded"


# ------------------------------------------------------------------ clients


def open_clients(count, deadline):
    socks = []
    try:
        for _ in range(count):
            left = max(0.1, deadline - time.monotonic())
            s = socket.create_connection(("127.0.0.1", PORT), timeout=min(left, 10))
            s.setblocking(False)
            socks.append(s)
    except OSError:
        close_all(socks)
        raise
    return socks


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def send_to_all(socks, data, deadline):
    """Sends `data` on every socket at once; the count of sockets that took it all."""
    view = memoryview(data)
    sel = selectors.DefaultSelector()
    sent = {}
    for s in socks:
        sel.register(s, selectors.EVENT_WRITE)
        sent[s] = 0
    done = 0
    try:
        while sent and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=min(1.0, max(0.0, deadline - time.monotonic()))):
                s = key.fileobj
                try:
                    sent[s] += s.send(view[sent[s]:sent[s] + 256 * 1024])
                except BlockingIOError:
                    continue
                except OSError:
                    sel.unregister(s)
                    del sent[s]
                    continue
                if sent[s] == len(data):
                    sel.unregister(s)
                    del sent[s]
                    done += 1
    finally:
        sel.close()
    return done


def read_statuses(socks, deadline):
    """The status of each socket's answer (the first line is enough), counted."""
    sel = selectors.DefaultSelector()
    got = {}
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
        got[s] = b""
    counts = {}

    def count(word):
        counts[word] = counts.get(word, 0) + 1

    try:
        while got and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=min(1.0, max(0.0, deadline - time.monotonic()))):
                s = key.fileobj
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = None
                if chunk:
                    got[s] += chunk
                    if b"\r\n" not in got[s]:
                        continue
                    parts = got[s].split(b" ", 2)
                    count(parts[1].decode(errors="replace") if len(parts) > 1 else "garbled")
                else:
                    count("closed" if chunk == b"" else "reset")
                sel.unregister(s)
                del got[s]
    finally:
        sel.close()
    if got:
        counts["timed out"] = len(got)
    return counts


# ------------------------------------------------------------------ rounds

SCALE = 1.0


def scaled(count):
    return max(1, round(count * SCALE))


#
# Each round makes the clients hold the service's memory and returns a short
# word on how that went; the caller measures and closes the clients.


def slow_heads(deadline, socks_out):
    head = b"GET / HTTP/1.1\r\nHost: rounds\r\nX-Long: "
    data = head + b"a" * (921_600 - len(head))
    socks_out += open_clients(scaled(5000), deadline)
    done = send_to_all(socks_out, data, deadline)
    return f"{done:,} of {len(socks_out):,} heads sent"


def half_forms(deadline, socks_out):
    head = hostile.post("/login", FORM, 5 * MiB)
    data = head + hostile.amp_pairs(5 * MiB // 2)
    socks_out += open_clients(scaled(500), deadline)
    done = send_to_all(socks_out, data, deadline)
    return f"{done:,} of {len(socks_out):,} halves sent"


def large_requests(deadline, socks_out, service):
    pad = b"X-Pad: " + b"p" * (15_000 - 200) + b"\r\n"
    head = hostile.post("/login", FORM, 16 * 1024, pad)
    body = b"username=jon&password=wrong&pad=" + b"b" * (16 * 1024 - 32)
    assert len(body) == 16 * 1024
    socks_out += open_clients(scaled(4000), deadline)
    half = len(body) // 2
    first = send_to_all(socks_out, head + body[:half], deadline)
    # Every request is being served once the service has read what came.
    hostile.wait_cpu_settles(service, deadline)
    second = send_to_all(socks_out, body[half:], deadline)
    counts = read_statuses(socks_out, deadline)
    answers = ", ".join(f"{n:,} {word}" for word, n in sorted(counts.items()))
    return f"{min(first, second):,} of {len(socks_out):,} sent; answers: {answers}"


ROUNDS = [
    ("slow heads", lambda deadline, socks, service: slow_heads(deadline, socks)),
    ("half forms", lambda deadline, socks, service: half_forms(deadline, socks)),
    ("large requests", large_requests),
]


def run_round(service, name, play, timeout, settle):
    deadline = time.monotonic() + timeout
    before = service.status_kib("VmRSS")
    service.reset_peak()
    socks = []
    try:
        note = play(deadline, socks, service)
        hostile.wait_cpu_settles(service, deadline)
        peak = service.status_kib("VmHWM")
    except OSError as e:
        note, peak = f"clients failed: {e}", service.status_kib("VmHWM")
    finally:
        close_all(socks)
    hostile.wait_cpu_settles(service, time.monotonic() + timeout)
    time.sleep(settle)
    after = service.status_kib("VmRSS")
    alive = service.alive() and hostile.greets()
    return {"name": name, "before": before, "peak": peak, "after": after, "note": note,
            "alive": alive}


def mb(kib):
    return "?" if kib is None else f"{kib * 1024 / MB:,.1f} MB"


def report(start, rows):
    print(f"resident before the rounds: {mb(start)}")
    print("| round | before | peak | after closing | after less start | clients | service after |")
    print("| --- | ---: | ---: | ---: | ---: | --- | --- |")
    failures = 0
    for r in rows:
        over = r["after"] is None or start is None or r["after"] - start > TARGET_KIB
        failures += over or not r["alive"]
        growth = "?" if r["after"] is None or start is None else mb(r["after"] - start)
        print(f"| {r['name']} | {mb(r['before'])} | {mb(r['peak'])} | {mb(r['after'])} | "
              f"{growth}{' OVER' if over else ''} | {r['note']} | "
              f"{'answers' if r['alive'] else 'DEAD or silent'} |")
    return failures


def default_cpus():
    mine = sorted(os.sched_getaffinity(0))
    return mine[:4]


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cpus)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", help="the latchkey executable")
    parser.add_argument("--round", action="append", default=[],
                        help="run only rounds whose name contains this text (repeatable)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="play the selected rounds this many times (default 1)")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="multiply the counts of clients by this (default 1)")
    parser.add_argument("--cpus", help="cores the service runs on, e.g. 0-3 (default: "
                        "the first four this tool may use)")
    parser.add_argument("--settle", type=float, default=5,
                        help="seconds to wait after closing before measuring (default 5)")
    parser.add_argument("--timeout", type=float, default=300,
                        help="seconds each round may take (default 300)")
    parser.add_argument("--no-unshare", action="store_true",
                        help="the caller has made a network namespace with loopback up")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"memory_rounds: {args.binary} is not an executable")
    global SCALE
    SCALE = args.scale
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit < scaled(5000) + 100:
        sys.exit(f"memory_rounds: the descriptor limit is {limit}; run ulimit -n 20000 first")

    hostile.own_network_namespace(__file__, args.no_unshare)

    selected = [r for r in ROUNDS
                if not args.round or any(p.lower() in r[0].lower() for p in args.round)]
    cpus = parse_cpus(args.cpus) if args.cpus else default_cpus()
    service = hostile.Service(binary, cpus=cpus)
    rows = []
    try:
        if not service.wait_listening():
            sys.exit("memory_rounds: the service did not start")
        time.sleep(0.5)
        start = service.status_kib("VmRSS")
        for _ in range(args.repeat):
            for name, play in selected:
                print(f"memory_rounds: {name} ...", file=sys.stderr, flush=True)
                rows.append(run_round(service, name, play, args.timeout, args.settle))
    finally:
        service.stop()
    print(f"binary: {binary}; event loops on cores {','.join(map(str, cpus))}")
    failures = report(start, rows)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
