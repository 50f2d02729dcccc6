"""The config.toml of an end-to-end run of tollvane-cli."""

import json
import os
from typing import Dict, Optional


def write_config_toml(directory: str, broker: Dict[str, object], account_id: Optional[str] = None,
                      allow_live: bool = False) -> str:
    """Writes `directory`/config.toml with the [broker] keys whose values are not None (in the
    given order) and the [account] section; returns its path. Values are written as JSON,
    whose strings, integers and booleans read the same in TOML."""
    lines = ["[broker]"]
    lines += [f"{key} = {json.dumps(value)}" for key, value in broker.items() if value is not None]
    lines += ["", "[account]"]
    if account_id is not None:
        lines.append(f"id = {json.dumps(account_id)}")
    lines.append(f"allow_live = {'true' if allow_live else 'false'}")
    path = os.path.join(directory, "config.toml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path
