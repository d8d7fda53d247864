#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: the example echo host on one port and the load tool against
# it for about ten seconds; prints the load tool's summary and the host's,
# and writes the run's report as one HTML page, BUILD_DIR/demo-report.html.
# Usage: tools/demo.sh BUILD_DIR [PORT]
set -euo pipefail
build=${1:-build}
port=${2:-7400}
echo_bin="$build/tools/dgramflow-echo"
load_bin="$build/tools/dgramflow-load"
report="$build/demo-report.html"

fifo=$(mktemp -u)
mkfifo "$fifo"
"$echo_bin" --port "$port" --quiet >"$fifo" &
echo_pid=$!
trap 'kill -TERM $echo_pid 2>/dev/null || true; rm -f "$fifo"' EXIT
if ! read -r -t 10 line <"$fifo" || [[ $line != "listening $port" ]]; then
  echo "demo: the echo host did not start on port $port" >&2
  exit 1
fi
echo "demo: dgramflow-echo $line (pid $echo_pid)"

# 1000 sessions, each 150 single packets of 64 bytes one at a time and one
# 16 KiB stream, spread over 9 s: 187 data datagrams per session, within the
# module's budget of 200.
status=0
"$load_bin" --port "$port" --sessions 1000 --packets 150 --size 64 --window 1 \
  --acked-share 0.5 --streams 1 --stream-bytes 16384 --duration 9 --report "$report" || status=$?

kill -TERM "$echo_pid"
wait "$echo_pid" || true
[ ! -s "$report" ] || echo "demo: the run's report, charts and all: $report (open it in a browser)"

trap - EXIT
rm -f "$fifo"
exit $status
