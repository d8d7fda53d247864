#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs one consumer of the library the way a user would.
#   consumer.sh install BUILD_DIR WORK_DIR
#       installs BUILD_DIR into WORK_DIR/prefix (a fresh one); the install
#       manifest goes to WORK_DIR, and BUILD_DIR keeps the one of the user's
#       own last install (make uninstall reads it)
#   consumer.sh uninstall SOURCE_DIR WORK_DIR
#       removes that install again as make uninstall does, and checks that
#       nothing of it is left
#   consumer.sh find_package|pkg-config|add_subdirectory SOURCE_DIR WORK_DIR CXX
#       builds tests/consumers/common/RoundTrip.cpp against WORK_DIR/prefix
#       (find_package, pkg-config) or the source tree (add_subdirectory) and
#       runs it on a free UDP port (tools/free-udp-port.sh): a real echo round
#       trip; and tests/consumers/common/ClientOnly.cpp linked with the peer
#       library alone, against another free port where nothing answers
# DGF_CONSUMER_PREFIX names another installed tree than WORK_DIR/prefix (the
# unpacked Debian packages). GoogleTest and Google Benchmark are hidden from
# the consumers' builds: a consumer must not need them.
set -eu
mode=$1
case $mode in
install)
  build=$2 work=$3
  rm -rf "$work/prefix"
  mkdir -p "$work"
  manifest=$build/install_manifest.txt
  rm -f "$work/user_manifest.txt"
  [ ! -f "$manifest" ] || cp -p "$manifest" "$work/user_manifest.txt"
  cmake --install "$build" --prefix "$work/prefix" >/dev/null
  mv "$manifest" "$work/install_manifest.txt"
  [ ! -f "$work/user_manifest.txt" ] || mv "$work/user_manifest.txt" "$manifest"
  test -f "$work/prefix/include/dgramflow/ClientPeer.h"
  test -f "$work/prefix/lib/cmake/DgramFlow/DgramFlowConfig.cmake"
  echo "installed into $work/prefix"
  exit 0 ;;
uninstall)
  src=$2 work=$3
  cmake -DDGF_MANIFEST="$work/install_manifest.txt" -P "$src/cmake/Uninstall.cmake"
  left=$(find "$work/prefix" -type f -o -type l)
  [ -z "$left" ] || { echo "left after uninstall:"; echo "$left"; exit 1; }
  ours=$(find "$work/prefix" -type d -iname '*dgramflow*')
  [ -z "$ours" ] || { echo "directories left after uninstall:"; echo "$ours"; exit 1; }
  echo "uninstalled: nothing of the install is left in $work/prefix"
  exit 0 ;;
esac
src=$2 work=$3 cxx=$4
prefix=${DGF_CONSUMER_PREFIX:-$work/prefix}
dir=$work/$mode
rm -rf "$dir"
mkdir -p "$dir"
no_test_libs="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
case $mode in
find_package)
  cmake -S "$src/tests/consumers/find_package" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" $no_test_libs >"$dir/configure.log" ||
    { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j 4 >"$dir/build.log" || { cat "$dir/build.log"; exit 1; } ;;
add_subdirectory)
  cmake -S "$src/tests/consumers/add_subdirectory" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Release -DDGRAMFLOW_SOURCE_DIR="$src" $no_test_libs >"$dir/configure.log" ||
    { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j 4 >"$dir/build.log" || { cat "$dir/build.log"; exit 1; } ;;
pkg-config)
  command -v pkg-config >/dev/null || { echo "pkg-config not installed"; exit 77; }
  # lib/pkgconfig, or lib/<multiarch>/pkgconfig under /usr.
  PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name dgramflow.pc | head -n 1)")
  export PKG_CONFIG_PATH
  pkg-config --modversion dgramflow dgramflow-client
  # shellcheck disable=SC2046
  "$cxx" -std=c++17 -O1 -o "$dir/roundtrip" "$src/tests/consumers/common/RoundTrip.cpp" -I"$src/examples" \
    $(pkg-config --cflags dgramflow dgramflow-client) $(pkg-config --libs dgramflow dgramflow-client) \
    -Wl,-rpath,"$(pkg-config --variable=libdir dgramflow)"
  "$cxx" -std=c++17 -O1 -o "$dir/clientonly" "$src/tests/consumers/common/ClientOnly.cpp" \
    $(pkg-config --cflags --libs dgramflow-client) ;;
*)
  echo "consumer.sh: unknown mode $mode" >&2
  exit 2 ;;
esac
# The programs write their logs beside themselves; run them from their folder.
# Two free ports: one where nothing answers, one for the round trip.
port=$("$src/tools/free-udp-port.sh" 2)
cd "$dir"
./clientonly "$port"
./roundtrip $((port + 1))
