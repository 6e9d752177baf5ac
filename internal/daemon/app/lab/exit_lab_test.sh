#!/usr/bin/env bash
# Runs exit_lab in host a of a "nat" lab run. Router ra forwards its public port 2222 to a, where
# a listener waits, and host b holds a connection to it: an inbound connection whose replies
# follow the default route. The control host of the known overlay gets an address from a hosts
# file of the test's own, in a private mount namespace; the machine's own /etc/hosts is not
# touched. Everything the test lays lives in the lab's namespaces and goes with them.
set -euo pipefail
: "${EXIT_LAB:?EXIT_LAB must name the exit_lab binary}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lab="$here/../../../../tests/lab/lab.sh"
"$lab" check || exit $?
for tool in socat unshare; do
  command -v "$tool" >/dev/null || {
    echo "skipped: $tool is not installed" >&2
    exit 77
  }
done
"$lab" sweep
run=$("$lab" newid)
echo "lab run $run"
tmp=$(mktemp -d)
cleanup() {
  local status=$?
  "$lab" down "$run" || status=1
  rm -rf "$tmp"
  if ip netns list | grep -q "^vl-$run-"; then
    echo "FAIL: namespaces of run $run were left behind" >&2
    status=1
  fi
  exit "$status"
}
trap cleanup EXIT
"$lab" up nat "$run"
. "$here/exit_lab_setup.sh"
cuts "$lab" "$run" 1
printf '198.51.100.40 controlplane.tailscale.com\n' >"$tmp/hosts"
"$lab" exec "$run" a unshare --mount bash -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' \
  _ "$tmp/hosts" env EXIT_LAB_CUT_FROM=203.0.113.22 EXIT_LAB_RESOLVER="$tmp" "$EXIT_LAB" "$@"
