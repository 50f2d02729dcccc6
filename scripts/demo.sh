#!/usr/bin/env bash
# Builds tollvane-cli and shows it at work: starts the bundled DXtrade platform simulator on a
# free loopback port, runs `tollvane-cli status` against it, and ends by saying where the
# binary is and what to try next.
#
# The demo login and password go into a throw-away demo config in plain text, the way an older
# config file holds them; the program moves them into the kernel keyring on start and rewrites
# the file without them. It runs inside `unshare -Ur`: the new user namespace has a fresh, empty
# user keyring of its own, so the demo neither reads nor overwrites credentials stored on this
# machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLVANE_SANITIZE=OFF -DTOLLVANE_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tollvane-cli

demo_login=demo
demo_password=demo-pass
workdir=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT

# The simulator prints its base URL as its first line once it listens.
/usr/bin/python3 sim/dxtrade_sim.py --port 0 --username "$demo_login" --password "$demo_password" \
  >"$workdir/sim.url" 2>"$workdir/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
  [ "$(wc -l <"$workdir/sim.url")" -ge 1 ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
url=$(head -n 1 "$workdir/sim.url")
if [ -z "$url" ]; then
  echo "The DXtrade simulator did not start:" >&2
  cat "$workdir/sim.log" >&2
  exit 1
fi

config="$workdir/config.toml"
cat >"$config" <<EOF
[broker]
broker_type = "dxtrade"
base_url = "$url"
username = "$demo_login"
password = "$demo_password"

[account]
allow_live = false

# The private keyring of the demo's user namespace, never a desktop's Secret Service.
[credentials]
store = "kernel"
EOF
chmod 600 "$config"

echo "DXtrade simulator at $url; running: tollvane-cli -c $config status" >&2
echo >&2
HOME="$workdir" unshare -Ur ./build/cli/tollvane-cli -c "$config" status
echo >&2
if grep -Eq '^(username|password) *=' "$config"; then
  echo "The demo config still holds the credentials." >&2
  exit 1
fi
echo "The demo credentials were moved into the (private) kernel keyring; the config no longer holds them." >&2

binary="$PWD/build/cli/tollvane-cli"
cat >&2 <<NEXT

The program is built at $binary
(install it, stripped, with the manual page and shell completions: cmake --install build --prefix "\$HOME/.local").
What to try next:
  $binary --help                      the subcommands; '$binary help SUBCOMMAND' for one
  cp config.example.toml ~/.config/tollvane/config.toml   then set [broker] base_url to your platform
  $binary login                       store your login name and password (tried at the platform first)
  $binary doctor                      check the configuration, the credentials and the way to the broker
  $binary positions / orders / quotes SYMBOL / watch
The simulators can stand in for a platform: /usr/bin/python3 sim/dxtrade_sim.py --port 0 (sim/README.md),
/usr/bin/python3 sim/ib_gateway_sim.py (sim/IB_README.md).
NEXT
