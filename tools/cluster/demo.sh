#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# make cluster-demo: three echo hosts behind a UDP balancer, the load tool with
# 3000 sessions through it (its summary, then how many sessions each echo host
# opened), and for comparison the same load against one echo host directly.
#   nginx  nginx's balancer on 127.0.0.1; the direct run on 127.0.0.1 too
#   dnat   the kernel's DNAT in network namespaces (root, nft); the direct run
#          goes to one host over the same links, routed but not rewritten
#   all    direct on 127.0.0.1, through nginx, through DNAT, one after the
#          other, then a table of their echoes per second and connect times
# usage: tools/cluster/demo.sh BUILD_DIR [PORT] [nginx|dnat|all]
set -u
build=${1:-build}
port=${2:-7600}
mode=${3:-nginx}
here=$(cd "$(dirname "$0")" && pwd)
load_options="--sessions 3000 --packets 100 --size 64 --window 1"
[[ $mode =~ ^(nginx|dnat|all)$ ]] || { echo "demo: unknown mode $mode (nginx, dnat or all)" >&2; exit 2; }
log=$(mktemp -d "${TMPDIR:-/tmp}/dgramflow-cluster-demo.XXXXXX") || exit 1
trap 'rm -rf "$log"' EXIT

# leg TITLE MODE BACKENDS TARGET: one load run, TARGET "balancer" or "direct"
# (the first echo host's address and port); the summary is kept for the table.
status=0
legs=()
leg() {
  echo
  echo "== $1"
  local target='--host "$DGF_CLUSTER_HOST" --port "$DGF_CLUSTER_PORT"'
  [[ $4 == direct ]] && target='--host "${DGF_CLUSTER_BACKEND_HOSTS%% *}" --port "${DGF_CLUSTER_BACKENDS%% *}"'
  "$here/cluster.sh" --mode "$2" --build "$build" --port "$port" --backends "$3" -- \
    sh -c "exec '$build/tools/dgramflow-load' $target $load_options" | tee "$log/${#legs[@]}.out"
  local rc=${PIPESTATUS[0]}
  ((rc == 77)) && return 77
  ((rc == 0)) || status=1
  legs+=("$1")
}

case $mode in
  nginx)
    leg "3 echo hosts behind nginx, the load tool through the balancer" nginx 3 balancer || exit
    leg "for comparison: the same load against one echo host directly" nginx 1 direct ;;
  dnat)
    leg "3 echo hosts behind nftables DNAT, the load tool through the balancer" dnat 3 balancer || exit
    leg "for comparison: the same load against one echo host directly, over the same links" dnat 1 direct ;;
  all)
    leg "direct: one echo host on 127.0.0.1" nginx 1 direct || exit
    leg "nginx: 3 echo hosts behind nginx on 127.0.0.1" nginx 3 balancer
    leg "dnat: 3 echo hosts behind nftables DNAT, in network namespaces" dnat 3 balancer
    leg "direct over the DNAT setup's links: one echo host, routed, not rewritten" dnat 1 direct ;;
esac

echo
echo "== summary: $load_options (load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-84s %12s %12s %7s\n' run "echoes/s" "connect p50" result
for ((k = 0; k < ${#legs[@]}; k++)); do
  out=$log/$k.out
  printf '%-84s %12s %12s %7s\n' "${legs[k]}" \
    "$(sed -n 's/^rate achieved *\([0-9]*\) echoes.*/\1/p' "$out")" \
    "$(sed -n 's/^sessions opened .*connect p50 \([^,]*\),.*/\1/p' "$out")" \
    "$(sed -n 's/^result *//p' "$out")"
done
exit $status
