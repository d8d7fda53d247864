#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# DgramFlow echo hosts behind a UDP balancer (tools/cluster/cluster.sh), nginx
# or the kernel's DNAT, with the load tool through the balancer. One case per
# run:
#   spread     every echo comes back, and every echo host gets at least a
#              fifth of its share of the sessions; the peers come from four
#              addresses, and in dnat mode the hosts see them, each address
#              at every host, one session per address and port
#   stop       echo host 2 is stopped mid-run (in dnat mode also removed from
#              the map): only its own sessions are lost (the load tool reports
#              them as time-outs, with every message they had not got back),
#              the others lose no echo
#   reconnect  the same with --reconnect: the lost sessions open new ones on
#              the echo hosts left and every message comes back
#   add        a fourth echo host joins the balancer mid-run (dnat: the map
#              changes; nginx: the configuration is rewritten and reloaded);
#              sessions opened after the change reach it. In dnat mode every
#              live session carries on where it was and nothing is lost.
#              nginx's reload breaks sessions: there the case reconnects them
#              (--reconnect), checks that the live ones carry on to their last
#              echo, and reports how many broke
# Exit status 77 (skipped) when the mode cannot run here: nginx or its stream
# module missing; for dnat, not root, no nft or no network namespaces.
# usage: cluster_check.sh BUILD_DIR PORT CASE [nginx|dnat]
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${1:-} != --inside ]]; then
  build=$1 port=$2 case=$3 mode=${4:-nginx}
  extra=()
  # The other cases run the clocks 20 times faster: a session times out
  # 84 s of protocol time after its server falls silent, about 4 s here.
  [[ $case != spread ]] && extra+=(--time-scale 20)
  [[ $case == add ]] && extra+=(--standby 1)
  # The peers of the spread case come from four addresses, as from four machines.
  [[ $case == spread ]] && extra+=(--clients 4)
  exec "$here/../../tools/cluster/cluster.sh" --mode "$mode" --build "$build" --port "$port" --backends 3 \
    "${extra[@]}" -- "$0" --inside "$build" "$case"
fi

# From here on inside the cluster: the DGF_CLUSTER_* variables are set.
build=$2 case=$3 mode=$DGF_CLUSTER_MODE
load=$build/tools/dgramflow-load
backends=3
fail() {
  echo "cluster_check: FAILED: $*"
  if [[ $mode == nginx ]]; then
    echo "cluster_check: the balancer's error log:"
    sed 's/^/  /' "$DGF_CLUSTER_DIR/error.log"
  fi
  exit 1
}
# The value of a number or word field of a load tool's JSON line: field NAME
# [RUN] (RUN: the name given to run_load, default load).
field() { sed -n "s/.*\"$1\":\\([0-9a-z.]*\\).*/\\1/p" "$DGF_CLUSTER_DIR/${2:-load}.json"; }
opened() { grep -c '^open ' "$DGF_CLUSTER_DIR/backend-$1.out"; }
opened_all() { local i n=0; for ((i = 1; i <= $1; i++)); do n=$((n + $(opened $i))); done; echo $n; }
pid_of() { cat "$DGF_CLUSTER_DIR/backend-$1.pid"; }
# Mid-run: once every one of N sessions is open on the first H echo hosts,
# and at least a second in.
wait_open() {
  sleep 1
  local n
  for ((n = 0; n < 50 && $(opened_all $2) < $1; n++)); do sleep 0.1; done
}
# One worker thread: with several, a few of the load tool's sessions in a
# burst of hundreds have now and then found their local port already used by
# another session's socket, so the server saw one peer for both and never
# answered the second; that fault is the peer side's, not the balancer's,
# and this test is about the balancer.
# run_load NAME ARGS...: the load tool's output in NAME.out, its JSON line in
# NAME.json.
run_load() {
  local name=$1
  shift
  "$load" --host "$DGF_CLUSTER_HOST" --port "$DGF_CLUSTER_PORT" --json --threads 1 "$@" \
    >"$DGF_CLUSTER_DIR/$name.out"
  local rc=$?
  sed "s/^/$name: /" "$DGF_CLUSTER_DIR/$name.out"
  tail -n 1 "$DGF_CLUSTER_DIR/$name.out" >"$DGF_CLUSTER_DIR/$name.json"
  return $rc
}
no_timeouts_on() {
  local i
  for i in "$@"; do
    ! grep -q '^timeout ' "$DGF_CLUSTER_DIR/backend-$i.out" || fail "echo host $i timed a session out"
  done
}

case $case in
  spread)
    sessions=600
    run_load load --sessions $sessions --packets 20 --window 2 --streams 1 --stream-bytes 4000 \
      --from "$DGF_CLUSTER_CLIENT_HOSTS" ||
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
    if [[ $mode == dnat ]]; then
      # The peers' own addresses, each at every host, and a session per
      # address and port.
      peers=$(cat "$DGF_CLUSTER_DIR"/backend-*.out | sed -n 's/^open [0-9]* //p')
      others=$(grep -cvE "^(${DGF_CLUSTER_CLIENT_HOSTS//,/|}):[0-9]+\$" <<<"$peers")
      ((others == 0)) || fail "$others sessions came from other addresses than the peers' $DGF_CLUSTER_CLIENT_HOSTS"
      distinct=$(sort -u <<<"$peers" | grep -c .)
      ((distinct == sessions)) || fail "$distinct peer addresses and ports for $sessions sessions"
      for ((i = 1; i <= backends; i++)); do
        for a in ${DGF_CLUSTER_CLIENT_HOSTS//,/ }; do
          grep -q "^open [0-9]* $a:" "$DGF_CLUSTER_DIR/backend-$i.out" || fail "echo host $i saw no peer of $a"
        done
      done
      echo "cluster_check: the echo hosts saw $distinct peers, from $DGF_CLUSTER_CLIENT_HOSTS, each address at every host"
    fi
    ;;

  stop|reconnect)
    sessions=300
    opts=(--sessions $sessions --packets 60 --window 1 --duration 6 --time-scale 20)
    [[ $case == reconnect ]] && opts+=(--reconnect)
    run_load load "${opts[@]}" &
    load_pid=$!
    wait_open $sessions $backends
    lost=$(opened 2)
    kill -TERM "$(pid_of 2)"
    echo "cluster_check: echo host 2 stopped with its $lost sessions"
    # nginx finds out by itself; the kernel's map is the operator's to change.
    [[ $mode == dnat ]] && { "$DGF_CLUSTER_CONTROL" remove 2 || fail "echo host 2 could not be removed"; }
    wait $load_pid
    rc=$?
    ((lost > 0)) || fail "echo host 2 had no session to lose"
    [[ $(field sessions_opened) == "$sessions" ]] || fail "only $(field sessions_opened) sessions opened"
    [[ $(field server_timeouts) == "$lost" ]] ||
      fail "$(field server_timeouts) sessions timed out, not the $lost of the stopped echo host"
    (($(field wrong) == 0 && $(field duplicated) == 0)) || fail "wrong or duplicated echoes"
    no_timeouts_on 1 3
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

  add)
    # Live sessions before the change, new ones after it.
    sessions=300 later=200
    opts=(--sessions $sessions --packets 60 --window 1 --duration 6 --time-scale 20)
    later_opts=(--sessions $later --packets 20 --window 2 --time-scale 20)
    # nginx's reload breaks sessions, even some opened after it while the old
    # workers drain: they reconnect, so that the case can count them.
    [[ $mode == nginx ]] && { opts+=(--reconnect); later_opts+=(--reconnect); }
    run_load live "${opts[@]}" &
    live_pid=$!
    wait_open $sessions $backends
    "$DGF_CLUSTER_CONTROL" add 4 || fail "echo host 4 could not be added"
    run_load later "${later_opts[@]}"
    later_rc=$?
    wait $live_pid
    rc=$?
    [[ $(field sessions_opened live) == "$sessions" ]] || fail "only $(field sessions_opened live) sessions opened"
    echo "cluster_check: the change broke $(field server_timeouts live) of $sessions live sessions" \
      "($(field reconnects live) reconnects, $(field missing_acknowledged live) messages missing in the end);" \
      "of the $later opened after it $(field connect_failures later) failed to connect and" \
      "$(field server_timeouts later) broke"
    # nginx: the broken sessions reconnect and carry on to their last echo.
    missing=$(($(field missing_acknowledged live) + $(field missing_unacknowledged live)))
    ((missing == 0)) || fail "$missing messages of the live sessions did not come back"
    if [[ $mode == dnat ]]; then
      for run in live later; do
        missing=$(($(field missing_acknowledged $run) + $(field missing_unacknowledged $run)))
        ((missing == 0 && $(field wrong $run) == 0 && $(field duplicated $run) == 0)) ||
          fail "$missing messages of the $run sessions missing, or wrong or duplicated echoes"
        (($(field server_timeouts $run) == 0 && $(field reconnects $run) == 0)) ||
          fail "$(field server_timeouts $run) $run sessions were lost"
      done
      ((rc == 0 && later_rc == 0)) || fail "the load tool reported a failure"
      # Every live session stayed on its host: the first hosts opened only
      # the live sessions and the new ones that the map gave them.
      (($(opened_all 3) == sessions + later - $(opened 4))) || fail "the first echo hosts opened sessions again"
    fi
    # New sessions follow the new members: the fourth host gets its share.
    n=$(opened 4)
    echo "cluster_check: echo host 4 opened $n sessions"
    ((n * 5 * 4 >= later)) || fail "echo host 4 has $n sessions, less than a fifth of its share of the $later new ones"
    ;;

  *) echo "cluster_check: unknown case $case"; exit 2 ;;
esac
echo "cluster_check: $mode $case OK"
