#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the example echo host and the load tool against it once and prints
# both summaries, the kernel's drop counter of the host's receive socket and
# the host's CPU time per echo. Meant to run inside a private network
# namespace: unshare -n sh -c 'ip link set lo up && bench/scripts/echo_figures.sh build 7400 -- --sessions 1000 --window 1'
# Usage: echo_figures.sh BUILD_DIR PORT [ECHO_ARGS...] -- LOAD_ARGS...
# PORT 0: a free port that the echo host takes from the system.
# LOAD_BIN names another load tool than the one in BUILD_DIR.
# COUNT_SYSCALLS=1 also counts the host's send and receive system calls
# (perf with the system-call tracepoints).
set -euo pipefail
build=$1
port=$2
shift 2
echo_args=()
while [[ $# -gt 0 && $1 != -- ]]; do echo_args+=("$1"); shift; done
[[ ${1:-} == -- ]] && shift

out=$(mktemp -d)
trap 'kill -TERM ${echo_pid:-} ${perf_pid:-} 2>/dev/null || true; rm -rf "$out"' EXIT
mkfifo "$out/fifo"
"$build/tools/dgramflow-echo" --port "$port" --quiet "${echo_args[@]}" >"$out/fifo" 2>"$out/echo.err" &
echo_pid=$!
read -r -t 10 line <"$out/fifo" || { echo "echo host did not start" >&2; exit 1; }
port=${line#listening }  # the port it serves, the system's choice for 0
# System calls of the host while the load runs (datagrams per call), when
# perf can read the system-call tracepoints.
perf_pid=
if [[ ${COUNT_SYSCALLS:-0} == 1 ]]; then
  perf stat -x, -e syscalls:sys_enter_sendto,syscalls:sys_enter_sendmmsg,syscalls:sys_enter_recvmmsg,syscalls:sys_enter_futex,syscalls:sys_enter_nanosleep,syscalls:sys_enter_clock_nanosleep,context-switches \
    -p "$echo_pid" -o "$out/perf.txt" &
  perf_pid=$!
  sleep 0.5
fi
# LOAD_SECONDS ends the load tool after that long (bursts whose missing
# echoes would otherwise wait for the rate budget): the drop counter and the
# host's figures are still reported.
limit=()
[[ -n ${LOAD_SECONDS:-} ]] && limit=(timeout -s INT "$LOAD_SECONDS")
"${limit[@]}" "${LOAD_BIN:-$build/tools/dgramflow-load}" --port "$port" "$@" | tee "$out/load.out" || true
if [[ -n $perf_pid ]]; then
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  awk -F, '/syscalls|context/ {sub("syscalls:sys_enter_", "", $3); printf "host system calls %s %s\n", $3, $1}' "$out/perf.txt"
fi
# The drop counter of the host's socket: last column of /proc/net/udp, local
# port in hexadecimal.
hexport=$(printf '%04X' "$port")
drops=$(awk -v p=":$hexport" '$2 ~ p"$" {print $NF}' /proc/net/udp | head -1)
kill -TERM "$echo_pid"
wait "$echo_pid" || true
echo_pid=
cat "$out/echo.err"
echoed=$(sed -n 's/.*packets echoed \([0-9]*\).*/\1/p' "$out/echo.err")
cpu=$(sed -n 's/.*cpu user \([0-9.]*\) s, system \([0-9.]*\) s.*/\1 \2/p' "$out/echo.err")
echo "kernel drops (host socket) ${drops:-?}"
if [[ -n $echoed && -n $cpu && $echoed -gt 0 ]]; then
  awk -v e="$echoed" -v c="$cpu" 'BEGIN {split(c, a, " "); printf "host cpu per echo %.2f us (user %.2f, system %.2f)\n", (a[1]+a[2])*1e6/e, a[1]*1e6/e, a[2]*1e6/e}'
fi
