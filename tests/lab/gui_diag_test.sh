#!/usr/bin/env bash
# The diagnostics window's calls from a to b through two real daemons on the lab's lan: the probe
# in a turns recording on, opens the tunnel, reads b's samples from the rings and the diag
# stream, runs the speed test both ways and exports the logs and records. Kernel TCP between the
# same two hosts (iperf3) is printed beside the speed test's rates.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
: "${PROBE:?PROBE must name gui_diag_lab_probe}"

"$lab" up lan "$RUN"
control_up
mkdir -p "$TEST_TMP/a" "$TEST_TMP/b" "$TEST_TMP/export"
daemon b b
db=$daemon_pid
daemon a a
da=$daemon_pid
idb=$(sign_in b | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
ida=$(sign_in a | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
echo "a is $ida, b is $idb"
[[ -n $ida && -n $idb && $ida != "$idb" ]] || fail "the devices do not have ids of their own"

status=0
"$lab" exec "$RUN" a "$PROBE" "$TEST_TMP/a/run" "$idb" "$TEST_TMP/export" >"$TEST_TMP/probe.out" 2>&1 ||
  status=$?
cat "$TEST_TMP/probe.out"
if command -v iperf3 >/dev/null; then
  "$lab" exec "$RUN" b iperf3 -s -B 192.168.10.3 >/dev/null 2>&1 &
  iperf=$!
  sleep 0.5
  for dir in up down; do
    flag=
    [[ $dir == down ]] && flag=-R
    rate=$("$lab" exec "$RUN" a iperf3 -c 192.168.10.3 -t 3 $flag -J 2>/dev/null |
      sed -nE 's/.*"bits_per_second":[[:space:]]*([0-9.e+]+).*/\1/p' | tail -n 1)
    echo "reference: kernel TCP between a and b ($dir) over the lab's lan: $(awk -v r="${rate:-0}" 'BEGIN {printf "%.1f", r / 1e6}') Mbps"
  done
  kill "$iperf" 2>/dev/null || true
  wait "$iperf" 2>/dev/null || true
fi
kill -TERM "$da" "$db" 2>/dev/null || true
reaped "$da"
reaped "$db"
if ((status != 0)); then
  tail -n 40 "$TEST_TMP/a.log" "$TEST_TMP/b.log" >&2
  fail "$status of the probe's checks failed"
fi
echo PASS
