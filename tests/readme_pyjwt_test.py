#!/usr/bin/python3
"""Runs the README's PyJWT snippet for apps against tokens of the executable.

  readme_pyjwt_test.py BINARY README

Starts BINARY on port 1323 with its key in a file that ends in a line feed,
logs in, and checks that the README's first ```python block accepts the access
token, refuses a refresh token, a token under another key, an expired one
and one of another algorithm, and that the key it reads is the service's.
Then starts it again as in the second step of a key rotation (a new signing
key, the old one accepted) and checks that the second block, given both keys,
accepts tokens under either and refuses the same faults, where the first
block with the old key alone refuses the service's new tokens.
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


def snippets(readme_path):
    """The README's python blocks, one key and two keys, run in one namespace."""
    with open(readme_path, encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```$", f.read(), re.S | re.M)
    if len(blocks) != 2:
        fail(f"the README has {len(blocks)} python blocks, not 2")
    return "\n".join(blocks)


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


def serve_and_login(binary, env, password):
    """A token pair from BINARY started with env, which is stopped again."""
    service = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL)
    try:
        return login(password)
    finally:
        service.kill()
        service.wait()


def expect_refused(verify, refused):
    for name, token in refused.items():
        try:
            verify(token)
        except jwt.InvalidTokenError:
            continue
        fail(f"the snippet accepted {name}")


def faults(pair, key):
    """Tokens that an app must refuse though they are under `key`, by name."""
    now = int(time.time())
    access = {"admin": True, "exp": now + 900, "name": "Jon Doe", "sub": 1}
    return {
        "a refresh token": pair["refresh_token"],
        "another key": sign(access, key + b"x"),
        "an expired token": sign(dict(access, exp=now - 1), key),
        "another algorithm": sign(access, key, "HS384"),
        "another subject": sign(dict(access, sub=2), key),
    }


def write_key(path):
    key = base64.b64encode(os.urandom(48))
    with open(path, "wb") as f:
        f.write(key + b"\n")  # as `openssl rand -base64 48 >file` writes it
    return key


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    binary, readme = sys.argv[1:]
    code = snippets(readme)
    print(f"PyJWT {jwt.__version__}")
    with tempfile.TemporaryDirectory() as tmp:
        key_path = os.path.join(tmp, "signing_key")
        key = write_key(key_path)
        password = "p+w&d=100%"
        env = {"PATH": "/usr/bin:/bin", "SIGNING_KEY_FILE": key_path, "LOGIN_PASSWORD": password}
        pair = serve_and_login(binary, env, password)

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
        expect_refused(lambda t: app["verify_access_token"](t, app_key), faults(pair, app_key))

        # Step 2 of a rotation: a new signing key, the old one accepted.
        new_path = os.path.join(tmp, "signing_key.new")
        write_key(new_path)
        rotated = dict(env, SIGNING_KEY_FILE=new_path, ACCEPTED_SIGNING_KEY_FILE=key_path)
        new_pair = serve_and_login(binary, rotated, password)
        keys = [app["load_key"](new_path), app_key]
        verify = lambda t: app["verify_access_token_under_keys"](t, keys)
        now = int(time.time())
        old_token = sign({"admin": True, "exp": now + 900, "name": "Jon Doe", "sub": 1}, app_key)
        for name, token in {"the new key's": new_pair["access_token"], "the old key's": old_token}.items():
            if verify(token).get("name") != "Jon Doe":
                fail(f"the two-key snippet did not give {name} token's claims")
        expect_refused(verify, faults(new_pair, app_key))
        expect_refused(verify, {"a token under a third key": sign({"exp": now + 900, "name": "x", "sub": 1}, b"k" * 48)})
        # Why both keys are needed: the old key alone refuses the new tokens.
        expect_refused(lambda t: app["verify_access_token"](t, app_key),
                       {"the new key's token under the old key alone": new_pair["access_token"]})
    print("the README's PyJWT snippets: ok")


if __name__ == "__main__":
    main()
