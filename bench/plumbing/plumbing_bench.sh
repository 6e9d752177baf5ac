#!/usr/bin/env bash
# plumbing_bench: in host a of a "lan" lab run, with a TUN beside its uplink:
#   - an exit's four routes (0.0.0.0/1 and 128.0.0.0/1 into the TUN, ::/1 and 8000::/1 closed
#     into it) and 200 host routes through a gateway, laid and then removed over netlink, beside
#     a script of the same `ip route` commands (one `ip` run each) in the same host;
#   - one RouteFor beside one `ip route get fibmatch`.
# Times are taken inside the lab host. Needs root; without the lab it says why and does nothing.
set -euo pipefail
lab=@VANTREL_LAB_SH@
tool="$(cd "$(dirname "$0")" && pwd)/plumbing_bench_tool"
hosts=${PLUMBING_BENCH_HOSTS:-200}
runs=${PLUMBING_BENCH_RUNS:-5}

if ! reason=$("$lab" check 2>&1); then
  echo "plumbing_bench: skipped: ${reason#lab: skipped: }"
  exit 0
fi
"$lab" sweep
run=$("$lab" newid)
tmp=$(mktemp -d)
trap '"$lab" down "$run" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
"$lab" up lan "$run"
in_a() { "$lab" exec "$run" a "$@"; }
in_a ip tuntap add vt0 mode tun
in_a ip link set vt0 up
in_a ip route add default via 192.168.10.10 dev eth0

# The same routes as `ip route` commands, one run of `ip` each.
{
  echo "ip -4 route add 0.0.0.0/1 dev vt0 metric 256"
  echo "ip -4 route add 128.0.0.0/1 dev vt0 metric 256"
  echo "ip -6 route add ::/1 dev vt0 metric 256"
  echo "ip -6 route add 8000::/1 dev vt0 metric 256"
  for ((i = 0; i < hosts; i++)); do
    echo "ip -4 route add 100.64.$((i / 250)).$((i % 250 + 1))/32 dev eth0 via 192.168.10.10 metric 256"
  done
} >"$tmp/lay.sh"
sed -e 's/ route add / route del /' "$tmp/lay.sh" >"$tmp/remove.sh"
# Median of the runs, in milliseconds, timed inside the host.
script_times() {
  local r lays=() removals=()
  for ((r = 0; r < runs; r++)); do
    read -r l m < <(in_a bash -c '
      t0=$(date +%s%N); bash -e "$1"; t1=$(date +%s%N); bash -e "$2"; t2=$(date +%s%N)
      echo $(((t1 - t0) / 1000)) $(((t2 - t1) / 1000))' _ "$tmp/lay.sh" "$tmp/remove.sh")
    lays+=("$l")
    removals+=("$m")
  done
  median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'; }
  echo "$(median "${lays[@]}") $(median "${removals[@]}")"
}

read -r our_lay our_remove < <(in_a "$tool" routes vt0 eth0 192.168.10.10 "$hosts" "$runs")
read -r ip_lay ip_remove < <(script_times)
our_get=$(in_a "$tool" routefor 198.51.100.9 2000)
ip_get=$(in_a bash -c 't0=$(date +%s%N); for i in $(seq 100); do ip route get fibmatch 198.51.100.9 >/dev/null; done; t1=$(date +%s%N); echo $(((t1 - t0) / 100000))')

echo "exit routes (4) and $hosts host routes through a gateway, median of $runs rounds:"
printf '  %-34s lay %9.2f ms   remove %9.2f ms\n' "plumbing over netlink" "$our_lay" "$our_remove"
printf '  %-34s lay %9.2f ms   remove %9.2f ms\n' "script of ip route commands" "$ip_lay" "$ip_remove"
echo "one route question:"
printf '  %-34s %9.1f us\n' "RouteFor over netlink" "$our_get"
printf '  %-34s %9.1f us\n' "ip route get fibmatch" "$ip_get"
