#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# DgramFlow echo hosts behind nginx's UDP balancer (tools/cluster/cluster.sh),
# with the load tool through the balancer. One case per run:
#   spread     every echo comes back, and every echo host gets at least a
#              fifth of its share of the sessions
#   stop       echo host 2 is stopped mid-run: only its own sessions are lost
#              (the load tool reports them as time-outs, with every message
#              they had not got back), the others lose no echo
#   reconnect  the same with --reconnect: the lost sessions open new ones on
#              the echo hosts left and every message comes back
# Exit status 77 (skipped) when nginx or its stream module is missing.
# usage: cluster_check.sh BUILD_DIR PORT CASE
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$1 port=$2 case=$3
load=$build/tools/dgramflow-load
backends=3

if [[ ${4:-} != --inside ]]; then
  extra=()
  # The stop cases run the clocks 20 times faster: a session times out
  # 84 s of protocol time after its server falls silent, about 4 s here.
  [[ $case != spread ]] && extra=(--time-scale 20)
  exec "$here/../../tools/cluster/cluster.sh" --build "$build" --port "$port" --backends $backends "${extra[@]}" \
    -- "$0" "$build" "$port" "$case" --inside
fi

# From here on inside the cluster: DGF_CLUSTER_PORT and DGF_CLUSTER_DIR are set.
fail() {
  echo "cluster_check: FAILED: $*"
  echo "cluster_check: the balancer's error log:"
  sed 's/^/  /' "$DGF_CLUSTER_DIR/error.log"
  exit 1
}
# The value of a number or word field of the load tool's JSON line.
field() { sed -n "s/.*\"$1\":\\([0-9a-z.]*\\).*/\\1/p" "$DGF_CLUSTER_DIR/load.json"; }
opened() { grep -c '^open ' "$DGF_CLUSTER_DIR/backend-$1.out"; }
# One worker thread: with several, a few of the load tool's sessions in a
# burst of hundreds have now and then found their local port already used by
# another session's socket, so the server saw one peer for both and never
# answered the second; that fault is the peer side's, not the balancer's,
# and this test is about the balancer.
run_load() {
  "$load" --port "$DGF_CLUSTER_PORT" --json --threads 1 "$@" >"$DGF_CLUSTER_DIR/load.out"
  local rc=$?
  cat "$DGF_CLUSTER_DIR/load.out"
  tail -n 1 "$DGF_CLUSTER_DIR/load.out" >"$DGF_CLUSTER_DIR/load.json"
  return $rc
}

case $case in
  spread)
    sessions=600
    run_load --sessions $sessions --packets 20 --window 2 --streams 1 --stream-bytes 4000 ||
      fail "the load tool did not get every echo back through the balancer"
    [[ $(field echoed) == $(field messages) && $(field messages) -eq $((sessions * 21)) ]] ||
      fail "echoed $(field echoed) of $(field messages) messages"
    total=0
    for ((i = 1; i <= backends; i++)); do
      n=$(opened $i)
      total=$((total + n))
      echo "cluster_check: echo host $i opened $n sessions"
      ((n * 5 * backends >= sessions)) || fail "echo host $i has $n sessions, less than a fifth of its share"
    done
    ((total == sessions)) || fail "the echo hosts opened $total sessions for $sessions peers"
    ;;

  stop|reconnect)
    sessions=300
    opts=(--sessions $sessions --packets 60 --window 1 --duration 6 --time-scale 20)
    [[ $case == reconnect ]] && opts+=(--reconnect)
    run_load "${opts[@]}" &
    load_pid=$!
    # Mid-run: once every session is open, and at least a second in.
    sleep 1
    for ((n = 0; n < 50 && $(opened 1) + $(opened 2) + $(opened 3) < sessions; n++)); do sleep 0.1; done
    lost=$(opened 2)
    kill -TERM "$(cat "$DGF_CLUSTER_DIR/backend-2.pid")"
    echo "cluster_check: echo host 2 stopped with its $lost sessions"
    wait $load_pid
    rc=$?
    ((lost > 0)) || fail "echo host 2 had no session to lose"
    [[ $(field sessions_opened) == "$sessions" ]] || fail "only $(field sessions_opened) sessions opened"
    [[ $(field server_timeouts) == "$lost" ]] ||
      fail "$(field server_timeouts) sessions timed out, not the $lost of the stopped echo host"
    (($(field wrong) == 0 && $(field duplicated) == 0)) || fail "wrong or duplicated echoes"
    for i in 1 3; do
      ! grep -q '^timeout ' "$DGF_CLUSTER_DIR/backend-$i.out" || fail "echo host $i timed a session out"
    done
    missing=$(($(field missing_acknowledged) + $(field missing_unacknowledged)))
    if [[ $case == stop ]]; then
      ((rc == 1)) || fail "the load tool did not report the lost messages (exit status $rc)"
      ((missing > 0 && missing == $(field missing_timed_out))) ||
        fail "$missing messages missing, $(field missing_timed_out) of them in sessions that timed out"
      (($(opened 1) + $(opened 3) == sessions - lost)) || fail "the other echo hosts opened sessions again"
    else
      ((rc == 0 && missing == 0)) || fail "$missing messages did not come back after the reconnects"
      (($(field reconnects) >= lost)) || fail "$(field reconnects) reconnects for $lost lost sessions"
      (($(opened 1) + $(opened 3) >= sessions)) ||
        fail "the echo hosts left opened $(($(opened 1) + $(opened 3))) sessions, not $sessions"
    fi
    ;;

  *) echo "cluster_check: unknown case $case"; exit 2 ;;
esac
echo "cluster_check: $case OK"
