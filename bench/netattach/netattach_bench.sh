#!/usr/bin/env bash
# netattach_bench: in host a of a "lan" lab run, the daemon's TUN attach (serveTun to "dns.split"
# and to "tun.attached") and its network watch: for each `lab.sh move` of a's uplink to another
# address, the time to "network.changed" beside the time `ip monitor` saw the first change
# (the repair waits for 250 ms of quiet, at most 3 s, so up to 3.25 s is by design). Times are
# from the start of the move, in milliseconds, median of the runs. The resolver file is a file of
# the run, bind-mounted in a private mount namespace. Needs root; without the lab it says why and
# does nothing.
set -euo pipefail
lab=@VANTREL_LAB_SH@
tool="$(cd "$(dirname "$0")" && pwd)/netattach_bench_tool"
runs=${NETATTACH_BENCH_RUNS:-5}

if ! reason=$("$lab" check 2>&1); then
  echo "netattach_bench: skipped: ${reason#lab: skipped: }"
  exit 0
fi
"$lab" sweep
run=$("$lab" newid)
tmp=$(mktemp -d)
pids=()
finish() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$lab" down "$run" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap finish EXIT
"$lab" up lan "$run" >/dev/null
in_a() { "$lab" exec "$run" a "$@"; }
in_a ip route replace default via 192.168.10.3 dev eth0
printf 'nameserver 192.168.10.3\n' >"$tmp/resolv.conf"
mkfifo "$tmp/in"
in_a unshare --mount bash -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' \
  _ "$tmp/resolv.conf" env NETATTACH_TMP="$tmp" "$tool" <"$tmp/in" >"$tmp/out" 2>"$tmp/err" &
pids+=($!)
exec 3>"$tmp/in"
for i in $(seq 200); do grep -q '^ready' "$tmp/out" && break; sleep 0.05; done
grep -q '^ready' "$tmp/out" || { echo "netattach_bench: the tool did not start: $(cat "$tmp/err")"; exit 1; }
read -r _ _ split _ attached < <(grep '^attach ' "$tmp/out")

in_a ip -ts monitor address route >"$tmp/monitor" 2>&1 &
pids+=($!)
sleep 0.5
now_ms() { date +%s%3N; }
changed=() seen=()
addrs=(192.168.10.12/24 192.168.10.2/24)
for ((i = 1; i <= runs; i++)); do
  lines=$(wc -l <"$tmp/monitor")
  start=$(now_ms)
  "$lab" move "$run" a "${addrs[$(((i - 1) % 2))]}" 192.168.10.3
  for j in $(seq 200); do
    (($(grep -c '^event network.changed ' "$tmp/out") >= i)) && break
    sleep 0.05
  done
  at=$(grep '^event network.changed ' "$tmp/out" | sed -n "${i}p" | awk '{print $3}')
  [[ -n $at ]] || { echo "netattach_bench: no network.changed after move $i"; cat "$tmp/out" "$tmp/err"; exit 1; }
  first=$(tail -n +"$((lines + 1))" "$tmp/monitor" | grep -o '^\[[^]]*\]' | head -1 | tr -d '[]')
  mon=$(date -d "$first" +%s%3N)
  changed+=($((at - start)))
  seen+=($((mon - start)))
  sleep 4  # past the burst's ceiling, so each move is a burst of its own
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "netattach_bench: $runs moves of host a's uplink (median, ms from the start of lab.sh move)"
echo "  ip monitor saw the change:     $(median "${seen[@]}") ms   (runs: ${seen[*]})"
echo "  \"network.changed\" emitted:     $(median "${changed[@]}") ms   (runs: ${changed[*]}; by design at most 3250 ms after the change)"
echo "netattach_bench: serveTun to \"dns.split\" $split ms, to \"tun.attached\" $attached ms"
grep '^event network.changed ' "$tmp/out" | tail -1 | cut -d' ' -f4- | sed 's/^/  last: /'
