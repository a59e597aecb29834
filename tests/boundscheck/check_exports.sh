#!/bin/sh
# Fails when the Fenlock archive defines a global symbol that is not one of the names its
# public header declares (internal helpers must stay local; C++-mangled names never leak).
# Usage: check_exports.sh <nm> <libfenlock.a> <fenlock.h>
set -eu
nm_tool=$1 archive=$2 header=$3

allowed=$(grep -oE '\b[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(' "$header" | tr -d '( \t' | sort -u)
defined=$("$nm_tool" -g --defined-only "$archive" | awk 'NF == 3 { print $3 }' | sort -u)

if [ -z "$defined" ]; then
  echo "no global symbol defined in $archive"
  exit 1
fi

status=0
for name in $defined; do
  if ! printf '%s\n' "$allowed" | grep -qxF "$name"; then
    echo "unexpected global symbol: $name"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$(printf '%s\n' "$defined" | wc -l) global symbols, all declared in fenlock.h"
exit $status
