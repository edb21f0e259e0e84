#!/usr/bin/python3
"""Sends hostile request shapes to the latchkey executable, one at a time, and
prints what each costs the service: bytes sent, growth of its peak resident
memory and its CPU time.

    bench/hostile.py build/release/latchkey [--shape NAME]... [--timeout S]

Each shape gets a freshly started service (made-up settings, standard output
discarded). Before the first byte is sent the service's peak resident size is
reset to its current one (writing "5" to /proc/PID/clear_refs); the growth is
the peak (VmHWM) afterwards less the resident size (VmRSS) at the reset. The
CPU time is utime + stime of /proc/PID/stat over the shape (in clock ticks of
10 ms); the microseconds per MB come from the threads' run times in
/proc/PID/task/*/schedstat, which count nanoseconds. A shape ends with
the service's answer or, for bodies and heads that never end, once the
service's CPU time has stopped rising; then the connection is closed and the
tool checks that GET / is still answered.

The targets: the growth is at most 1.5 times the bytes sent plus 1 MiB, and
the CPU time is linear in the size (the table gives microseconds per MB).

The service always binds TCP port 1323, so the tool runs itself in a network
namespace of its own (unshare -n, which needs root or unprivileged user
namespaces) unless --no-unshare says the caller has made one. Every wait has a
time-out, and every service started is killed and reaped.
"""

import argparse
import base64
import os
import signal
import socket
import subprocess
import sys
import time

PORT = 1323
MiB = 1024 * 1024
MB = 1000 * 1000
# The most a request line and headers may take.
HEAD_LIMIT = 1024 * 1024 + 4096
TICK = os.sysconf("SC_CLK_TCK")
NETNS_MARK = "LATCHKEY_BENCH_NETNS"


# ------------------------------------------------------------------ shapes
#
# Each shape is (name, head bytes, body bytes, waits): the tool sends head +
# body; with `waits` the request never ends, the service is not expected to
# answer, and the shape ends once the service's CPU time has settled.


def xml_attlist(size):
    # One attribute-list declaration with as many defaulted attributes as fit.
    parts = ["<!DOCTYPE r [<!ATTLIST r"]
    used = len(parts[0])
    tail = ">]><r><RefreshToken>x</RefreshToken></r>"
    i = 0
    while True:
        a = f" a{i} CDATA 'x'"
        if used + len(a) + len(tail) > size:
            break
        parts.append(a)
        used += len(a)
        i += 1
    parts.append(tail)
    return "".join(parts).encode()


def xml_entity(size, in_attribute, value_size):
    # In text, 90 bytes for each 3-byte reference stay under the 100-fold
    # amplification at which expat refuses a document.
    decl = ("<!DOCTYPE r [<!ENTITY e '" + "x" * value_size +
            "'>]><r><RefreshToken>x</RefreshToken>")
    opener, closer = ("<a v='", "'/></r>") if in_attribute else ("<a>", "</a></r>")
    refs = (size - len(decl) - len(opener) - len(closer)) // 3
    return (decl + opener + "&e;" * refs + closer).encode()


def xml_repeat(size, piece):
    # A root holding the bound element, then pieces until `size` bytes.
    parts = ["<r><RefreshToken>x</RefreshToken>"]
    used, i = len(parts[0]), 0
    while used < size - 4:
        p = piece(i)
        parts.append(p)
        used += len(p)
        i += 1
    parts.append("</r>")
    return "".join(parts).encode()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def amp_pairs(size):
    # "a&a&a..." of exactly `size` bytes.
    return (b"a&" * (size // 2 + 1))[:size]


def post(path, content_type, length, extra=b""):
    return (f"POST {path} HTTP/1.1\r\nHost: hostile\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {length}\r\n").encode() + extra + b"\r\n"


def shapes():
    form = "application/x-www-form-urlencoded"
    xml = "application/xml"
    out = []

    def add(name, head, body=b"", waits=False):
        out.append((name, head, body, waits))

    body = xml_attlist(10 * MB)
    add("XML ATTLIST, defaulted attributes (10 MB)", post("/token", xml, len(body)), body)
    body = xml_entity(5_200_000, True, 1000)
    add("XML entities in an attribute (5.2 MB)", post("/token", xml, len(body)), body)
    body = xml_entity(10 * MB, False, 90)
    add("XML entities in text (10 MB)", post("/token", xml, len(body)), body)
    body = xml_repeat(10 * MB, lambda i: "<x>" + "t" * 100_000 + "</x>")
    add("XML long texts, well-formed (10 MB)", post("/token", xml, len(body)), body)
    body = xml_repeat(10 * MB, lambda i: "<a>")
    add("XML nested elements (10 MB)", post("/token", xml, len(body)), body)
    body = xml_repeat(10 * MB, lambda i: f"<a{i}/>")
    add("XML distinct element names (10 MB)", post("/token", xml, len(body)), body)
    body = xml_repeat(10 * MB, lambda i: f"<x xmlns:p{i}='u'/>")
    add("XML namespace declarations (10 MB)", post("/token", xml, len(body)), body)
    body = amp_pairs(10 * MiB)
    add("form a&a&... on /login (10 MiB)", post("/login", form, len(body)), body)
    add("form a&a&... on /token (10 MiB)", post("/token", form, len(body)), body)
    query = "?" + amp_pairs(MiB - 1024).decode()
    head = (f"POST /login{query} HTTP/1.1\r\nHost: hostile\r\nContent-Type: {form}\r\n"
            f"Content-Length: 1000\r\n\r\n").encode()
    add("query ?a&a&... (1 MiB), body never comes", head, waits=True)
    head = b"GET / HTTP/1.1\r\nHost: hostile\r\nX-Long: " + b"a" * (900 * 1000)
    add("unfinished header (900 KB)", head, waits=True)
    half = amp_pairs(5 * MiB)
    add("half of a 10 MiB form", post("/login", form, 10 * MiB), half, waits=True)
    field = (b"--b\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\n" +
             b"v" * (5 * MiB))
    add("unfinished multipart field (5 MiB)",
        post("/login", "multipart/form-data; boundary=b", 10 * MiB), field, waits=True)
    fields = b"a:\r\n" * ((MiB - 200) // 4)
    add("1 MiB of tiny a: fields, body never comes", post("/login", form, 100, fields),
        waits=True)
    # A token made without the key whose claims segment is as long as the head
    # allows and holds one small JSON value per two bytes.
    header = b64url(b'{"alg":"HS256","typ":"JWT"}')
    claims = b64url(b"{\"a\":[" + b"0," * ((HEAD_LIMIT - 400) * 3 // 8) + b"0]}")
    forged = header + b"." + claims + b"." + b64url(b"\0" * 32)
    head = (b"GET /private HTTP/1.1\r\nHost: hostile\r\nAuthorization: Bearer " + forged +
            b"\r\nContent-Length: 1\r\n\r\n")
    add("forged token, 0.79 MB of claims values, body never comes", head, waits=True)
    body = b"--b--\r\n"
    head = (b"POST /token?RefreshToken=" + forged + b" HTTP/1.1\r\nHost: hostile\r\n"
            b"Content-Type: multipart/form-data; boundary=b\r\n"
            b"Content-Length: " + str(len(body) + 1).encode() + b"\r\n\r\n")
    add("forged token in the query, multipart body one byte short", head, body, waits=True)
    return out


# ------------------------------------------------------------------ the service


class Service:
    def __init__(self, binary, cpus=None):
        """`cpus`: the cores the service may use, and so its count of event loops."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "SIGNING_KEY": "hostile-shapes-signing-key-0123456789abcdef",
               "LOGIN_PASSWORD": "hostile shapes password"}
        pin = None if cpus is None else (lambda: os.sched_setaffinity(0, cpus))
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=pin)
        self.pid = self.proc.pid

    def wait_listening(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def alive(self):
        return self.proc.poll() is None

    def cpu_seconds(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                stat = f.read()
        except OSError:
            return None
        # The fields after the parenthesised name: utime and stime are 14 and 15.
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def run_ns(self):
        """The run time of the service's threads in nanoseconds (schedstat), finer than
        cpu_seconds' clock ticks; None where the kernel does not keep it."""
        total = 0
        try:
            for task in os.listdir(f"/proc/{self.pid}/task"):
                with open(f"/proc/{self.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None
        return total

    def status_kib(self, name):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith(name + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def reset_peak(self):
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


def send_all(sock, data, deadline):
    """The count of bytes sent, and None once all are, else why not."""
    view, sent = memoryview(data), 0
    while sent < len(data):
        left = deadline - time.monotonic()
        if left <= 0:
            return sent, "send timed out"
        sock.settimeout(left)
        try:
            sent += sock.send(view[sent:sent + 256 * 1024])
        except socket.timeout:
            return sent, "send timed out"
        except OSError:
            return sent, "closed while sending"
    return sent, None


def read_status(sock, deadline):
    """The status code of the answer, or a word saying why there is none."""
    buf = b""
    while b"\r\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            return "timed out"
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return "timed out"
        except OSError:
            return "reset"
        if not chunk:
            return "closed"
        buf += chunk
    parts = buf.split(b" ", 2)
    return parts[1].decode(errors="replace") if len(parts) > 1 else "garbled"


def wait_cpu_settles(service, deadline, step=0.25, steady=3):
    """Waits until the CPU time has not risen over `steady` samples."""
    last, same = service.cpu_seconds(), 0
    while same < steady and time.monotonic() < deadline and service.alive():
        time.sleep(step)
        now = service.cpu_seconds()
        same = same + 1 if now == last else 0
        last = now
    return same >= steady


def greets():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: hostile\r\nConnection: close\r\n\r\n")
            return read_status(s, time.monotonic() + 5) == "200"
    except OSError:
        return False


def run_shape(binary, shape, timeout):
    name, head, body, waits = shape
    service = Service(binary)
    try:
        if not service.wait_listening():
            return {"name": name, "error": "service did not start"}
        time.sleep(0.2)
        rss = service.status_kib("VmRSS")
        service.reset_peak()
        cpu0, ns0 = service.cpu_seconds(), service.run_ns()
        deadline = time.monotonic() + timeout
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
            sent, unsent = send_all(sock, head + body, deadline)
            if waits:
                settled = wait_cpu_settles(service, deadline)
                answer = unsent or ("held" if settled else "busy at time-out")
            elif unsent == "send timed out":
                answer = unsent
            else:
                # An answer sent before the service stopped reading still counts.
                answer = read_status(sock, deadline)
                if unsent:
                    answer += f" ({unsent})"
            cpu1, ns1 = service.cpu_seconds(), service.run_ns()
            hwm = service.status_kib("VmHWM")
        alive = service.alive() and greets()
        return {"name": name, "sent": sent, "rss": rss, "hwm": hwm,
                "cpu": None if cpu0 is None or cpu1 is None else cpu1 - cpu0,
                "run": None if ns0 is None or ns1 is None else (ns1 - ns0) / 1e9,
                "answer": answer, "alive": alive}
    finally:
        service.stop()


def report(rows):
    print("| shape | bytes sent | peak growth | bound | CPU | us per MB | answer | service after |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | --- | --- |")
    failures = 0
    for r in rows:
        if "error" in r:
            print(f"| {r['name']} | | | | | | {r['error']} | |")
            failures += 1
            continue
        sent = r["sent"]
        bound = 1.5 * sent / MiB + 1
        growth = None if r["hwm"] is None or r["rss"] is None else (r["hwm"] - r["rss"]) / 1024
        cpu = r["cpu"]
        over = growth is None or growth > bound
        failures += over or not r["alive"]
        growth_text = "?" if growth is None else f"{growth:.1f} MiB" + (" OVER" if over else "")
        cpu_text = "?" if cpu is None else f"{cpu * 1000:.0f} ms"
        # Per MB from the finer run time where there is one.
        fine = r["run"] if r["run"] is not None else cpu
        per_mb = "?" if fine is None or sent == 0 else f"{fine * 1e6 / (sent / MB):,.0f}"
        print(f"| {r['name']} | {sent:,} | {growth_text} | {bound:.1f} MiB | {cpu_text} | "
              f"{per_mb} | {r['answer']} | {'answers' if r['alive'] else 'DEAD or silent'} |")
    return failures


def own_network_namespace(script, no_unshare):
    """Runs `script` again, with the same arguments, in a network namespace of its
    own (unshare -n) with loopback up, so that port 1323 is free whatever else
    runs; the second run, or a caller that made a namespace (no_unshare), goes on."""
    if not no_unshare and os.environ.get(NETNS_MARK) != "1":
        env = dict(os.environ, **{NETNS_MARK: "1"})
        cmd = ["unshare", "-n", "--", sys.executable, os.path.abspath(script)] + sys.argv[1:]
        os.execvpe("unshare", cmd, env)
    if os.environ.get(NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", help="the latchkey executable")
    parser.add_argument("--shape", action="append", default=[],
                        help="run only shapes whose name contains this text (repeatable)")
    parser.add_argument("--timeout", type=float, default=150,
                        help="seconds each shape may take (default 150)")
    parser.add_argument("--no-unshare", action="store_true",
                        help="the caller has made a network namespace with loopback up")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"hostile: {args.binary} is not an executable")

    own_network_namespace(__file__, args.no_unshare)

    selected = [s for s in shapes()
                if not args.shape or any(p.lower() in s[0].lower() for p in args.shape)]
    rows = []
    for shape in selected:
        print(f"hostile: {shape[0]} ...", file=sys.stderr, flush=True)
        rows.append(run_shape(binary, shape, args.timeout))
    print(f"binary: {binary}")
    failures = report(rows)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
