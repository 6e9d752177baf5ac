#!/usr/bin/env bash
# Runs plumbing_lab in host a of a "lan" lab run, with host b's namespace named for the
# connections it opens from there. Everything it lays lives in the lab's namespaces and goes
# with them.
set -euo pipefail
: "${PLUMBING_LAB:?PLUMBING_LAB must name the plumbing_lab binary}"
lab="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../../tests/lab" && pwd)/lab.sh"
"$lab" check || exit $?
"$lab" sweep
run=$("$lab" newid)
echo "lab run $run"
cleanup() {
  local status=$?
  "$lab" down "$run" || status=1
  if ip netns list | grep -q "^vl-$run-"; then
    echo "FAIL: namespaces of run $run were left behind" >&2
    status=1
  fi
  exit "$status"
}
trap cleanup EXIT
"$lab" up lan "$run"
PLUMBING_LAB_PEER_NS=$("$lab" ns "$run" b) "$lab" exec "$run" a "$PLUMBING_LAB" "$@"
