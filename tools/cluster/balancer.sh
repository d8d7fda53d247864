#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Changes the members of a running cluster's balancer (tools/cluster/cluster.sh),
# the way an operator adds or removes a host:
#   nginx mode: the configuration is rewritten and nginx reloaded (SIGHUP);
#   dnat mode:  the slots of the nftables map move in one transaction; the
#               flows the tracker holds stay where they are. Removing a host
#               also deletes its tracked flows.
# The echo hosts themselves keep running: start the cluster with --standby N
# for hosts to add, and stop a host yourself (its pid is in
# $DGF_CLUSTER_DIR/backend-I.pid) when it should go away.
#
# usage: balancer.sh add|remove HOST    (HOST: the echo host's number, from 1)
#        balancer.sh list
# The cluster is the one named by DGF_CLUSTER_DIR, which the cluster script
# sets for its command; --dir DIR names another.
set -u
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "balancer: $*" >&2; exit 1; }
skip() { die "$*"; }

[[ ${1:-} == --dir ]] && { DGF_CLUSTER_DIR=${2:-}; shift 2; }
[[ -n ${DGF_CLUSTER_DIR:-} && -f $DGF_CLUSTER_DIR/cluster.env ]] ||
  die "no cluster (DGF_CLUSTER_DIR names none; run this from the cluster script's command)"
# shellcheck source=/dev/null
source "$DGF_CLUSTER_DIR/cluster.env"
# shellcheck source=tools/cluster/nginx.sh
source "$here/$mode.sh"

action=${1:-}
host=${2:-}
case $action in
  list) cat "$dir/members"; exit 0 ;;
  add|remove) ;;
  *) die "usage: balancer.sh add|remove HOST, or list" ;;
esac
[[ $host =~ ^[0-9]+$ ]] && ((host >= 1 && host <= hosts)) || die "no echo host $host (1 to $hosts)"

# One change at a time.
exec 9>"$dir/members.lock"
flock 9
if [[ $action == add ]]; then
  grep -qx "$host" "$dir/members" && die "echo host $host is in the balancer already"
  echo "$host" >>"$dir/members"
  balancer_apply
else
  grep -qx "$host" "$dir/members" || die "echo host $host is not in the balancer"
  (($(grep -c . "$dir/members") > 1)) || die "echo host $host is the last one in the balancer"
  grep -vx "$host" "$dir/members" >"$dir/members.new"
  mv "$dir/members.new" "$dir/members"
  balancer_apply "$host"
fi
