#!/usr/bin/env bash
# The app window's file calls from a to b through two real daemons and their tunnel on the lab's
# lan: b runs vantrel-files sharing a folder; the probe in a lists, sizes, makes, renames and
# deletes there, hears a watch report a file made on b's side, gets a thumbnail of a JPEG and
# none of a text file, reads a picture and a Markdown file for the viewer within the ceilings
# and is refused beyond them, and stages a copy of a far file here.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
. "$(dirname "$0")/fileslib.sh"
: "${PROBE:?PROBE must name gui_files_lab_probe}"

files_pair_up
# The probe's first listing waits for the tunnel and for b's file server to have registered.
status=0
"$lab" exec "$RUN" a "$PROBE" "$TEST_TMP/a/run" "$idb" "$TEST_TMP/share" >"$TEST_TMP/probe.out" 2>&1 ||
  status=$?
cat "$TEST_TMP/probe.out"
files_pair_down
if ((status != 0)); then
  tail -n 40 "$TEST_TMP/a.log" "$TEST_TMP/b.log" "$TEST_TMP/files.out" >&2
  fail "$status of the probe's checks failed"
fi
echo PASS
