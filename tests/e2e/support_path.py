"""Puts tests/support on the module search path, so that the end-to-end tests and their
harnesses import the shared test helpers kept there (run from this folder, as ctest does)."""

import sys
from pathlib import Path

SUPPORT_DIR = Path(__file__).resolve().parents[1] / "support"

if str(SUPPORT_DIR) not in sys.path:
    sys.path.insert(0, str(SUPPORT_DIR))
