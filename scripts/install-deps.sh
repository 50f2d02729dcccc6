#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang-format
  libcurl4-openssl-dev libssl-dev openssl libwslay-dev
  libsimdjson-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libhowardhinnant-date-dev tzdata libkeyutils-dev keyutils libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-aiohttp
  util-linux nodejs time valgrind linux-perf
  ccache clang libclang-rt-14-dev
  libncurses-dev tmux
  libsecret-1-dev gnome-keyring dbus dbus-user-session libglib2.0-bin
  man-db bash-completion zsh
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
