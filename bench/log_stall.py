#!/usr/bin/python3
"""Measures how long kept keep-alive connections wait for their answers while
the latchkey executable is out of file descriptors and logs its accept errors,
once with standard output read as it comes and once with standard output a
full pipe whose reader never reads.

    bench/log_stall.py build/release/latchkey [--seconds S] [--kept N]
                       [--open-files N] [--cpus N] [--mode drained|stuck]...

Each mode gets a freshly started service (made-up settings) with RLIMIT_NOFILE
set to --open-files (default 64) and pinned to the first --cpus CPUs (default
4). Standard output is a pipe: read until the started line, then either read
all along (drained) or filled to the brim from a descriptor of its own and
never read again (stuck). Then:

  - --kept connections (default 8) are opened, each with a thread that sends
    GET / and reads the answer in a loop, timing each round trip;
  - more connections than the service has descriptors for are opened and held,
    so that accepting fails with "too many open files" and the back-off logs;
  - every 50 ms the oldest held connection is closed and a new one opened: the
    service takes one pending connection, its back-off starts afresh at 5 ms,
    and it logs a new round of failures.

After --seconds (default 10) the tool prints, per mode, the requests answered
and their rate, the longest and the 99th-percentile wait, and for the drained
mode the accept-error lines read. The target: with standard output stuck, no
kept connection waits more than 100 ms for an answer, and the rate stays about
that of the drained run.

The service always binds TCP port 1323, so the tool runs itself in a network
namespace of its own (unshare -n, which needs root or unprivileged user
namespaces) unless --no-unshare says the caller has made one. Every wait has a
time-out, and every service started is killed and reaped.
"""

import argparse
import os
import resource
import select
import socket
import subprocess
import sys
import threading
import time

# The network namespace comes from hostile.py, without leaving its bytecode in bench/.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402

PORT = 1323
GREETING = b"Hello, World!"
REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"


class Service:
    """The executable with standard output the write end of a pipe."""

    def __init__(self, binary, open_files, cpus):
        self.reader, writer = os.pipe()
        env = {
            "SIGNING_KEY": "log-stall-bench-signing-key-0123456789abcdef",
            "LOGIN_PASSWORD": "log stall bench password",
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        }

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
            os.sched_setaffinity(0, set(range(cpus)))

        self.proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=writer,
                                     stderr=subprocess.DEVNULL, env=env, preexec_fn=limit)
        # A descriptor of the pipe's write end with a file description of its
        # own, so that it can be made non-blocking without touching the
        # service's standard output.
        self.filler = os.open(f"/proc/self/fd/{writer}", os.O_WRONLY | os.O_NONBLOCK)
        os.close(writer)
        self.output = b""

    def wait_started(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"started on" not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.reader], [], [], left)[0]:
                return False
            chunk = os.read(self.reader, 65536)
            if not chunk:
                return False
            self.output += chunk
        return True

    def fill_output(self):
        """Fills the pipe until it takes no more; returns the bytes written."""
        total = 0
        block = b"f" * 4096
        while True:
            try:
                total += os.write(self.filler, block)
            except BlockingIOError:
                break
        # One byte at a time for the last page, so that not even a line feed fits.
        while True:
            try:
                total += os.write(self.filler, b"f")
            except BlockingIOError:
                return total

    def drain_forever(self, stop, counts):
        """Reads standard output until `stop`, counting accept-error lines."""
        pending = b""
        while not stop.is_set():
            if not select.select([self.reader], [], [], 0.1)[0]:
                continue
            chunk = os.read(self.reader, 65536)
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            counts["accept errors"] += sum(b"accept error" in line for line in lines)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait(timeout=10)
        os.close(self.filler)
        os.close(self.reader)


def connect(timeout=5):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def round_trip(sock):
    sock.sendall(REQUEST)
    got = b""
    while not got.endswith(GREETING):
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed by the service")
        got += chunk


def kept_client(sock, stop, waits, errors):
    # A round trip that fails (the socket's 5 s time-out, say) ends the client;
    # its wait until then still counts.
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            round_trip(sock)
        except OSError as e:
            waits.append(time.monotonic() - t0)
            errors.append(f"{type(e).__name__}: {e}")
            return
        waits.append(time.monotonic() - t0)


def run(binary, mode, args):
    service = Service(binary, args.open_files, args.cpus)
    held, threads = [], []
    stop = threading.Event()
    counts = {"accept errors": 0}
    try:
        if not service.wait_started():
            return {"mode": mode, "error": "the service did not start"}
        if mode == "stuck":
            service.fill_output()
        else:
            drainer = threading.Thread(target=service.drain_forever, args=(stop, counts))
            drainer.start()
            threads.append(drainer)

        kept = [connect() for _ in range(args.kept)]
        for s in kept:
            round_trip(s)
        per_client = [[] for _ in kept]
        errors = []
        for s, waits in zip(kept, per_client):
            t = threading.Thread(target=kept_client, args=(s, stop, waits, errors))
            t.start()
            threads.append(t)

        # More connections than the service has descriptors left: the kernel
        # completes them all, and the rest wait in the listen backlog.
        for _ in range(args.open_files + 16):
            held.append(connect())
        t0 = time.monotonic()
        end = t0 + args.seconds
        while time.monotonic() < end and service.alive():
            time.sleep(0.05)
            held.pop(0).close()
            held.append(connect())
        elapsed = time.monotonic() - t0
        stop.set()
        for t in threads:
            t.join(timeout=10)
        alive = service.alive()
        waits = sorted(w for ws in per_client for w in ws)
        return {
            "mode": mode,
            "requests": len(waits),
            "rate": len(waits) / elapsed,
            "longest": waits[-1] if waits else None,
            "p99": waits[int(0.99 * (len(waits) - 1))] if waits else None,
            "accept errors": counts["accept errors"] if mode == "drained" else None,
            "errors": errors,
            "alive": alive,
        }
    finally:
        stop.set()
        for s in held:
            s.close()
        service.stop()


def report(rows, args):
    print(f"kept connections: {args.kept}; RLIMIT_NOFILE {args.open_files}; "
          f"{args.cpus} CPUs; {args.seconds:g} s per mode")
    print("| standard output | requests | requests/s | longest wait | p99 wait | "
          "accept-error lines read | service after |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | --- |")
    failures = 0
    for r in rows:
        if "error" in r:
            print(f"| {r['mode']} | | | | | | {r['error']} |")
            failures += 1
            continue
        ms = lambda s: "?" if s is None else f"{s * 1000:.1f} ms"
        lines = "" if r["accept errors"] is None else str(r["accept errors"])
        state = "alive" if r["alive"] else "DEAD"
        if r["errors"]:
            state += "; " + "; ".join(sorted(set(r["errors"])))
        failures += (not r["alive"]) + bool(r["errors"])
        print(f"| {r['mode']} | {r['requests']} | {r['rate']:,.0f} | {ms(r['longest'])} | "
              f"{ms(r['p99'])} | {lines} | {state} |")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", help="the latchkey executable")
    parser.add_argument("--seconds", type=float, default=10, help="seconds per mode (default 10)")
    parser.add_argument("--kept", type=int, default=8, help="kept connections (default 8)")
    parser.add_argument("--open-files", type=int, default=64,
                        help="the service's RLIMIT_NOFILE (default 64)")
    parser.add_argument("--cpus", type=int, default=4, help="CPUs the service runs on (default 4)")
    parser.add_argument("--mode", action="append", choices=["drained", "stuck"], default=[],
                        help="run only this mode (repeatable; default both)")
    parser.add_argument("--no-unshare", action="store_true",
                        help="the caller has made a network namespace with loopback up")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"log_stall: {args.binary} is not an executable")
    args.cpus = max(1, min(args.cpus, len(os.sched_getaffinity(0))))

    hostile.own_network_namespace(__file__, args.no_unshare)

    rows = [run(binary, mode, args) for mode in (args.mode or ["drained", "stuck"])]
    print(f"binary: {binary}")
    sys.exit(1 if report(rows, args) else 0)


if __name__ == "__main__":
    main()
