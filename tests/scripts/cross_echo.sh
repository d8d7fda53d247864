#!/bin/sh
# Cross-platform echo: the Windows echo host (dgramflow-echo.exe under Wine)
# against the native load tool over loopback. Starts the echo host on PORT,
# waits for its "listening PORT" line, runs the load tool once for every
# option string given (one argument per run, its words split by spaces),
# then stops the echo host with SIGINT and prints its summary. Fails when the
# host does not come up, when any load run fails, or when the host does not
# stop cleanly.
# usage: cross_echo.sh <wine> <dgramflow-echo.exe> <dgramflow-load> <port> "<load options>"...
set -u
wine=$1 echo_exe=$2 load=$3 port=$4
shift 4
if [ ! -x "$load" ]; then
  echo "cross_echo: no native load tool at $load (build the native tree first: make build)"
  exit 1
fi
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

"$wine" "$echo_exe" --port "$port" --quiet >"$dir/out" 2>"$dir/err" </dev/null &
echo_pid=$!
i=0
until tr -d '\r' <"$dir/out" | grep -qx "listening $port"; do
  if ! kill -0 "$echo_pid" 2>/dev/null || [ $i -ge 300 ]; then
    echo "cross_echo: the echo host did not report listening on port $port"
    cat "$dir/out" "$dir/err"
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
echo "cross_echo: $(tr -d '\r' <"$dir/out") (dgramflow-echo.exe under Wine)"

status=0
for run in "$@"; do
  echo "cross_echo: dgramflow-load --port $port $run"
  # shellcheck disable=SC2086  # one run's options, split into words
  "$load" --port "$port" $run || status=1
done

stop_echo || { echo "cross_echo: the echo host exited with an error"; status=1; }
cat "$dir/err"
exit $status
