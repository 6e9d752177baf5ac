#!/usr/bin/env bash
# The app window's file calls from a to b through two real daemons and their tunnel on the lab's
# lan: b runs vantrel-files sharing a folder; the probe in a lists, sizes, makes, renames and
# deletes there, hears a watch report a file made on b's side, gets a thumbnail of a JPEG and
# none of a text file, reads a picture and a Markdown file for the viewer within the ceilings
# and is refused beyond them, and stages a copy of a far file here.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
: "${VANTREL_FILES:?VANTREL_FILES must name the vantrel-files program}"
: "${PROBE:?PROBE must name gui_files_lab_probe}"

"$lab" up lan "$RUN"
control_up
chmod 755 "$TEST_TMP"
mkdir -p "$TEST_TMP/share" "$TEST_TMP/a" "$TEST_TMP/b"
# b's doors are opened to its desktop user: here the lab's root, named outright.
echo '{"local_user": "root"}' >"$TEST_TMP/b/settings.json"

daemon b b
db=$daemon_pid
daemon a a
da=$daemon_pid
idb=$(sign_in b | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
ida=$(sign_in a | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
echo "a is $ida, b is $idb"
[[ -n $ida && -n $idb && $ida != "$idb" ]] || fail "the devices do not have ids of their own"

"$lab" exec "$RUN" b "$VANTREL_FILES" --config "$TEST_TMP/files" --share-home "$TEST_TMP/share" \
  --daemon-socket "$TEST_TMP/b/run/daemon.sock" >"$TEST_TMP/files.out" 2>&1 &
files_pid=$!

# The probe's first listing waits for the tunnel and for b's file server to have registered.
status=0
"$lab" exec "$RUN" a "$PROBE" "$TEST_TMP/a/run" "$idb" "$TEST_TMP/share" >"$TEST_TMP/probe.out" 2>&1 ||
  status=$?
cat "$TEST_TMP/probe.out"
kill -TERM "$files_pid" "$da" "$db" 2>/dev/null || true
wait "$files_pid" 2>/dev/null || true
reaped "$da"
reaped "$db"
if ((status != 0)); then
  tail -n 40 "$TEST_TMP/a.log" "$TEST_TMP/b.log" "$TEST_TMP/files.out" >&2
  fail "$status of the probe's checks failed"
fi
echo PASS
