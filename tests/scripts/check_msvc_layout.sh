#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless the public interfaces, compiled for 32-bit Windows under
# Microsoft's C++ ABI, have every virtual operation in the slot listed in
# tests/abi/msvc_slots.txt (slot numbers from 1, as in the interface
# comments). Uses clang's Microsoft ABI: the layout that a host built with
# Microsoft's compiler sees.
# usage: check_msvc_layout.sh <clang++> <source dir>
set -eu
clang=$1 src=$2
actual=$("$clang" --target=i686-pc-windows-msvc -fms-extensions -std=c++17 -I"$src/include" \
  -c -o /dev/null -Xclang -fdump-vtable-layouts "$src/tests/abi/MsvcLayout.cpp" 2>&1 |
  awk '/^VFTable for / {cls=$3; gsub(/\047/, "", cls); t=1; next}
       t && /^ *[0-9]+ \| / {
         n=$1; sub(/^ *[0-9]+ \| /, ""); if ($0 ~ / RTTI$/) next;
         sub(/ \[pure\]$/, ""); print cls " " n " " $0; next}
       {t=0}')
expected=$(sed '/^#/d' "$src/tests/abi/msvc_slots.txt")
if [ "$actual" != "$expected" ]; then
  echo "slots under Microsoft's ABI differ from tests/abi/msvc_slots.txt"
  printf '%s\n' "$expected" > /tmp/msvc_slots.expected.$$
  printf '%s\n' "$actual" | diff /tmp/msvc_slots.expected.$$ - || true
  rm -f /tmp/msvc_slots.expected.$$
  exit 1
fi
echo "slots under Microsoft's ABI: $(printf '%s\n' "$actual" | wc -l) operations as listed"
