#!/usr/bin/python3
"""A TWS API server that misbehaves on purpose, for the end-to-end tests of the client's bounds.

It speaks just enough of the classic text protocol to get a client past the handshake and the
start of the API, then breaks at one step, chosen with --mode:

  silent-after-next-valid-id   answers START_API with the next valid id, then never says anything
  silent-after-positions       answers the managed accounts, then ignores REQ_POSITIONS and after
  short-frame                  answers REQ_MANAGED_ACCTS with a frame announcing 100 bytes and
                               sending 12, then nothing
  no-final-nul                 answers REQ_MANAGED_ACCTS with a message whose last field lacks its NUL
  position-flood               answers REQ_POSITIONS with position rows without end

It prints "127.0.0.1:PORT" on its first line, serves connections until killed, and never reads
the client's data beyond what it needs to recognise a request. Standard error gets one line
"received ID" for each message it read after the version range (ID is the message id).
"""

import socket
import struct
import sys

import hostile_listener  # a sibling module

MODES = ("silent-after-next-valid-id", "silent-after-positions", "short-frame", "no-final-nul",
         "position-flood")

START_API, REQ_MANAGED_ACCTS, REQ_POSITIONS, REQ_ALL_OPEN_ORDERS, REQ_ACCOUNT_SUMMARY = 71, 17, 61, 16, 62

def frame(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload

def message(*fields) -> bytes:
    return frame(b"".join(str(field).encode() + b"\0" for field in fields))

def read_exact(conn: socket.socket, count: int) -> bytes:
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise ConnectionError("client closed")
        data += chunk
    return data

def read_message(conn: socket.socket) -> list:
    (length,) = struct.unpack(">I", read_exact(conn, 4))
    return read_exact(conn, length).split(b"\0")[:-1]

def position_rows(count: int) -> bytes:
    row = message(61, 3, "DU111", 265598, "AAPL", "STK", "", 0, "", "", "NASDAQ", "USD", "AAPL", "NMS", 1, 150.0)
    return row * count

def serve(conn: socket.socket, mode: str) -> None:
    with conn:
        if read_exact(conn, 4) != b"API\0":
            return
        read_message(conn)  # the version range
        conn.sendall(message(200, "20250102 10:00:00 UTC"))
        while True:
            fields = read_message(conn)
            request = int(fields[0])
            print(f"received {request}", file=sys.stderr, flush=True)
            if request == START_API:
                conn.sendall(message(9, 1, 1))
                if mode == "silent-after-next-valid-id":
                    break
            elif request == REQ_MANAGED_ACCTS:
                if mode == "short-frame":
                    conn.sendall(struct.pack(">I", 100) + b"15\x001\x00DU111\x00")
                    break
                if mode == "no-final-nul":
                    conn.sendall(frame(b"15\x001\x00DU111"))
                    break
                conn.sendall(message(15, 1, "DU111"))
            elif request == REQ_POSITIONS:
                if mode == "silent-after-positions":
                    break
                if mode == "position-flood":
                    chunk = position_rows(2000)
                    while True:
                        conn.sendall(chunk)
                conn.sendall(message(62, 1))
            elif request == REQ_ALL_OPEN_ORDERS:
                conn.sendall(message(53, 1))
            elif request == REQ_ACCOUNT_SUMMARY:
                conn.sendall(message(64, 1, int(fields[2])))
        # Silent from here on: hold the connection until the client goes.
        while conn.recv(4096):
            pass

if __name__ == "__main__":
    hostile_listener.run(__doc__, MODES, serve)
