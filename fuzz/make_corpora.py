#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the fixtures the tests already use.

    python3 fuzz/make_corpora.py      # rewrites fuzz/corpus/<target>/ for the generated targets

- tws_message: every incoming message of tests/data/tws-vectors as its raw payload
  (fields, each ended by NUL), after one byte that picks the server version
  (version - 187, the version of the vector, raised into 187..200).
- dxtrade_envelope: the JSON envelopes inside the Atmosphere frames of
  corpus/atmosphere_frame.
- dxtrade_login_reply, dxtrade_suggest_reply, csrf_token: the raw-string literals of the
  unit tests that hold login answers, search replies and start pages.
- config_text: config.example.toml and the TOML texts of the configuration unit tests.
- http_cookie: the Set-Cookie values of the cookie-jar tests as header blocks.
- http_response_headers: a few response header blocks as libcurl delivers them (a plain
  answer, a redirect chain, an interim answer, lines without a colon or with odd spacing).
The corpus files are named by the hash of their content, so rerunning is idempotent.
Inputs the fuzzers found, added with `<target> -merge=1 fuzz/corpus/<name> <new inputs>`, are
named by libFuzzer with the full 40-digit SHA-1 and are kept when a corpus is rewritten.
"""
import hashlib
import json
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
MIN_VERSION, MAX_VERSION = 187, 200


def write(target, data):
    if isinstance(data, str):
        data = data.encode()
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def reset(target):
    """Removes the files this script wrote (16 hex digits), not the fuzzers' finds."""
    directory = CORPUS / target
    if directory.exists():
        for path in directory.iterdir():
            if re.fullmatch(r"[0-9a-f]{16}", path.name):
                path.unlink()


def raw_strings(path, must_contain):
    text = (ROOT / path).read_text()
    return [s for s in re.findall(r'R"\((.*?)\)"', text, re.S) if must_contain in s]


def c_strings(path, must_contain):
    text = (ROOT / path).read_text()
    found = []
    for literal in re.findall(r'"((?:[^"\\\n]|\\.)*)"', text):
        value = literal.encode().decode("unicode_escape")
        if must_contain in value:
            found.append(value)
    return found


def tws_message():
    reset("tws_message")
    for name in ("incoming_fixtures.json", "incoming_synthetic_sv200.json"):
        vectors = json.loads((ROOT / "tests/data/tws-vectors" / name).read_text())["vectors"]
        for vector in vectors:
            fields = vector.get("fields")
            if not fields:
                continue
            version = min(max(int(vector.get("server_version", MAX_VERSION)), MIN_VERSION), MAX_VERSION)
            payload = "".join(field + "\0" for field in fields).encode()
            write("tws_message", bytes([version - MIN_VERSION]) + payload)
            if version != MAX_VERSION:
                write("tws_message", bytes([MAX_VERSION - MIN_VERSION]) + payload)


def dxtrade_envelope():
    reset("dxtrade_envelope")
    decoder = json.JSONDecoder()
    for frame in sorted((CORPUS / "atmosphere_frame").iterdir()):
        text = frame.read_text()
        for match in re.finditer(r'\{"type"', text):
            try:
                _, end = decoder.raw_decode(text, match.start())
            except json.JSONDecodeError:
                continue
            write("dxtrade_envelope", text[match.start():end])


def json_replies():
    reset("dxtrade_login_reply")
    for answer in raw_strings("tests/unit/dxtrade_connect_test.cpp", "loginInfoTO"):
        write("dxtrade_login_reply", answer)
    reset("dxtrade_suggest_reply")
    for reply in raw_strings("tests/unit/dxtrade_handle_test.cpp", "suggests"):
        write("dxtrade_suggest_reply", reply)
    reset("csrf_token")
    for page in raw_strings("tests/unit/dxtrade_auth_test.cpp", "csrf"):
        write("csrf_token", page)


def config_text():
    reset("config_text")
    write("config_text", (ROOT / "config.example.toml").read_text())
    for text in c_strings("tests/unit/config_test.cpp", "[broker]"):
        write("config_text", text)


def http_cookie():
    reset("http_cookie")
    values = c_strings("tests/unit/dxtrade_auth_test.cpp", "=")
    values = [v for v in values if not v.startswith("http") and "\n" not in v and len(v) < 80]
    for value in values:
        write("http_cookie", f"Content-Type: text/html\nSet-Cookie: {value}\nset-cookie: X=1\n")


def http_response_headers():
    reset("http_response_headers")
    blocks = [
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
        "Set-Cookie: JSESSIONID=abc; Path=/; HttpOnly\r\nContent-Length: 2\r\n\r\n",
        "HTTP/1.1 302 Found\r\nLocation: /login\r\nContent-Length: 0\r\n\r\n"
        "HTTP/2 200\r\ncontent-type: text/html\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n  X-Odd :  spaced value \t\r\n"
        "a line without colon\r\n:empty name\r\n\r\n",
        "HTTP/1.1 301 Moved Permanently\r\nX-Location: nowhere\r\n\r\n",
        "HTTP/1.0 3\nlocation:\n\n",
    ]
    for block in blocks:
        write("http_response_headers", block)


if __name__ == "__main__":
    tws_message()
    dxtrade_envelope()
    json_replies()
    config_text()
    http_cookie()
    http_response_headers()
    for directory in sorted(CORPUS.iterdir()):
        print(f"{directory.name}: {sum(1 for _ in directory.iterdir())} files")
