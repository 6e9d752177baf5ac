#!/usr/bin/env bash
# The exit end to end in the network lab (needs root; exits 77 without), in the set-up of
# lab.exit_e2e (tests/lab/exitlib.sh): host a with its TUN, b its exit, the web server on the
# lab's internet host. In one run, first straight from a, then with the exit through b on:
#   - one curl of a 1 GiB body: its throughput;
#   - 200 small requests, each on a connection of its own (one curl, Connection: close): the time
#     to first byte, median and 90th percentile.
# The throughput through the TUN and the exit is given beside the direct one and beside the same
# curl through a's local proxy (the same tunnel to the same exit without the TUN and its stack,
# the ceiling of the TUN's row), and the added time to first byte is the difference of the
# medians.
#
#   exit_e2e_bench.sh VANTREL VANTREL_CONTROL STUNPING
set -euo pipefail
export VANTREL=$1 VANTREL_CONTROL=$2 STUNPING=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../tests/lab/testlib.sh"
. "$here/../../tests/lab/daemonlib.sh"
. "$here/../../tests/lab/exitlib.sh"
kBig=$((1 << 30))
kSmall=200

# bulk [curl args...]: bytes and seconds of one curl of the 1 GiB body from a.
bulk() {
  in_a curl -sS --fail --max-time 600 "$@" -o /dev/null -w '%{size_download} %{time_total}\n' \
    "http://$kWeb:8080/bytes/$kBig"
}
# small: the median and the 90th percentile of the time to first byte of kSmall requests, in ms.
small() {
  local urls=() i
  for ((i = 0; i < kSmall; i++)); do urls+=("http://$kWeb:8080/" -o /dev/null); done
  in_a curl -sS --fail --max-time 600 -H 'Connection: close' -w '%{time_starttransfer}\n' \
    "${urls[@]}" | sort -n |
    awk '{t[NR] = $1 * 1000} END {printf "%.2f %.2f\n", t[int((NR + 1) / 2)], t[int(NR * 0.9)]}'
}
mibs() { awk '{printf "%.0f", $1 / $2 / 1048576}'; }

"$lab" up nat "$RUN"
control_up
exit_lab_up
start_b
start_a
sign_in b >/dev/null
offer_exit
sign_in a >/dev/null
wait_line "$TEST_TMP/a.log" "tun interface vantrel0 .*created and routed" 60 >/dev/null

web_sees "$kAPublic" || fail "straight from a the web server sees '$seen'"
read -r direct_bytes direct_s < <(bulk)
read -r direct_med direct_p90 < <(small)

from=$(mark a)
in_a "$VANTREL" exit-to --config "$TEST_TMP/a" b >/dev/null
wait_since a "$from" "this machine's traffic now goes into the tunnel through b" 60
within 60 web_sees "$kBPublic" || fail "through the exit the web server sees '$seen'"
read -r exit_bytes exit_s < <(bulk)
read -r exit_med exit_p90 < <(small)
# The ceiling of our own path without the TUN and its stack: the same tunnel to the same exit,
# entered through a's local proxy.
read -r proxy_bytes proxy_s < <(bulk -x http://127.0.0.1:3128)
[[ $direct_bytes == "$kBig" && $exit_bytes == "$kBig" && $proxy_bytes == "$kBig" ]] ||
  fail "the bodies came short: $direct_bytes, $exit_bytes and $proxy_bytes bytes"

end_daemon "$da"
end_daemon "$db"
echo "exit end to end (a behind ra, b behind rb, the web server on the lab's internet):"
printf '  %-32s %6s MiB/s (1 GiB in %.2f s)   TTFB median %7.2f ms  p90 %7.2f ms\n' \
  "curl straight from a" "$(mibs <<<"$direct_bytes $direct_s")" "$direct_s" "$direct_med" "$direct_p90"
printf '  %-32s %6s MiB/s (1 GiB in %.2f s)   TTFB median %7.2f ms  p90 %7.2f ms\n' \
  "curl through the TUN and b's exit" "$(mibs <<<"$exit_bytes $exit_s")" "$exit_s" "$exit_med" "$exit_p90"
printf '  %-32s %6s MiB/s (1 GiB in %.2f s)   (the tunnel alone: the ceiling of the row above)\n' \
  "curl through a's proxy, b's exit" "$(mibs <<<"$proxy_bytes $proxy_s")" "$proxy_s"
awk -v e="$exit_med" -v d="$direct_med" 'BEGIN {printf "  added time to first byte (medians): %.2f ms\n", e - d}'
