#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless a Windows DLL exports exactly the names given and imports only
# DLLs of the allowed list (names compared without regard to case).
# usage: check_pe.sh <objdump> <dll> "<export;...>" "<allowed dll;...>"
set -eu
objdump=$1 dll=$2
expected=$(printf '%s\n' "$3" | tr ';' '\n' | sort -u)
dump=$("$objdump" -p "$dll")
# The name table: "[Ordinal/Name Pointer] Table" then lines "[ n] name".
actual=$(printf '%s\n' "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^\t\[/ {print $NF; next} t {t=0}' | sort -u)
status=0
if [ "$actual" != "$expected" ]; then
  echo "exports of $dll differ from the expected list"
  echo "--- expected"; echo "$expected"
  echo "--- actual"; echo "$actual"
  status=1
fi
allowed=$(printf '%s\n' "$4" | tr ';' '\n' | tr '[:upper:]' '[:lower:]')
imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print $NF}')
for imp in $imports; do
  if ! printf '%s\n' "$allowed" | grep -qx "$(printf '%s' "$imp" | tr '[:upper:]' '[:lower:]')"; then
    echo "$dll imports $imp, which is not a system DLL"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$dll exports exactly: $(echo $expected); imports: $(echo $imports)"
exit $status
