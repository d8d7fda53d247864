#!/bin/sh
# SPDX-License-Identifier: MIT
# Prints UDP ports that no socket holds now (in this network namespace), for
# a server that cannot take a port of the system's choosing and name it, as
# the echo host does with --port 0: nginx, or a host program given a number.
# The ports are picked at random below the range from which the system
# hands out the ports of sockets bound to port 0 (ip_local_port_range), and
# above the tools' default ports: no client socket is given one of them
# before the server binds it; only a program that binds that very port in
# that moment could take it, and then the server fails to start. Linux.
# usage: tools/free-udp-port.sh [COUNT]   COUNT different ports, one a line (default 1)
set -eu
count=${1:-1}
range=/proc/sys/net/ipv4/ip_local_port_range
# shellcheck disable=SC2046,SC2086  # lists of numbers
set -- $(cat "$range" 2>/dev/null || echo 32768 60999)
low=10000 high=$(($1 - 1))
# A range that leaves no room below it: the ports above it, else any.
[ "$high" -ge $((low + 1000)) ] || { low=$(($2 + 1)) high=65535; }
[ "$high" -ge $((low + 1000)) ] || { low=1024 high=65535; }
# Candidates from /dev/urandom (awk's own generator, seeded by the clock or
# a number it may cut short, would give runs started together the same).
candidates=$(od -An -v -N4000 -tu2 /dev/urandom)
# The candidates go on one line after the sockets' table.
{ cat /proc/net/udp /proc/net/udp6 2>/dev/null; echo candidates $candidates; } |
  awk -v low="$low" -v high="$high" -v count="$count" '
    function hex(s,   i, n) { n = 0; for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return n }
    $1 ~ /:$/ { split($2, a, ":"); used[hex(toupper(a[length(a)]))] = 1 }
    $1 == "candidates" {
      for (i = 2; i <= NF && found < count; i++) {
        p = low + $i % (high - low + 1)
        if (!(p in used)) { used[p] = 1; print p; found++ }
      }
    }
    END { exit found < count }'
