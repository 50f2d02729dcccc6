#!/usr/bin/python3
"""Starts the DXtrade platform simulator.

Prints exactly one line on standard output, the base URL, then serves until SIGTERM or SIGINT.
Logs go to standard error. See sim/README.md for endpoints, scenarios, faults and the control
interface.
"""

import argparse
import asyncio
import faulthandler
import logging
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from dxsim import tls  # noqa: E402
from dxsim.app import Simulator, serve  # noqa: E402
from dxsim.config import ENDPOINTS, FAULTS, SimConfig, parse_failure, parse_fault  # noqa: E402
from dxsim.scenarios import SCENARIOS  # noqa: E402


def _catalogue() -> str:
    lines = ["scenarios:"]
    lines += [f"  {name:16} {desc}" for name, (_, desc) in SCENARIOS.items()]
    lines.append("faults (--fault NAME or NAME=VALUE):")
    lines += [f"  {name:22} {desc}" for name, (_, desc) in FAULTS.items()]
    lines.append("endpoints for --fail ENDPOINT=STATUS: " + ", ".join(ENDPOINTS))
    return "\n".join(lines)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="DXtrade web trading platform simulator (start page, REST, Atmosphere push channel).",
        epilog=_catalogue(), formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to bind; 0 picks a free one (default)")
    parser.add_argument("--url-host", help="host name in the printed URL "
                        "(default: localhost with --tls on 127.0.0.1, else the bound address)")
    parser.add_argument("--tls", action="store_true", help="serve https/wss with DIR/server.pem and server.key")
    parser.add_argument("--cert-dir", help="certificate directory for --tls; generated there when missing")
    parser.add_argument("--gen-ca", metavar="DIR", help="write DIR/ca.pem, ca.key, server.pem, server.key and exit")
    parser.add_argument("--username", default="demo", help="login name the platform accepts (default demo)")
    parser.add_argument("--password", default="demo-pass", help="password the platform accepts (default demo-pass)")
    parser.add_argument("--scenario", default="default", choices=list(SCENARIOS), help="scripted data set")
    parser.add_argument("--fault", action="extend", nargs="+", default=[], metavar="NAME[=VALUE]",
                        help="fault switches (repeatable)")
    parser.add_argument("--fail", action="extend", nargs="+", default=[], metavar="ENDPOINT=STATUS",
                        help="answer every request to ENDPOINT with STATUS (repeatable)")
    parser.add_argument("--heartbeat", type=float, default=1.0,
                        help="seconds between Atmosphere heartbeat frames on push connections; 0 = none")
    return parser.parse_args(argv)


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(message)s")
    faulthandler.register(signal.SIGUSR1)  # kill -USR1 <pid> writes every thread's stack to stderr
    log = logging.getLogger("dxsim")

    if args.gen_ca:
        out = tls.generate_ca(args.gen_ca)
        log.info("[sim] wrote %s/{%s,%s,%s,%s}", out, tls.CA_CERT, tls.CA_KEY, tls.SERVER_CERT, tls.SERVER_KEY)
        return 0

    config = SimConfig(scenario=args.scenario, heartbeat=args.heartbeat)
    try:
        config.faults = dict(parse_fault(f) for f in args.fault)
        config.failures = dict(parse_failure(f) for f in args.fail)
    except ValueError as exc:
        print(f"dxtrade_sim: {exc}", file=sys.stderr)
        return 2

    ssl_context = None
    if args.tls:
        if not args.cert_dir:
            print("dxtrade_sim: --tls needs --cert-dir", file=sys.stderr)
            return 2
        if tls.ensure_certificates(args.cert_dir):
            log.info("[sim] generated a test CA and server certificate in %s", args.cert_dir)
        ssl_context = tls.server_context(args.cert_dir)

    url_host = args.url_host or ("localhost" if args.tls and args.host == "127.0.0.1" else args.host)
    sim = Simulator(config, args.username, args.password)
    asyncio.run(serve(sim, args.host, args.port, url_host, ssl_context))
    return 0


if __name__ == "__main__":
    sys.exit(main())
