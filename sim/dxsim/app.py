"""Wires the simulator into one aiohttp application and runs it."""

import asyncio
import copy
import json
import logging
import signal
import socket
import ssl
from typing import Optional

from aiohttp import web

from . import scenarios
from .atmosphere import PushHub
from .config import SimConfig
from .control import PREFIX, Control
from .push import PushEndpoint
from .recorder import Recorder
from .routes import Refusal, Routes
from .sessions import BALANCER_COOKIE, SessionStore
from .world import ActionError

log = logging.getLogger("dxsim")


class Simulator:
    """Everything one simulator run shares: switches, data, sessions, push connections, recordings."""

    def __init__(self, config: SimConfig, username: str, password: str) -> None:
        self.config = config
        self.startup_config = copy.deepcopy(config)
        self.username = username
        self.password = password
        self.world = scenarios.build(config.scenario)
        self.sessions = SessionStore()
        self.hub = PushHub()
        self.recorder = Recorder()

    def rebuild_world(self) -> None:
        self.world = scenarios.build(self.config.scenario)

    def restart(self) -> None:
        """Back to how the process started: its switches, and the scenario's data rebuilt.
        Sessions and open push connections stay."""
        self.config.__dict__.update(copy.deepcopy(self.startup_config).__dict__)
        self.rebuild_world()

    def expire_session(self, session, close_push: bool = True) -> bool:
        """Ends a logged-in session as the platform does after its time or a restart: requests
        carrying its cookie are refused 401 SESSION_EXPIRED from now on, and its open push
        connections get a Close 1000 (unless close_push is false: a platform may leave them open
        until it next looks). False when the session was not logged in."""
        if not session.authenticated:
            return False
        session.authenticated = False
        session.expired = True
        connections = self.hub.for_session(session) if close_push else []
        log.info("[sim] session %d expired; closing %d push connection(s)", session.number, len(connections))
        for conn in connections:
            conn.close(1000)
        return True

    @staticmethod
    def error(status: int, code: str, description: str) -> web.Response:
        return web.json_response({"errorCode": code, "description": description}, status=status)


def _accepts_gzip(request: web.Request) -> bool:
    codings = request.headers.get("Accept-Encoding", "")
    return "gzip" in [c.split(";")[0].strip().lower() for c in codings.split(",")]


def platform_middleware(sim: Simulator):
    """Records every platform request, applies forced failures, turns refusals into error replies,
    adds the load balancer's cookie and compresses bodies the client accepts compressed."""

    @web.middleware
    async def middleware(request: web.Request, handler):
        if request.path.startswith(PREFIX + "/") or request.path == PREFIX:
            return await handler(request)
        body = await request.read()
        record = sim.recorder.http(request.method, request.raw_path, request.raw_headers, body,
                                   request.transport.get_extra_info("peername") if request.transport else None)
        request["record"] = record
        forced = sim.config.failure_for(request.path)
        try:
            if forced is not None:
                raise Refusal(forced, "SIMULATED_FAILURE", f"Failure forced for {request.path}")
            response = await handler(request)
        except (Refusal, ActionError) as refusal:
            response = sim.error(refusal.status, refusal.code, refusal.description)
        except web.HTTPException as exc:  # routing: unknown path, wrong method
            response = sim.error(exc.status, exc.reason.upper().replace(" ", "_"), exc.reason)
            if "Allow" in exc.headers:
                response.headers["Allow"] = exc.headers["Allow"]
        if not response.prepared:
            record["status"] = response.status
            response.headers.add("Set-Cookie", f"{BALANCER_COOKIE}=node-1; Path=/")
            has_body = isinstance(response, web.Response) and response.body is not None and len(response.body) > 0
            if has_body and _accepts_gzip(request) and not sim.config.fault("no-gzip"):
                response.enable_compression(web.ContentCoding.gzip)
        log.info("[sim] %s %s -> %s", request.method, request.path, record["status"])
        return response

    return middleware


def build_app(sim: Simulator) -> web.Application:
    app = web.Application(middlewares=[platform_middleware(sim)], client_max_size=64 * 1024 * 1024)
    Routes(sim).register(app.router)
    app.router.add_get("/client/connector", PushEndpoint(sim).handle)
    Control(sim).register(app.router)

    async def close_push_connections(_app: web.Application) -> None:
        for conn in sim.hub.open_connections():
            conn.stop()
            try:
                await asyncio.wait_for(conn.ws.close(code=1001, message=b"server shutdown"), 1.0)
            except (asyncio.TimeoutError, ConnectionError, RuntimeError):
                pass

    app.on_shutdown.append(close_push_connections)
    return app


class StopSignal:
    """Waits for SIGTERM or SIGINT. Installed before the URL line goes out, so a harness may
    signal as soon as it has read that line.

    The signal only writes a byte to a socket that the loop watches (the wakeup fd): a Python
    handler alone may not run while the loop sleeps in epoll_wait (seen under gVisor). Once a
    signal has come, further ones are ignored: the shutdown is bounded by its own timeouts, and
    the interpreter would otherwise restore the default action while it finalises, so that a
    second SIGTERM would end the process with a signal status instead of 0."""

    SIGNALS = (signal.SIGTERM, signal.SIGINT)

    def __init__(self) -> None:
        self._event = asyncio.Event()
        self._reader, self._writer = socket.socketpair()
        self._reader.setblocking(False)
        self._writer.setblocking(False)
        signal.set_wakeup_fd(self._writer.fileno(), warn_on_full_buffer=False)
        for signum in self.SIGNALS:
            signal.signal(signum, lambda _signum, _frame: None)
        asyncio.get_running_loop().add_reader(self._reader.fileno(), self._event.set)

    async def wait(self) -> None:
        await self._event.wait()
        for signum in self.SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        signal.set_wakeup_fd(-1)
        asyncio.get_running_loop().remove_reader(self._reader.fileno())
        self._reader.close()
        self._writer.close()


async def serve(sim: Simulator, host: str, port: int, url_host: str,
                ssl_context: Optional[ssl.SSLContext]) -> None:
    stop = StopSignal()
    runner = web.AppRunner(build_app(sim), handle_signals=False, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port, ssl_context=ssl_context, shutdown_timeout=1.0)
    await site.start()
    bound_port = site._server.sockets[0].getsockname()[1]  # the real port when 0 was asked for
    scheme = "https" if ssl_context else "http"
    shown_host = f"[{url_host}]" if ":" in url_host else url_host
    url = f"{scheme}://{shown_host}:{bound_port}"
    print(url, flush=True)
    log.info("[sim] serving %s (scenario %s, faults %s, failures %s)", url, sim.config.scenario,
             json.dumps(sim.config.faults), json.dumps(sim.config.failures))

    await stop.wait()
    log.info("[sim] stopping")
    await runner.cleanup()
