#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# make cluster-demo: three echo hosts behind nginx on 127.0.0.1, the load tool
# with 3000 sessions through the balancer (its summary, then how many sessions
# each echo host opened), and for comparison the same load against one echo
# host directly.
# usage: tools/cluster/demo.sh BUILD_DIR [PORT]
set -u
build=${1:-build}
port=${2:-7600}
here=$(cd "$(dirname "$0")" && pwd)
load_options="--sessions 3000 --packets 100 --size 64 --window 1"

echo "== 3 echo hosts behind nginx, the load tool through the balancer"
"$here/cluster.sh" --build "$build" --port "$port" --backends 3 -- \
  sh -c "exec '$build/tools/dgramflow-load' --port \"\$DGF_CLUSTER_PORT\" $load_options"
status=$?
((status == 77)) && exit 77

echo
echo "== for comparison: the same load against one echo host directly"
"$here/cluster.sh" --build "$build" --port "$port" --backends 1 -- \
  sh -c "exec '$build/tools/dgramflow-load' --port \"\$DGF_CLUSTER_BACKENDS\" $load_options" || status=1
exit $status
