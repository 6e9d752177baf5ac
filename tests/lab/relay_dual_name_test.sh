#!/usr/bin/env bash
# Runs the relay test whose TURN server name has both families: in a private mount namespace a
# hosts file of the test's own gives the name ::1 first, then 127.0.0.1, while the fake servers
# listen on 127.0.0.1 only. The machine's own /etc/hosts is not touched.
set -euo pipefail
: "${ICE_TEST:?ICE_TEST must name the ICE test binary}"
if [[ $(id -u) -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
  echo "skipped: needs root for a private mount namespace" >&2
  exit 77
fi
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '::1 turn-dual.test\n127.0.0.1 turn-dual.test\n' >"$hosts"
unshare --mount bash -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' _ "$hosts" \
  env VANTREL_TEST_DUAL_HOST=turn-dual.test "$ICE_TEST" \
  --gtest_filter=RelayTest.NameWithBothFamiliesAllocatesOverTheAddressDialled
