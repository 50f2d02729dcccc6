"""Test helpers: run the simulator as a process and talk to it like the web client does.

The browser helper keeps its own cookie map and sends it as one Cookie header, and cuts push
frames into Atmosphere pieces the way a tolerant client would.
"""

import asyncio
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import aiohttp
from multidict import CIMultiDict
from yarl import URL

SIM = Path(__file__).resolve().parent.parent / "dxtrade_sim.py"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
TRACKING_ID = re.compile(r"^[0-9A-Fa-f-]{36}$")
CONNECT_QUERY = ("X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
                 "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
                 "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
                 "&sessionState=dx-new&guest-mode=false")


class SimProcess:
    def __init__(self, *args: str) -> None:
        self.proc = subprocess.Popen([PYTHON, str(SIM), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url:
            self.proc.kill()
            raise RuntimeError("simulator did not start: " + self.proc.stderr.read())

    def stop(self) -> Tuple[int, str, str]:
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            out, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGUSR1)  # stack dump, then give up
            time.sleep(0.5)
            self.proc.kill()
            out, err = self.proc.communicate()
            raise RuntimeError("simulator did not stop on SIGTERM:\n" + err[-6000:]) from None
        return self.proc.returncode, out, err


def split_frame(text: str) -> Tuple[Optional[str], List[dict]]:
    """(tracking id, envelopes) of one push frame; undecodable pieces are skipped."""
    tracking, envelopes = None, []
    for piece in text.split("|"):
        if not piece or piece.isdigit():
            continue
        if tracking is None and TRACKING_ID.match(piece):
            tracking = piece
            continue
        try:
            value = json.loads(piece)
        except ValueError:
            continue
        if isinstance(value, dict) and "type" in value:
            envelopes.append(value)
    return tracking, envelopes


class Browser:
    def __init__(self, url: str, ssl_context: Optional[ssl.SSLContext] = None) -> None:
        self.url = url
        self.ssl = ssl_context
        self.cookies: Dict[str, str] = {}
        self.csrf = ""
        self.tracking_id = ""
        self.http = aiohttp.ClientSession(cookie_jar=aiohttp.DummyCookieJar(), auto_decompress=True)
        self.pushes: List["Push"] = []

    async def close(self) -> None:
        for push in self.pushes:
            await push.ws.close()
        await self.http.close()

    def _merge(self, response: aiohttp.ClientResponse) -> None:
        for value in response.headers.getall("Set-Cookie", []):
            name, _, rest = value.split(";")[0].partition("=")
            self.cookies[name.strip()] = rest.strip()

    def cookie_header(self) -> str:
        return "; ".join(f"{k}={v}" for k, v in self.cookies.items())

    async def request(self, method: str, path: str, body=None, csrf: bool = True, cookies: bool = True,
                      headers: Optional[dict] = None, merge: bool = False,
                      cookie_lines: Optional[List[str]] = None) -> Tuple[int, str]:
        h = CIMultiDict({"Content-Type": "application/json; charset=UTF-8", "Accept": "*/*"})
        if cookie_lines is not None:
            for line in cookie_lines:
                h.add("Cookie", line)
        elif cookies:
            h["Cookie"] = self.cookie_header()
        if csrf:
            h["X-CSRF-Token"] = self.csrf
        h["X-Atmosphere-tracking-id"] = self.tracking_id
        h.update(headers or {})
        data = json.dumps(body, sort_keys=True, separators=(",", ":")) if body is not None else None
        async with self.http.request(method, self.url + path, data=data, headers=h, ssl=self.ssl) as resp:
            if merge:
                self._merge(resp)
            return resp.status, await resp.text()

    async def open_start_page(self) -> str:
        async with self.http.get(self.url, ssl=self.ssl) as resp:
            assert resp.status == 200, resp.status
            self._merge(resp)
            page = await resp.text()
        found = re.search(r'name="csrf" content="([^"]*)"', page)
        self.csrf = found.group(1) if found else ""
        return page

    async def login(self, username: str = "demo", password: str = "demo-pass") -> Tuple[int, str]:
        return await self.request("POST", "/api/auth/login", {"username": username, "password": password},
                                  csrf=False, merge=True)

    async def switch(self, account_id: str) -> Tuple[int, str]:
        return await self.request("POST", f"/api/accounts/switch?accountId={account_id}", merge=True)

    async def connect_push(self, query: str = CONNECT_QUERY, origin: Optional[str] = None,
                           max_msg_size: int = 32 * 1024 * 1024) -> "Push":
        ws_url = self.url.replace("https://", "wss://").replace("http://", "ws://")
        headers = {"Cookie": self.cookie_header(), "Origin": origin or self.url}
        # encoded=True keeps the query byte for byte, as the web client sends it.
        url = URL(f"{ws_url}/client/connector?{query}", encoded=True)
        ws = await self.http.ws_connect(url, headers=headers, ssl=self.ssl, autoping=True, max_msg_size=max_msg_size)
        self.pushes.append(Push(ws))
        return self.pushes[-1]


class Push:
    def __init__(self, ws: aiohttp.ClientWebSocketResponse) -> None:
        self.ws = ws
        self.frames: List[str] = []
        self.tracking_id: Optional[str] = None
        self.end = None  # the message that ended the connection

    async def next_envelopes(self, timeout: float = 15.0) -> List[dict]:
        """Envelopes of the next text frame (possibly none); raises EOFError when the connection ends."""
        while True:
            msg = await asyncio.wait_for(self.ws.receive(), timeout)
            if msg.type == aiohttp.WSMsgType.TEXT:
                self.frames.append(msg.data)
                tracking, envelopes = split_frame(msg.data)
                self.tracking_id = self.tracking_id or tracking
                return envelopes
            if msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.CLOSING,
                            aiohttp.WSMsgType.ERROR):
                self.end = msg
                raise EOFError(msg)

    async def wait_for(self, message_type: str, timeout: float = 15.0) -> Tuple[dict, List[dict]]:
        """The first envelope of the type, and every envelope seen up to and including it."""
        seen: List[dict] = []
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            for env in await self.next_envelopes(max(0.01, deadline - loop.time())):
                seen.append(env)
                if env["type"] == message_type:
                    return env, seen

    async def until_closed(self, timeout: float = 20.0):
        """Reads until the connection ends; returns the message that ended it."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        try:
            while True:
                await self.next_envelopes(max(0.01, deadline - loop.time()))
        except EOFError:
            return self.end

    async def drain(self, seconds: float) -> List[dict]:
        seen: List[dict] = []
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        try:
            while loop.time() < deadline:
                seen.extend(await self.next_envelopes(max(0.01, deadline - loop.time())))
        except asyncio.TimeoutError:
            pass
        return seen


async def control(browser: Browser, method: str, path: str, body=None):
    async with browser.http.request(method, browser.url + "/__sim/" + path,
                                    data=json.dumps(body) if body is not None else None,
                                    ssl=browser.ssl) as resp:
        return resp.status, await resp.json()


async def logged_in(url: str, ssl_context=None) -> Browser:
    browser = Browser(url, ssl_context)
    await browser.open_start_page()
    status, _ = await browser.login()
    assert status == 200
    return browser
