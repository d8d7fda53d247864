#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages as a user gets them, without installing anything into
# the system: `make package` into WORK_DIR/build, a check of what each
# package holds and depends on, the three unpacked (dpkg-deb -x) into
# WORK_DIR/root, and then consumers built against that tree alone:
#   - the examples, with find_package(DgramFlow) (examples/CMakeLists.txt on
#     its own), their echo_client run against the unpacked dgramflow-echo;
#   - the pkg-config consumer of tests/consumers (consumer.sh), whose round
#     trip runs host and client in one process.
# The servers take free ports (dgramflow-echo --port 0; consumer.sh).
# usage: package_check.sh SOURCE_DIR WORK_DIR CXX VERSION SOVERSION
# Exit status 77 (skipped) without dpkg-deb.
set -eu
src=$1 work=$2 cxx=$3 version=$4 soversion=$5
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not installed: not a Debian system"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
build=$work/build root=$work/root

# The packages, made as `make package` makes them (not in the make of the
# test run that may have started this).
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$src" package PACKAGE_BUILD="$build" JOBS=4 \
  >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
arch=$(dpkg --print-architecture)
runtime=$build/packages/libdgramflow${soversion}_${version}_$arch.deb
dev=$build/packages/libdgramflow-dev_${version}_$arch.deb
tools=$build/packages/dgramflow-tools_${version}_$arch.deb

failed=0
fail() { echo "FAILED: $*"; failed=1; }
# has DEB PATTERN...: each pattern (a grep -E expression) matches a path in DEB.
has() {
  deb=$1; shift
  for pattern in "$@"; do
    dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -Eq "$pattern" || fail "$(basename "$deb") holds no $pattern"
  done
}
# lacks DEB PATTERN: no path of DEB matches.
lacks() { ! dpkg-deb -c "$1" | awk '{ print $6 }' | grep -Eq "$2" || fail "$(basename "$1") holds $2"; }
for deb in "$runtime" "$dev" "$tools"; do
  [ -f "$deb" ] || { echo "FAILED: no $deb"; ls "$build/packages"; exit 1; }
done
has "$runtime" '/usr/lib/.*/libDgramFlow\.so\.'"$soversion"'$' '/usr/lib/.*/libWirevale\.so\.'"$soversion"'$' \
  '/usr/share/doc/.*/LICENSE$'
lacks "$runtime" '/include/|\.so$|\.a$|/bin/'
has "$dev" '/usr/include/dgramflow/DgramFlow\.h$' '/usr/include/dgramflow/ClientPeer\.h$' \
  '/usr/lib/.*/libDgramFlow\.so$' '/usr/lib/.*/libdgramflow_client\.a$' \
  '/usr/lib/.*/cmake/DgramFlow/DgramFlowConfig\.cmake$' '/usr/lib/.*/pkgconfig/dgramflow\.pc$' \
  '/usr/lib/.*/pkgconfig/dgramflow-client\.pc$'
lacks "$dev" '\.so\.'
has "$tools" '/usr/bin/dgramflow-echo$' '/usr/bin/dgramflow-load$' '/usr/share/dgramflow/wireshark/dgramflow\.lua$'
for deb in "$dev" "$tools"; do
  dpkg-deb -f "$deb" Depends | grep -q "libdgramflow$soversion (= $version)" ||
    fail "$(basename "$deb") does not depend on libdgramflow$soversion (= $version)"
done
echo "packages: $(cd "$build/packages" && ls ./*.deb | tr '\n' ' ')"

for deb in "$runtime" "$dev" "$tools"; do dpkg-deb -x "$deb" "$root"; done

# The unpacked tools load the unpacked libraries (their rpath leads there).
loads_unpacked() { ldd "$1" | grep -q "libDgramFlow.so.$soversion => $root/"; }
loads_unpacked "$root/usr/bin/dgramflow-echo" ||
  { ldd "$root/usr/bin/dgramflow-echo"; fail "the unpacked dgramflow-echo does not load the unpacked libDgramFlow"; }

# The examples against the unpacked tree.
no_test_libs="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
# shellcheck disable=SC2086
cmake -S "$src/examples" -B "$work/examples" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root/usr" $no_test_libs >"$work/examples.log" 2>&1 &&
  cmake --build "$work/examples" -j 4 >>"$work/examples.log" 2>&1 || { cat "$work/examples.log"; exit 1; }
loads_unpacked "$work/examples/echo_host" ||
  { ldd "$work/examples/echo_host"; fail "the example host does not load the unpacked libDgramFlow"; }

(cd "$root/usr/bin" && exec ./dgramflow-echo --port 0 --quiet) >"$work/echo.out" 2>&1 &
echo_pid=$!
trap 'kill $echo_pid 2>/dev/null || true' EXIT
tries=0
until port_echo=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$work/echo.out") && [ -n "$port_echo" ]; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] && kill -0 $echo_pid 2>/dev/null || { cat "$work/echo.out"; echo "FAILED: the unpacked dgramflow-echo did not start"; exit 1; }
  sleep 0.1
done
"$work/examples/echo_client" 127.0.0.1 "$port_echo" || fail "the example client built against the packages"
kill $echo_pid
wait $echo_pid || fail "the unpacked dgramflow-echo did not stop cleanly"
trap - EXIT

# The pkg-config consumer against the unpacked tree.
if command -v pkg-config >/dev/null; then
  DGF_CONSUMER_PREFIX=$root/usr sh "$src/tests/scripts/consumer.sh" pkg-config "$src" "$work" "$cxx" ||
    fail "the pkg-config consumer built against the packages"
else
  echo "pkg-config not installed: no pkg-config consumer"
fi

[ $failed -eq 0 ] || exit 1
echo "packages ok"
