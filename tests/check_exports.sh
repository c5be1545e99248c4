#!/bin/sh
# The shared library exports exactly the functions the public header
# declares, and nothing else (no C++ symbols leak through).
set -eu
lib=$1
header=$2
want=$(sed -n 's/.*BRISKLINK_CALL \([A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRr]$/ {print $3}' | sort -u)
if [ "$want" != "$got" ]; then
  echo "exported symbols differ from include/brisklink.h:"
  printf '%s\n' "$want" > /tmp/exports.want.$$
  printf '%s\n' "$got" > /tmp/exports.got.$$
  diff /tmp/exports.want.$$ /tmp/exports.got.$$ || true
  rm -f /tmp/exports.want.$$ /tmp/exports.got.$$
  exit 1
fi
echo "$(printf '%s\n' "$got" | wc -l) exports match the header"
