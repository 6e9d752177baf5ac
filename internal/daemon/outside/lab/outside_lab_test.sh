#!/usr/bin/env bash
# Runs outside_lab in host a of a "lan" lab run, with dnsmasq in host b as the name server
# outside the tunnel and tshark in host a recording every DNS packet that leaves it. Afterwards
# the capture must show questions to dnsmasq and none to the daemon's own server, 198.18.0.2.
set -euo pipefail
: "${OUTSIDE_LAB:?OUTSIDE_LAB must name the outside_lab binary}"
lab="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../../tests/lab" && pwd)/lab.sh"
"$lab" check || exit $?
command -v dnsmasq >/dev/null || { echo "skipped: no dnsmasq"; exit 77; }
command -v tshark >/dev/null || { echo "skipped: no tshark"; exit 77; }
"$lab" sweep
run=$("$lab" newid)
tmp=$(mktemp -d)
chmod 755 "$tmp"
echo "lab run $run"
pids=()
cleanup() {
  local status=$?
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$lab" down "$run" || status=1
  if ip netns list | grep -q "^vl-$run-"; then
    echo "FAIL: namespaces of run $run were left behind" >&2
    status=1
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
"$lab" up lan "$run"

# dnsmasq in host b answers one name and nothing else.
"$lab" exec "$run" b dnsmasq --keep-in-foreground --no-resolv --no-hosts --port=53 \
  --listen-address=192.168.10.3 --bind-interfaces --pid-file="$tmp/dnsmasq.pid" \
  --address=/control.example/192.0.2.77 --log-facility="$tmp/dnsmasq.log" --log-queries &
pids+=($!)

# Every DNS packet host a sends or receives, on every interface.
touch "$tmp/dns.pcap"
chmod 666 "$tmp/dns.pcap"
"$lab" exec "$run" a tshark -q -i any -f "port 53" -w "$tmp/dns.pcap" 2>"$tmp/tshark.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "Capturing on" "$tmp/tshark.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "Capturing on" "$tmp/tshark.log" || { cat "$tmp/tshark.log" >&2; exit 1; }

# The kernel ends duplicate address detection on host a's link-local address a second or two
# after the link comes up, and tells every route watcher: the counts below must not take that for
# a change, so the tests start once it is over.
for _ in $(seq 100); do
  [[ -z $("$lab" exec "$run" a ip -6 addr show tentative) ]] && break
  sleep 0.1
done
[[ -z $("$lab" exec "$run" a ip -6 addr show tentative) ]] ||
  { echo "host a's IPv6 addresses stayed tentative" >&2; exit 1; }

OUTSIDE_LAB_DIR="$tmp" "$lab" exec "$run" a "$OUTSIDE_LAB" "$@"

# Let tshark write what it has, then read the capture.
sleep 1
kill -INT "${pids[1]}" 2>/dev/null || true
wait "${pids[1]}" 2>/dev/null || true
dsts=$(tshark -r "$tmp/dns.pcap" -T fields -e ip.dst 2>/dev/null | sort | uniq -c)
echo "DNS packets by destination:"
echo "$dsts"
if grep -q "198\.18\.0\.2$" <<<"$dsts"; then
  echo "FAIL: a question went to the daemon's own server" >&2
  exit 1
fi
if ! grep -q "192\.168\.10\.3$" <<<"$dsts"; then
  echo "FAIL: no question reached dnsmasq" >&2
  exit 1
fi
echo "PASS"
