#!/usr/bin/python3
"""Client traffic through the proxy while scaleout_test.sh rotates the signing key.

  rotation_traffic.py run WORK PASSWORD_FILE CA_FILE
      Sends logins, GET /private, GET /admin and POST /token to the proxy on
      127.0.0.1:443 (as auth.example.org) from a few clients at once until
      WORK/phase says "stop". Each request belongs to the phase that WORK/phase
      names when it starts (it is not sent if another phase has begun by the
      time it is ready), each client logs in early in every phase and every
      two seconds after (the clients in turn, so that together they stay
      within the proxy's login throttle), and every request carries the query parameter
      lk=<request id> so
      that the proxy's access log tells which instance answered it. Every pair
      issued goes into a shared pool; requests use tokens of the pool, of any
      earlier phase, except that once the last step has begun only pairs issued
      after the second step was complete are used (the older ones stand for
      tokens that expired during the 24 hours before it). Writes one record per
      request to WORK/traffic.json.
  rotation_traffic.py report WORK OLD_KEY_FILE NEW_KEY_FILE
      Checks the records against the access log and the keys, prints the
      request counts and the failed requests per phase, and exits 1 on any
      failure: a request that was not answered 200 with what it asks for (a
      502, a reset or cut connection, a 401 or 500 included), a phase in which either instance
      issued no token or no earlier token was used, or a token not signed with
      the signing key of its phase.
"""

import base64
import hashlib
import hmac
import http.client
import json
import os
import random
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse

# The phases in order, as the test names them in WORK/phase.
PHASES = ["before", "a", "b", "after-b", "c", "after-c", "restart", "after-restart"]
TITLES = {
    "before": "before the rotation",
    "a": "(a) ACCEPTED_SIGNING_KEY=new",
    "b": "(b) SIGNING_KEY=new, ACCEPTED=old",
    "after-b": "after (b): both keys everywhere",
    "c": "(c) SIGNING_KEY=new alone",
    "after-c": "after (c)",
    "restart": "rolling restart, same settings",
    "after-restart": "after the rolling restart",
}
# From this phase on, only pairs issued from FRESH_FROM on are used.
LAST_STEP = "c"
FRESH_FROM = "after-b"
CLIENTS = 12  # each on a keep-alive connection of its own
PAUSE = 0.02  # seconds between one client's requests
# Seconds between one client's logins: all clients share one address, whose
# logins the proxy throttles to 10 a second (bursts of 20).
LOGIN_EVERY = 2.0
INSTANCES = {"127.0.1.11:1323": "a", "127.0.2.12:1323": "b"}


class ProxyConnection(http.client.HTTPSConnection):
    """HTTPS to the proxy's address, verified as auth.example.org."""

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", 443), timeout=self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname="auth.example.org")


def read_phase(work, last):
    try:
        with open(os.path.join(work, "phase"), encoding="ascii") as f:
            phase = f.read().strip()
    except OSError:
        return last
    return phase or last


class Pool:
    """Every pair issued so far, by the phase in which it was asked for."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pairs = {phase: [] for phase in PHASES}

    def add(self, phase, pair):
        with self.lock:
            self.pairs[phase].append(pair)

    def pick(self, phase):
        """A pair usable in `phase`: of a phase picked at random among those
        that have pairs, so that earlier phases' pairs keep being used."""
        first = PHASES.index(FRESH_FROM) if PHASES.index(phase) >= PHASES.index(LAST_STEP) else 0
        with self.lock:
            usable = [p for p in PHASES[first:PHASES.index(phase) + 1] if self.pairs[p]]
            if not usable:
                return None, None
            issued = random.choice(usable)
            return issued, random.choice(self.pairs[issued])


def client(number, work, password, ca_file, pool, records, lock):
    context = ssl.create_default_context(cafile=ca_file)
    connection = ProxyConnection("auth.example.org", 443, context=context, timeout=20)
    phase = previous = "before"
    sent = 0
    last_login = 0.0
    kinds = ["private", "admin", "token"]
    while True:
        phase = read_phase(work, phase)
        if phase == "stop":
            break
        issued, pair = pool.pick(phase)
        # A login early in each phase, this client's turn among the clients'
        # within the first LOGIN_EVERY seconds, and then one every LOGIN_EVERY.
        if phase != previous:
            last_login = time.monotonic() - LOGIN_EVERY + number * LOGIN_EVERY / CLIENTS
        if pair is None or time.monotonic() - last_login >= LOGIN_EVERY:
            kind, issued = "login", None
            last_login = time.monotonic()
        else:
            kind = kinds[sent % len(kinds)]
        previous = phase
        request_id = f"{number}-{sent}"
        sent += 1
        headers = {}
        body = None
        if kind == "login":
            method, path = "POST", "/login"
            body = urllib.parse.urlencode({"username": "jon", "password": password})
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        elif kind == "token":
            method, path = "POST", "/token"
            body = json.dumps({"refresh_token": pair["refresh_token"]})
            headers["Content-Type"] = "application/json"
        else:
            method, path = "GET", "/" + kind
            headers["Authorization"] = "Bearer " + pair["access_token"]
        # The token was picked for this phase: if another has begun since,
        # the request is not sent. The phase when the answer came is kept too:
        # which key an answer is signed with may depend on either.
        if read_phase(work, phase) != phase:
            continue
        record = {"id": request_id, "phase": phase, "kind": kind, "issued": issued}
        try:
            connection.request(method, path + "?lk=" + request_id, body=body, headers=headers)
            response = connection.getresponse()
            text = response.read().decode("utf-8", "replace")
            record["status"] = response.status
        except (OSError, http.client.HTTPException) as e:
            record["status"] = "error: " + type(e).__name__
            text = ""
            connection.close()
        record["answered in"] = read_phase(work, phase)
        ok = record["status"] == 200
        if ok and kind in ("login", "token"):
            try:
                new_pair = json.loads(text)
                record["access_token"] = new_pair["access_token"]
                pool.add(phase, new_pair)
            except (ValueError, KeyError, TypeError):
                ok = False
        elif ok:
            ok = text == "Welcome Jon Doe!"
        record["ok"] = ok
        if not ok:
            record["body"] = text[:200]
        with lock:
            records.append(record)
        time.sleep(PAUSE)
    connection.close()


def run(work, password_file, ca_file):
    with open(password_file, encoding="utf-8") as f:
        password = f.read()
    pool = Pool()
    records = []
    lock = threading.Lock()
    threads = [threading.Thread(target=client, args=(n, work, password, ca_file, pool, records, lock))
               for n in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(os.path.join(work, "traffic.json"), "w", encoding="ascii") as f:
        json.dump(records, f)


def signing_keys(phase):
    """The keys that instances may issue under in a phase."""
    if phase in ("before", "a"):
        return ["old"]
    return ["old", "new"] if phase == "b" else ["new"]


def signed_with(token, key):
    signing_input, _, signature = token.rpartition(".")
    mac = hmac.new(key, signing_input.encode("ascii"), hashlib.sha256).digest()
    return base64.urlsafe_b64encode(mac).rstrip(b"=").decode("ascii") == signature


def report(work, old_key_file, new_key_file):
    keys = {}
    for name, path in (("old", old_key_file), ("new", new_key_file)):
        with open(path, "rb") as f:
            keys[name] = f.read().rstrip(b"\n")
    with open(os.path.join(work, "traffic.json"), encoding="ascii") as f:
        records = json.load(f)
    # The instance that answered each request: the last upstream the proxy tried.
    answered = {}
    line_format = re.compile(r"^(?P<upstreams>.+?) (?P<status>\d{3}) \S+ \S+ (?P<lk>\S+)")
    with open(os.path.join(work, "access.log"), encoding="ascii") as f:
        for line in f:
            m = line_format.match(line)
            if m and m.group("lk") != "-":
                last = m.group("upstreams").split(", ")[-1]
                answered[m.group("lk")] = INSTANCES.get(last, last)

    failures = [r for r in records if not r["ok"]]
    problems = []
    if failures:
        kinds = {}
        for r in failures:
            kinds[str(r["status"])] = kinds.get(str(r["status"]), 0) + 1
        problems.append(f"{len(failures)} requests failed ({kinds}), the first: "
                        f"{json.dumps(failures[:5])}")
    print(f"{'step':36} {'login':>6} {'/private':>8} {'/admin':>6} {'/token':>6} {'total':>6}"
          f" {'failed':>6} {'issued by a/b':>13} {'earlier tokens':>14}")
    for phase in PHASES:
        mine = [r for r in records if r["phase"] == phase]
        counts = {kind: sum(r["kind"] == kind for r in mine)
                  for kind in ("login", "private", "admin", "token")}
        issuers = {"a": 0, "b": 0}
        for r in mine:
            if "access_token" in r:
                instance = answered.get(r["id"])
                if instance in issuers:
                    issuers[instance] += 1
                # Issued under the signing key that the answering instance
                # had in one of the phases the request spans.
                token = r["access_token"]
                end = r["answered in"] if r["answered in"] in PHASES else PHASES[-1]
                spanned = PHASES[PHASES.index(phase):PHASES.index(end) + 1]
                expected = sorted({k for p in spanned for k in signing_keys(p)})
                if not any(signed_with(token, keys[k]) for k in expected):
                    problems.append(f"{phase}: request {r['id']} got a token under neither "
                                    f"{' nor '.join(expected)} key")
        earlier = sum(r["issued"] is not None and PHASES.index(r["issued"]) < PHASES.index(phase)
                      for r in mine)
        failed = sum(not r["ok"] for r in mine)
        print(f"{TITLES[phase]:36} {counts['login']:6} {counts['private']:8} {counts['admin']:6}"
              f" {counts['token']:6} {len(mine):6} {failed:6} {issuers['a']:>6}/{issuers['b']:<6}"
              f" {earlier:14}")
        if any(n == 0 for n in counts.values()):
            problems.append(f"{phase}: no request of some kind: {counts}")
        if issuers["a"] == 0 or issuers["b"] == 0:
            problems.append(f"{phase}: tokens issued by a and b: {issuers}")
        if phase != PHASES[0] and earlier == 0:
            problems.append(f"{phase}: no token of an earlier phase was used")
    print(f"{len(records)} requests in all, {len(failures)} failed")
    for problem in problems:
        print("FAIL: " + problem, file=sys.stderr)
    return 1 if problems else 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "run":
        run(*sys.argv[2:])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "report":
        return report(*sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
