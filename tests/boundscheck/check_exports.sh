#!/bin/sh
# Checks what Fenlock exports.
#   The archive: every global symbol it defines is a name its public header declares (internal
#   helpers stay local; C++-mangled names never leak).
#   The shared library (when given): its dynamic symbol table defines exactly the functions the
#   header declares, every one of them, under its plain C name, and nothing else.
# Usage: check_exports.sh <nm> <libfenlock.a> <fenlock.h> [libfenlock.so]
set -eu
nm_tool=$1 archive=$2 header=$3 shared=${4:-}

allowed=$(grep -oE '\b[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(' "$header" | tr -d '( \t' | sort -u)
# The functions: the first name followed by "(" on each declaration line (a line that starts
# with a type; attribute continuation lines are indented, macros and typedefs are left out).
functions=$(grep -E '^[A-Za-z]' "$header" | grep -vE '^(#|typedef|extern)' | grep -oE '^[^(]*\(' \
  | grep -oE '[A-Za-z_][A-Za-z0-9_]*\($' | tr -d '(' | sort -u)
# Type information of function types (_ZTIF..., _ZTSF...) is what clang's undefined-behaviour
# sanitizer emits for its checks of indirect calls; it names no function of the library.
defined=$("$nm_tool" -g --defined-only "$archive" | awk 'NF == 3 && $3 !~ /^_ZT[IS]F/ { print $3 }' | sort -u)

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

if [ -n "$shared" ]; then
  exported=$("$nm_tool" -D --defined-only "$shared" | awk 'NF == 3 { print $3 }' | sed 's/@.*//' | sort -u)
  missing=$(printf '%s\n' "$functions" | grep -vxF "$exported" || true)
  extra=$(printf '%s\n' "$exported" | grep -vxF "$functions" || true)
  for name in $missing; do
    echo "not exported by $(basename "$shared"): $name"
    status=1
  done
  for name in $extra; do
    echo "exported by $(basename "$shared") but not a Fenlock function: $name"
    status=1
  done
  if [ -z "$missing" ] && [ -z "$extra" ]; then
    echo "$(printf '%s\n' "$exported" | wc -l) names exported by $(basename "$shared"): every Fenlock function, nothing else"
  fi
fi
exit $status
