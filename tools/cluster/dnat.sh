# SPDX-License-Identifier: MIT
# The dnat mode of tools/cluster/cluster.sh (sourced by it and by
# balancer.sh): no proxy process. Network namespaces of the cluster's own,
# named dgf-TAG-client, dgf-TAG-lb and dgf-TAG-bI (TAG from the script's
# process id and a random byte, so that runs side by side do not meet), joined
# by veth pairs created inside them:
#
#   client 10.76.0.2 (to 10.76.0.N+1 with --clients N) -- 10.76.0.1 lb
#                                  lb 10.76.I.1 -- 10.76.I.2 echo host I
#
# The command runs in the client namespace and reaches the balancer at
# 10.76.0.1:PORT; every echo host serves PORT in a namespace of its own and
# routes through the balancer. These addresses exist only inside the
# namespaces: no link joins them to the machine's own network.
#
# In the balancer's namespace an nftables rule rewrites the destination of a
# new flow to 10.76.0.1:PORT (DNAT): jhash of the peer's address and port
# picks one of kSlots slots of the map "backends", and the slot names an echo
# host. Connection tracking then keeps the flow's later datagrams, both ways,
# on that host whatever the map says afterwards, and the hosts see the peers'
# own addresses. Why a hash, and why slots:
# - A flow is the peer's address and port, exactly what a DgramFlow session is
#   keyed by, and the hash of it depends on nothing else: a flow the tracker
#   has forgotten (its UDP time-out passed, the tracker flushed, the balancer
#   restarted, another balancer with the same map taking over) goes back to
#   the same host as long as the map is unchanged. A per-flow counter or
#   random choice (numgen) would send it anywhere, and its session would be
#   lost.
# - The modulus stays fixed: adding or removing a host moves only the slots
#   it gains or loses, so even flows the tracker forgets then mostly stay
#   where they were; "mod N" over the hosts would move most of them.
# Flows the tracker holds stay on their host in any case; that is what keeps
# every live session through a change of the map. Removing a host also
# deletes its tracked flows (conntrack -D, when conntrack is installed), so
# that a peer that comes back from the same address and port is not sent to
# the host that was removed.

echo_args=()  # options of every echo host in this mode
mode_vars=(tag ns_client ns_lb ns_backend_prefix seed slots ct_udp_timeout)
balancer_host=10.76.0.1
namespaces=()   # created so far, deleted by mode_teardown
slots=256

mode_check() {
  (($(id -u) == 0)) || skip "the dnat mode needs root (it creates network namespaces and nftables rules)"
  PATH=$PATH:/usr/sbin:/sbin
  command -v ip >/dev/null || skip "the dnat mode needs ip (Debian: iproute2)"
  command -v nft >/dev/null || skip "the dnat mode needs nft (Debian: nftables)"
  tag=$(printf '%x%02x' $$ $((RANDOM % 256)))
  ns_client=dgf-$tag-client ns_lb=dgf-$tag-lb ns_backend_prefix=dgf-$tag-b
  seed=$(printf '0x%04x%04x' $RANDOM $RANDOM)
}

backend_ns() { echo "$ns_backend_prefix$1"; }
backend_host() { echo "10.76.$1.2"; }
backend_port() { echo "$port"; }
backend_exec() { local ns; ns=$(backend_ns "$1"); shift; exec ip netns exec "$ns" "$@"; }
client_host() { echo "10.76.0.$(($1 + 1))"; }
client_exec() { exec ip netns exec "$ns_client" "$@"; }

dnat_add_ns() {
  ip netns add "$1" 2>"$dir/netns.err" || {
    cat "$dir/netns.err" >&2
    # Root without the right to make namespaces (a container): not ours to mend.
    skip "cannot create the network namespace $1"
  }
  namespaces+=("$1")
  ip -n "$1" link set lo up
}

# A veth pair between two namespaces, created inside them: NS1 DEV1 ADDR1
# NS2 DEV2 ADDR2 (addresses of a /24).
dnat_link() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || die "cannot create the veth pair $2/$5"
  ip -n "$1" addr add "$3/24" dev "$2" && ip -n "$1" link set "$2" up &&
    ip -n "$4" addr add "$6/24" dev "$5" && ip -n "$4" link set "$5" up ||
    die "cannot set up the veth pair $2/$5"
}

mode_prepare() {
  dnat_add_ns "$ns_lb"
  ip netns exec "$ns_lb" true 2>"$dir/netns.err" || {
    cat "$dir/netns.err" >&2
    skip "cannot run a program in the network namespace $ns_lb"
  }
  dnat_add_ns "$ns_client"
  ip netns exec "$ns_lb" sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward' || die "cannot turn forwarding on"
  dnat_link "$ns_client" "dgf${tag}c" 10.76.0.2 "$ns_lb" "dgf${tag}l" 10.76.0.1
  ip -n "$ns_client" route add default via 10.76.0.1 || die "cannot route the client namespace"
  local i
  for ((i = 2; i <= clients; i++)); do
    ip -n "$ns_client" addr add "$(client_host $i)/24" dev "dgf${tag}c" || die "cannot add the client address $i"
  done
  for ((i = 1; i <= hosts; i++)); do
    dnat_add_ns "$(backend_ns $i)"
    dnat_link "$(backend_ns $i)" "dgf${tag}b$i" "10.76.$i.2" "$ns_lb" "dgf${tag}l$i" "10.76.$i.1"
    ip -n "$(backend_ns $i)" route add default via "10.76.$i.1" || die "cannot route the namespace of echo host $i"
  done
}

mode_teardown() {
  local ns
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  namespaces=()
}

# Deals the slots out to the members: a slot keeps its host while the host
# stays a member and has no more than its share (slots / members, the first
# members one more); the slots left over go to the members below their
# share, in turn. Reads and rewrites $dir/slots (one host per line, slot 0
# first) and prints "SLOT HOST" for every slot that changed.
dnat_deal_slots() {
  local -a members slot
  local -A share count
  mapfile -t members <"$dir/members"
  local m=${#members[@]} s b k
  if [[ -f $dir/slots ]]; then mapfile -t slot <"$dir/slots"; else for ((s = 0; s < slots; s++)); do slot[s]=""; done; fi
  local -a before=("${slot[@]}")
  for ((k = 0; k < m; k++)); do
    b=${members[k]}
    share[$b]=$((slots / m + (k < slots % m ? 1 : 0)))
    count[$b]=0
  done
  for ((s = 0; s < slots; s++)); do
    b=${slot[s]}
    if [[ -n $b && -n ${share[$b]:-} ]]; then count[$b]=$((count[$b] + 1)); else slot[s]=""; fi
  done
  for ((s = slots - 1; s >= 0; s--)); do
    b=${slot[s]}
    [[ -n $b ]] && ((count[$b] > share[$b])) && { slot[s]=""; count[$b]=$((count[$b] - 1)); }
  done
  k=0
  for ((s = 0; s < slots; s++)); do
    [[ -z ${slot[s]} ]] || continue
    while b=${members[k % m]}; ((count[$b] >= share[$b])); do k=$((k + 1)); done
    slot[s]=$b
    count[$b]=$((count[$b] + 1))
    k=$((k + 1))
  done
  printf '%s\n' "${slot[@]}" >"$dir/slots"
  for ((s = 0; s < slots; s++)); do [[ ${before[s]} == "${slot[s]}" ]] || echo "$s ${slot[s]}"; done
}

balancer_start() {
  if [[ -n $ct_udp_timeout ]]; then
    ip netns exec "$ns_lb" sh -c "echo $ct_udp_timeout >/proc/sys/net/netfilter/nf_conntrack_udp_timeout &&
      echo $ct_udp_timeout >/proc/sys/net/netfilter/nf_conntrack_udp_timeout_stream" ||
      die "cannot set the tracker's UDP time-outs"
  fi
  local elements="" s b
  while read -r s b; do elements+="${elements:+, }$s : $(backend_host "$b")"; done < <(dnat_deal_slots)
  cat >"$dir/ruleset.nft" <<EOF
table ip dgramflow {
  # Slot (jhash of the peer's address and port, mod $slots) -> echo host.
  map backends {
    typeof numgen inc mod $slots : ip daddr
    elements = { $elements }
  }
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    ip daddr $balancer_host udp dport $port dnat to jhash ip saddr . udp sport mod $slots seed $seed map @backends
  }
}
EOF
  ip netns exec "$ns_lb" nft -f "$dir/ruleset.nft" 2>"$dir/nft.err" || {
    cat "$dir/nft.err" >&2
    grep -q 'Could not process rule: \(No such file\|Operation not supported\)' "$dir/nft.err" && skip "this kernel has no nftables NAT"
    die "nft does not accept $dir/ruleset.nft"
  }
  local ports="" i
  while read -r i; do ports+="${ports:+, }$(backend_host "$i")"; done <"$dir/members"
  echo "cluster: nftables DNAT on $balancer_host:$port udp (namespace $ns_lb, jhash over $slots slots)" \
    "-> echo hosts on $ports port $port (pids ${pids[*]}); the command runs in $ns_client" \
    "as $(client_host 1)$( ((clients > 1)) && echo " to $(client_host "$clients")"); files in $dir"
}

# The map after a change of the members, in one nft transaction; then the
# tracked flows of the host that left, if one did (balancer_apply [HOST]), are
# deleted.
balancer_apply() {
  local s b changes="" moved=0
  while read -r s b; do
    changes+="delete element ip dgramflow backends { $s }"$'\n'
    changes+="add element ip dgramflow backends { $s : $(backend_host "$b") }"$'\n'
    moved=$((moved + 1))
  done < <(dnat_deal_slots)
  ((moved == 0)) || ip netns exec "$ns_lb" nft -f - <<<"$changes" || die "nft refused the new map"
  echo "balancer: $moved of $slots slots moved; echo hosts $(tr '\n' ' ' <"$dir/members")"
  (($# > 0)) || return 0
  if ! command -v conntrack >/dev/null; then
    echo "balancer: note: conntrack is not installed (Debian: conntrack): the flows tracked to echo host $1" \
      "stay on it until the tracker forgets them" >&2
    return 0
  fi
  ip netns exec "$ns_lb" conntrack -D -p udp --orig-dst "$balancer_host" --orig-port-dst "$port" \
    --reply-src "$(backend_host "$1")" 2>&1 >/dev/null | sed 's/^conntrack v[^:]*: //; s/^/balancer: tracker: /'
  return 0
}

# The balancer is the kernel: it runs while its namespace is there.
balancer_running() { ip netns exec "$ns_lb" true 2>/dev/null; }
balancer_stop() { :; }
