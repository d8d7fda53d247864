#!/bin/sh
# SPDX-License-Identifier: MIT
# The Wireshark dissector on a live capture: the demo's workload, scaled
# down, between dgramflow-echo and dgramflow-load on the loopback device of
# a network namespace of the test's own, captured by dumpcap as it happens.
# Both ends send runs of datagrams with segmentation offload, which the
# capture sees as single frames of several datagrams; tshark with
# tools/wireshark/dgramflow.lua must cut every such frame into its
# datagrams, each but the last of the frame's first length, flag none of
# them as longer than 464 bytes, and find exactly as many data datagrams
# from the peers as the load tool says they sent.
# usage: wireshark_live_check.sh TSHARK DUMPCAP ECHO_HOST LOAD_TOOL DISSECTOR WORK_DIR
# Exit status 77 (skipped) when no network namespace can be made here.
set -eu
tshark=$1 dumpcap=$2 echo_host=$3 load=$4 lua=$5 work=$6

# Into a namespace of our own (as root, or as root of a user namespace of
# our own), where lo carries nothing but the test's datagrams.
if [ "${DGF_IN_CAPTURE_NAMESPACE:-}" != yes ]; then
  for how in "-n" "-r -n"; do
    # shellcheck disable=SC2086
    if unshare $how true 2>/dev/null; then
      # shellcheck disable=SC2086
      DGF_IN_CAPTURE_NAMESPACE=yes exec unshare $how sh "$0" "$@"
    fi
  done
  echo "skipped: no network namespace can be made here (run as root, or allow user namespaces)"
  exit 77
fi
ip link set lo up 2>/dev/null || { echo "skipped: cannot bring lo up in the namespace (no ip command?)"; exit 77; }

rm -rf "$work"
mkdir -p "$work/home"
export HOME="$work/home"  # a fresh tshark profile
pids=""""
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done' EXIT

"$dumpcap" -i lo -f udp -w "$work/live.pcap" -P -B 32 -q 2>"$work/dumpcap.err" &
dumpcap_pid=$!
pids="$dumpcap_pid"
i=0
until grep -q "Capturing on" "$work/dumpcap.err" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$dumpcap_pid" 2>/dev/null; then
    echo "dumpcap did not start capturing:"; cat "$work/dumpcap.err"; exit 1
  fi
  sleep 0.1
done

fifo="$work/echo.out"
mkfifo "$fifo"
"$echo_host" --port 0 --quiet --log-dir "$work" >"$fifo" 2>"$work/echo.err" &
echo_pid=$!
pids="$pids $echo_pid"
read -r line <"$fifo"
port=${line#listening }
case "$line" in
  "listening "[0-9]*) ;;
  *) echo "the echo host did not start: $line"; cat "$work/echo.err"; exit 1 ;;
esac
cat "$fifo" >/dev/null &

# As the demo: single packets, half acknowledged, and a 16 KiB stream per
# session, here 20 sessions over one second; a window of 4 makes runs of
# short datagrams as well as the stream's runs of full ones.
"$load" --port "$port" --sessions 20 --packets 40 --size 64 --window 8 --acked-share 0.5 --streams 1 \
  --stream-bytes 16384 --json >"$work/load.out" 2>&1 || { cat "$work/load.out"; exit 1; }
kill -TERM "$echo_pid"
wait "$echo_pid" || true
sleep 0.3  # the last frames reach the capture file
kill -INT "$dumpcap_pid"
wait "$dumpcap_pid" || true
pids=""
json=$(tail -1 "$work/load.out")
sent=$(printf '%s\n' "$json" | sed -n 's/.*"data_datagrams":\([0-9]*\).*/\1/p')
[ -n "$sent" ] || { echo "no JSON summary from the load tool:"; cat "$work/load.out"; exit 1; }

# One line a frame: source port, UDP payload length, then the fields of its
# datagrams (several values, comma-separated, for a frame of several).
"$tshark" -X lua_script:"$lua" -o dgramflow.port:"$port" -r "$work/live.pcap" -T fields \
  -E separator=/t -E occurrence=a -E aggregator=, \
  -e udp.srcport -e udp.length -e dgramflow.batch_count -e dgramflow.segment_size -e dgramflow.length \
  -e dgramflow.kind -e _ws.expert.message >"$work/frames.tsv" 2>"$work/tshark.err" || { cat "$work/tshark.err"; exit 1; }

awk -F '\t' -v port="$port" -v sent="$sent" '
  {
    frames++
    if ($7 ~ /Longer than 464/) { oversize++; if (!shown++) print "flagged as too long: " $0 }
    n = split($5, len, ",")
    split($6, kind, ",")
    total = 0
    for (i = 1; i <= n; i++) total += len[i]
    if (total != $2 - 8) { bad++; print "datagrams do not add up to the frame: " $0 }
    if ($3 != "") {
      split($4, seg, ",")
      size = seg[1]
      batches++
      if (size < 464) shortRuns++
      if ($1 == port) serverBatches++; else peerBatches++
      for (i = 1; i < n; i++)
        if (len[i] != size) { bad++; print "a datagram other than the last is not the segment size: " $0 }
      if (len[n] > size) { bad++; print "the last datagram is longer than the segment size: " $0 }
      for (i = 1; i <= n; i++) if (kind[i] == "key packet") batchedKeys++
    }
    if ($1 != port) for (i = 1; i <= n; i++)
      if (kind[i] == "single packet" || kind[i] == "data packet" || kind[i] == "key packet") peerData++
  }
  END {
    printf "live capture: %d frames, %d of them runs sent with segmentation offload (%d from the peers, " \
      "%d from the server, %d of datagrams shorter than 464 bytes), %d key packets inside runs; " \
      "%d data datagrams from the peers, the load tool sent %d\n",
      frames, batches, peerBatches, serverBatches, shortRuns, batchedKeys, peerData, sent
    if (oversize) { print oversize " frames flagged as longer than 464 bytes"; exit 1 }
    if (bad) exit 1
    if (peerBatches == 0 || serverBatches == 0 || batchedKeys == 0) {
      print "no runs of both ends with key packets in the capture"
      exit 1
    }
    if (peerData != sent) { print "the data datagrams of the capture differ from what the load tool sent"; exit 1 }
  }' "$work/frames.tsv"
