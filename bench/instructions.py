#!/usr/bin/env python3
"""Instructions per request, as callgrind counts them in the server alone.

Starts the server under callgrind with instrumentation off, sends warm-up
requests, then counts blocks of N requests of each kind on one keep-alive
connection (callgrind_control -i on / off around each block). Unaffected by
load, unlike req/s; a block varies by a few per cent with the path the event
loop takes (whether the next request is already there when the loop reads),
so the least and the median block are shown. Needs port 1323 free: run it inside `unshare -n` with lo up.

    bench/instructions.py SERVER [-n 1000] [--blocks 5] [--pipeline D] [--env NAME=VALUE ...]
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import json

KEY = "bench-signing-key-0123456789abcdef0123"
PASSWORD = "bench password"


def answer(sock, raw, count=1):
    """Sends the requests in `raw` and reads their `count` answers (Content-Length
    framed); gives the last one's status and body."""
    sock.sendall(raw)
    data = b""
    for _ in range(count):
        while b"\r\n\r\n" not in data:
            data += sock.recv(65536)
        head, _, data = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        while len(data) < length:
            data += sock.recv(65536)
        body, data = data[:length], data[length:]
    return int(head[9:12]), body


def request(method, target, headers=(), body=b""):
    lines = [f"{method} {target} HTTP/1.1", "Host: localhost", *headers]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("-n", type=int, default=1000)
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--pipeline", type=int, default=0,
                    help="also count GET / sent this many at a time on the connection")
    ap.add_argument("--blocks", type=int, default=5,
                    help="counted blocks of N per kind; the least and the median are shown")
    ap.add_argument("--connect", action="store_true",
                    help="also count GET / each on a new connection that the server closes")
    a = ap.parse_args()
    env = dict(os.environ, SIGNING_KEY=KEY, LOGIN_PASSWORD=PASSWORD)
    for item in a.env:
        name, _, value = item.partition("=")
        env[name] = value
    out = tempfile.mkdtemp(prefix="latchkey-callgrind-")
    vg = subprocess.Popen(
        ["taskset", "-c", os.environ.get("CALLGRIND_CPU", "0"), "valgrind", "--tool=callgrind",
         "--instr-atstart=no", f"--callgrind-out-file={out}/cg.%p", a.server],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", 1323))
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("the server did not start")
                time.sleep(0.2)
        form = b"username=jon&password=" + PASSWORD.replace(" ", "+").encode()
        login = request("POST", "/login", ["Content-Type: application/x-www-form-urlencoded"], form)
        status, body = answer(sock, login)
        assert status == 200, body
        pair = json.loads(body)
        bad = pair["access_token"][:-2] + ("AA" if not pair["access_token"].endswith("AA") else "BB")
        kinds = {
            "GET /": request("GET", "/"),
            "GET /private": request("GET", "/private",
                                    [f"Authorization: Bearer {pair['access_token']}"]),
            "401 path": request("GET", "/private", [f"Authorization: Bearer {bad}"]),
            "POST /login": login,
            "POST /token": request("POST", "/token", ["Content-Type: application/json"],
                                   json.dumps({"refresh_token": pair["refresh_token"]}).encode()),
        }
        expected = {"GET /": 200, "GET /private": 200, "401 path": 401, "POST /login": 200,
                    "POST /token": 200}
        # Requests sent together, PIPELINE of them at once (answers counted
        # per request); none sends one at a time.
        depth = {}
        if a.pipeline:
            name = f"GET / pipelined x{a.pipeline}"
            kinds[name] = request("GET", "/") * a.pipeline
            expected[name], depth[name] = 200, a.pipeline
        # A new connection per request: the accept, the set-up and the close
        # are counted with the request.
        fresh = set()
        if a.connect:
            name = "GET / new connection"
            kinds[name] = request("GET", "/", ["Connection: close"])
            expected[name] = 200
            fresh.add(name)

        def exchange(name, raw, count):
            if name not in fresh:
                return answer(sock, raw, count)
            with socket.create_connection(("127.0.0.1", 1323)) as c:
                return answer(c, raw, count)

        results = {}
        for name, raw in kinds.items():
            count = depth.get(name, 1)
            for _ in range(200):
                status, body = exchange(name, raw, count)
                assert status == expected[name], (name, status, body)
            per = []
            for block in range(a.blocks):
                subprocess.run(["callgrind_control", "-z", str(vg.pid)], check=True,
                               stdout=subprocess.DEVNULL)
                subprocess.run(["callgrind_control", "-i", "on", str(vg.pid)], check=True,
                               stdout=subprocess.DEVNULL)
                for _ in range(a.n // count):
                    exchange(name, raw, count)
                subprocess.run(["callgrind_control", "-i", "off", str(vg.pid)], check=True,
                               stdout=subprocess.DEVNULL)
                tag = f"kind{len(results)}block{block}"
                subprocess.run(["callgrind_control", "-d", tag, str(vg.pid)], check=True,
                               stdout=subprocess.DEVNULL)
                total = None
                for _ in range(100):
                    for f in os.listdir(out):
                        text = open(os.path.join(out, f)).read()
                        if f"desc: Trigger: dump {tag}\n" in text:
                            m = re.search(r"^totals: (\d+)", text, re.M)
                            total = int(m.group(1)) if m else None
                    if total is not None:
                        break
                    time.sleep(0.1)
                if total is None:
                    sys.exit(f"no dump for {name}")
                per.append(total / (a.n // count * count))
            per.sort()
            results[name] = (per[0], per[len(per) // 2])
        print("kind\tleast\tmedian")
        for name, (least, median) in results.items():
            print(f"{name}\t{least:,.0f}\t{median:,.0f}")
    finally:
        vg.terminate()
        vg.wait()


if __name__ == "__main__":
    main()
