#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A cluster of N DgramFlow echo hosts behind a UDP balancer, for as long as a
# command runs, or until SIGINT/SIGTERM when no command is given. Two modes:
#
#   nginx (default)  nginx's UDP balancer (its stream module) on 127.0.0.1,
#                    the echo hosts on ports of their own there. Runs as any
#                    user. The hosts see every peer as 127.0.0.1 with a port
#                    of nginx's.
#   dnat             no proxy: the kernel rewrites the destination of each new
#                    flow (nftables DNAT) to the echo host that a hash of the
#                    peer's address and port picks, and connection tracking
#                    keeps the flow there. The hosts see the peers' own
#                    addresses. Needs root and nft; runs in network
#                    namespaces that the script creates (tools/cluster/dnat.sh
#                    describes them), which nothing leaves.
#
# usage: tools/cluster/cluster.sh [options] [-- command [args...]]
#   --mode nginx|dnat    the balancer (default nginx)
#   --build DIR          build tree with tools/dgramflow-echo (default: build)
#   --backends N         echo hosts in the balancer (default 3)
#   --standby N          echo hosts started beside them but left out of the
#                        balancer, for tools/cluster/balancer.sh add (default 0)
#   --port P             the balancer's UDP port (default 7600); nginx mode:
#                        the echo hosts take the ports P+1 onwards; dnat mode:
#                        every echo host serves P on an address of its own.
#                        0: the first of as many consecutive free ports as
#                        needed, from tools/free-udp-port.sh
#   --time-scale X       run the echo hosts' clock X times faster (default 1)
#   --clients N          addresses for the command's peers to bind to, so that
#                        they look like N machines (default 1; the load tool's
#                        --from takes them): nginx mode 127.0.0.1 to
#                        127.0.0.N, dnat mode 10.76.0.2 onwards
#   --keep               keep the temporary directory (its path is printed)
#  nginx mode:
#   --workers N          nginx worker processes (default 4)
#   --proxy-timeout T    nginx proxy_timeout (default 120s; keep it longer than
#                        a session's time-out of 84 s)
#   --rcvbuf SIZE        receive buffer of the balancer's sockets (default 4m;
#                        0 for the system default)
#   --no-reuseport       let the workers share one socket (only to show what
#                        goes wrong without reuseport)
#   --log-level L        nginx error-log level (default notice)
#  dnat mode:
#   --ct-udp-timeout S   the connection tracker's UDP time-outs in the
#                        balancer's namespace, seconds: both
#                        nf_conntrack_udp_timeout and _stream (default: the
#                        kernel's, 30 and 120; keep _stream longer than a
#                        session's time-out of 84 s)
#
# The command runs with DGF_CLUSTER_MODE, DGF_CLUSTER_HOST and DGF_CLUSTER_PORT
# (the balancer's address and port), DGF_CLUSTER_BACKEND_HOSTS and
# DGF_CLUSTER_BACKENDS (every echo host's address and port, in order, the
# standby ones last), DGF_CLUSTER_CLIENT_HOSTS (the command's own addresses,
# comma-separated, the first in DGF_CLUSTER_CLIENT_HOST: in dnat mode the
# addresses the echo hosts see), DGF_CLUSTER_CONTROL (the path of
# balancer.sh, which adds hosts to the balancer and removes them) and
# DGF_CLUSTER_DIR, the temporary directory: per echo host i from 1
# backend-i.pid, backend-i.out with its "open" lines, backend-i.err with its
# summary; members, the hosts in the balancer; nginx.conf and error.log, or
# ruleset.nft. In dnat mode the command runs in the peers' namespace. When it
# ends, the script prints how many sessions each echo host opened, stops
# everything it started and exits with the command's status.
#
# Exit status 77 means the mode cannot run here (nginx or its stream module
# is not installed; for dnat, not root, no nft, or no network namespaces);
# DGF_NGINX names an nginx binary other than the one on the path.
set -u

mode=nginx build=build backends=3 standby=0 port=7600 time_scale=1 clients=1 keep=0
workers=4 proxy_timeout=120s rcvbuf=4m reuseport=1 log_level=notice ct_udp_timeout=""
here=$(cd "$(dirname "$0")" && pwd)

die() { echo "cluster: $*" >&2; exit 1; }
skip() { echo "cluster: SKIPPED: $*" >&2; exit 77; }
number() { [[ $2 =~ ^[0-9]+$ ]] && (($2 >= $3 && $2 <= $4)) || die "bad value for $1: $2"; }
# wait_until PID LOG WHAT CMD...: until CMD succeeds, polled for up to 10 s
# while process PID runs; otherwise shows LOG and dies with WHAT.
wait_until() {
  local pid=$1 log=$2 what=$3 n=0
  shift 3
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null || ((n >= 100)); then
      cat "$log" >&2
      die "$what"
    fi
    sleep 0.1
    n=$((n + 1))
  done
}
# stop_pids PID...: SIGTERM to each, SIGKILL to those still running after 10 s.
stop_pids() {
  local p i
  for p in "$@"; do kill -TERM "$p" 2>/dev/null; done
  for p in "$@"; do
    i=0
    while kill -0 "$p" 2>/dev/null && ((i < 100)); do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
}

while (($# > 0)); do
  case $1 in
    --) shift; break ;;
    --no-reuseport) reuseport=0; shift; continue ;;
    --keep) keep=1; shift; continue ;;
    -h|--help) sed -n '3,/^set -u/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
  esac
  (($# >= 2)) || die "missing value after $1"
  case $1 in
    --mode) [[ $2 =~ ^(nginx|dnat)$ ]] || die "bad value for $1: $2 (nginx or dnat)"; mode=$2 ;;
    --build) build=$2 ;;
    --backends) number "$1" "$2" 1 64; backends=$2 ;;
    --standby) number "$1" "$2" 0 63; standby=$2 ;;
    --port) [[ $2 == 0 ]] || number "$1" "$2" 1024 65000; port=$2 ;;
    --time-scale) [[ $2 =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "bad value for $1: $2"; time_scale=$2 ;;
    --clients) number "$1" "$2" 1 200; clients=$2 ;;
    --workers) number "$1" "$2" 1 64; workers=$2 ;;
    --proxy-timeout) [[ $2 =~ ^[0-9]+(ms|s|m)?$ ]] || die "bad value for $1: $2"; proxy_timeout=$2 ;;
    --rcvbuf) [[ $2 =~ ^[0-9]+[km]?$ ]] || die "bad value for $1: $2"; rcvbuf=$2 ;;
    --log-level) [[ $2 =~ ^(debug|info|notice|warn|error|crit)$ ]] || die "bad value for $1: $2"; log_level=$2 ;;
    --ct-udp-timeout) number "$1" "$2" 1 86400; ct_udp_timeout=$2 ;;
    *) die "unknown option $1 (--help lists them)" ;;
  esac
  shift 2
done
hosts=$((backends + standby))
((hosts <= 64)) || die "at most 64 echo hosts, backends and standby together"
# Port 0: ports outside the range the system hands to new sockets, so that
# the port of an echo host that stops is not given to a socket that nginx
# opens towards the others while it still sends there.
if ((port == 0)); then
  port=$("$here/../free-udp-port.sh" $((hosts + 1))) || die "no $((hosts + 1)) free UDP ports in a row"
fi
[[ $mode != nginx ]] || ((port + hosts <= 65535)) || die "the echo hosts' ports would pass 65535"

echo_bin=$build/tools/dgramflow-echo
[[ -x $echo_bin ]] || die "no $echo_bin (run make build first)"
echo_bin=$(cd "$(dirname "$echo_bin")" && pwd)/dgramflow-echo

# The mode's functions and settings: echo_args (options of every echo host
# in this mode), mode_check (skips when the mode cannot run here),
# mode_prepare, backend_host I, backend_port I, backend_exec I CMD... and
# client_exec CMD... (which exec the command where echo host I or the client
# runs: call them in a subshell of their own, with &, so that the pid is the
# command's), client_host I (the command's address I, from 1), balancer_start, balancer_apply (after a change of
# the members file), balancer_running, balancer_stop, mode_teardown.
# shellcheck source=tools/cluster/nginx.sh
source "$here/$mode.sh"
mode_check

dir=$(mktemp -d "${TMPDIR:-/tmp}/dgramflow-cluster.XXXXXX") || die "mktemp failed"
pids=()        # echo hosts, in order
cmd_pid=""

# Stops what is still running: the command, the balancer, the echo hosts
# (SIGTERM, then SIGKILL after a few seconds), then what the mode set up, and
# removes the directory.
cleanup() {
  trap '' INT TERM
  [[ -n $cmd_pid ]] && kill -TERM "$cmd_pid" 2>/dev/null
  balancer_stop
  stop_pids $cmd_pid "${pids[@]}"
  mode_teardown
  if ((keep)); then echo "cluster: files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mode_prepare

# The echo hosts; each says "listening PORT" once it serves.
for ((i = 1; i <= hosts; i++)); do
  backend_exec $i "$echo_bin" --port "$(backend_port $i)" --time-scale "$time_scale" "${echo_args[@]}" \
    >"$dir/backend-$i.out" 2>"$dir/backend-$i.err" </dev/null &
  pids+=($!)
  echo $! >"$dir/backend-$i.pid"
done
for ((i = 1; i <= hosts; i++)); do
  wait_until "${pids[i - 1]}" "$dir/backend-$i.err" "echo host $i did not start on $(backend_host $i):$(backend_port $i)" \
    grep -qx "listening $(backend_port $i)" "$dir/backend-$i.out"
done

# What balancer.sh needs to change the balancer while the command runs.
seq 1 "$backends" >"$dir/members"
declare -p mode dir port hosts "${mode_vars[@]}" >"$dir/cluster.env"
balancer_start

backend_hosts="" backend_ports=""
for ((i = 1; i <= hosts; i++)); do
  backend_hosts+=" $(backend_host $i)"
  backend_ports+=" $(backend_port $i)"
done
export DGF_CLUSTER_MODE=$mode DGF_CLUSTER_HOST=$balancer_host DGF_CLUSTER_PORT=$port
export DGF_CLUSTER_BACKEND_HOSTS=${backend_hosts# } DGF_CLUSTER_BACKENDS=${backend_ports# }
client_hosts=""
for ((i = 1; i <= clients; i++)); do client_hosts+="${client_hosts:+,}$(client_host $i)"; done
export DGF_CLUSTER_CLIENT_HOST=$(client_host 1) DGF_CLUSTER_CLIENT_HOSTS=$client_hosts
export DGF_CLUSTER_CONTROL=$here/balancer.sh DGF_CLUSTER_DIR=$dir
status=0
if (($# > 0)); then
  client_exec "$@" &
  cmd_pid=$!
  wait "$cmd_pid"
  status=$?
  cmd_pid=""
else
  echo "cluster: running until SIGINT or SIGTERM"
  while balancer_running; do sleep 1; done
  echo "cluster: the balancer ended" >&2
  status=1
fi

for ((i = 1; i <= hosts; i++)); do
  state=running
  kill -0 "${pids[i - 1]}" 2>/dev/null || state=stopped
  grep -qx "$i" "$dir/members" || state+=", not in the balancer"
  echo "cluster: echo host $i ($(backend_host $i):$(backend_port $i), $state) opened" \
    "$(grep -c '^open ' "$dir/backend-$i.out") sessions"
done
exit $status
