"""Fault and behaviour switches, settable on the command line and at run time.

A switch is written NAME or NAME=VALUE. Each switch is read at the moment it
matters (at accept, at the handshake, while answering a request), so a change
through the control port applies from the next such moment on.
"""

from __future__ import annotations

# name -> (takes a value?, default value when given without one, description)
KNOWN = {
    "refuse": (True, "close", "close every new connection right after accept; =reset sends a TCP reset"),
    "stall-handshake": (False, None, "read the client's version range and never answer"),
    "bad-version": (True, "201", "answer this server version whatever the client offered"),
    "duplicate-client-id": (False, None, "answer START_API with error 326 and close"),
    "drop-mid-positions": (True, "1", "close the connection after N POSITION_DATA rows of a REQ_POSITIONS"),
    "drop-mid-summary": (True, "1", "close the connection after N ACCOUNT_SUMMARY rows"),
    "drop-mid-open-orders": (True, "1", "close the connection after N OPEN_ORDER messages of an open-order batch"),
    "malformed-open-order": (True, "truncated",
                             "put a broken OPEN_ORDER (order 9999) first in every open-order batch: "
                             "=truncated (cut after 40 fields) or =non-numeric (conId 'ABC')"),
    "drop-after": (True, "5", "close each connection N seconds (decimal) after START_API"),
    "pacing-limit": (True, "50", "close a connection with error 100 when it sends more than N messages "
                                 "in any rolling second; 0 turns the check off (default 50)"),
    "summary-limit": (True, "2", "refuse (error 322) an account summary request while N are active "
                                 "on the connection; 0 turns the check off (default 2)"),
    "drop-after-order": (False, None, "book a PLACE_ORDER (not a what-if), then close the connection at once "
                                      "without reporting anything (the order stays booked)"),
    "outside-hours": (False, None, "the exchange is closed: every new order is booked and gets warning 399 "
                                   "(\"your order will not be placed at the exchange until ...\") first"),
    "quiet-orders": (False, None, "book a PLACE_ORDER (not a what-if) and report nothing about it; the "
                                  "connection stays open (the client waits for word that does not come)"),
    "reject-orders": (True, "Order size exceeds the exchange's limit.",
                      "what-if checks pass, but every new order is rejected (error 201) with reason VALUE"),
    "fragment": (False, None, "write every outgoing message in small pieces, one TCP segment each"),
    "strict": (False, None, "answer a request whose layout does not fit with error 320 and ignore it"),
    "no-live-data": (True, "delayed", "the account has no live market-data subscription: live requests get "
                                      "error 354; after REQ_MARKET_DATA_TYPE 3/4 they are served delayed "
                                      "(notice 10167), or with =none refused (error 10168)"),
    "hostile-reject": (False, None, "reject every new order (error 201) with a reason that holds terminal escape "
                                    "codes and a line break, as a hostile gateway might send"),
    "market-data-lines": (True, "100", "refuse (error 101) a market-data request while N streams are open on "
                                       "the connection; 0 turns the check off (default 100)"),
}

DEFAULTS = {"pacing-limit": "50", "summary-limit": "2", "market-data-lines": "100"}


class SwitchError(ValueError):
    pass


def parse(setting: str) -> tuple[str, str | None]:
    name, sep, value = setting.partition("=")
    name = name.strip()
    if name not in KNOWN:
        raise SwitchError(f"unknown switch {name!r}; known: {', '.join(sorted(KNOWN))}")
    takes_value, default, _ = KNOWN[name]
    if sep and not takes_value:
        raise SwitchError(f"switch {name!r} takes no value")
    if not sep:
        value = default
    if name in ("pacing-limit", "summary-limit", "market-data-lines", "drop-mid-positions", "drop-mid-summary",
                "drop-mid-open-orders", "bad-version"):
        try:
            int(value)
        except (TypeError, ValueError):
            raise SwitchError(f"switch {name!r} needs an integer, got {value!r}") from None
    if name == "drop-after":
        try:
            float(value)
        except (TypeError, ValueError):
            raise SwitchError(f"switch {name!r} needs a number of seconds, got {value!r}") from None
    if name == "malformed-open-order" and value not in ("truncated", "non-numeric"):
        raise SwitchError("switch 'malformed-open-order' takes =truncated or =non-numeric")
    if name == "no-live-data" and value not in ("delayed", "none"):
        raise SwitchError("switch 'no-live-data' takes =delayed or =none")
    if name == "refuse" and value not in ("close", "reset"):
        raise SwitchError("switch 'refuse' takes =close or =reset")
    return name, value


class Switches:
    def __init__(self):
        self._values: dict[str, str | None] = dict(DEFAULTS)

    def set(self, setting: str) -> None:
        name, value = parse(setting)
        self._values[name] = value

    def clear(self, name: str) -> None:
        if name == "all":
            self._values = dict(DEFAULTS)
            return
        if name not in KNOWN:
            raise SwitchError(f"unknown switch {name!r}")
        if name in DEFAULTS:
            self._values[name] = DEFAULTS[name]
        else:
            self._values.pop(name, None)

    def on(self, name: str) -> bool:
        return name in self._values

    def value(self, name: str) -> str | None:
        return self._values.get(name)

    def int_value(self, name: str, fallback: int = 0) -> int:
        value = self._values.get(name)
        return int(value) if value is not None else fallback

    def snapshot(self) -> dict[str, str | None]:
        return dict(self._values)
