#!/bin/sh
# SPDX-License-Identifier: MIT
# Cross-platform echo over loopback: an echo host built for one system
# against a load tool built for the other (the Windows one under Wine).
# Starts the echo host on a port that the system chooses (--port 0), waits
# for its "listening PORT" line, runs the load tool against that port once
# for every option string given (one argument per run, its
# words split by spaces), then stops the echo host with SIGINT and prints its
# summary. Fails when the host does not come up, when any load run fails, or
# when the host does not stop cleanly. The two commands are split into words
# as well (a program, optionally after its runner: "wine path/prog.exe").
# usage: cross_echo.sh "<echo host command>" "<load tool command>" "<load options>"...
set -u
echo_cmd=$1 load_cmd=$2
shift 2
for cmd in "$echo_cmd" "$load_cmd"; do
  prog=${cmd##* }
  if [ ! -f "$prog" ]; then
    echo "cross_echo: no program $prog (make win32 builds the native tree first)"
    exit 1
  fi
done
dir=$(mktemp -d)
echo_pid=
stop_echo() {
  [ -n "$echo_pid" ] || return 0
  kill -INT "$echo_pid" 2>/dev/null
  i=0
  while kill -0 "$echo_pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  if kill -0 "$echo_pid" 2>/dev/null; then
    echo "cross_echo: the echo host did not stop on SIGINT"
    kill -KILL "$echo_pid" 2>/dev/null
    wait "$echo_pid" 2>/dev/null
    echo_pid=
    return 1
  fi
  wait "$echo_pid"
  rc=$?
  echo_pid=
  return $rc
}
trap 'stop_echo; rm -rf "$dir"' EXIT
trap 'exit 1' INT TERM  # a time-out of the test stops the echo host too

: >"$dir/out"  # there before the first look at it
# shellcheck disable=SC2086  # the command's words
$echo_cmd --port 0 --quiet >"$dir/out" 2>"$dir/err" </dev/null &
echo_pid=$!
i=0
until port=$(tr -d '\r' <"$dir/out" | sed -n 's/^listening \([0-9][0-9]*\)$/\1/p') && [ -n "$port" ]; do
  if ! kill -0 "$echo_pid" 2>/dev/null || [ $i -ge 300 ]; then
    echo "cross_echo: the echo host did not report the port it listens on"
    cat "$dir/out" "$dir/err"
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
echo "cross_echo: $echo_cmd: $(tr -d '\r' <"$dir/out")"

status=0
for run in "$@"; do
  echo "cross_echo: $load_cmd --port $port $run"
  # shellcheck disable=SC2086  # the command's and the run's words
  $load_cmd --port "$port" $run || status=1
done

stop_echo || { echo "cross_echo: the echo host exited with an error"; status=1; }
cat "$dir/err"
exit $status
