#!/bin/sh
# Usage: check_exports.sh LIBRARY EXPORTS_DIR
# The library's dynamic symbols must equal the union of built/*.txt, and every
# built name must be one of all.txt (the whole interface the library will have).
set -eu
lib=$1
dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
LC_ALL=C
export LC_ALL
nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwiDdBbRrVv]$/ {print $3}' | sed 's/@.*//' | sort -u > "$tmp/actual"
cat "$dir"/built/*.txt 2>/dev/null | grep -v '^#' | grep -v '^$' | sort -u > "$tmp/built"
sort -u "$dir/all.txt" > "$tmp/all"
status=0
if ! comm -23 "$tmp/built" "$tmp/all" | grep . > "$tmp/unknown"; then :; else
  echo "built names that are not part of the interface:"; cat "$tmp/unknown"; status=1
fi
if ! cmp -s "$tmp/actual" "$tmp/built"; then
  echo "exported but not listed as built:"; comm -23 "$tmp/actual" "$tmp/built"
  echo "listed as built but not exported:"; comm -13 "$tmp/actual" "$tmp/built"
  status=1
fi
[ $status -eq 0 ] && echo "exports: $(wc -l < "$tmp/actual") names, as listed"
exit $status
