"""HTTP sessions of the simulated platform: session cookies, CSRF tokens, the current account.

The start page opens an anonymous session (cookie JSESSIONID) and hands out its CSRF token in a
meta element. A successful login replaces the session id (the anonymous id stops working) and
keeps the token, as servlet containers do to prevent session fixation.

A logged-in session may expire (fault session-ttl, or POST /__sim/expire, which is also how a
platform restart looks to its clients): it then stays known by its id, so that its requests
can be answered 401 SESSION_EXPIRED, but it is no longer logged in.
"""

import secrets
import uuid
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

SESSION_COOKIE = "JSESSIONID"
ACCOUNT_COOKIE = "DXT_ACCOUNT"
BALANCER_COOKIE = "DXT_LB"
LOCALE_COOKIE = "DXT_LOCALE"


@dataclass
class Session:
    sid: str
    csrf: str
    authenticated: bool = False
    current_account: Optional[str] = None
    number: int = 0  # stable, non-secret name for the control interface
    expired: bool = False
    push_connections: List[int] = field(default_factory=list)


def parse_cookie_headers(values: List[str]) -> List[Tuple[str, str]]:
    """Every name=value pair of every Cookie header line, in order (a client may send two lines)."""
    pairs = []
    for line in values:
        for part in line.split(";"):
            name, sep, value = part.partition("=")
            if sep:
                pairs.append((name.strip(), value.strip()))
    return pairs


class SessionStore:
    def __init__(self) -> None:
        self._by_sid: Dict[str, Session] = {}
        self._count = 0

    def open_anonymous(self) -> Session:
        self._count += 1
        session = Session(sid=secrets.token_hex(16).upper(), csrf=str(uuid.uuid4()), number=self._count)
        self._by_sid[session.sid] = session
        return session

    def log_in(self, anonymous: Session, current_account: Optional[str]) -> Session:
        """Rotates the session id; the CSRF token stays as the start page gave it."""
        del self._by_sid[anonymous.sid]
        anonymous.sid = secrets.token_hex(16).upper()
        anonymous.authenticated = True
        anonymous.current_account = current_account
        self._by_sid[anonymous.sid] = anonymous
        return anonymous

    def find(self, cookie_lines: List[str]) -> Optional[Session]:
        """The session named by any JSESSIONID the request carries; an authenticated one wins."""
        found = [self._by_sid[v] for n, v in parse_cookie_headers(cookie_lines)
                 if n == SESSION_COOKIE and v in self._by_sid]
        for session in found:
            if session.authenticated:
                return session
        return found[0] if found else None

    def all(self) -> List[Session]:
        return list(self._by_sid.values())
