#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says; lists the files that are not.
#   tools/check_format.sh          check (exit 1 when a file is not formatted)
#   tools/check_format.sh --fix    format them in place
# The style is pinned to clang-format 14 (Debian 12's); other versions format some constructs apart.
set -euo pipefail
cd "$(dirname "$0")/.."
want=14
if ! command -v clang-format >/dev/null; then
  echo "[format] clang-format is not installed (Debian package clang-format)" >&2
  exit 1
fi
have=$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$have" != "$want" ]; then
  echo "[format] clang-format $have found; the style is checked with version $want, so this check is skipped" >&2
  exit 0
fi
files=$(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v '^tests/fixtures/' || true)
if [ "${1:-}" = "--fix" ]; then
  echo "$files" | xargs -P "$(nproc)" -n 20 clang-format -i
  exit 0
fi
bad=$(echo "$files" | xargs -P "$(nproc)" -n 20 sh -c 'for f; do clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh)
if [ -n "$bad" ]; then
  echo "[format] not formatted as .clang-format says (tools/check_format.sh --fix formats them):"
  echo "$bad" | sed 's/^/  /'
  exit 1
fi
echo "[format] $(echo "$files" | wc -l) files formatted"
