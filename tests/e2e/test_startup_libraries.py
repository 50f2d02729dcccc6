"""Which shared libraries tollvane-cli loads. TLS, HTTP and WebSocket (OpenSSL, libcurl,
wslay) are loaded only by the commands that speak them, and the terminal and keyring
libraries are linked in: a command that needs none of them, such as --version or an IB
report, must not pay for mapping and relocating them. The dynamic loader's own trace
(LD_DEBUG=files) names every library it opens, at start-up or later through dlopen."""

import re
import unittest

import support_path  # noqa: F401  (tests/support on the module path)
from cli_run import base_env, cli_path, run
from ibsim_harness import IbSim, run_cli

NOT_AT_START = ("libssl", "libcrypto", "libcurl", "libwslay", "libncursesw", "libtinfo", "libkeyutils")
TRACE = {"LD_DEBUG": "files"}


def loaded_libraries(trace: str) -> set:
    """The library names the loader's trace reports opening ("file=libfmt.so.9 [0]; ...",
    with or without a directory)."""
    return {match.group(1) for match in re.finditer(r"file=(?:\S*/)?([^/\s]+?)\.so\S* +\[", trace)}


class StartupLibraries(unittest.TestCase):
    def assert_spared(self, trace: str) -> None:
        loaded = loaded_libraries(trace)
        # The trace is read right: the formatting library is always loaded.
        self.assertIn("libfmt", loaded, trace[-2000:])
        self.assertEqual(sorted(loaded.intersection(NOT_AT_START)), [])

    def test_version_loads_only_what_every_command_needs(self):
        done = run([cli_path(), "--version"], base_env(TRACE))
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        self.assert_spared(done.stderr)

    def test_an_ib_report_loads_no_tls_http_or_websocket_library(self):
        with IbSim() as sim:
            done = run_cli(sim.address, "status", env=TRACE)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        self.assertIn("=== Account Status ===", done.stdout)
        self.assert_spared(done.stderr)


if __name__ == "__main__":
    unittest.main()
