#!/usr/bin/env bash
# Runs the real look-up tests of the "resolve" door against a resolver that answers NXDOMAIN for
# names under ".invalid": in private mount and network namespaces, /etc/resolv.conf is replaced
# by one naming 127.0.0.1, where a dnsmasq of the test's own answers. Nothing leaves the
# namespace, and the machine's own resolver file is not touched.
set -euo pipefail
: "${L3_TEST:?L3_TEST must name the l3 test binary}"
if [[ $(id -u) -ne 0 ]] || ! unshare --mount --net true 2>/dev/null; then
  echo "skipped: needs root for private mount and network namespaces" >&2
  exit 77
fi
if ! command -v dnsmasq >/dev/null; then
  echo "skipped: dnsmasq is not installed (scripts/setup)" >&2
  exit 77
fi
resolv=$(mktemp)
trap 'rm -f "$resolv"' EXIT
printf 'nameserver 127.0.0.1\n' >"$resolv"
unshare --mount --net bash -c '
  set -euo pipefail
  ip link set lo up
  mount --bind "$1" /etc/resolv.conf
  dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --listen-address=127.0.0.1 --bind-interfaces --port=53 --local=/invalid/ \
    --pid-file= --user=nobody &
  dns=$!
  trap "kill $dns 2>/dev/null; wait $dns 2>/dev/null || true" EXIT
  for _ in $(seq 50); do
    dig +tries=1 +time=1 @127.0.0.1 ready.invalid A 2>/dev/null | grep -q NXDOMAIN && break
    sleep 0.1
  done
  VANTREL_TEST_NX_RESOLVER=1 "$2" --gtest_filter="RealLookup.*"
' _ "$resolv" "$L3_TEST"
