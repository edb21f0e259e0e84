#!/usr/bin/python3
"""Cross-checks latchkey's tokens with PyJWT.

  pyjwt_interop.py verify KEY_FILE TOKENS_FILE [ACCESS_SECONDS REFRESH_SECONDS]
      TOKENS_FILE holds an access token and a refresh token issued by latchkey,
      one per line; both must verify under the key with PyJWT and carry exactly
      the issued claims, their exp the given lifetimes (by default 900 and
      86400 seconds) from now.
  pyjwt_interop.py verify-string KEY_FILE TOKENS_FILE
      The same for tokens issued with the subject as a string, decoded with
      PyJWT's default checks (its subject check included).
  pyjwt_interop.py verify-kid KEY_FILE TOKENS_FILE KID
      The same for tokens issued with the key id KID in their header, their
      key picked from a set of two by that kid.
  pyjwt_interop.py make KEY_FILE OUT_FILE
      Writes "ALG TOKEN" lines, one token per HMAC algorithm, made by PyJWT.

The key is read from KEY_FILE as raw bytes. Exit status 0 means success;
failures are described on standard error, never with the key.
"""

import base64
import json
import sys
import time

import jwt


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def b64_segment(token, index):
    segment = token.split(".")[index]
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))


def verify(key, tokens_path, access_lifetime=900, refresh_lifetime=86400, sub=1, kid=None):
    with open(tokens_path, encoding="ascii") as f:
        access, refresh = f.read().split()
    now = int(time.time())
    for name, token, lifetime, expected in (
        ("access", access, access_lifetime, {"admin": True, "name": "Jon Doe", "sub": sub}),
        ("refresh", refresh, refresh_lifetime, {"sub": sub}),
    ):
        header = {"alg": "HS256", "typ": "JWT"}
        header_bytes = b'{"alg":"HS256","typ":"JWT"}'
        if kid is not None:
            header["kid"] = kid
            header_bytes = b'{"alg":"HS256","kid":"' + kid.encode() + b'","typ":"JWT"}'
        if jwt.get_unverified_header(token) != header:
            fail(f"{name} token: unexpected header")
        if b64_segment(token, 0) != header_bytes:
            fail(f"{name} token: header bytes differ")
        if kid is not None:
            # A key set picks the key by the header's kid, from two.
            def jwk(kid, key):
                return {"kty": "oct", "kid": kid, "alg": "HS256",
                        "k": base64.urlsafe_b64encode(key).rstrip(b"=").decode()}
            key_set = jwt.PyJWKSet.from_dict(
                {"keys": [jwk("ffffffffffffffff", key + b"x"), jwk(kid, key)]})
            picked = key_set[jwt.get_unverified_header(token)["kid"]]
            options = {"verify_sub": False} if sub == 1 else {}
            jwt.decode(token, picked.key, algorithms=["HS256"], options=options)
        # sub is the number 1, which PyJWT 2.10 and later refuse (a StringOrURI
        # must be a string) unless told not to check it; older ones ignore the option.
        options = {"verify_sub": False} if sub == 1 else {}
        claims = jwt.decode(token, key, algorithms=["HS256"], options=options)
        exp = claims.pop("exp")
        if type(exp) is not int or not now - 5 <= exp - lifetime <= now + 1:
            fail(f"{name} token: exp {exp!r} is not about {lifetime} s from now")
        if claims != expected or type(claims["sub"]) is not type(sub):
            fail(f"{name} token: claims {json.dumps(claims)} differ from {json.dumps(expected)}")
        try:
            jwt.decode(token, key + b"x", algorithms=["HS256"], options={"verify_sub": False})
        except jwt.InvalidSignatureError:
            pass
        else:
            fail(f"{name} token: PyJWT accepted it under another key")


def make(key, out_path):
    now = int(time.time())
    claims = {"sub": 1, "name": "Jon Doe", "admin": True, "exp": now + 600,
              "iat": now - 5, "nbf": now - 5, "note": "caf\u00e9 \u20ac"}
    with open(out_path, "w", encoding="ascii") as f:
        for alg in ("HS256", "HS384", "HS512"):
            token = jwt.encode(claims, key, algorithm=alg, headers={"kid": "k-" + alg})
            f.write(f"{alg} {token}\n")


def main():
    lifetimes = sys.argv[4:]
    if sys.argv[1:2] == ["verify-kid"] and len(sys.argv) == 5:
        with open(sys.argv[2], "rb") as f:
            key = f.read()
        try:
            verify(key, sys.argv[3], kid=sys.argv[4])
        except jwt.PyJWTError as e:
            fail(f"PyJWT: {type(e).__name__}: {e}")
        return
    if (len(sys.argv) not in (4, 6) or sys.argv[1] not in ("verify", "verify-string", "make")
            or (lifetimes and (sys.argv[1] != "verify" or not all(t.isdigit() for t in lifetimes)))):
        fail(__doc__)
    mode, key_path, path = sys.argv[1:4]
    with open(key_path, "rb") as f:
        key = f.read()
    try:
        if mode == "verify":
            verify(key, path, *(int(t) for t in lifetimes))
        elif mode == "verify-string":
            verify(key, path, sub="1")
        else:
            make(key, path)
    except jwt.PyJWTError as e:
        fail(f"PyJWT: {type(e).__name__}: {e}")


if __name__ == "__main__":
    main()
