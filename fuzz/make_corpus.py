#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/<target>/.

A few valid inputs per target, plus a few near misses. The tokens are signed
with the key and dated by the clock that the fuzz targets use (harness.hpp), so
that they verify there. Run it again after changing either; the output is the
same on every run.
"""

import base64
import hashlib
import hmac
import json
import os
import shutil

KEY = b"fuzz-signing-key-5f1c9a7e3b2d4c6a"
PASSWORD = "fuzz pass+word"
NOW = 1800000000

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def segment(obj) -> str:
    if isinstance(obj, bytes):
        return b64(obj)
    return b64(json.dumps(obj, separators=(",", ":"), sort_keys=True).encode())


HASHES = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}


def token(claims, alg="HS256", header=None, key=KEY) -> str:
    header = header if header is not None else {"alg": alg, "typ": "JWT"}
    signing_input = segment(header) + "." + segment(claims)
    mac = hmac.new(key, signing_input.encode(), HASHES.get(alg, hashlib.sha256)).digest()
    return signing_input + "." + b64(mac)


def fingerprint(key: bytes) -> str:
    """The key's fingerprint, as --check prints it and TOKEN_KEY_ID writes it."""
    return hashlib.sha256(b"latchkey signing key fingerprint v1\0" + key).hexdigest()[:16]


ACCESS = token({"admin": True, "exp": NOW + 900, "name": "Jon Doe", "sub": 1})
REFRESH = token({"exp": NOW + 86400, "sub": 1})


def write(target: str, name: str, data) -> None:
    if isinstance(data, str):
        data = data.encode()
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def request(method, target, headers=(), body=b"", version="1.1", length=True) -> bytes:
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {target} HTTP/{version}".encode(), b"Host: localhost"]
    lines += [h if isinstance(h, bytes) else h.encode() for h in headers]
    if body and length:
        lines.append(f"Content-Length: {len(body)}".encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def multipart(boundary, parts, epilogue=""):
    out = ""
    for headers, content in parts:
        out += f"--{boundary}\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n" + content + "\r\n"
    return out + f"--{boundary}--\r\n" + epilogue


def tokens():
    # Control byte 0: verify the text as it is.
    write("token", "access", b"\x00" + ACCESS.encode())
    write("token", "refresh", b"\x00" + REFRESH.encode())
    write("token", "hs384", b"\x00" + token({"sub": 1}, alg="HS384").encode())
    write("token", "hs512", b"\x00" + token({"sub": 1.5, "exp": NOW}, alg="HS512").encode())
    header, claims, sig = ACCESS.split(".")
    write("token", "padded", b"\x00" + f"{header}==.{claims}=.{sig}=".encode())
    write("token", "expired", b"\x00" + token({"exp": NOW - 1, "sub": 1}).encode())
    write("token", "other_key", b"\x00" + token({"sub": 1}, key=b"another key").encode())
    write("token", "alg_none", b"\x00" + (segment({"alg": "none"}) + "." + segment({"sub": 1}) + ".").encode())
    write("token", "two_segments", b"\x00" + f"{header}.{claims}".encode())
    # Control bytes 1-3: the text is header.claims, signed by the target.
    write("token", "sign_null_claims", b"\x01" + (segment({"alg": "HS256"}) + "." + b64(b"null")).encode())
    write("token", "sign_time_claims", b"\x01" + (segment({"alg": "HS256", "kid": "k1"}) + "." + segment(
        {"exp": 1e19, "iat": NOW, "nbf": 0.5, "sub": 1})).encode())
    write("token", "sign_hs512_escapes", b"\x03" + (segment({"alg": "HS512"}) + "." + b64(
        b'{"name":"\\ud83d\\ude00 \\ud800 \xff","sub":1e0,"a":[1,{"b":null}],"exp":1800000000}')).encode())
    write("token", "sign_duplicate_alg", b"\x01" + (b64(b'{"alg":"none","alg":"HS256"}') + "." + segment({"sub": 1})).encode())
    # The header issued with TOKEN_KEY_ID=fingerprint, naming the key: signed,
    # and checked behind another key (selector 3), which the kid puts second.
    kid = {"alg": "HS256", "kid": fingerprint(KEY), "typ": "JWT"}
    write("token", "sign_kid", b"\x01" + (segment(kid) + "." + segment(
        {"admin": True, "exp": NOW + 900, "name": "Jon Doe", "sub": 1})).encode())
    write("token", "sign_kid_rotating", b"\x0d" + (segment(kid) + "." + segment(
        {"exp": NOW + 86400, "sub": 1})).encode())


def segments():
    header, claims, sig = ACCESS.split(".")
    for name, text in [("header", header), ("claims", claims), ("signature", sig), ("padded", "YQ=="),
                       ("three_chars", "YWI"), ("low_bits", "_-w"), ("outside_alphabet", "ab+/"),
                       ("five_chars", "abcde"), ("empty", "")]:
        write("base64url", name, text)


def forms():
    for name, text in [
        ("login", f"username=jon&password={PASSWORD.replace('+', '%2B').replace(' ', '+')}"),
        ("separators", "a=1&b=2;c&&=x;;d=%41%42+c"),
        ("bad_escape", "a=%zz&b=%4&c=%%41"),
        ("media_form", "application/x-www-form-urlencoded; charset=UTF-8"),
        ("media_multipart", 'multipart/form-data; boundary="----WebKitFormBoundary7MA4YWxkTrZu0gW"'),
        ("media_quoted", 'Text/Plain ; a = "q\\"x\\\\" ;; B=token;'),
        ("media_repeated", "text/xml; a=1; A=2"),
    ]:
        write("forms", name, text)


def multipart_seeds():
    # Split byte, configuration byte (boundary index, bit 3 for small limits), body.
    boundaries = ["b", "AaB03x", "--", "a-a", "----WebKitFormBoundary7MA4YWxkTrZu0gW", "x" * 70]
    login = [
        (['Content-Disposition: form-data; name="username"'], "jon"),
        (['Content-Disposition: form-data; name="password"'], PASSWORD),
    ]
    for i, b in enumerate(boundaries):
        write("multipart", f"login_{i}", bytes([128, i]) + multipart(b, login).encode())
    write("multipart", "file_and_preamble", bytes([60, 1]) + ("preamble\r\n" + multipart("AaB03x", [
        (['Content-Disposition: form-data; name="f"; filename="a.txt"', "Content-Type: text/plain"],
         "file\r\n--AaB03 not a delimiter"),
        (["Content-Disposition: form-data;", ' name="RefreshToken"'], REFRESH),
        (["Content-Disposition: attachment; name=x"], "skipped"),
    ], epilogue="epilogue")).encode())
    write("multipart", "padding_and_filename_star", bytes([200, 0]) + (
        "--b \t\r\nContent-Disposition: form-data; name=a; filename*=UTF-8''x\r\n\r\nfile\r\n"
        "--b\r\ncontent-disposition: FORM-DATA; name=c\r\n\r\nv\r\n--b--").encode())
    write("multipart", "small_limits", bytes([100, 8 | 1]) + multipart("AaB03x", [
        (['Content-Disposition: form-data; name="a"'], "0123456789abcdef0123"),
    ]).encode())
    write("multipart", "bad_line_end", bytes([30, 0]) + b"--b\r\nContent-Disposition: form-data; name=a\n\r\nv\r\n--b--\r\n")


def json_seeds():
    for name, body in [
        ("refresh", json.dumps({"refresh_token": REFRESH})),
        ("pair", json.dumps({"access_token": ACCESS, "refresh_token": REFRESH})),
        ("folded_names", '{"REFRESH_TOKEN":"a","refre\u017fh_to\u212aen":"b","refresh_token":5}'),
        ("nested", ' {"x":{"refresh_token":"inner"},"refresh_token":"outer\\u00e9\\ud83d\\ude00"} trailing'),
        ("invalid_utf8", b'{"refresh_token":"\xff\xc3(\xe2\x82"}'),
        ("not_object", '["refresh_token","x"]'),
        ("unclosed", '{"refresh_token":"x"'),
        ("comment", '{"refresh_token":"x"/* no */}'),
    ]:
        if isinstance(body, str):
            body = body.encode()
        write("json_bind", name, bytes([128]) + body)
    # Lone and paired surrogate escapes, an exponent no double holds, and a
    # UTF-8 sequence cut short, read with the options of the first byte.
    write("json_bind", "surrogates_and_huge_exponent",
          bytes([12]) + b'{"x":"\\ud800\\ud83d\\ude00","n":1e99999999999,"refresh_token":"a\xf0\x9f\x98"}')


def xml_seeds():
    for name, body in [
        ("refresh", f"<r><RefreshToken>{REFRESH}</RefreshToken></r>"),
        ("declaration_comment", f'<?xml version="1.0"?><!-- c --><?pi x?><tokenReqBody a="1">'
                                f"<RefreshToken><![CDATA[{REFRESH}]]></RefreshToken></tokenReqBody>"),
        ("namespaces", '<r xmlns:p="urn:x"><p:RefreshToken>a&amp;b&#x41;</p:RefreshToken>'
                       "<RefreshToken>x<i>skip</i>y</RefreshToken></r>"),
        ("entities", '<!DOCTYPE r [<!ENTITY e "ee"><!ENTITY f "&e;&e;&e;">]><r><RefreshToken>&f;&f;</RefreshToken></r>'),
        ("syntax_error_after", "<r><RefreshToken>kept</RefreshToken><bad></r>"),
        ("undeclared_prefix", "<r><q:RefreshToken>x</q:RefreshToken></r>"),
        ("nested_deeper", "<r><a><RefreshToken>no</RefreshToken></a></r>"),
        ("doctype_external", f'<!DOCTYPE r PUBLIC "-//x//y" "r.dtd"><r><RefreshToken>{REFRESH}</RefreshToken></r>'),
        ("doctype_subset", "<?xml version='1.0'?><!DOCTYPE r SYSTEM 'r.dtd' [<!ELEMENT r ANY>"
                           "<!ATTLIST r xmlns:p CDATA #FIXED 'urn:x' a CDATA '>]'><!ENTITY % p '<!ENTITY q \"x\">'>%p;"
                           "<!-- ]> --><?pi ]>?><!NOTATION n SYSTEM 'n'>]>"
                           "<r><RefreshToken>kept&#65;&lt;</RefreshToken><p:RefreshToken>&e;</p:RefreshToken></r>"),
    ]:
        write("xml_bind", name, bytes([128]) + body.encode())
    # The same document type declaration in UTF-16, little-endian with a mark.
    body = "<!DOCTYPE r [<!ENTITY e 'x'>]><r><RefreshToken>a&e;</RefreshToken></r>"
    write("xml_bind", "doctype_utf16", bytes([128]) + b"\xff\xfe" + body.encode("utf-16-le"))


def request_seeds():
    form = "application/x-www-form-urlencoded"
    creds = f"username=jon&password={PASSWORD.replace('+', '%2B').replace(' ', '+')}"
    seeds = {
        "greeting": request("GET", "/"),
        "greeting_pretty_http10": request("GET", "/?pretty", ["Connection: keep-alive"], version="1.0"),
        "not_found_pretty": request("GET", "/nothing?pretty=1"),
        "head": request("HEAD", "/"),
        "options_star": request("OPTIONS", "*"),
        "absolute_target": request("GET", "http://localhost/private?x=1", [f"Authorization: Bearer {ACCESS}"]),
        "private": request("GET", "/private", [f"Authorization: Bearer {ACCESS}"]),
        "admin": request("GET", "/admin", [f"authorization: Bearer:{ACCESS}"]),
        "admin_refresh_token": request("GET", "/admin", [f"Authorization: Bearer {REFRESH}"]),
        "login_form": request("POST", "/login", [f"Content-Type: {form}"], creds),
        "login_query": request("POST", f"/login?{creds}"),
        "login_multipart": request("POST", "/login?x=1", ["Content-Type: multipart/form-data; boundary=AaB03x"],
                                   multipart("AaB03x", [
                                       (['Content-Disposition: form-data; name="username"'], "jon"),
                                       (['Content-Disposition: form-data; name="password"'], PASSWORD),
                                   ])),
        "token_json": request("POST", "/token", ["Content-Type: application/json"],
                              json.dumps({"refresh_token": REFRESH})),
        "token_xml": request("POST", "/token", ["Content-Type: text/xml; charset=utf-8"],
                             f"<r><RefreshToken>{REFRESH}</RefreshToken></r>"),
        "token_form": request("POST", "/token?pretty", [f"Content-Type: {form}"], f"refreshtoken={REFRESH}"),
        "token_chunked": request("POST", "/token", ["Content-Type: application/json", "Transfer-Encoding: chunked"],
                                 "5\r\n{\"ref\r\n" + format(len(REFRESH) + 15, "x") + "\r\nresh_token\":\"" +
                                 REFRESH + "\"}\r\n0\r\n\r\n", length=False),
        "expect_continue": request("POST", "/token", ["Content-Type: application/json", "Expect: 100-continue"],
                                   json.dumps({"refresh_token": ACCESS})),
        "pipelined": request("GET", "/") + request("POST", "/login", [f"Content-Type: {form}"], creds) +
                     request("GET", "/private", [f"Authorization: Bearer {ACCESS}"], version="1.1"),
        "smuggling_cl_te": request("POST", "/token", ["Content-Length: 4", "Transfer-Encoding: chunked"],
                                   "0\r\n\r\n", length=False),
        "duplicate_length": request("POST", "/login", ["Content-Length: 3", "Content-Length: 3"], "a=b", length=False),
        "bare_lf": b"GET / HTTP/1.1\nHost: x\n\n",
        "empty_lines_between": b"\r\n" + request("POST", "/login", [f"Content-Type: {form}"], creds) +
                               b"\r\n\r\n" + request("GET", "/"),
        "no_host": b"GET / HTTP/1.1\r\n\r\n",
    }
    for name, data in seeds.items():
        write("request", name, data)


def run(byte: str, kib: int) -> bytes:
    """`byte` and fuzz_connection's short form for `kib` KiB more of it (1 to 256)."""
    return byte.encode() + b"\x1e\x1f" + bytes([kib - 1])


def chunked(*chunks, trailers=()) -> bytes:
    """A chunked body: the chunks (bytes, possibly holding runs, with their sizes
    as given), the last chunk and the trailer fields."""
    out = b""
    for size, data in chunks:
        out += size.encode() + b"\r\n" + (data.encode() if isinstance(data, str) else data) + b"\r\n"
    return out + b"0\r\n" + "".join(t + "\r\n" for t in trailers).encode() + b"\r\n"


def connection_seeds():
    form = "application/x-www-form-urlencoded"
    creds = f"username=jon&password={PASSWORD.replace('+', '%2B').replace(' ', '+')}"
    te = "Transfer-Encoding: chunked"
    token_body = json.dumps({"refresh_token": REFRESH})
    xml_token = f"<RefreshToken>{REFRESH}</RefreshToken>"
    greeting = request("GET", "/")
    large = b"X-Large: " + run("a", 16)
    trailers = ["X-Trailer: t", "X-Checksum: 0", "Expires: 0"]
    seeds = {
        # One chunked request with small trailers on each kind of route.
        "unrouted_trailers":
            request("POST", "/nothing", [te], chunked(("4", "body"), trailers=trailers), length=False),
        "login_trailers":
            request("POST", "/login?q=1", [f"Content-Type: {form}", te], chunked(trailers=trailers),
                    length=False),
        "token_trailers":
            request("POST", "/token", ["Content-Type: application/json", te],
                    chunked(("15", '{"refresh_token":"x"}'), trailers=trailers), length=False),
        "head_trailers":
            request("HEAD", "/nothing?pretty", [te], chunked(trailers=trailers), length=False),
        # Requests after one another, with chunked bodies and small trailers.
        "pipelined_chunked_trailers":
            request("POST", "/login", [f"Content-Type: {form}", te],
                    chunked((format(len(creds), "x"), creds), trailers=trailers), length=False) +
            request("POST", "/token?pretty", ["Content-Type: application/json", te],
                    chunked(("5", token_body[:5]), (format(len(token_body) - 5, "x"), token_body[5:]),
                            trailers=trailers), length=False) +
            greeting,
        "pipelined_trailers":
            request("POST", "/nothing", [te], chunked(("1", "x"), trailers=trailers), length=False) +
            request("POST", "/login?q=1", [f"Content-Type: {form}", te], chunked(trailers=trailers),
                    length=False) +
            request("HEAD", "/token", [te], chunked(trailers=trailers), length=False),
        "head_chunked_trailer":
            request("HEAD", "/nothing", [te], chunked(trailers=trailers), length=False) +
            request("GET", "/?pretty"),
        "expect_continue_chunked":
            request("POST", "/login?pretty", [f"Content-Type: {form}", te, "Expect: 100-continue"],
                    chunked((format(len(creds), "x"), creds), trailers=trailers), length=False) +
            greeting,
        "chunk_extensions_xml":
            request("POST", "/token", ["Content-Type: text/xml", te],
                    chunked(("3;ext=1", "<r>"), (format(len(xml_token), "x") + ';a="b"', xml_token), ("4", "</r>"),
                            trailers=trailers), length=False) +
            greeting,
        # A large field, a large chunk and a large body to drop, each followed
        # by another request. (Larger seeds would slow every run down; the
        # fuzzer gets to the limits by growing these.)
        "large_field_form":
            request("POST", "/login?q=1", [large, f"Content-Type: {form}"], creds) + greeting,
        "large_chunk":
            request("POST", "/token", ["Content-Type: application/json", te],
                    chunked((format(1 + 16 * 1024, "x"), run(" ", 16)), (format(len(token_body), "x"), token_body),
                            trailers=trailers), length=False) +
            greeting,
        "large_body_dropped":
            request("POST", "/nothing", [f"Content-Length: {1 + 16 * 1024}"], run("b", 16), length=False) +
            greeting,
    }
    for name, data in seeds.items():
        write("connection", name, data)


def head_differential_seeds():
    # A split byte (255: the whole input arrives at once), a settings byte
    # (1: expectHeadOf, the service's header limit), then the bytes.
    form = "application/x-www-form-urlencoded"
    seeds = {
        "greeting": request("GET", "/"),
        "private_long_bearer": request("GET", "/private", [f"Authorization: Bearer {ACCESS}"]),
        "head": request("HEAD", "/?pretty"),
        "close": request("GET", "/", ["Connection: close"]),
        "keep_alive_http10": request("GET", "/", ["Connection: keep-alive"], version="1.0"),
        "http10": request("GET", "/private", ["Connection: close", "User-Agent: x"], version="1.0"),
        "login": request("POST", "/login", [f"Content-Type: {form}"], "username=jon&password=x"),
        "expect": request("POST", "/token", ["Expect: 100-continue"], "{}"),
        "many_fields": request("GET", "/", [f"X-Field-{i}: value {i}\t " for i in range(40)]),
        "long_value": request("GET", "/", ["X-Long: " + "v" * 3000]),
        "obs_fold": request("GET", "/", ["X-Folded: one", " two"]),
        "connection_list": request("GET", "/", ["Connection: close, upgrade"]),
        "chunked": request("POST", "/token", ["Transfer-Encoding: chunked"], length=False) + b"0\r\n\r\n",
        "pipelined": request("GET", "/") + request("GET", "/private", ["Expect: x"]),
    }
    for name, data in seeds.items():
        write("head_differential", name, bytes([255, 1]) + data)
    write("head_differential", "split_greeting", bytes([40, 0]) + request("GET", "/"))
    write("head_differential", "small_limit", bytes([255, 2 | (4 << 2)]) + request("GET", "/"))


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    tokens()
    segments()
    forms()
    multipart_seeds()
    json_seeds()
    xml_seeds()
    request_seeds()
    connection_seeds()
    head_differential_seeds()


if __name__ == "__main__":
    main()
