#!/usr/bin/python3
"""Runs the README's PyJWT snippet for apps against tokens of the executable.

  readme_pyjwt_test.py BINARY README

Starts BINARY on port 1323 with its key in a file that ends in a line feed,
logs in, and checks that the README's ```python block accepts the access
token, refuses a refresh token, a token under another key, an expired one
and one of another algorithm, and that the key it reads is the service's.
Exit status 0 on success, 1 on a failure, 77 when PyJWT is not installed.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

try:
    import jwt
except ImportError:
    print("SKIP: PyJWT is not installed")
    sys.exit(77)


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def snippet(readme_path):
    with open(readme_path, encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```$", f.read(), re.S | re.M)
    if len(blocks) != 1:
        fail(f"the README has {len(blocks)} python blocks, not 1")
    return blocks[0]


def sign(claims, key, alg="HS256"):
    b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    header = b64(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    body = b64(json.dumps(claims).encode())
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384}[alg]
    mac = hmac.new(key, f"{header}.{body}".encode(), digest).digest()
    return f"{header}.{body}.{b64(mac)}"


def login(password):
    data = urllib.parse.urlencode({"username": "jon", "password": password}).encode()
    deadline = time.monotonic() + 10
    while True:
        try:
            with urllib.request.urlopen("http://127.0.0.1:1323/login", data, timeout=5) as r:
                return json.load(r)
        except (urllib.error.URLError, ConnectionError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    binary, readme = sys.argv[1:]
    code = snippet(readme)
    print(f"PyJWT {jwt.__version__}")
    with tempfile.TemporaryDirectory() as tmp:
        key = base64.b64encode(os.urandom(48))
        key_path = os.path.join(tmp, "signing_key")
        with open(key_path, "wb") as f:
            f.write(key + b"\n")  # as `openssl rand -base64 48 >file` writes it
        password = "p+w&d=100%"
        env = {"PATH": "/usr/bin:/bin", "SIGNING_KEY_FILE": key_path, "LOGIN_PASSWORD": password}
        service = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL)
        try:
            pair = login(password)
        finally:
            service.kill()
            service.wait()

        app = {}
        exec(compile(code, "README.md", "exec"), app)
        app_key = app["load_key"](key_path)
        if app_key != key:
            fail("load_key does not give the key the service uses")
        claims = app["verify_access_token"](pair["access_token"], app_key)
        if claims.get("name") != "Jon Doe" or claims.get("admin") is not True or claims["sub"] != 1:
            fail(f"unexpected claims {claims}")
        if "iat" in claims:
            fail("the token now carries iat: the README says it does not")

        now = int(time.time())
        access = {"admin": True, "exp": now + 900, "name": "Jon Doe", "sub": 1}
        refused = {
            "a refresh token": pair["refresh_token"],
            "another key": sign(access, app_key + b"x"),
            "an expired token": sign(dict(access, exp=now - 1), app_key),
            "another algorithm": sign(access, app_key, "HS384"),
            "another subject": sign(dict(access, sub=2), app_key),
        }
        for name, token in refused.items():
            try:
                app["verify_access_token"](token, app_key)
            except jwt.InvalidTokenError:
                continue
            fail(f"the snippet accepted {name}")
    print("the README's PyJWT snippet: ok")


if __name__ == "__main__":
    main()
