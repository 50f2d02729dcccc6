"""The command-line shell of the hostile test servers: a --mode switch, a listener on a free
loopback port whose address goes to the first line of standard output, and one thread per
connection running the chosen misbehaviour until the client goes away."""

import argparse
import socket
import sys
import threading
from typing import Callable, Sequence


def run(doc: str, modes: Sequence[str], serve: Callable[[socket.socket, str], None], scheme: str = "") -> None:
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mode", choices=modes, required=True)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(f"{scheme}127.0.0.1:{listener.getsockname()[1]}", flush=True)

    def guarded(conn: socket.socket) -> None:
        try:
            serve(conn, args.mode)
        except OSError:
            pass  # the client went away: that is how every case ends

    try:
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=guarded, args=(conn,), daemon=True).start()
    except KeyboardInterrupt:
        sys.exit(0)
