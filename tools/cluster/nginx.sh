# SPDX-License-Identifier: MIT
# The nginx mode of tools/cluster/cluster.sh (sourced by it and by
# balancer.sh): nginx's UDP balancer on 127.0.0.1:PORT in front of echo hosts
# on 127.0.0.1:PORT+1 onwards, the configuration written from nginx.conf.in
# into the cluster's directory. nginx runs in the foreground as the current
# user, with its pid file and error log in that directory (mktemp); no system
# configuration is read or written. A change of the balancer's members
# rewrites the configuration and reloads nginx (SIGHUP).

# Options of every echo host in this mode: every session comes from nginx's
# address, so no address share.
echo_args=(--address-share 0)
mode_vars=(nginx_bin load_module workers proxy_timeout rcvbuf reuseport log_level)
balancer_host=127.0.0.1
nginx_pid=""

# nginx, and its stream module: built in, or a module to load.
# DGF_NGINX names another nginx binary than the one on the path.
mode_check() {
  if [[ -n ${DGF_NGINX:-} ]]; then
    nginx_bin=$DGF_NGINX
    [[ -x $nginx_bin ]] || skip "nginx is not installed (no program $nginx_bin)"
  else
    nginx_bin=$(PATH=$PATH:/usr/sbin:/sbin command -v nginx) ||
      skip "nginx is not installed (Debian: apt-get install nginx libnginx-mod-stream)"
  fi
  local nginx_build
  nginx_build=$("$nginx_bin" -V 2>&1)
  load_module=""
  if [[ $nginx_build == *--with-stream=dynamic* ]]; then
    local modules=/usr/lib/nginx/modules
    [[ $nginx_build =~ --modules-path=([^ ]+) ]] && modules=${BASH_REMATCH[1]}
    [[ -f $modules/ngx_stream_module.so ]] ||
      skip "the nginx stream module is not installed ($modules/ngx_stream_module.so)"
    load_module="load_module $modules/ngx_stream_module.so;"
  elif [[ ! $nginx_build =~ --with-stream( |$) ]]; then
    skip "this nginx is built without the stream module"
  fi
}

mode_prepare() { :; }
mode_teardown() { :; }
backend_host() { echo 127.0.0.1; }
backend_port() { echo $((port + $1)); }
backend_exec() { shift; exec "$@"; }
client_host() { echo "127.0.0.$1"; }
client_exec() { exec "$@"; }

# Writes $dir/nginx.conf from the template, with the members as servers.
nginx_write_conf() {
  local servers="" i
  while read -r i; do servers+="    server 127.0.0.1:$(backend_port "$i");"$'\n'; done <"$dir/members"
  local listen_options=""
  ((reuseport)) && listen_options+=" reuseport"
  [[ $rcvbuf != 0 ]] && listen_options+=" rcvbuf=$rcvbuf"
  local user_line=""
  # Only a master started as root switches users: keep it the current one.
  (($(id -u) == 0)) && user_line="user $(id -un) $(id -gn);"
  local nofile line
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
  done <"$here/nginx.conf.in" >"$dir/nginx.conf.new"
  # -p and -e keep nginx's prefix and its start-up log in the directory too.
  if ! "$nginx_bin" -t -q -p "$dir" -c "$dir/nginx.conf.new" -e "$dir/error.log" 2>"$dir/nginx-test.err"; then
    cat "$dir/nginx-test.err" >&2
    grep -q 'unknown directive "stream"' "$dir/nginx-test.err" && skip "nginx cannot load its stream module"
    die "nginx does not accept the configuration $dir/nginx.conf.new"
  fi
  mv "$dir/nginx.conf.new" "$dir/nginx.conf"
}

balancer_start() {
  # nginx asks for rcvbuf with SO_RCVBUF, which the kernel cuts to rmem_max.
  if [[ $rcvbuf != 0 && -r /proc/sys/net/core/rmem_max ]]; then
    local want=${rcvbuf%[km]} max
    [[ $rcvbuf == *k ]] && want=$((want * 1024))
    [[ $rcvbuf == *m ]] && want=$((want * 1024 * 1024))
    max=$(cat /proc/sys/net/core/rmem_max)
    ((max >= want)) || echo "cluster: note: net.core.rmem_max is $max bytes, so the balancer's sockets get that" \
      "much instead of $rcvbuf; a burst of new peers may then lose datagrams (sysctl -w net.core.rmem_max=$want)" >&2
  fi
  nginx_write_conf
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null 2>>"$dir/error.log" &
  nginx_pid=$!
  # The master writes its pid file once the listening sockets are bound.
  wait_until "$nginx_pid" "$dir/error.log" "nginx did not start" test -s "$dir/nginx.pid"
  local ports="" i
  while read -r i; do ports+="${ports:+, }$(backend_port "$i")"; done <"$dir/members"
  echo "cluster: nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///') on 127.0.0.1:$port udp (pid $nginx_pid," \
    "$workers workers) -> echo hosts on 127.0.0.1 ports $ports (pids ${pids[*]}); files in $dir"
}

# Rewrites the configuration and reloads: the master starts new workers with
# the new configuration and lets the old ones finish. Returns once the new
# workers run.
balancer_apply() {
  nginx_write_conf
  local master started n=0
  master=$(cat "$dir/nginx.pid")
  started=$(grep -c 'start worker process' "$dir/error.log")
  kill -HUP "$master" || die "nginx (pid $master) does not run"
  # The master logs each new worker at level notice.
  if [[ ! $log_level =~ ^(debug|info|notice)$ ]]; then
    sleep 1
  else
    until (($(grep -c 'start worker process' "$dir/error.log") >= started + workers)); do
      ((n < 100)) || die "nginx did not start new workers within 10 s of the reload"
      sleep 0.1
      n=$((n + 1))
    done
  fi
  echo "balancer: nginx reloaded with echo hosts $(tr '\n' ' ' <"$dir/members")"
}

balancer_running() { kill -0 "$nginx_pid" 2>/dev/null; }

balancer_stop() {
  [[ -n $nginx_pid ]] || return 0
  stop_pids "$nginx_pid"
  nginx_pid=""
}
