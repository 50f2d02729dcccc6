#!/usr/bin/env bash
# Checks the layout of the C and C++ sources against .clang-format.
#   scripts/check-format.sh            every tracked source file
#   scripts/check-format.sh REF        only the files changed since REF (e.g. origin/main)
# Prints each file that differs and the command that fixes it; exits 1 if any does.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -gt 0 ]]; then
  mapfile -t files < <(git diff --name-only --diff-filter=d "$1" -- '*.cpp' '*.hpp' '*.c' '*.h')
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.c' '*.h')
fi

# Files checked in batches, one batch per core at a time.
mapfile -t unformatted < <(
  if [[ ${#files[@]} -gt 0 ]]; then
    printf '%s\0' "${files[@]}" |
      xargs -0 -n 16 -P "$(nproc)" sh -c \
        'for f; do clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' check
  fi | sort
)

if [[ ${#unformatted[@]} -gt 0 ]]; then
  echo "not laid out as .clang-format says (${#unformatted[@]} files):"
  printf '  %s\n' "${unformatted[@]}"
  echo "fix with: clang-format -i ${unformatted[*]}"
  exit 1
fi
echo "layout: ${#files[@]} files as .clang-format says"
