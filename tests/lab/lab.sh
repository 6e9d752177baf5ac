#!/usr/bin/env bash
# The network lab: builds small test networks out of network namespaces (hosts, NAT routers, an
# "internet" with a STUN/TURN server) and tears them down again, leaving nothing behind.
#
#   lab.sh newid                         prints a fresh run id
#   lab.sh check                         exits 77 (with the reason) when the lab cannot run here
#   lab.sh up TOPO RUNID                 TOPO: lan | nat | symmetric | hairpin
#   lab.sh down RUNID                    stops everything the run started and removes it
#   lab.sh exec RUNID HOST CMD...        runs CMD inside HOST
#   lab.sh ns RUNID HOST                 prints the namespace name of HOST
#   lab.sh addr RUNID HOST               prints HOST's first address on its uplink
#   lab.sh cut RUNID HOST                HOST's uplink silently stops carrying packets
#   lab.sh unplug RUNID HOST             HOST's uplink loses its carrier
#   lab.sh restore RUNID HOST            undoes cut and unplug
#   lab.sh move RUNID HOST ADDR/LEN [GW] gives HOST's uplink a new address (and gateway)
#   lab.sh ipv6 RUNID                    adds IPv6 to a nat or symmetric run (see cmd_ipv6)
#   lab.sh inet-host RUNID HOST ADDR/LEN [ADDR6/LEN]
#                                        adds an internet host beside srv (nat, symmetric,
#                                        hairpin), routed on-link as srv is
#   lab.sh turn-start RUNID              starts coturn in host srv; prints the path of its
#                                        settings (TURN_HOST, TURN_PASSWORD, ...; shell syntax)
#   lab.sh turn-stop RUNID               stops coturn by its pids
#   lab.sh control-start RUNID [FLAG...] starts the development control server ($VANTREL_CONTROL,
#                                        else vantrel-control on PATH) in host srv over TLS on
#                                        the run's certificate, open for sign-up, handing out
#                                        credentials of the run's shared-secret coturn (started
#                                        when it is not running); FLAGs go to it as well, and a
#                                        --turn-uri among them replaces the run's own. Prints
#                                        the path of the devices' settings (VANTREL_SERVER_URL,
#                                        VANTREL_STUN_URL, SSL_CERT_FILE; shell syntax)
#   lab.sh control-stop RUNID            stops the control server by its pid
#   lab.sh list                          prints the run ids that have namespaces
#   lab.sh sweep                         takes down runs whose owner (the process that brought
#                                        them up, or $VANTREL_LAB_OWNER) has ended
#
# Hosts: a and b are the devices, srv holds the STUN/TURN server, ra/rb (nat, symmetric) and r
# (hairpin) are the routers, sw holds every bridge. Host uplinks are eth0; routers have wan and
# lan (nat) or lana/lanb (hairpin). The internet uses the documentation ranges 203.0.113.0/24 and
# 198.51.100.0/24 and is one flat segment: every internet host reaches every address on it. A run
# has IPv4 alone until `ipv6` gives it IPv6 as well.
#
# Settings of a run (topology, coturn's pid, credentials, certificate, logs) live in
# $VANTREL_LAB_DIR/RUNID (default /tmp/vantrel-lab), a 0700 folder removed by down.
set -Eeuo pipefail

readonly kPrefix="vl"
readonly kStateRoot="${VANTREL_LAB_DIR:-${TMPDIR:-/tmp}/vantrel-lab}"
readonly kSrv1=203.0.113.10
readonly kSrv2=203.0.113.11
readonly kRouterA=203.0.113.21
readonly kRouterB=203.0.113.22
readonly kLanSrv=192.168.10.10

# A process that has ended but not been reaped (its parent may be far away) counts as gone.
alive() {
  local -a fields
  stat_fields "$1" || return 1
  [[ -n ${fields[0]:-} && ${fields[0]} != Z ]]
}

# stat_fields PID: the fields of /proc/PID/stat after the command name into the caller's array
# `fields` (the state first). Shell builtins only: sweeps run it for every run of every test at
# once, and on a loaded machine each process started costs a good part of a second.
stat_fields() {
  local stat=""
  { read -r stat <"/proc/$1/stat" || [[ -n $stat ]]; } 2>/dev/null || return 1
  read -r -a fields <<<"${stat##*) }"
}

# When the process started (in clock ticks since boot): with it, a pid that the kernel has given
# to a newer process is not taken for the one recorded. The command name may hold spaces and
# parentheses, so the fields are counted from the last ")".
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  awk '{print $20}' <<<"$stat"
}

# True when PID runs inside one of RUN's namespaces; a recorded pid is only signalled then.
in_run() {
  local pid=$1 run=$2
  ip netns identify "$pid" 2>/dev/null | grep -q "^${kPrefix}-${run}-"
}

die() {
  echo "lab: $*" >&2
  exit 1
}

check_runid() {
  [[ "$1" =~ ^[a-z0-9]{1,8}$ ]] || die "run id must be 1 to 8 lower-case letters or digits: '$1'"
}

check_host() {
  [[ "$1" =~ ^[a-z0-9]{1,4}$ ]] || die "bad host name '$1'"
}

ns_of() { echo "${kPrefix}-$1-$2"; }
state_dir() { echo "$kStateRoot/$1"; }

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# Exits 77 (ctest's skip code here) with the reason when namespaces cannot be made.
cmd_check() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "lab: skipped: needs root for network namespaces" >&2
    exit 77
  fi
  local tool
  for tool in ip nft; do
    command -v "$tool" >/dev/null || {
      echo "lab: skipped: $tool is not installed" >&2
      exit 77
    }
  done
  # A probe left by a check that was killed is removed by sweep, which knows it by the pid.
  local probe="${kPrefix}-probe$$"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "lab: skipped: network namespaces are unavailable here" >&2
    exit 77
  fi
  local ok=1
  ip -n "$probe" link add br0 type bridge 2>/dev/null || ok=0
  ip -n "$probe" link add v0 type veth peer name v1 2>/dev/null || ok=0
  in_ns "$probe" nft -f - 2>/dev/null <<EOF || ok=0
table ip probe {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "v0" masquerade fully-random
  }
}
EOF
  ip netns del "$probe"
  if ((!ok)); then
    echo "lab: skipped: bridges, veth pairs or nftables NAT do not work in a namespace here" >&2
    exit 77
  fi
}

cmd_newid() {
  # Six hex digits: namespace names and interface names stay short.
  od -An -N3 -tx1 /dev/urandom | tr -d ' \n'
  echo
}

add_ns() {
  local ns
  ns=$(ns_of "$1" "$2")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  # Every lab host gets its own loopback and nothing else of the machine's network.
}

# link RUNID HOST IFNAME BRIDGE: a veth from HOST (named IFNAME) to BRIDGE in sw (named
# HOST-IFNAME there).
link_host() {
  local run=$1 host=$2 ifname=$3 bridge=$4
  local ns sw
  ns=$(ns_of "$run" "$host")
  sw=$(ns_of "$run" sw)
  local far="${host}-${ifname}"
  ip -n "$ns" link add "$ifname" type veth peer name "$far" netns "$sw"
  ip -n "$sw" link set "$far" master "$bridge"
  ip -n "$sw" link set "$far" up
  ip -n "$ns" link set "$ifname" up
}

addr_add() {
  local run=$1 host=$2 ifname=$3 cidr=$4
  ip -n "$(ns_of "$run" "$host")" addr add "$cidr" dev "$ifname"
}

# An internet host routes everything on-link, so a move to the other documentation range works
# without touching the others.
internet_route() {
  local run=$1 host=$2 ifname=$3
  ip -n "$(ns_of "$run" "$host")" route replace default dev "$ifname"
}

lan_route() {
  local run=$1 host=$2 gw=$3
  ip -n "$(ns_of "$run" "$host")" route replace default via "$gw" dev eth0
}

forwarding_on() {
  in_ns "$(ns_of "$1" "$2")" sysctl -qw net.ipv4.ip_forward=1
}

make_switch() {
  local run=$1
  shift
  add_ns "$run" sw
  local sw br
  sw=$(ns_of "$run" sw)
  for br in "$@"; do
    ip -n "$sw" link add "$br" type bridge
    # No spanning tree delay: a port carries packets as soon as it is up.
    ip -n "$sw" link set "$br" type bridge forward_delay 0 stp_state 0
    ip -n "$sw" link set "$br" up
  done
}

make_internet_server() {
  local run=$1
  add_ns "$run" srv
  link_host "$run" srv eth0 inet
  addr_add "$run" srv eth0 "$kSrv1/24"
  addr_add "$run" srv eth0 "$kSrv2/24"
  internet_route "$run" srv eth0
}

make_router() {
  local run=$1 host=$2 wan=$3
  add_ns "$run" "$host"
  link_host "$run" "$host" wan inet
  addr_add "$run" "$host" wan "$wan/24"
  internet_route "$run" "$host" wan
  forwarding_on "$run" "$host"
}

make_device() {
  local run=$1 host=$2 bridge=$3 cidr=$4 gw=$5
  add_ns "$run" "$host"
  link_host "$run" "$host" eth0 "$bridge"
  addr_add "$run" "$host" eth0 "$cidr"
  lan_route "$run" "$host" "$gw"
}

up_lan() {
  local run=$1
  make_switch "$run" lan
  local host cidr
  for host in a b srv; do
    add_ns "$run" "$host"
    link_host "$run" "$host" eth0 lan
  done
  addr_add "$run" a eth0 192.168.10.2/24
  addr_add "$run" b eth0 192.168.10.3/24
  addr_add "$run" srv eth0 "$kLanSrv/24"
}

# nat and symmetric: a behind ra, b behind rb, both routers and srv on the internet.
up_nat() {
  local run=$1 random=$2
  make_switch "$run" inet lana lanb
  make_internet_server "$run"
  local side wan lanbr lannet
  for side in a b; do
    if [[ $side == a ]]; then
      wan=$kRouterA lannet=192.168.1
    else
      wan=$kRouterB lannet=192.168.2
    fi
    lanbr="lan$side"
    make_router "$run" "r$side" "$wan"
    link_host "$run" "r$side" lan "$lanbr"
    addr_add "$run" "r$side" lan "$lannet.1/24"
    make_device "$run" "$side" "$lanbr" "$lannet.2/24" "$lannet.1"
    router_nat "$run" "r$side" ip lab "$random"
  done
}

# router_nat RUNID ROUTER FAMILY TABLE RANDOM: the router masquerades FAMILY (ip, ip6) leaving on
# wan. Linux keeps the inside port where it can, so the plain form maps endpoint-independently;
# RANDOM "fully-random" picks a new port for every destination, as a symmetric NAT does.
# Unsolicited packets from the internet are dropped before conntrack records them: a recorded one
# would hold the public port, and the inside host's next packet to that sender (a hole punch)
# would leave from another port, which no endpoint-independent NAT does.
router_nat() {
  local run=$1 router=$2 family=$3 table=$4 random=$5
  in_ns "$(ns_of "$run" "$router")" nft -f - <<EOF
table $family $table {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade ${random}
  }
  chain in {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new meta l4proto { tcp, udp } drop
  }
}
EOF
}

# hairpin: a and b on two segments behind one router r. The router does not route between the
# segments; a packet from inside to its own public address is turned around to the host that owns
# the port. Each host's ports come from its own range (the namespace's local port range and the
# router's mapping range agree), which is how the router knows the owner.
up_hairpin() {
  local run=$1
  make_switch "$run" inet lana lanb
  make_internet_server "$run"
  make_router "$run" r "$kRouterA"
  link_host "$run" r lana lana
  link_host "$run" r lanb lanb
  addr_add "$run" r lana 192.168.1.1/24
  addr_add "$run" r lanb 192.168.2.1/24
  make_device "$run" a lana 192.168.1.2/24 192.168.1.1
  make_device "$run" b lanb 192.168.2.2/24 192.168.2.1
  in_ns "$(ns_of "$run" a)" sysctl -qw net.ipv4.ip_local_port_range="20000 29999"
  in_ns "$(ns_of "$run" b)" sysctl -qw net.ipv4.ip_local_port_range="30000 39999"
  in_ns "$(ns_of "$run" r)" nft -f - <<EOF
table ip lab {
  chain pre {
    type nat hook prerouting priority dstnat; policy accept;
    iifname { "lana", "lanb" } ip daddr $kRouterA meta l4proto { tcp, udp } th dport 20000-29999 dnat to 192.168.1.2
    iifname { "lana", "lanb" } ip daddr $kRouterA meta l4proto { tcp, udp } th dport 30000-39999 dnat to 192.168.2.2
  }
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" ip saddr 192.168.1.2 meta l4proto { tcp, udp } masquerade to :20000-29999
    oifname "wan" ip saddr 192.168.2.2 meta l4proto { tcp, udp } masquerade to :30000-39999
    oifname "wan" masquerade
    oifname { "lana", "lanb" } ct status dnat ip saddr 192.168.1.2 meta l4proto { tcp, udp } snat to $kRouterA:20000-29999
    oifname { "lana", "lanb" } ct status dnat ip saddr 192.168.2.2 meta l4proto { tcp, udp } snat to $kRouterA:30000-39999
  }
  chain between {
    type filter hook forward priority filter; policy accept;
    iifname { "lana", "lanb" } oifname { "lana", "lanb" } ct status dnat accept
    iifname { "lana", "lanb" } oifname { "lana", "lanb" } drop
  }
}
EOF
}

cmd_up() {
  [[ $# -eq 2 ]] || die "usage: up TOPO RUNID"
  local topo=$1 run=$2
  check_runid "$run"
  case "$topo" in
    lan | nat | symmetric | hairpin) ;;
    *) die "unknown topology '$topo' (lan, nat, symmetric, hairpin)" ;;
  esac
  # Bringing a run up again starts it from nothing.
  cmd_down "$run"
  local dir
  dir=$(state_dir "$run")
  mkdir -p "$kStateRoot"
  mkdir -m 0700 "$dir"
  echo "$topo" >"$dir/topology"
  # Whoever brought the run up; sweep takes the run down once that process is gone.
  local owner=${VANTREL_LAB_OWNER:-$PPID}
  # Written aside and renamed into place: a sweep running meanwhile never reads it half written.
  echo "$owner $(start_time "$owner" || true)" >"$dir/owner.new"
  mv "$dir/owner.new" "$dir/owner"
  trap 'cmd_down "$run" >/dev/null 2>&1 || true' ERR
  case "$topo" in
    lan) up_lan "$run" ;;
    nat) up_nat "$run" "" ;;
    symmetric) up_nat "$run" "fully-random" ;;
    hairpin) up_hairpin "$run" ;;
  esac
  trap - ERR
}

# Ends every process still running in the run's namespaces (coturn first, by its recorded pid),
# then deletes the namespaces; the veths and bridges go with them.
cmd_down() {
  [[ $# -eq 1 ]] || die "usage: down RUNID"
  local run=$1
  check_runid "$run"
  cmd_control_stop "$run" || true
  cmd_turn_stop "$run" || true
  local namespaces=() ns
  while read -r ns _; do
    [[ $ns == "${kPrefix}-${run}-"* ]] && namespaces+=("$ns")
  done < <(ip netns list 2>/dev/null)
  local pids=()
  for ns in "${namespaces[@]}"; do
    mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2>/dev/null)
  done
  if ((${#pids[@]})); then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    local i
    for i in $(seq 20); do
      local running=0 pid
      for pid in "${pids[@]}"; do alive "$pid" && running=1; done
      ((running)) || break
      sleep 0.1
    done
    # Only those still there and still in the run: a pid that ended may already be another's.
    for pid in "${pids[@]}"; do
      if alive "$pid" && in_run "$pid" "$run"; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
  fi
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$(state_dir "$run")"
}

cmd_exec() {
  [[ $# -ge 3 ]] || die "usage: exec RUNID HOST CMD..."
  local run=$1 host=$2
  shift 2
  check_runid "$run"
  check_host "$host"
  exec ip netns exec "$(ns_of "$run" "$host")" "$@"
}

uplink_of() {
  local run=$1 host=$2
  local ns
  ns=$(ns_of "$run" "$host")
  if ip -n "$ns" link show wan >/dev/null 2>&1; then echo wan; else echo eth0; fi
}

cmd_addr() {
  [[ $# -eq 2 ]] || die "usage: addr RUNID HOST"
  local run=$1 host=$2
  check_runid "$run"
  check_host "$host"
  local dev
  dev=$(uplink_of "$run" "$host")
  ip -n "$(ns_of "$run" "$host")" -4 -o addr show dev "$dev" | awk '{split($4, a, "/"); print a[1]; exit}'
}

# The switch-side end of HOST's uplink and the bridge it belongs on.
far_end() {
  local run=$1 host=$2
  local dev
  dev=$(uplink_of "$run" "$host")
  echo "${host}-${dev}"
}

bridge_of() {
  local run=$1 host=$2
  local topo
  topo=$(cat "$(state_dir "$run")/topology" 2>/dev/null) || die "run $run is not up"
  case "$topo:$host" in
    lan:*) echo lan ;;
    *:srv | *:ra | *:rb | *:r) echo inet ;;
    nat:a | symmetric:a | hairpin:a) echo lana ;;
    nat:b | symmetric:b | hairpin:b) echo lanb ;;
    *) die "host $host has no uplink to cut in $topo" ;;
  esac
}

cmd_cut() {
  [[ $# -eq 2 ]] || die "usage: cut RUNID HOST"
  local run=$1 host=$2
  check_runid "$run"
  check_host "$host"
  bridge_of "$run" "$host" >/dev/null
  # Out of the bridge, the far end swallows what the host sends and the carrier stays up.
  ip -n "$(ns_of "$run" sw)" link set "$(far_end "$run" "$host")" nomaster
}

cmd_unplug() {
  [[ $# -eq 2 ]] || die "usage: unplug RUNID HOST"
  local run=$1 host=$2
  check_runid "$run"
  check_host "$host"
  bridge_of "$run" "$host" >/dev/null
  ip -n "$(ns_of "$run" sw)" link set "$(far_end "$run" "$host")" down
}

cmd_restore() {
  [[ $# -eq 2 ]] || die "usage: restore RUNID HOST"
  local run=$1 host=$2
  check_runid "$run"
  check_host "$host"
  local sw far bridge
  sw=$(ns_of "$run" sw)
  far=$(far_end "$run" "$host")
  bridge=$(bridge_of "$run" "$host")
  ip -n "$sw" link set "$far" master "$bridge"
  ip -n "$sw" link set "$far" up
}

cmd_move() {
  [[ $# -eq 3 || $# -eq 4 ]] || die "usage: move RUNID HOST ADDR/LEN [GW]"
  local run=$1 host=$2 cidr=$3 gw=${4:-}
  check_runid "$run"
  check_host "$host"
  [[ $cidr =~ ^[0-9.]+/[0-9]+$ ]] || die "address must be ADDR/LEN: '$cidr'"
  local ns dev old_gw
  ns=$(ns_of "$run" "$host")
  dev=$(uplink_of "$run" "$host")
  old_gw=$(ip -n "$ns" -4 route show default | awk '/ via /{print $3; exit}')
  ip -n "$ns" -4 addr flush dev "$dev"
  ip -n "$ns" addr add "$cidr" dev "$dev"
  gw=${gw:-$old_gw}
  if [[ -n $gw ]]; then
    ip -n "$ns" route replace default via "$gw" dev "$dev"
  else
    ip -n "$ns" route replace default dev "$dev"
  fi
}

# IPv6 beside IPv4 in a nat or symmetric run: the internet 2001:db8:ff::/64 (srv ::10 and ::11,
# routers ra ::21 and rb ::22), one flat segment routed on-link as the IPv4 one is; each router's
# LAN 2001:db8:1::/64 (a) or 2001:db8:2::/64 (b) with the router at ::1 and the host at ::2 and
# its default route through the router; and the routers forwarding IPv6 and masquerading it as
# they do IPv4, unsolicited packets from the internet dropped alike. The addresses skip duplicate
# detection, so they work at once.
cmd_ipv6() {
  [[ $# -eq 1 ]] || die "usage: ipv6 RUNID"
  local run=$1
  check_runid "$run"
  local topo
  topo=$(cat "$(state_dir "$run")/topology" 2>/dev/null) || die "run $run is not up"
  local random=""
  case "$topo" in
    nat) ;;
    symmetric) random="fully-random" ;;
    *) die "ipv6 is for the nat and symmetric topologies, not '$topo'" ;;
  esac
  local srv
  srv=$(ns_of "$run" srv)
  ip -n "$srv" addr add 2001:db8:ff::10/64 dev eth0 nodad
  ip -n "$srv" addr add 2001:db8:ff::11/64 dev eth0 nodad
  ip -n "$srv" -6 route replace default dev eth0
  local side n router host
  for side in a b; do
    if [[ $side == a ]]; then n=1; else n=2; fi
    router=$(ns_of "$run" "r$side")
    host=$(ns_of "$run" "$side")
    ip -n "$router" addr add "2001:db8:ff::2$n/64" dev wan nodad
    ip -n "$router" -6 route replace default dev wan
    ip -n "$router" addr add "2001:db8:$n::1/64" dev lan nodad
    in_ns "$router" sysctl -qw net.ipv6.conf.all.forwarding=1
    ip -n "$host" addr add "2001:db8:$n::2/64" dev eth0 nodad
    ip -n "$host" -6 route replace default via "2001:db8:$n::1" dev eth0
    router_nat "$run" "r$side" ip6 lab6 "$random"
  done
}

cmd_inet_host() {
  [[ $# -eq 3 || $# -eq 4 ]] || die "usage: inet-host RUNID HOST ADDR/LEN [ADDR6/LEN]"
  local run=$1 host=$2 cidr=$3 cidr6=${4:-}
  check_runid "$run"
  check_host "$host"
  local topo
  topo=$(cat "$(state_dir "$run")/topology" 2>/dev/null) || die "run $run is not up"
  [[ $topo != lan ]] || die "the lan topology has no internet to add a host to"
  ip netns list | grep -q "^$(ns_of "$run" "$host")\b" && die "host $host is there already"
  add_ns "$run" "$host"
  link_host "$run" "$host" eth0 inet
  addr_add "$run" "$host" eth0 "$cidr"
  internet_route "$run" "$host" eth0
  if [[ -n $cidr6 ]]; then
    ip -n "$(ns_of "$run" "$host")" addr add "$cidr6" dev eth0 nodad
    ip -n "$(ns_of "$run" "$host")" -6 route replace default dev eth0
  fi
}

# coturn in srv, two instances on every address of srv: one with long-term credentials (user
# "lab") on UDP and TCP 3478 and TLS 5349, one with the shared-secret scheme on UDP and TCP 3480
# and TLS 5360 (coturn takes one scheme per instance). The password and the secret are made per
# run and reach coturn through its config files, never its command line.
# Reads the addresses to listen on from the caller's addrs.
start_coturn() {
  local dir=$1 ns=$2 name=$3 port=$4 tls_port=$5 min_port=$6 max_port=$7
  shift 7
  local a
  {
    for a in "${addrs[@]}"; do echo "listening-ip=$a"; done
    echo "relay-ip=${addrs[0]}"
    echo "listening-port=$port"
    echo "tls-listening-port=$tls_port"
    echo "min-port=$min_port"
    echo "max-port=$max_port"
    echo "realm=lab.test"
    printf '%s\n' "$@"
    echo "cert=$dir/turn.crt"
    echo "pkey=$dir/turn.key"
    echo "no-cli"
    echo "no-multicast-peers"
    echo "relay-threads=2"
    echo "pidfile=$dir/$name.pidfile"
    echo "userdb=$dir/$name.db"
    echo "log-file=$dir/$name.log"
    echo "simple-log"
    echo "verbose"
  } >"$dir/$name.conf"
  # Started directly (not through a function) so that $! is coturn's own pid.
  ip netns exec "$ns" turnserver -c "$dir/$name.conf" >"$dir/$name.out" 2>&1 </dev/null &
  echo "$!" >"$dir/$name.pid"
}

coturn_ready() {
  local dir=$1 ns=$2 name=$3 port=$4 tls_port=$5
  local pid
  pid=$(cat "$dir/$name.pid")
  alive "$pid" || die "coturn ($name) exited at start; see $dir/$name.out"
  in_ns "$ns" ss -Hlun "sport = :$port" | grep -q . &&
    in_ns "$ns" ss -Hltn "sport = :$tls_port" | grep -q .
}

cmd_turn_start() {
  [[ $# -eq 1 ]] || die "usage: turn-start RUNID"
  local run=$1
  check_runid "$run"
  local dir ns
  dir=$(state_dir "$run")
  ns=$(ns_of "$run" srv)
  [[ -d $dir ]] || die "run $run is not up"
  command -v turnserver >/dev/null || die "coturn (turnserver) is not installed"
  cmd_turn_stop "$run"
  local addrs=()
  mapfile -t addrs < <(ip -n "$ns" -4 -o addr show dev eth0 | awk '{split($4, p, "/"); print p[1]}')
  ((${#addrs[@]})) || die "srv has no address"
  local password secret
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  secret=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  local old_umask
  old_umask=$(umask)
  umask 077
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=turn.lab.test" -addext "subjectAltName=DNS:turn.lab.test,IP:${addrs[0]}" \
    -keyout "$dir/turn.key" -out "$dir/turn.crt" 2>/dev/null
  {
    echo "TURN_HOST=${addrs[0]}"
    echo "TURN_HOST2=${addrs[1]:-${addrs[0]}}"
    echo "TURN_REALM=lab.test"
    echo "TURN_PORT=3478"
    echo "TURN_TLS_PORT=5349"
    echo "TURN_USER=lab"
    echo "TURN_PASSWORD=$password"
    echo "TURN_REST_PORT=3480"
    echo "TURN_REST_TLS_PORT=5360"
    echo "TURN_SECRET=$secret"
    echo "TURN_CERT=$dir/turn.crt"
  } >"$dir/turn.env"
  start_coturn "$dir" "$ns" turn 3478 5349 49152 57343 lt-cred-mech "user=lab:$password"
  start_coturn "$dir" "$ns" turn-rest 3480 5360 57344 65535 use-auth-secret \
    "static-auth-secret=$secret"
  umask "$old_umask"
  # coturn listens within a second or so; a machine busy with builds can take much longer.
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    if coturn_ready "$dir" "$ns" turn 3478 5349 && coturn_ready "$dir" "$ns" turn-rest 3480 5360; then
      echo "$dir/turn.env"
      return 0
    fi
    sleep 0.05
  done
  cmd_turn_stop "$run"
  die "coturn did not start listening; see $dir/turn.log and $dir/turn-rest.log"
}

# stop_pid_file FILE RUN: a coturn that ended early leaves a pid that the kernel may have given to
# any process since, so the pid is signalled only while it runs inside the run.
stop_pid_file() {
  local pidfile=$1 run=$2 pid
  pid=$(cat "$pidfile" 2>/dev/null) || return 0
  if [[ $pid =~ ^[0-9]+$ ]] && alive "$pid" && in_run "$pid" "$run"; then
    kill -TERM "$pid" 2>/dev/null || true
    local i
    for i in $(seq 40); do
      alive "$pid" || break
      sleep 0.05
    done
    if alive "$pid" && in_run "$pid" "$run"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$pidfile"
}

cmd_turn_stop() {
  [[ $# -eq 1 ]] || die "usage: turn-stop RUNID"
  local run=$1
  check_runid "$run"
  local dir
  dir=$(state_dir "$run")
  stop_pid_file "$dir/turn.pid" "$run"
  stop_pid_file "$dir/turn-rest.pid" "$run"
}

# The development control server in srv, on port 8443 of srv's first address, its database in the
# run's folder. The TLS certificate is coturn's (its name holds that address), so devices that
# trust it through SSL_CERT_FILE reach both. The shared secret reaches the server in a file; the
# TURN URIs name the shared-secret instance on UDP and TCP. Passwords are hashed with few rounds:
# every sign-in of a lab test would otherwise cost seconds.
cmd_control_start() {
  [[ $# -ge 1 ]] || die "usage: control-start RUNID [FLAG...]"
  local run=$1
  shift
  check_runid "$run"
  local dir ns bin
  dir=$(state_dir "$run")
  ns=$(ns_of "$run" srv)
  [[ -d $dir ]] || die "run $run is not up"
  bin=${VANTREL_CONTROL:-$(command -v vantrel-control || true)}
  [[ -n $bin && -x $bin ]] || die "vantrel-control is not built (set VANTREL_CONTROL)"
  [[ -f $dir/turn.env ]] || cmd_turn_start "$run" >/dev/null
  cmd_control_stop "$run"
  local TURN_HOST TURN_PORT TURN_REST_PORT TURN_SECRET
  # shellcheck disable=SC1091
  . "$dir/turn.env"
  local old_umask
  old_umask=$(umask)
  umask 077
  echo "$TURN_SECRET" >"$dir/turn-secret"
  local url="https://$TURN_HOST:8443"
  {
    echo "VANTREL_SERVER_URL=$url"
    echo "VANTREL_STUN_URL=stun:$TURN_HOST:$TURN_PORT"
    echo "SSL_CERT_FILE=$dir/turn.crt"
  } >"$dir/control.env"
  local uris=(--turn-uri "turn:$TURN_HOST:$TURN_REST_PORT?transport=udp"
    --turn-uri "turn:$TURN_HOST:$TURN_REST_PORT?transport=tcp")
  [[ " $* " == *" --turn-uri "* ]] && uris=()
  ip netns exec "$ns" "$bin" --data "$dir/control" --listen "$TURN_HOST:8443" \
    --tls-cert "$dir/turn.crt" --tls-key "$dir/turn.key" --signup --password-cost 1000 \
    --turn-secret-file "$dir/turn-secret" "${uris[@]}" "$@" \
    >"$dir/control.out" 2>"$dir/control.log" </dev/null &
  echo "$!" >"$dir/control.pid"
  umask "$old_umask"
  local pid=$! deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    if grep -q "^listening on $url\$" "$dir/control.out" 2>/dev/null; then
      echo "$dir/control.env"
      return 0
    fi
    alive "$pid" || die "vantrel-control exited at start: $(cat "$dir/control.log")"
    sleep 0.05
  done
  cmd_control_stop "$run"
  die "vantrel-control did not start listening; see $dir/control.log"
}

cmd_control_stop() {
  [[ $# -eq 1 ]] || die "usage: control-stop RUNID"
  check_runid "$1"
  stop_pid_file "$(state_dir "$1")/control.pid" "$1"
}

# True while the owner recorded as "PID STARTTIME" runs (a pid alone: while that pid runs).
owner_alive() {
  local pid=$1 started=${2:-}
  local -a fields
  [[ $pid =~ ^[0-9]+$ ]] && stat_fields "$pid" || return 1
  [[ -n ${fields[0]:-} && ${fields[0]} != Z ]] || return 1
  [[ -z $started || ${fields[19]:-} == "$started" ]]
}

# Takes down the runs whose owner has ended without taking them down (a test killed on a timeout),
# and the probes of checks that were killed. Parallel tests sweep at once: one at a time does it,
# and files that another run removes meanwhile are no error.
cmd_sweep() {
  mkdir -p "$kStateRoot"
  local lock
  exec {lock}>>"$kStateRoot/.sweep.lock"
  flock "$lock"
  local dir run owner
  for dir in "$kStateRoot"/*/; do
    run=${dir%/}
    run=${run##*/}
    [[ $run =~ ^[a-z0-9]{1,8}$ ]] || continue
    owner=""
    { read -r owner <"$dir/owner" || [[ -n $owner ]]; } 2>/dev/null || continue
    [[ -n $owner ]] || continue
    # shellcheck disable=SC2086
    if ! owner_alive $owner; then
      echo "lab: sweeping run $run (its owner ${owner%% *} has ended)" >&2
      cmd_down "$run"
    fi
  done
  local ns
  while read -r ns _; do
    if [[ $ns =~ ^${kPrefix}-probe([0-9]+)$ ]] && ! alive "${BASH_REMATCH[1]}"; then
      ip netns del "$ns" 2>/dev/null || true
    fi
  done < <(ip netns list 2>/dev/null)
  exec {lock}>&-
}

cmd_list() {
  ip netns list 2>/dev/null | awk -v p="${kPrefix}-" '
    index($1, p) == 1 { split($1, f, "-"); if (!seen[f[2]]++) print f[2] }'
}

main() {
  [[ $# -ge 1 ]] || die "usage: lab.sh COMMAND ... (see the head of this file)"
  local cmd=$1
  shift
  case "$cmd" in
    newid) cmd_newid ;;
    check) cmd_check ;;
    up) cmd_up "$@" ;;
    down) cmd_down "$@" ;;
    exec) cmd_exec "$@" ;;
    ns)
      [[ $# -eq 2 ]] || die "usage: ns RUNID HOST"
      check_runid "$1"
      check_host "$2"
      ns_of "$1" "$2"
      ;;
    addr) cmd_addr "$@" ;;
    cut) cmd_cut "$@" ;;
    unplug) cmd_unplug "$@" ;;
    restore) cmd_restore "$@" ;;
    move) cmd_move "$@" ;;
    ipv6) cmd_ipv6 "$@" ;;
    inet-host) cmd_inet_host "$@" ;;
    turn-start) cmd_turn_start "$@" ;;
    turn-stop) cmd_turn_stop "$@" ;;
    control-start) cmd_control_start "$@" ;;
    control-stop) cmd_control_stop "$@" ;;
    list) cmd_list ;;
    sweep) cmd_sweep ;;
    *) die "unknown command '$cmd'" ;;
  esac
}

main "$@"
