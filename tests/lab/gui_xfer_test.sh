#!/usr/bin/env bash
# The app window's transfers from a to b and back through two real daemons and their tunnel on
# the lab's lan: b runs vantrel-files sharing a folder; the probe in a copies a tree of XFER_MIB
# (1024 by default) MiB there with a clash question answered, stops a second copy mid-file, and
# moves the tree back while a second window copies beside it under the same id.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
. "$(dirname "$0")/fileslib.sh"
: "${PROBE:?PROBE must name gui_xfer_lab_probe}"

files_pair_up
status=0
"$lab" exec "$RUN" a "$PROBE" "$TEST_TMP/a/run" "$idb" "$TEST_TMP/share" "${XFER_MIB:-1024}" \
  >"$TEST_TMP/probe.out" 2>&1 || status=$?
cat "$TEST_TMP/probe.out"
files_pair_down
if ((status != 0)); then
  tail -n 40 "$TEST_TMP/a.log" "$TEST_TMP/b.log" "$TEST_TMP/files.out" >&2
  fail "$status of the probe's checks failed"
fi
echo PASS
