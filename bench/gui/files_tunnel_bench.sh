#!/usr/bin/env bash
# The app window's file calls through two real daemons and their tunnel on the network lab's lan
# (needs root; exits 77 without): gui_files_calls_bench --far in host a against b's vantrel-files,
# fs.list of 20,000 entries and fs.view of 20 MiB beside `ls -l` and `cat` of the same, the same
# here, and the bare file link through the same door and tunnel, in alternating rounds.
#
#   files_tunnel_bench.sh VANTREL VANTREL_CONTROL VANTREL_FILES STUNPING BENCH [rounds]
set -uo pipefail
export VANTREL=$1 VANTREL_CONTROL=$2 VANTREL_FILES=$3 STUNPING=$4
bench=$5
rounds=${6:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../tests/lab/testlib.sh"
. "$here/../../tests/lab/daemonlib.sh"
. "$here/../../tests/lab/fileslib.sh"

files_pair_up >/dev/null
"$lab" exec "$RUN" a "$bench" --far "$TEST_TMP/a/run" "$idb" "$TEST_TMP/share" "$rounds" 2>&1 |
  grep -v ' files: '
status=${PIPESTATUS[0]}
grep -m1 "path to $idb" "$TEST_TMP/a.log" | sed 's/^[0-9]* //'
files_pair_down
exit "$status"
