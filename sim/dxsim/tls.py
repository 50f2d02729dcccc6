"""Test certificate authority and server certificate, made with the openssl command line.

The client trusts the CA through SSL_CERT_FILE=<dir>/ca.pem; the server certificate names
localhost and 127.0.0.1 in its subjectAltName so that host name checks pass for both.
"""

import fcntl
import os
import secrets
import ssl
import subprocess
import tempfile
from pathlib import Path

CA_CERT = "ca.pem"
CA_KEY = "ca.key"
SERVER_CERT = "server.pem"
SERVER_KEY = "server.key"

_EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(*args: str) -> None:
    result = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")


def generate_ca(directory: str) -> Path:
    """Writes ca.pem, ca.key, server.pem and server.key into directory (created if needed)."""
    out = Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    ca_cert, ca_key = out / CA_CERT, out / CA_KEY
    server_cert, server_key = out / SERVER_CERT, out / SERVER_KEY

    _openssl("req", "-x509", *_EC_KEY, "-keyout", str(ca_key), "-out", str(ca_cert),
             "-days", "3650", "-subj", "/CN=tollvane simulator test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    with tempfile.TemporaryDirectory() as scratch:
        csr = Path(scratch) / "server.csr"
        ext = Path(scratch) / "server.ext"
        ext.write_text(
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n")
        _openssl("req", "-new", *_EC_KEY, "-keyout", str(server_key), "-out", str(csr),
                 "-subj", "/CN=localhost")
        _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
                 "-set_serial", "0x" + secrets.token_hex(16), "-days", "825",
                 "-extfile", str(ext), "-out", str(server_cert))

    for key in (ca_key, server_key):
        os.chmod(key, 0o600)
    return out


def has_server_certificate(directory: str) -> bool:
    out = Path(directory)
    return (out / SERVER_CERT).is_file() and (out / SERVER_KEY).is_file()


def ensure_certificates(directory: str) -> bool:
    """Generates the CA and server certificate unless present; True when it generated them.
    A lock file keeps simulators started at the same time on one directory from mixing files."""
    out = Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    with open(out / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if has_server_certificate(directory):
            return False
        generate_ca(directory)
        return True


def server_context(directory: str) -> ssl.SSLContext:
    out = Path(directory)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(out / SERVER_CERT), str(out / SERVER_KEY))
    # aiohttp speaks HTTP/1.1 only; say so instead of leaving the client to guess.
    context.set_alpn_protocols(["http/1.1"])
    return context
