"""Framing and field formatting of the TWS API classic text protocol.

After the four bytes "API\\0" every message is a 4-byte big-endian payload
length followed by the payload; a text payload is a run of fields, each one
terminated by a NUL byte, the first field being the message id in decimal.
"""

from __future__ import annotations

import decimal
import struct

# The official clients refuse payloads above this size (error 507).
MAX_PAYLOAD = 0xFFFFFF

UNSET_INTEGER = 2147483647
UNSET_DOUBLE_TEXT = "1.7976931348623157E308"  # Java's spelling of DBL_MAX
DBL_MAX = 1.7976931348623157e308

API_PREFIX = b"API\0"


class MalformedMessage(ValueError):
    """A frame or field list that does not follow the protocol."""


def frame(fields) -> bytes:
    """Frame a field list: every field NUL-terminated, then length-prefixed."""
    payload = b"".join(str(f).encode("utf-8") + b"\0" for f in fields)
    if len(payload) > MAX_PAYLOAD:
        raise MalformedMessage(f"payload of {len(payload)} bytes is too long")
    return struct.pack(">I", len(payload)) + payload


def frame_raw(payload: bytes) -> bytes:
    """Length-prefix a payload as is (used for the version string and faults)."""
    return struct.pack(">I", len(payload)) + payload


def split_fields(payload: bytes) -> list[str]:
    """Split a text payload into its fields; the payload must end with NUL."""
    if not payload:
        raise MalformedMessage("empty payload")
    if not payload.endswith(b"\0"):
        raise MalformedMessage("payload does not end with a NUL byte")
    return [p.decode("utf-8", errors="replace") for p in payload[:-1].split(b"\0")]


def parse_version_range(text: str) -> tuple[int, int, str]:
    """Parse the client's "v<min>..<max>[ <options>]" (or "v<n>") string.

    Returns (min, max, connect options). Raises MalformedMessage otherwise.
    """
    head, _, options = text.partition(" ")
    if not head.startswith("v"):
        raise MalformedMessage(f"version string {text!r} does not start with 'v'")
    lo, sep, hi = head[1:].partition("..")
    try:
        low = int(lo)
        high = int(hi) if sep else low
    except ValueError:
        raise MalformedMessage(f"version string {text!r} is not v<min>..<max>") from None
    if low > high:
        raise MalformedMessage(f"version string {text!r} has min above max")
    return low, high, options


def java_double(value: float) -> str:
    """Format a double the way TWS (Java's Double.toString) writes it.

    1e-3 <= |x| < 1e7 prints as plain decimal with at least one fractional digit
    ("150.25", "0.0", "196.0"); other magnitudes print as "<d.ddd>E<exp>"
    ("1.0E7", "1.7976931348623157E308").
    """
    if value != value:
        return "NaN"
    if value == float("inf"):
        return "Infinity"
    if value == float("-inf"):
        return "-Infinity"
    if value == 0:
        return "-0.0" if str(value).startswith("-") else "0.0"
    magnitude = abs(value)
    if 1e-3 <= magnitude < 1e7:
        text = repr(float(value))
        if "e" in text or "E" in text:  # cannot happen in this range, kept as a guard
            text = format(decimal.Decimal(text), "f")
        return text if "." in text else text + ".0"
    sign, digits, exponent = decimal.Decimal(repr(float(value))).normalize().as_tuple()
    digit_text = "".join(str(d) for d in digits)
    sci_exponent = exponent + len(digit_text) - 1
    mantissa = digit_text[0] + "." + (digit_text[1:] or "0")
    return ("-" if sign else "") + mantissa + "E" + str(sci_exponent)


def plain_number(value: float) -> str:
    """A double without a trailing ".0" for whole values ("0", "201.94").

    TWS writes ORDER_STATUS prices this way in the captured sessions.
    """
    text = java_double(value)
    if text.endswith(".0") and "E" not in text:
        return text[:-2]
    return text


def decimal_text(value) -> str:
    """Quantity text without exponent or trailing zeros ("100", "2.5", "-20")."""
    d = decimal.Decimal(str(value))
    if not d.is_finite():  # a hostile book (the quote command) may hold NaN or Infinity
        return "NaN" if d.is_nan() else ("-" if d < 0 else "") + "Infinity"
    if d == 0:
        return "0"
    if d == d.to_integral_value():
        return format(d, "f").split(".")[0]
    return format(d.normalize(), "f")
