#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless the shared library's dynamic symbol table defines exactly the
# symbols named after it.
# usage: check_exports.sh <library> <symbol>...
set -eu
lib=$1
shift
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
expected=$(printf '%s\n' "$@" | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exports of $lib differ from the expected list"
  echo "--- expected"; echo "$expected"
  echo "--- actual"; echo "$actual"
  exit 1
fi
echo "$lib exports exactly: $(echo $expected)"
