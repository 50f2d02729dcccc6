#!/usr/bin/python3
"""A DXtrade-like platform whose push channel misbehaves on purpose, for the end-to-end tests
of how the client names a missing account list.

It serves a start page, a login that always succeeds and the WebSocket upgrade of
/client/connector; after the 101 answer the push channel does what --mode says:

  silent              sends nothing
  immediate-close     closes the TCP connection at once (no Close frame)
  close-frame         sends a Close frame with code 1000
  garbage-bytes       sends bytes that are no WebSocket frame
  garbage-frames      sends text frames that hold no usable envelope, then nothing
  oversized           announces a text frame of 52428800 bytes and starts sending it
  huge-length         announces a frame of 2^63 bytes
  frame-flood         sends small text frames ("1|X") without end
  fragment-flood      starts a text message and sends one-byte continuation frames without end
  ping-flood          sends ping frames without end
  pong-flood          sends pong frames without end
  trickle             sends one text frame one byte a second
  start-page-cut      the start page answer stops in the middle of its headers

It prints "http://127.0.0.1:PORT" on its first line and serves until killed. Standard error
gets one line "METHOD TARGET" for each request it read.
"""

import base64
import hashlib
import socket
import struct
import sys
import time

import hostile_listener  # a sibling module
from http_request import receive_request  # a sibling module

MODES = ("silent", "immediate-close", "close-frame", "garbage-bytes", "garbage-frames", "oversized",
         "huge-length", "frame-flood", "fragment-flood", "ping-flood", "pong-flood", "trickle", "start-page-cut")

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, CLOSE, PING, PONG, CONTINUATION = 0x1, 0x8, 0x9, 0xA, 0x0


def ws_frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
    head = bytes([(0x80 if fin else 0) | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 65536:
        head += bytes([126]) + struct.pack(">H", len(payload))
    else:
        head += bytes([127]) + struct.pack(">Q", len(payload))
    return head + payload


def read_head(conn: socket.socket) -> tuple:
    request = receive_request(conn)
    if request is None:
        raise ConnectionError("client closed")
    method, target, headers, _ = request
    return method, target, headers


def answer(conn: socket.socket, status: str, body: bytes, extra: str = "", content_type: str = "text/html") -> None:
    conn.sendall((f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
                  f"{extra}\r\n").encode() + body)


def misbehave(conn: socket.socket, mode: str) -> None:
    if mode == "silent":
        time.sleep(3600)
    elif mode == "immediate-close":
        return
    elif mode == "close-frame":
        conn.sendall(ws_frame(CLOSE, struct.pack(">H", 1000)))
        time.sleep(3600)
    elif mode == "garbage-bytes":
        conn.sendall(bytes(range(0x73, 0x100)) + b"\x1b]0;owned\x07\x1b[2J garbage")
        time.sleep(3600)
    elif mode == "garbage-frames":
        for text in ("|||", "12|34|", "5|hello", '17|{"type":"ACCOUNTS"', "\x1b[2J not json", "[1,2,3]"):
            conn.sendall(ws_frame(TEXT, text.encode()))
        time.sleep(3600)
    elif mode == "oversized":
        conn.sendall(b"\x81\x7f" + struct.pack(">Q", 52428800) + b"x" * 65536)
        time.sleep(3600)
    elif mode == "huge-length":
        conn.sendall(b"\x81\x7f" + struct.pack(">Q", 1 << 63) + b"x" * 1024)
        time.sleep(3600)
    elif mode == "frame-flood":
        chunk = ws_frame(TEXT, b"1|X") * 2000
        while True:
            conn.sendall(chunk)
    elif mode == "fragment-flood":
        conn.sendall(ws_frame(TEXT, b"1", fin=False))
        chunk = ws_frame(CONTINUATION, b"x", fin=False) * 2000
        while True:
            conn.sendall(chunk)
    elif mode in ("ping-flood", "pong-flood"):
        chunk = ws_frame(PING if mode == "ping-flood" else PONG, b"p") * 500
        while True:
            conn.sendall(chunk)
    elif mode == "trickle":
        for byte in ws_frame(TEXT, b"1|X" * 40):
            conn.sendall(bytes([byte]))
            time.sleep(1)
        time.sleep(3600)


def serve(conn: socket.socket, mode: str) -> None:
    with conn:
        while True:
            method, target, headers = read_head(conn)
            print(f"{method} {target}", file=sys.stderr, flush=True)
            if method == "GET" and target.startswith("/client/connector"):
                accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + GUID).encode()).digest())
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
                misbehave(conn, mode)
                return
            if method == "GET":
                if mode == "start-page-cut":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/ht")
                    return
                answer(conn, "200 OK", b'<html><head><meta name="csrf" content="hostile-token"></head></html>',
                       "Set-Cookie: JSESSIONID=hostile-session; Path=/\r\n")
            elif method == "POST" and target == "/api/auth/login":
                answer(conn, "200 OK", b'{"loginInfoTO":{"successful":true}}', content_type="application/json")
            else:
                answer(conn, "404 Not Found", b"{}", content_type="application/json")


if __name__ == "__main__":
    hostile_listener.run(__doc__, MODES, serve, scheme="http://")
