#!/bin/sh
# SPDX-License-Identifier: MIT
# Prints the first of COUNT consecutive UDP ports that no socket holds now
# (in this network namespace), for servers that cannot take a port of the
# system's choosing and name it, as the echo host does with --port 0: nginx
# and the echo hosts behind it (tools/cluster/cluster.sh --port 0), or a
# host program given a number. The ports are picked at random below the
# range from which the system hands out the ports of sockets bound to port 0
# (ip_local_port_range), and above the tools' default ports: no client
# socket is given one of them before the server binds it, nor the port of a
# server that stops while others still send to it; only a program that binds
# that very port in that moment could take it, and then the server fails to
# start. Linux.
# usage: tools/free-udp-port.sh [COUNT]   (default 1)
set -eu
count=${1:-1}
range=/proc/sys/net/ipv4/ip_local_port_range
# shellcheck disable=SC2046,SC2086  # lists of numbers
set -- $(cat "$range" 2>/dev/null || echo 32768 60999)
low=10000 high=$(($1 - count))
# A range that leaves no room below it: the ports above it, else any.
[ "$high" -ge $((low + 1000)) ] || { low=$(($2 + 1)) high=$((65536 - count)); }
[ "$high" -ge $((low + 1000)) ] || { low=1024 high=$((65536 - count)); }
# Candidates from /dev/urandom: awk's own generator, seeded by the clock or
# by a number that mawk cuts to 2^31 - 1, gives scripts started together the
# same port.
candidates=$(od -An -v -N2000 -tu2 /dev/urandom)
# The candidates go on one line after the sockets' table.
{ cat /proc/net/udp /proc/net/udp6 2>/dev/null; echo candidates $candidates; } |
  awk -v low="$low" -v high="$high" -v count="$count" '
    function hex(s,   i, n) { n = 0; for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return n }
    $1 ~ /:$/ { split($2, a, ":"); used[hex(toupper(a[length(a)]))] = 1 }
    $1 == "candidates" {
      for (i = 2; i <= NF; i++) {
        p = low + $i % (high - low + 1)
        for (k = 0; k < count && !((p + k) in used); k++) {}
        if (k == count) { print p; found = 1; exit }
      }
    }
    END { exit !found }'
