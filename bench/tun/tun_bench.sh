#!/usr/bin/env bash
# Our stack on a TUN beside the kernel, in the network lab (needs root; exits 77 without):
#
#   veth      iperf3 between two lab hosts over a veth pair of their own: the kernel's TCP over
#             the same kind of path (client and server each held to a core of its own)
#   stack     iperf3 from host a into the TUN, where tunpeer runs our stack held to one core
#             (taskset) and splices each connection onto kernel TCP to the iperf3 server in host
#             b; for each TUN MTU in MTUS, each direction. The stack has the kernel's offloads
#             (segments of up to 64 KiB both ways, partial checksums) whatever the MTU
#   relay     at MTU 1500 also with the splices on a core of their own (tunpeer --relay-cpu)
#             while the stack's loop keeps its one: in the row above a single core carries our
#             stack, the splice's kernel TCP send and host b's receive of it, where the veth
#             reference spreads its work over two
#   kernel relay
#             the reference of the stack's own shape, built only from the kernel: iperf3 from a
#             host of its own (c) over a veth into host a, where tunpeer --listen accepts it
#             with kernel TCP and splices it onto kernel TCP to b's server, with the same
#             splice code as the stack's rows, held to the stack's one core and, for the
#             relay-apart rows, with its splices on the relay's core. Each stack row is given
#             beside it as well as beside the plain veth
#   raw TUN   tunpeer --raw on the same core: it only reads what the kernel pushes into the TUN
#             (a UDP flood of 64,000-byte and of 1,400-byte datagrams) and writes one packet back
#             for each: the ceiling of the TUN hop itself
#   memory    10,000 idle connections held through the stack: tunpeer's heap per connection,
#             beside what the kernel spends per socket on the same 10,000 accepted by a kernel
#             listener (the machine's slab and socket buffer memory, so other load adds noise)
#
#   tun_bench.sh TUNPEER [SECONDS [MTUS [ROUNDS [OLD_TUNPEER]]]]
#                                     (3 s, "65535 9000 1500" and 3 by default)
#
# The veth and the stack alternate round by round, and each stack figure is given beside the
# veth's of its own round: the median and the range over the rounds. With OLD_TUNPEER (another
# build, to weigh a change) every stack row runs with it as well, next to the new one in the
# same round (which goes first alternates round by round), and is given beside the new one's
# figure of that round.
set -uo pipefail
tunpeer=$1
secs=${2:-3}
mtus=${3-"65535 9000 1500"}
rounds=${4:-3}
old=${5:-}
. "$(dirname "${BASH_SOURCE[0]}")/tunlab.sh"
tun_lab_up tun_bench iperf3 socat python3 taskset
ncpu=$(nproc)
core_client=0
core_server=$((1 % ncpu))
core_stack=$((2 % ncpu))
core_relay=$((3 % ncpu))

gbits() {  # gbits IPERF3_JSON
  python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))' "$1"
}

# A veth pair straight from a to b.
ip link add vbench0 netns "$("$lab" ns "$run" a)" type veth peer name vbench1 netns "$("$lab" ns "$run" b)"
ex a ip addr add 192.168.77.1/30 dev vbench0
ex b ip addr add 192.168.77.2/30 dev vbench1
ex a ip link set vbench0 up
ex b ip link set vbench1 up

# Host c, whose only link is a veth into a: the kernel relay's client.
ip netns add "$("$lab" ns "$run" c)"
ex c ip link set lo up
ip link add vrelay0 netns "$("$lab" ns "$run" c)" type veth peer name vrelay1 netns "$("$lab" ns "$run" a)"
ex c ip addr add 192.168.78.1/30 dev vrelay0
ex a ip addr add 192.168.78.2/30 dev vrelay1
ex c ip link set vrelay0 up
ex a ip link set vrelay1 up

ex b taskset -c "$core_server" iperf3 -s -p 5201 >/dev/null 2>&1 &
sleep 0.5
echo "== tun_bench: $ncpu cores; iperf3 client on core $core_client, server on $core_server, our stack on $core_stack; ${secs} s each, $rounds rounds alternating"
# results/NAME gets one figure per round; the CPU share of our process goes beside the stack's.
mkdir -p "$dir/results"
# Each MTU with the offloads, and 1500 also without them (the TUN as a kernel without offloads
# leaves it).
cases=$mtus
[[ " $mtus " == *" 1500 "* ]] && cases="$cases 1500-plain 1500-relay"
# cpu_of PID T0 RESULT: the share of a core PID took since T0 (its utime+stime then) to RESULT.
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
cpu_of() {
  python3 -c "print('%.0f' % (100.0 * ($(ticks "$1") - $2) / $(getconf CLK_TCK) / ($secs + 0.3)))" >>"$3"
}
# both_ways HOST ADDR NAME CPU: iperf3 from HOST through ADDR to b's server each way while $peer
# carries it, each figure to results/NAME (-R appended for that way) and $peer's share of a core
# to results/CPU likewise; then $peer is ended.
both_ways() {
  local d t0
  for d in "" -R; do
    t0=$(ticks "$peer")
    ex "$1" taskset -c "$core_client" iperf3 -c "$2" -p 5201 -t "$secs" $d -J >"$dir/run.json" 2>/dev/null
    gbits "$dir/run.json" >>"$dir/results/$3${d}"
    cpu_of "$peer" "$t0" "$dir/results/$4${d}"
  done
  kill -TERM "$peer"
  wait "$peer" 2>/dev/null
}
for ((round = 1; round <= rounds; round++)); do
  for d in "" -R; do
    ex a taskset -c "$core_client" iperf3 -c 192.168.77.2 -p 5201 -t "$secs" $d -J >"$dir/veth.json" 2>/dev/null
    gbits "$dir/veth.json" >>"$dir/results/veth${d}"
  done
  for kind in one apart; do
    flags=
    [[ $kind == apart ]] && flags="--relay-cpu $core_relay"
    "$lab" exec "$run" a taskset -c "$core_stack" "$tunpeer" --listen 192.168.78.2:5201 --to "$B" $flags >"$dir/peer.out" 2>&1 &
    peer=$!
    wait_file "$dir/peer.out" '^ready' || exit 1
    both_ways c 192.168.78.2 "krelay${kind}" "kcpu${kind}"
  done
  for mtu in $cases; do
    flags=
    [[ $mtu == *-plain ]] && flags=--no-offloads
    [[ $mtu == *-relay ]] && flags="--relay-cpu $core_relay"
    order="new ${old:+old}"
    ((round % 2 == 0)) && [[ -n $old ]] && order="old new"
    for which in $order; do
      bin=$tunpeer name=stack
      [[ $which == old ]] && bin=$old name=stackold
      # A TUN of the same name still going away after the last run can take the new one with
      # it: start again (a lost run would pair the rounds' figures wrongly).
      for try in 1 2 3; do
        "$lab" exec "$run" a taskset -c "$core_stack" "$bin" vantrel0 --to "$B" --mtu "${mtu%-*}" $flags >"$dir/peer.out" 2>&1 &
        peer=$!
        wait_file "$dir/peer.out" '^ready' || exit 1
        ex a ip addr add 198.18.0.1/15 dev vantrel0 2>/dev/null && break
        echo "tun_bench: vantrel0 went away (try $try); tunpeer said: $(cat "$dir/peer.out")" >&2
        kill -TERM "$peer" 2>/dev/null
        wait "$peer" 2>/dev/null
        sleep 0.5
      done
      both_ways a 198.18.0.9 "${name}${mtu}" "${which}cpu${mtu}"
    done
  done
done
# summary NAME [REF REFNAME]...: the median and range of the rounds, and for each REF the median
# of the per-round ratios to it (each round's figure beside that round's reference).
summary() {
  python3 - "$dir/results" "$@" <<'PY'
import statistics, sys
at = sys.argv[1]
v = [float(x) for x in open(at + "/" + sys.argv[2])]
out = "%6.2f Gbit/s (%.2f-%.2f)" % (statistics.median(v), min(v), max(v))
refs = sys.argv[3:]
for ref, name in zip(refs[::2], refs[1::2]):
    r = [a / b for a, b in zip(v, [float(x) for x in open(at + "/" + ref)]) if b > 0]
    out += "   %.2fx %s (%.2f-%.2f)" % (statistics.median(r), name, min(r), max(r))
print(out)
PY
}
median_cpu() { sort -n "$dir/results/$1" | sed -n "$(((rounds + 1) / 2))p"; }
# per_core NAME CPU [NAME2 CPU2]: the median of the rounds' Gbit/s per core the process took
# (a figure that holds better than the rate on a machine busy with other work), and with a
# second row the median of the per-round ratios of the first's to the second's.
per_core() {
  python3 - "$dir/results" "$@" <<'PY'
import statistics, sys
at = sys.argv[1]
def pc(name, cpu):
    return [g / (c / 100) for g, c in zip([float(x) for x in open(at + "/" + name)],
                                          [float(x) for x in open(at + "/" + cpu)]) if c > 0]
a = pc(sys.argv[2], sys.argv[3])
out = "%.2f Gbit/s per core" % statistics.median(a)
if len(sys.argv) > 5:
    r = [x / y for x, y in zip(a, pc(sys.argv[4], sys.argv[5])) if y > 0]
    out += ", %.2fx the new's (%.2f-%.2f)" % (statistics.median(r), min(r), max(r))
print(out)
PY
}
for d in "" -R; do
  printf '%-46s %s\n' "veth, kernel TCP ${d:-(a to b)}" "$(summary "veth${d}")"
done
for kind in one apart; do
  for d in "" -R; do
    label="kernel relay, one core"
    [[ $kind == apart ]] && label="kernel relay, relay apart"
    printf '%-46s %s   (its process: %s%% of a core)\n' "$label ${d:-(program sends)}" \
      "$(summary "krelay${kind}${d}" "veth${d}" "the veth")" "$(median_cpu "kcpu${kind}${d}")"
  done
done
for mtu in $cases; do
  for d in "" -R; do
    label="stack, MTU ${mtu%-*}"
    [[ $mtu == *-plain ]] && label="$label no offloads"
    kind=one
    [[ $mtu == *-relay ]] && label="$label relay apart" && kind=apart
    printf '%-46s %s   (our process: %s%% of a core; %s)\n' "$label ${d:-(program sends)}" \
      "$(summary "stack${mtu}${d}" "veth${d}" "the veth" "krelay${kind}${d}" "the kernel relay")" \
      "$(median_cpu "newcpu${mtu}${d}")" "$(per_core "stack${mtu}${d}" "newcpu${mtu}${d}")"
    [[ -n $old ]] && printf '%-46s %s   (its process: %s%% of a core; %s)\n' "  the old build" \
      "$(summary "stackold${mtu}${d}" "veth${d}" "the veth" "stack${mtu}${d}" "the new")" \
      "$(median_cpu "oldcpu${mtu}${d}")" \
      "$(per_core "stackold${mtu}${d}" "oldcpu${mtu}${d}" "stack${mtu}${d}" "newcpu${mtu}${d}")"
  done
done

# The TUN hop alone: what the kernel pushes in, one packet written back for each.
for size in 64000 1400; do
  rm -f "$dir/raw"
  "$lab" exec "$run" a taskset -c "$core_stack" "$tunpeer" vantrel0 --raw --stats "$dir/raw" >"$dir/peer.out" 2>&1 &
  peer=$!
  wait_file "$dir/peer.out" '^ready' || exit 1
  ex a ip addr add 198.18.0.1/15 dev vantrel0
  wait_file "$dir/raw" '^packets' || exit 1
  ex a taskset -c "$core_client" timeout 3 socat -b "$size" -u /dev/zero UDP-SENDTO:198.18.0.9:9 2>"$dir/flood.err" &
  flood=$!
  sleep 0.5
  read -r _ p0 _ b0 <"$dir/raw"
  sleep 2
  read -r _ p1 _ b1 <"$dir/raw"
  wait "$flood" 2>/dev/null
  kill -TERM "$peer"
  wait "$peer" 2>/dev/null
  printf '%-44s %8s Gbit/s   %s packets/s\n' "raw TUN, ${size}-byte datagrams" \
    "$(python3 -c "print('%.2f' % (($b1 - $b0) * 8 / 2 / 1e9))")" "$(((p1 - p0) / 2))"
done

# Memory of idle connections.
conns=10000
cat >"$dir/hold.py" <<'PY'
import socket, sys, resource
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
mode, host, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
held = []
if mode == "serve":
    l = socket.create_server((host, port), backlog=4096)
    print("ready", flush=True)
    while True:
        c, _ = l.accept()
        held.append(c)
else:
    for i in range(n):
        held.append(socket.create_connection((host, port), timeout=10))
    print("held", flush=True)
    sys.stdin.read()
PY
# hold_run HOST PORT SERVER_PID: holds the connections; leaves the kernel memory they took in
# $dir/kmem and the server's RSS with them in $dir/rss.
hold_run() {
  local s0 s1
  s0=$(slab)
  mkfifo "$dir/stdin"
  ex a python3 "$dir/hold.py" connect "$1" "$2" "$conns" <"$dir/stdin" >"$dir/client.out" 2>&1 &
  local client=$!
  exec 7>"$dir/stdin"
  wait_file "$dir/client.out" '^held' 120 || return 1
  sleep 1
  s1=$(slab)
  echo "$((s1 - s0))" >"$dir/kmem"
  rss "$3" >"$dir/rss"
  exec 7>&-
  wait "$client" 2>/dev/null
  rm -f "$dir/stdin"
}

"$lab" exec "$run" a "$tunpeer" vantrel0 --hold --stats "$dir/hold" >"$dir/peer.out" 2>&1 &
peer=$!
wait_file "$dir/peer.out" '^ready' || exit 1
ex a ip addr add 198.18.0.1/15 dev vantrel0
sleep 0.3
heap0=$(awk '{print $NF}' "$dir/hold")
rss0=$(rss "$peer")
hold_run 198.18.0.9 9000 "$peer" || exit 1
ours_kernel=$(cat "$dir/kmem")
rss1=$(cat "$dir/rss")
sleep 0.3
read -r -a f <"$dir/hold"
heap1=${f[-1]}
kill -TERM "$peer"
wait "$peer" 2>/dev/null

ex b python3 "$dir/hold.py" serve "$B" 9000 0 >"$dir/server.out" 2>&1 &
server=$!
wait_file "$dir/server.out" '^ready' || exit 1
hold_run "$B" 9000 "$server" || exit 1
kernel=$(cat "$dir/kmem")
kill "$server" 2>/dev/null

printf '%-44s %8d bytes   (heap %d, RSS %d)\n' "idle connection, our stack (${f[1]} held)" \
  "$(((heap1 - heap0) / conns))" "$(((heap1 - heap0) / conns))" "$(((rss1 - rss0) / conns))"
printf '%-44s %8d bytes   (slab and socket buffers, less the clients'"'"' sockets)\n' \
  "idle connection, kernel socket" "$(((kernel - ours_kernel) / conns))"
