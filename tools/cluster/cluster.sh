#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A cluster on 127.0.0.1: N DgramFlow echo hosts, each on a port of its own,
# behind nginx's UDP balancer (the stream module), for as long as a command
# runs, or until SIGINT/SIGTERM when no command is given. nginx listens on
# and forwards to 127.0.0.1; the echo hosts bind their ports on every local
# address, as the network library does.
#
# usage: tools/cluster/cluster.sh [options] [-- command [args...]]
#   --build DIR          build tree with tools/dgramflow-echo (default: build)
#   --backends N         echo hosts (default 3)
#   --port P             the balancer's UDP port (default 7600); the echo hosts
#                        take the ports P+1 to P+N
#   --workers N          nginx worker processes (default 4)
#   --proxy-timeout T    nginx proxy_timeout (default 120s; keep it longer than
#                        a session's time-out of 84 s)
#   --rcvbuf SIZE        receive buffer of the balancer's sockets (default 4m;
#                        0 for the system default)
#   --no-reuseport       let the workers share one socket (only to show what
#                        goes wrong without reuseport)
#   --time-scale X       run the echo hosts' clock X times faster (default 1)
#   --log-level L        nginx error-log level (default notice)
#   --keep               keep the temporary directory (its path is printed)
#
# The command runs with DGF_CLUSTER_PORT (the balancer's port),
# DGF_CLUSTER_BACKENDS (the echo hosts' ports) and DGF_CLUSTER_DIR (the
# temporary directory: nginx.conf, error.log, and per echo host i from 1
# backend-i.pid, backend-i.out with its "open" lines, backend-i.err with its
# summary). When it ends, the script prints how many sessions each echo host
# opened, stops everything it started and exits with the command's status.
#
# nginx runs in the foreground as the current user, with the configuration,
# pid file and error log in the temporary directory (mktemp); no system
# configuration is read or written. Exit status 77 means nginx or its stream
# module is not installed (Debian: nginx and libnginx-mod-stream); DGF_NGINX
# names an nginx binary other than the one on the path.
set -u

build=build backends=3 port=7600 workers=4 proxy_timeout=120s rcvbuf=4m reuseport=1
time_scale=1 log_level=notice keep=0
here=$(cd "$(dirname "$0")" && pwd)

die() { echo "cluster: $*" >&2; exit 1; }
skip() { echo "cluster: SKIPPED: $*" >&2; exit 77; }
number() { [[ $2 =~ ^[0-9]+$ ]] && (($2 >= $3 && $2 <= $4)) || die "bad value for $1: $2"; }

while (($# > 0)); do
  case $1 in
    --) shift; break ;;
    --no-reuseport) reuseport=0; shift; continue ;;
    --keep) keep=1; shift; continue ;;
    -h|--help) sed -n '2,/^set -u/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
  esac
  (($# >= 2)) || die "missing value after $1"
  case $1 in
    --build) build=$2 ;;
    --backends) number "$1" "$2" 1 64; backends=$2 ;;
    --port) number "$1" "$2" 1024 65000; port=$2 ;;
    --workers) number "$1" "$2" 1 64; workers=$2 ;;
    --proxy-timeout) [[ $2 =~ ^[0-9]+(ms|s|m)?$ ]] || die "bad value for $1: $2"; proxy_timeout=$2 ;;
    --rcvbuf) [[ $2 =~ ^[0-9]+[km]?$ ]] || die "bad value for $1: $2"; rcvbuf=$2 ;;
    --time-scale) [[ $2 =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "bad value for $1: $2"; time_scale=$2 ;;
    --log-level) [[ $2 =~ ^(debug|info|notice|warn|error|crit)$ ]] || die "bad value for $1: $2"; log_level=$2 ;;
    *) die "unknown option $1 (--help lists them)" ;;
  esac
  shift 2
done
((port + backends <= 65535)) || die "the echo hosts' ports would pass 65535"

echo_bin=$build/tools/dgramflow-echo
[[ -x $echo_bin ]] || die "no $echo_bin (run make build first)"

# nginx, and its stream module: built in, or a module to load.
# DGF_NGINX names another nginx binary than the one on the path.
if [[ -n ${DGF_NGINX:-} ]]; then
  nginx_bin=$DGF_NGINX
  [[ -x $nginx_bin ]] || skip "nginx is not installed (no program $nginx_bin)"
else
  nginx_bin=$(PATH=$PATH:/usr/sbin:/sbin command -v nginx) ||
    skip "nginx is not installed (Debian: apt-get install nginx libnginx-mod-stream)"
fi
nginx_build=$("$nginx_bin" -V 2>&1)
load_module=""
if [[ $nginx_build == *--with-stream=dynamic* ]]; then
  modules=/usr/lib/nginx/modules
  [[ $nginx_build =~ --modules-path=([^ ]+) ]] && modules=${BASH_REMATCH[1]}
  [[ -f $modules/ngx_stream_module.so ]] || skip "the nginx stream module is not installed ($modules/ngx_stream_module.so)"
  load_module="load_module $modules/ngx_stream_module.so;"
elif [[ ! $nginx_build =~ --with-stream( |$) ]]; then
  skip "this nginx is built without the stream module"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/dgramflow-cluster.XXXXXX") || die "mktemp failed"
pids=()        # echo hosts, in order
nginx_pid=""
cmd_pid=""

# Stops what is still running: the command, nginx, the echo hosts (SIGTERM,
# then SIGKILL after a few seconds), and removes the directory.
cleanup() {
  trap '' INT TERM
  [[ -n $cmd_pid ]] && kill -TERM "$cmd_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill -TERM "$nginx_pid" 2>/dev/null
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in $cmd_pid $nginx_pid "${pids[@]}"; do
    local i=0
    while kill -0 "$p" 2>/dev/null && ((i < 100)); do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  if ((keep)); then echo "cluster: files kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The echo hosts; each says "listening PORT" once it serves.
backend_ports=""
for ((i = 1; i <= backends; i++)); do
  p=$((port + i))
  backend_ports="$backend_ports $p"
  "$echo_bin" --port "$p" --time-scale "$time_scale" >"$dir/backend-$i.out" 2>"$dir/backend-$i.err" </dev/null &
  pids+=($!)
  echo $! >"$dir/backend-$i.pid"
done
backend_ports=${backend_ports# }
for ((i = 1; i <= backends; i++)); do
  n=0
  until grep -qx "listening $((port + i))" "$dir/backend-$i.out" 2>/dev/null; do
    if ! kill -0 "${pids[i - 1]}" 2>/dev/null || ((n >= 100)); then
      cat "$dir/backend-$i.err" >&2
      die "echo host $i did not start on port $((port + i))"
    fi
    sleep 0.1
    n=$((n + 1))
  done
done

# The configuration, from the template.
servers=""
for p in $backend_ports; do servers+="    server 127.0.0.1:$p;"$'\n'; done
listen_options=""
((reuseport)) && listen_options+=" reuseport"
[[ $rcvbuf != 0 ]] && listen_options+=" rcvbuf=$rcvbuf"
# nginx asks for rcvbuf with SO_RCVBUF, which the kernel cuts to rmem_max.
if [[ $rcvbuf != 0 && -r /proc/sys/net/core/rmem_max ]]; then
  want=${rcvbuf%[km]}
  [[ $rcvbuf == *k ]] && want=$((want * 1024))
  [[ $rcvbuf == *m ]] && want=$((want * 1024 * 1024))
  max=$(cat /proc/sys/net/core/rmem_max)
  ((max >= want)) || echo "cluster: note: net.core.rmem_max is $max bytes, so the balancer's sockets get that" \
    "much instead of $rcvbuf; a burst of new peers may then lose datagrams (sysctl -w net.core.rmem_max=$want)" >&2
fi
user_line=""
# Only a master started as root switches users: keep it the current one.
(($(id -u) == 0)) && user_line="user $(id -un) $(id -gn);"
nofile=$(ulimit -Hn)
[[ $nofile == unlimited || $nofile -gt 65536 ]] && nofile=65536
while IFS= read -r line; do
  line=${line//@LOAD_MODULE@/$load_module}
  line=${line//@USER@/$user_line}
  line=${line//@WORKERS@/$workers}
  line=${line//@NOFILE@/$nofile}
  line=${line//@CONNECTIONS@/$nofile}
  line=${line//@DIR@/$dir}
  line=${line//@LOG_LEVEL@/$log_level}
  line=${line//@PORT@/$port}
  line=${line//@LISTEN_OPTIONS@/$listen_options}
  line=${line//@PROXY_TIMEOUT@/$proxy_timeout}
  if [[ $line == @SERVERS@ ]]; then printf '%s' "$servers"; else printf '%s\n' "$line"; fi
done <"$here/nginx.conf.in" >"$dir/nginx.conf"

# -p and -e keep nginx's prefix and its start-up log in the directory too.
if ! "$nginx_bin" -t -q -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>"$dir/nginx-test.err"; then
  cat "$dir/nginx-test.err" >&2
  grep -q 'unknown directive "stream"' "$dir/nginx-test.err" && skip "nginx cannot load its stream module"
  die "nginx does not accept the configuration $dir/nginx.conf"
fi
"$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null 2>>"$dir/error.log" &
nginx_pid=$!
# The master writes its pid file once the listening sockets are bound.
n=0
until [[ -s $dir/nginx.pid ]]; do
  if ! kill -0 "$nginx_pid" 2>/dev/null || ((n >= 100)); then
    cat "$dir/error.log" >&2
    die "nginx did not start"
  fi
  sleep 0.1
  n=$((n + 1))
done
echo "cluster: nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///') on 127.0.0.1:$port udp (pid $nginx_pid, $workers workers)" \
  "-> echo hosts on ports ${backend_ports// /, } (pids ${pids[*]}); files in $dir"

export DGF_CLUSTER_PORT=$port DGF_CLUSTER_BACKENDS=$backend_ports DGF_CLUSTER_DIR=$dir
status=0
if (($# > 0)); then
  "$@" &
  cmd_pid=$!
  wait "$cmd_pid"
  status=$?
  cmd_pid=""
else
  echo "cluster: running until SIGINT or SIGTERM"
  while kill -0 "$nginx_pid" 2>/dev/null; do sleep 1; done
  echo "cluster: nginx ended" >&2
  status=1
fi

for ((i = 1; i <= backends; i++)); do
  state=running
  kill -0 "${pids[i - 1]}" 2>/dev/null || state=stopped
  echo "cluster: echo host $i (port $((port + i)), $state) opened $(grep -c '^open ' "$dir/backend-$i.out") sessions"
done
exit $status
