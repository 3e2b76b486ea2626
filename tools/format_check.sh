#!/bin/bash
# Usage: tools/format_check.sh [--fix] [FILE...]
# Checks that the C and C++ sources follow .clang-format, with clang-format 14 (Debian 12's;
# another version formats some constructs differently, so none other is accepted). Without
# files it checks every tracked source under include/, src/, test/, bench/, tools/ and
# fuzz/. --fix rewrites the files in place instead. Exits 1 when a file is not formatted,
# or when there was nothing to check.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi

format=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1 &&
     "$candidate" --version | grep -qE 'version 14\.'; then
    format=$candidate
    break
  fi
done
if [ -z "$format" ]; then
  echo "format_check: clang-format 14 is not installed (./build.sh installs it)" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'include/*.h' 'src/*.h' 'src/*.cc' 'test/*.h' \
    'test/*.cc' 'test/*.c' 'bench/*.h' 'bench/*.cc' 'tools/*.h' 'tools/*.cc' 'fuzz/*.h' \
    'fuzz/*.cc')
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "format_check: no sources found: nothing was checked" >&2
  exit 1
fi

if [ $fix -eq 1 ]; then
  "$format" -i --style=file "${files[@]}"
  echo "format_check: formatted ${#files[@]} files"
  exit 0
fi

bad=()
for f in "${files[@]}"; do
  "$format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "format_check: ${#bad[@]} of ${#files[@]} files differ from .clang-format" \
       "(tools/format_check.sh --fix rewrites them):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "format_check: ${#files[@]} files formatted"
