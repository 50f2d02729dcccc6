"""Run-time switches of the simulator: fault switches, forced endpoint failures, scenario.

Everything here can be given on the command line and replaced at run time through
POST /__sim/config, so a test can change the platform's behaviour between two steps.
"""

from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Union

FaultValue = Union[bool, int, float, str]

# name -> (default value when given without "=VALUE", description)
FAULTS: Dict[str, tuple] = {
    "login-401": (True, "POST /api/auth/login answers 401 even for the right credentials"),
    "login-unsuccessful": (True, "login answers 200 with loginInfoTO.successful false"),
    "login-successful-text": (True, 'login answers 200 with loginInfoTO.successful the text "true"'),
    "switch-403": (True, "POST /api/accounts/switch answers 403 (the session stays on its account)"),
    "no-csrf": (True, "the start page carries no csrf meta element; CSRF headers are then not checked"),
    "silent": (True, "push connections upgrade and then send nothing at all (no tracking id, no heartbeat)"),
    "close-initial": ("accounts", "push connections send a Close (1000) during the initial messages: "
                      "right after ACCOUNTS, or after VALUE envelopes when VALUE is a number"),
    "garbage": (True, "push connections send undecodable frames (bad JSON, bad envelopes, stray numbers, "
                "binary, ping) between the tracking-id frame and the initial messages"),
    "oversized": (16 * 1024 * 1024 + 4096, "push connections send one text message of VALUE bytes "
                  "(default 16 MiB + 4 KiB) right after the initial messages"),
    "fragmented": (True, "every envelope goes out as three WebSocket frames (text + continuations)"),
    "coalesce": (True, "two envelopes share one frame (len|env len|env), as a buffering server might send"),
    "settings-ws-fail": (1.0, "push connections are reset (TCP RST) VALUE seconds after their initial "
                         "messages, so the client's SAVE_USER_SETTINGS write fails and it uses REST"),
    "settings-rest-fail": (True, "PUT /api/users/settings answers 500"),
    "close-after": (10.0, "push connections send a Close (1000) VALUE seconds after their upgrade"),
    "close-after-history": (1.0, "VALUE seconds after a historyToOrders request the session's push "
                            "connections are closed (after the ORDERS message went out)"),
    "history-empty": (True, "historyToOrders pushes one ORDERS message with an empty list"),
    "history-oversized": (18_600_000, "historyToOrders answers with one ORDERS message of about VALUE bytes "
                          "(default 18.6 MB, over a 16 MiB message limit): the orders of the range, padded"),
    "hostile-text": ("\x1b[2J\x1b]0;PWNED\x07\nFAKE\x9b1m", "the symbol search, instrument details and order "
                     "history answers carry VALUE (default: terminal escape codes, a line break and a C1 CSI) "
                     "at the end of every text value, and instrument details one more field named VALUE"),
    "instrument-huge-number": (True, "instrument details carry lotSize 1e999, a number beyond the double range"),
    "reject-reason": ("\x1b[2J\x1b]0;PWNED\x07\norder 1 FILLED", "every new order is rejected with the reason "
                      "VALUE (default: terminal escape codes and a line break, as a hostile platform might send)"),
    "precheck-no-bp": (True, "the pre-check answers JSON without resultingBP"),
    "drop-after-order": (True, "POST /api/orders/single books the order and pushes its messages, then drops "
                         "the connection without any answer (the client cannot know the order went in)"),
    "foreign-rejection": ("SIM424242", "before the messages of a newly placed order, push a trade-log rejection of "
                          "another order (code VALUE) of the same symbol, as the platform does when another "
                          "session's order of that instrument is rejected"),
    "quiet-orders": (True, "POST /api/orders/single books the order and answers, but the push connections "
                     "hear nothing of it (the client waits for word that does not come)"),
    "suggest-array": (True, "the symbol search answers [ {suggests} ] instead of {\"root\": {suggests}}"),
    "quote-stream": (0.2, "after a market-data subscription, the connection gets a QUOTE update for each "
                     "known added symbol every VALUE seconds (default 0.2) while it stays open"),
    "quotes-from-start": (0.05, "every push connection gets a QUOTE update for AAPL, SPY and TSLA before each "
                          "of its initial messages and then every VALUE seconds (default 0.05) while it "
                          "stays open, subscribed or not, as a busy platform pushes market data at once"),
    "session-ttl": (30.0, "a logged-in session expires VALUE seconds after its login: its requests answer "
                    "401 SESSION_EXPIRED, its push connections get a Close 1000 and new ones are refused"),
    "no-gzip": (True, "never gzip a response body (by default bodies are gzipped when the request accepts it)"),
}

# Canonical names of the endpoints that --fail accepts.
ENDPOINTS = (
    "page", "connector", "auth/login", "accounts/switch", "users/settings",
    "prospectiveMetrics/orders/single", "orders/single", "orders/cancel", "positions/close",
    "suggest/multiasset", "instruments/info", "instruments/subscribeInstrumentSymbols", "marketdata",
    "orders/historyToOrders", "shortlocate/issue", "shortlocate/accept", "shortlocate/decline",
)


def endpoint_key(path: str) -> str:
    """Maps a request path, or a name given to --fail, to the canonical endpoint name."""
    key = path.strip()
    if key in ("", "/"):
        return "page"
    key = key.lstrip("/")
    if key.startswith("api/"):
        key = key[len("api/"):]
    if key == "client/connector":
        return "connector"
    return key.rstrip("/")


def _parse_value(text: str) -> FaultValue:
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def parse_fault(spec: str) -> tuple:
    """'name' or 'name=value' -> (name, value); unknown names are refused."""
    name, sep, raw = spec.partition("=")
    name = name.strip()
    if name not in FAULTS:
        raise ValueError(f"unknown fault {name!r}; known: {', '.join(sorted(FAULTS))}")
    return name, (_parse_value(raw.strip()) if sep else FAULTS[name][0])


def parse_failure(spec: str) -> tuple:
    """'ENDPOINT=STATUS' -> (canonical endpoint, status)."""
    name, sep, raw = spec.rpartition("=")
    if not sep:
        raise ValueError(f"--fail wants ENDPOINT=STATUS, got {spec!r}")
    key = endpoint_key(name)
    if key not in ENDPOINTS:
        raise ValueError(f"unknown endpoint {name!r}; known: {', '.join(ENDPOINTS)}")
    status = int(raw)
    if not 100 <= status <= 599:
        raise ValueError(f"status {status} is not an HTTP status")
    return key, status


@dataclass
class SimConfig:
    scenario: str = "default"
    faults: Dict[str, FaultValue] = field(default_factory=dict)
    failures: Dict[str, int] = field(default_factory=dict)
    heartbeat: float = 1.0  # seconds between Atmosphere heartbeat frames; 0 turns them off

    def fault(self, name: str) -> Optional[FaultValue]:
        return self.faults.get(name)

    def failure_for(self, path: str) -> Optional[int]:
        return self.failures.get(endpoint_key(path))

    def set_faults(self, spec: Any) -> None:
        """Accepts a list of 'name[=value]' texts or an object name -> value (false/null drops it)."""
        faults: Dict[str, FaultValue] = {}
        if isinstance(spec, dict):
            for name, value in spec.items():
                parse_fault(name)  # refuses unknown names
                if value is None or value is False:
                    continue
                faults[name] = FAULTS[name][0] if value is True else value
        elif isinstance(spec, list):
            for item in spec:
                name, value = parse_fault(str(item))
                faults[name] = value
        else:
            raise ValueError("faults must be a list or an object")
        self.faults = faults

    def set_failures(self, spec: Any) -> None:
        if not isinstance(spec, dict):
            raise ValueError("fail must be an object endpoint -> status")
        self.failures = dict(parse_failure(f"{name}={status}") for name, status in spec.items())

    def to_json(self) -> dict:
        return {"scenario": self.scenario, "faults": dict(self.faults),
                "fail": dict(self.failures), "heartbeat": self.heartbeat}
