#!/usr/bin/python3
"""Measures how long a fresh client waits for GET / while other clients
pipeline requests into the service as fast as it answers them.

    bench/fairness.py build/release/latchkey [--loops 1,4] [--floods 1,4,8,16]
                      [--probes 30] [--pipeline-seconds 5]

For each pair of (event loops, flooding connections) that the arguments
allow (one loop is measured with one flood; more loops with the floods of
--floods that are at least the loop count), the service is started pinned to
as many cores as it is to have loops (taskset on the first cores), and each
flooding connection runs in a client process of its own, pinned to the cores
after them: it sends blocks of pipelined `GET /nothing` requests and reads
the answers as they come, never letting its socket drain. Once they run, 30
probes each open a new connection, send GET / and time its answer (connect
included); the table gives the median and the worst.

--pipeline-seconds also measures the pipelined throughput of one flooding
connection alone, on one loop: the answers it read per second.

The service always binds TCP port 1323, so the tool runs itself in a network
namespace of its own (unshare -n) unless --no-unshare says the caller has
made one. Every process started is killed and reaped; every wait has a
time-out.
"""

import argparse
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import time

PORT = 1323
FLOOD_REQUEST = b"GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
PROBE_REQUEST = b"GET / HTTP/1.1\r\nHost: t\r\n\r\n"


def flood(seconds, report):
    """One flooding connection: keeps up to 1 MiB of requests unanswered."""
    s = socket.create_connection(("127.0.0.1", PORT))
    s.setblocking(False)
    block = FLOOD_REQUEST * 2000
    sent = answered_bytes = 0
    answer_size = None
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        answered = answered_bytes // answer_size if answer_size else 0
        want_write = sent // len(FLOOD_REQUEST) - answered < 30000
        r, w, _ = select.select([s], [s] if want_write else [], [], 0.5)
        if w:
            try:
                sent += s.send(block)
            except BlockingIOError:
                pass
        if r:
            data = s.recv(1 << 20)
            if not data:
                break
            if answer_size is None:
                end = data.find(b"\r\n\r\n")
                length = int(data.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                answer_size = end + 4 + length
            answered_bytes += len(data)
    if report:
        print(answered_bytes // answer_size, flush=True)
    s.close()


def start_service(binary, cores):
    env = {"PATH": "/usr/bin:/bin", "SIGNING_KEY": "fairness-bench-key-0123456789abcdef0123",
           "LOGIN_PASSWORD": "fairness"}
    p = subprocess.Popen(["taskset", "-c", cores, binary], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return p
        except OSError:
            time.sleep(0.02)
    stop(p)
    sys.exit("the service did not start")


def stop(p):
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait()


def probe():
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
    s.sendall(PROBE_REQUEST)
    data = b""
    while b"Hello" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return time.monotonic() - start


def floods(n, first_core, seconds, report=False):
    ncpu = os.cpu_count()
    procs = []
    for i in range(n):
        core = first_core + i % max(ncpu - first_core, 1)
        procs.append(subprocess.Popen(
            ["taskset", "-c", str(core), sys.executable, __file__, "--flood", str(seconds)]
            + (["--report"] if report else []),
            stdout=subprocess.PIPE if report else subprocess.DEVNULL, start_new_session=True))
    return procs


def measure(binary, loops, nfloods, probes):
    service = start_service(binary, f"0-{loops - 1}")
    procs = floods(nfloods, loops, 60)
    try:
        time.sleep(1)
        waits = [probe() for _ in range(probes)]
    finally:
        for p in procs:
            stop(p)
        stop(service)
    return statistics.median(waits), max(waits)


def throughput(binary, seconds):
    service = start_service(binary, "0")
    try:
        (p,) = floods(1, 1, seconds, report=True)
        out, _ = p.communicate(timeout=seconds + 30)
        return int(out) / seconds
    finally:
        stop(service)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--loops", default="1,4")
    ap.add_argument("--floods", default="1,4,8,16")
    ap.add_argument("--probes", type=int, default=30)
    ap.add_argument("--pipeline-seconds", type=float, default=0)
    ap.add_argument("--no-unshare", action="store_true")
    ap.add_argument("--flood", type=float, help=argparse.SUPPRESS)
    ap.add_argument("--report", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.flood is not None:
        flood(args.flood, args.report)
        return
    if not args.binary:
        ap.error("the service's executable is needed")
    if not args.no_unshare:
        cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
               sys.executable, __file__, "--no-unshare"] + sys.argv[1:]
        sys.exit(subprocess.call(cmd))
    binary = os.path.abspath(args.binary)
    print("| loops | flooding connections | fresh GET / median | worst |")
    print("| --- | --- | --- | --- |")
    for loops in (int(x) for x in args.loops.split(",")):
        for n in (int(x) for x in args.floods.split(",")):
            if (loops == 1) != (n == 1) and not (loops > 1 and n >= loops):
                continue
            median, worst = measure(binary, loops, n, args.probes)
            print(f"| {loops} | {n} | {median * 1000:.2f} ms | {worst * 1000:.2f} ms |", flush=True)
    if args.pipeline_seconds:
        rate = throughput(binary, args.pipeline_seconds)
        print(f"pipelined answers per second, one connection on one loop: {rate:,.0f}")


if __name__ == "__main__":
    main()
