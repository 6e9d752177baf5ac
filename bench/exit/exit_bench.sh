#!/usr/bin/env bash
# exit_bench: in host a of a "nat" lab run (the default route through router ra), with a TUN and
# five inbound connections forwarded in from host b (one remote address, so five cuts and one
# escape for them): the exit routing laid and withdrawn with the real table, 2 cloud escapes and
# 20 peer escapes, its "on: " and "off: " records and times, beside a script of the same
# `ip route` commands (one `ip` run each) in the same host; and between them the "moved: " record
# and time of the repair after the default route moved to another gateway (192.168.1.254). Times are taken inside the lab host.
# Needs root; without the lab it says why and does nothing.
set -euo pipefail
lab=@VANTREL_LAB_SH@
. @VANTREL_EXIT_LAB_SETUP@
tool="$(cd "$(dirname "$0")" && pwd)/exit_bench_tool"
runs=${EXIT_BENCH_RUNS:-5}

if ! reason=$("$lab" check 2>&1); then
  echo "exit_bench: skipped: ${reason#lab: skipped: }"
  exit 0
fi
if ! command -v socat >/dev/null; then
  echo "exit_bench: skipped: socat is not installed"
  exit 0
fi
"$lab" sweep
run=$("$lab" newid)
tmp=$(mktemp -d)
trap '"$lab" down "$run" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
"$lab" up nat "$run" >/dev/null
in_a() { "$lab" exec "$run" a "$@"; }
in_a ip tuntap add vt0 mode tun
in_a ip link set vt0 up
cuts "$lab" "$run" 5

{
  read -r on
  read -r moved
  read -r off
  read -r our_lay our_move our_withdraw
} < <(in_a "$tool" vt0 "$runs" "$tmp" 192.168.1.254)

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
read -r ip_lay ip_remove < <(script_times)

echo "exit routing: 2 cloud escapes, 20 peer escapes, 5 cuts ($(wc -l <"$tmp/lay.sh") routes), median of $runs rounds:"
echo "  $on"
echo "  $moved"
echo "  $off"
printf '  %-34s lay %9.2f ms   withdraw %9.2f ms   moved %9.2f ms\n' "exit routes over the real table" "$our_lay" "$our_withdraw" "$our_move"
printf '  %-34s lay %9.2f ms   withdraw %9.2f ms\n' "script of the same ip route cmds" "$ip_lay" "$ip_remove"
