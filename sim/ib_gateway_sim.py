#!/usr/bin/python3
"""Interactive Brokers gateway simulator (TWS API classic text protocol).

Binds, prints "HOST:PORT" on the first line of standard output (and, with
--control-port, the control address "HOST:PORT" on a second line), then serves
until killed. Diagnostics go to standard error only. See IB_README.md.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ib_sim import scenarios  # noqa: E402
from ib_sim.connection import log  # noqa: E402
from ib_sim.control import ControlServer  # noqa: E402
from ib_sim.gateway import Gateway  # noqa: E402
from ib_sim.recorder import Recorder  # noqa: E402
from ib_sim.switches import KNOWN, SwitchError, Switches  # noqa: E402


def parse_args(argv):
    faults = "\n".join(f"  {name}: {desc}" for name, (_, _, desc) in KNOWN.items())
    p = argparse.ArgumentParser(
        description="Interactive Brokers TWS/IB Gateway simulator for tests.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="fault switches (--fault NAME or NAME=VALUE, repeatable):\n" + faults)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--server-version", type=int, default=200,
                   help="highest server version served (default 200; answered as min(client max, this))")
    p.add_argument("--scenario", default="default", choices=scenarios.SCENARIOS)
    p.add_argument("--fault", action="append", default=[], metavar="NAME[=VALUE]")
    p.add_argument("--control-port", type=int, default=None,
                   help="open the line-based control port (0 = free port) and print its address second")
    p.add_argument("--record", metavar="FILE", help="append every received message and event as JSON lines")
    p.add_argument("--pnl-interval", type=float, default=1.0, help="seconds between PNL updates (default 1)")
    p.add_argument("--quote-interval", type=float, default=0.5,
                   help="seconds between quote changes of a watched symbol (default 0.5; 0 = only on command)")
    p.add_argument("--fill-delay", type=float, default=0.1,
                   help="seconds between an order's acknowledgement and its fill (default 0.1)")
    p.add_argument("-v", "--verbose", action="store_true", help="log every received message")
    return p.parse_args(argv)


async def main(argv) -> int:
    args = parse_args(argv)
    switches = Switches()
    try:
        for setting in args.fault:
            switches.set(setting)
    except SwitchError as err:
        print(f"ib_gateway_sim: {err}", file=sys.stderr)
        return 2
    if not 164 <= args.server_version <= 200:
        log(f"warning: message layouts are modelled for server versions 164..200, not {args.server_version}")

    gateway = Gateway(server_version=args.server_version, scenario=args.scenario, switches=switches,
                      recorder=Recorder(args.record), pnl_interval=args.pnl_interval,
                      fill_delay=args.fill_delay, verbose=args.verbose, quote_interval=args.quote_interval)
    server = await asyncio.start_server(gateway.serve_client, args.host, args.port)
    port = server.sockets[0].getsockname()[1]
    lines = [f"{args.host}:{port}"]
    control = None
    if args.control_port is not None:
        control = await asyncio.start_server(ControlServer(gateway).serve, args.host, args.control_port)
        lines.append(f"{args.host}:{control.sockets[0].getsockname()[1]}")
    try:
        sys.stdout.write("\n".join(lines) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        pass
    log(f"serving on {lines[0]} (server version {args.server_version}, scenario {args.scenario}"
        + (f", control {lines[1]}" if control else "") + f", switches {switches.snapshot()})")

    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    await stop
    server.close()
    if control:
        control.close()
    gateway.drop_all("simulator stopping")
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:])))
