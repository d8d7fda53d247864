#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The soak: the echo host and the load tool against it for a long time over a
# bad link, with sessions that come and go; a report line every period and a
# verdict at the end.
#
# Usage: tools/soak.sh BUILD_DIR
# Settings (environment):
#   SOAK_MINUTES   length of the load, in minutes (default 10)
#   SOAK_SECONDS   the same in seconds, overrides SOAK_MINUTES (short runs)
#   SOAK_PORT      the echo host's port (default 7450; 0: a free port that the
#                  system chooses)
#   SOAK_SESSIONS  sessions at a time (default 1000)
#   SOAK_LIFETIME  seconds a session stays before it leaves without a word and
#                  a new one takes its place (default 120)
#   SOAK_PERIOD    seconds between report lines (default 60)
#   SOAK_TIME_SCALE  the module's and the peers' clock this many times faster
#                  (default 1; short runs use it to reach the time-outs sooner)
#   SOAK_MAX_SESSIONS  the echo host's --max-sessions (default 2500: the
#                  sessions at a time and those that left, until the server
#                  times them out, with room to spare)
#   SOAK_RSS_MARGIN  percent by which the server's RSS may exceed its first
#                  period's figure and still count as flat (default 10)
#
# The link: 5 % loss, 20 ms delay plus up to 5 ms of jitter and 5 % of the
# datagrams held back 20 ms more (reordered: less than the 40 ms round trip,
# the limit below which streams can tell segments apart), in each direction.
# Every session sends, per minute, 40 single packets of 64 bytes (80 %
# acknowledged) and one stream of 12 KiB, at most 8 messages in flight: about
# 150 data datagrams per 120 s lifetime with resends, within the module's 200
# per counting period.
#
# Each report line: echoes (and since the last line), missing (acknowledged
# packets and streams given up so far), unacknowledged packets lost (expected:
# the injected loss takes about 10 % of them, and nothing resends them),
# resends, sessions joined and left, the server's sessions, its RSS and the
# buffers it has in use (receive, send).
#
# Verdict, after the load ends and the sessions it left behind time out on the
# server (about 84 s): nothing missing (no acknowledged packet or stream lost,
# nothing wrong or duplicated, the load tool's own verdict OK), the server's
# receive and send buffers back to 0 with no session left, and its RSS flat
# after the first period: no later reading above the first period's by more
# than SOAK_RSS_MARGIN percent plus 1 KiB per session of --max-sessions.
# That allowance is the module's object pools, which it reserves at start for
# --max-sessions (about 820 bytes a session: session, send queue and stream
# objects, its memory log shows them) and reuses in the order the objects
# were returned, building each on its first hand-out: with sessions coming
# and going every object is used once before any is used again, and RSS rises
# until all have been, then stays. Exit status 0 when all hold, 1 otherwise,
# 2 when the run could not start.
set -euo pipefail
build=${1:-build}
echo_bin="$build/tools/dgramflow-echo"
load_bin="$build/tools/dgramflow-load"
port=${SOAK_PORT:-7450}
seconds=${SOAK_SECONDS:-$(( ${SOAK_MINUTES:-10} * 60 ))}
sessions=${SOAK_SESSIONS:-1000}
lifetime=${SOAK_LIFETIME:-120}
period=${SOAK_PERIOD:-60}
scale=${SOAK_TIME_SCALE:-1}
margin=${SOAK_RSS_MARGIN:-10}
max_sessions=${SOAK_MAX_SESSIONS:-2500}
for b in "$echo_bin" "$load_bin"; do
  [[ -x $b ]] || { echo "soak: $b is missing (make libs)" >&2; exit 2; }
done

# Per minute of the run: 40 packets and a stream (at least one of each).
packets=$(( (40 * seconds + 59) / 60 ))
streams=$(( (seconds + 59) / 60 ))

work=$(mktemp -d)
echo_pid="" load_pid=""
cleanup() {
  [[ -n $load_pid ]] && kill -TERM "$load_pid" 2>/dev/null || true
  [[ -n $echo_pid ]] && kill -TERM "$echo_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Every session comes from this machine's one address: no address share.
"$echo_bin" --port "$port" --quiet --stats 1000 --time-scale "$scale" \
  --max-sessions "$max_sessions" --address-share 0 >"$work/echo.log" 2>&1 &
echo_pid=$!
# The port it names: the one asked for, or the system's choice for port 0.
listening() { sed -n 's/^listening \([0-9][0-9]*\)$/\1/p' "$work/echo.log" 2>/dev/null; }
for _ in $(seq 100); do
  [[ -n $(listening) ]] && break
  kill -0 "$echo_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $(listening) ]]; then
  echo "soak: the echo host did not start on port $port" >&2
  cat "$work/echo.log" >&2
  exit 2
fi
port=$(listening)

echo "soak: $seconds s, $sessions sessions at a time (each leaves after $lifetime s, a new one takes its place),"
echo "soak: $packets packets and $streams streams of 12 KiB per session over the run; 5 % loss, 20+5 ms delay,"
echo "soak: 5 % reordered; time scale $scale; echo host pid $echo_pid on port $port, --max-sessions $max_sessions"

"$load_bin" --port "$port" --sessions "$sessions" --packets "$packets" --size 64 --acked-share 0.8 \
  --streams "$streams" --stream-bytes 12288 --window 8 --duration "$seconds" \
  --loss 0.05 --delay 20 --jitter 5 --reorder 0.05 --reorder-ms 20 \
  --lifetime "$lifetime" --progress 1 --time-scale "$scale" --threads 4 >"$work/load.log" 2>&1 &
load_pid=$!

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$echo_pid/status" 2>/dev/null || echo 0; }
# The server's latest counters: sessions, receive buffers, send buffers.
server_stats() {
  grep '^stats ' "$work/echo.log" | tail -n 1 | awk '{ print $3, $5, $7 }'
}
# The load tool's latest progress line, as "joined left echoes missing unacked resends".
load_progress() {
  grep '^progress ' "$work/load.log" | tail -n 1 |
    sed -E 's/.*joined ([0-9]+), left ([0-9]+), echoes ([0-9]+), missing ([0-9]+), unacknowledged lost ([0-9]+), resends ([0-9]+).*/\1 \2 \3 \4 \5 \6/'
}

rss_first=0 rss_max=0 rss_max_at=0 n=0 last_echoes=0
start=$(date +%s)
report() {  # $1: label; leaves the RSS it printed in rss_now (KiB)
  local joined=0 left=0 echoes=0 missing=0 unacked=0 resends=0 ss=0 rb=0 sb=0 rss
  read -r joined left echoes missing unacked resends < <(load_progress || true) || true
  read -r ss rb sb < <(server_stats || true) || true
  rss=$(rss_kib)
  printf "soak %s: echoes %s (+%s), missing %s, unacknowledged lost %s, resends %s, sessions joined %s left %s; " \
    "$1" "${echoes:-0}" $(( ${echoes:-0} - last_echoes )) "${missing:-0}" "${unacked:-0}" "${resends:-0}" \
    "${joined:-0}" "${left:-0}"
  printf "server: sessions %s, RSS %s MiB, buffers in use receive %s send %s\n" \
    "${ss:-?}" "$(mib "$rss")" "${rb:-?}" "${sb:-?}"
  last_echoes=${echoes:-0}
  rss_now=$rss
}

# One line a period while the load runs; the RSS of each against the first.
next=$period
while kill -0 "$load_pid" 2>/dev/null; do
  sleep 1
  elapsed=$(( $(date +%s) - start ))
  if (( elapsed >= next )); then
    n=$(( n + 1 ))
    next=$(( next + period ))
    unit=minute; (( period == 60 )) || unit="period"
    report "$unit $n"
    if (( n == 1 )); then rss_first=$rss_now; fi
    if (( n > 1 && rss_now > rss_max )); then rss_max=$rss_now rss_max_at=$n; fi
  fi
done
load_status=0
wait "$load_pid" || load_status=$?
load_pid=""
echo "soak: the load tool ended with status $load_status after $(( $(date +%s) - start )) s; its summary:"
sed -n '/^sessions opened/,$p' "$work/load.log" | sed 's/^/  /'

# The sessions the load tool left behind end by the server's time-out (three
# keep-alive periods, 84 s, checked every 28 s): wait for that in protocol time.
wait_s=$(awk -v s="$scale" 'BEGIN { w = 150 / s; print (w < 5 ? 5 : int(w + 1)) }')
echo "soak: waiting up to $wait_s s for the server to time out the sessions left and give every buffer back"
deadline=$(( $(date +%s) + wait_s ))
last_rb=1 last_sb=1 last_ss=1
while (( $(date +%s) < deadline )); do
  sleep 1
  read -r last_ss last_rb last_sb < <(server_stats) || true
  [[ $last_ss == 0 && $last_rb == 0 && $last_sb == 0 ]] && break
done
report "after the time-outs"

# The verdict.
fail=0
summary=$(grep '^missing ' "$work/load.log" | tail -n 1 || true)
read -r acked unacked wrong dup < <(echo "$summary" |
  sed -E 's/missing +([0-9]+) acknowledged or stream, ([0-9]+) unacknowledged; wrong ([0-9]+), duplicated ([0-9]+).*/\1 \2 \3 \4/') || true
over=$(grep -oE '^over budget +[0-9]+' "$work/load.log" | grep -oE '[0-9]+$' || echo 0)
verdict=()
if [[ -z $summary || $load_status != 0 || ${acked:-1} != 0 || ${wrong:-1} != 0 || ${dup:-1} != 0 || $over != 0 ]]; then
  fail=1
  verdict+=("MISSING (load status $load_status, missing ${acked:-?}, wrong ${wrong:-?}, duplicated ${dup:-?}, streams over budget $over)")
else
  verdict+=("nothing missing (unacknowledged packets lost to the injected loss: $unacked)")
fi
if [[ $last_ss == 0 && $last_rb == 0 && $last_sb == 0 ]]; then
  verdict+=("buffers back to 0")
else
  fail=1
  verdict+=("BUFFERS NOT BACK (sessions $last_ss, receive $last_rb, send $last_sb)")
fi
if (( n < 2 )); then
  verdict+=("RSS not judged (fewer than two periods)")
else
  # KiB: the first period's figure, the margin, 1 KiB per session of the pools.
  rss_bound=$(( rss_first * (100 + margin) / 100 + max_sessions ))
  what="first period $(mib "$rss_first") MiB, highest later $(mib "$rss_max") MiB at period $rss_max_at, bound $(mib "$rss_bound") MiB: $margin % and 1 KiB for each of $max_sessions sessions"
  if (( rss_max <= rss_bound )); then
    verdict+=("RSS flat ($what)")
  else
    fail=1
    verdict+=("RSS GREW ($what)")
  fi
fi
if (( fail )); then
  echo "soak: FAILED: ${verdict[0]}; ${verdict[1]}; ${verdict[2]}"
  echo "soak: the echo host's log ends:"; tail -n 5 "$work/echo.log" | sed 's/^/  /'
  exit 1
fi
echo "soak: OK: ${verdict[0]}; ${verdict[1]}; ${verdict[2]}"
