#!/usr/bin/env bash
# outside_bench: in host a of a "lan" lab run, the time from the start of an `ip addr add` to the
# route watcher's message, beside the time from the same start to the line `ip monitor address`
# printed for that change, and the run time of the `ip addr add` itself (which both carry).
# Times are taken inside the lab host. Needs root; without the lab it says why and does nothing.
set -euo pipefail
lab=@VANTREL_LAB_SH@
tool="$(cd "$(dirname "$0")" && pwd)/outside_bench_tool"
rounds=${OUTSIDE_BENCH_ROUNDS:-200}

if ! reason=$("$lab" check 2>&1); then
  echo "outside_bench: skipped: ${reason#lab: skipped: }"
  exit 0
fi
"$lab" sweep
run=$("$lab" newid)
trap '"$lab" down "$run" >/dev/null 2>&1 || true' EXIT
"$lab" up lan "$run"
"$lab" exec "$run" a "$tool" eth0 "$rounds"
