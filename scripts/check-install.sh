#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what a user and a C++ program get from
# it: the binary runs and is stripped, the manual page renders without warnings, the shell completions load,
# and the example program builds against the installed CMake package.
#   bash scripts/check-install.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: check-install.sh BUILD_DIR}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

echo "== installed binary"
"$prefix/bin/tollvane-cli" --version
# Installed stripped: no symbol table and no debug sections (the build keeps both).
if readelf -S --wide "$prefix/bin/tollvane-cli" | grep -Eq ' \.(symtab|debug_[a-z_]+) '; then
  echo "the installed binary is not stripped" >&2
  exit 1
fi

echo "== manual page"
page="$prefix/share/man/man1/tollvane-cli.1"
MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >/dev/null 2>"$work/man-warnings"
if [ -s "$work/man-warnings" ]; then
  cat "$work/man-warnings" >&2
  echo "the manual page has warnings" >&2
  exit 1
fi
MANWIDTH=80 man -E UTF-8 -l "$page" | grep -q 'TOLLVANE_DEBUG'

echo "== shell completions"
bash -c 'source "$1" && complete -p tollvane-cli' _ "$prefix/share/bash-completion/completions/tollvane-cli"
zsh -n "$prefix/share/zsh/site-functions/_tollvane-cli"
test "$(zsh -f -c 'fpath=("$1" $fpath); autoload -U compinit && compinit -u -d "$2" && print -r -- $_comps[tollvane-cli]' \
  _ "$prefix/share/zsh/site-functions" "$work/zcompdump")" = _tollvane-cli
for doc in README.md config.example.toml; do
  test -s "$prefix/share/doc/tollvane/$doc"
done

echo "== example against the installed package"
cmake -S examples/print_account -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example" >/dev/null
test -x "$work/example/print_account"
echo "install check passed"
