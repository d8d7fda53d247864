#!/bin/sh
# SPDX-License-Identifier: MIT
# The Wireshark dissector against a capture made here: an echo session with
# loss between the peer library and dgramflow-echo, recorded by
# dgf_capture_session with what every frame must decode to. tshark decodes
# it with tools/wireshark/dgramflow.lua; every field of every frame must
# match, every kind of datagram must be there, and the port preference must
# move the dissector off the default port.
# The echo host serves a port that the system chooses.
# usage: wireshark_check.sh TSHARK ECHO_HOST CAPTURE_PROGRAM DISSECTOR WORK_DIR
set -eu
tshark=$1 echo_host=$2 capture=$3 lua=$4 work=$5
rm -rf "$work"
mkdir -p "$work/home"
# tshark keeps its profile under HOME: a fresh one, so nothing of the user's
# configuration (or of a run before) changes the decoding.
export HOME="$work/home"

fifo="$work/echo.out"
mkfifo "$fifo"
"$echo_host" --port 0 --time-scale 20 --quiet >"$fifo" 2>"$work/echo.err" &
echo_pid=$!
trap 'kill $echo_pid 2>/dev/null || true' EXIT
read -r line <"$fifo"
port=${line#listening }
case $line in
  "listening "*) ;;
  *) echo "the echo host did not start: $line"; exit 1 ;;
esac
# Keep reading its stdout so that it never blocks on a full pipe.
cat "$fifo" >/dev/null &

"$capture" "$port" "$work/session.pcap" "$work/expected.tsv"

fields="kind session_id cmd flags cmd_type seq stream_id payload_len window_start packet_seq slot
  data_count acked_stream mask flags.ack_wanted flags.resent flags.last_segment held_dropped"
args=""
for f in $fields; do args="$args -e dgramflow.$f"; done
# shellcheck disable=SC2086
"$tshark" -X lua_script:"$lua" -r "$work/session.pcap" -T fields -E separator=/t $args >"$work/actual.tsv" \
  2>"$work/tshark.err" || { cat "$work/tshark.err"; exit 1; }
if ! diff "$work/expected.tsv" "$work/actual.tsv" >"$work/diff.txt"; then
  echo "the dissector's fields differ from the capture's datagrams (expected < > decoded):"
  head -40 "$work/diff.txt"
  exit 1
fi
frames=$(wc -l <"$work/expected.tsv")

missing=""
for kind in "create request" "create reply" "single packet" "single acknowledgement" "data packet" \
  "key packet" "mask acknowledgement" "slot acknowledgement" "stream-held acknowledgement" "keep-alive" \
  "too short"; do
  grep -q "^$kind	" "$work/actual.tsv" || missing="$missing, $kind"
done
[ -z "$missing" ] || { echo "kinds missing from the capture: ${missing#, }"; exit 1; }
# Each flag decoded at least once where it is set: resent data packets, the
# last segment, a dropped stream.
for check in 'flags.resent:1' 'flags.last_segment:1' 'held_dropped:1' 'oversize'; do
  name=${check%%:*}
  filter="dgramflow.$name"
  [ "$name" = "$check" ] || filter="dgramflow.$name == ${check#*:}"
  [ "$name" != oversize ] || filter="_ws.expert.message contains \"Longer than 464\""
  n=$("$tshark" -X lua_script:"$lua" -r "$work/session.pcap" -Y "$filter" 2>/dev/null | wc -l)
  [ "$n" -gt 0 ] || { echo "no frame matches $filter"; exit 1; }
done

# Moved to another port, the dissector leaves port 7400 alone.
n=$("$tshark" -X lua_script:"$lua" -o dgramflow.port:7401 -r "$work/session.pcap" -Y dgramflow 2>/dev/null | wc -l)
[ "$n" -eq 0 ] || { echo "$n frames decoded on port 7400 with the dissector on port 7401"; exit 1; }

echo "dissector: $frames frames decoded as recorded, every kind present"
