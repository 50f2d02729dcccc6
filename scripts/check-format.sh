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

unformatted=()
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done

if [[ ${#unformatted[@]} -gt 0 ]]; then
  echo "not laid out as .clang-format says (${#unformatted[@]} files):"
  printf '  %s\n' "${unformatted[@]}"
  echo "fix with: clang-format -i ${unformatted[*]}"
  exit 1
fi
echo "layout: ${#files[@]} files as .clang-format says"
