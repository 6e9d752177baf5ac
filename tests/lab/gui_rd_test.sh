#!/usr/bin/env bash
# The app window's remote desktop views from a to b through two real daemons on the lab's lan:
# b runs an Xvfb with a moving test pattern, a pulseaudio of the test's own with a null sink that
# sox plays a 1 kHz tone into, and vantrel-rd capturing both. The probe in a opens b's screen and
# sound through the bridge methods and decodes what its page gets: every picture matches the
# pattern above 30 dB PSNR and the tone is heard at 1 kHz. With every 25th lane datagram dropped,
# keyframes are asked no more often than once per 400 ms; a's and b's copies of text reach the
# other side once and never come back; the window's close ends the view.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
. "$(dirname "$0")/e2elib.sh"
. "$(dirname "$0")/rdlib.sh"
: "${RD_PROGRAM:?RD_PROGRAM must name vantrel-rd}"
: "${RD_PATTERN:?RD_PATTERN must name the test pattern client}"
: "${PROBE:?PROBE must name gui_rd_lab_probe}"
for tool in Xvfb xclip pulseaudio sox; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done

"$lab" up lan "$RUN"
control_up

fail() {
  fail_showing "$*" "$TEST_TMP"/a.log "$TEST_TMP"/b.log "$TEST_TMP"/rd-real/rd.log "$TEST_TMP"/probe.out \
    "$TEST_TMP"/pulse.log
}
in_b() { "$lab" exec "$RUN" b env DISPLAY="$disp" "$@"; }

rd_pair_up

rd_real_up

# a's own display, for the app window's clipboard watcher.
xvfb_up a 640x480
xvfb_a_pid=$xvfb_up_pid
disp_a=$xvfb_up_display

"$lab" exec "$RUN" a env DISPLAY="$disp_a" "$PROBE" "$TEST_TMP/a/run" "$idb" "$TEST_TMP/pattern.log" 6 \
  >"$TEST_TMP/probe.out" 2>&1 &
probe_pid=$!
within 120 grep -q '^clip-wait$' "$TEST_TMP/probe.out" || fail "the probe did not reach the clipboard"
printf 'text copied on b' | in_b xclip -selection clipboard -quiet -i >/dev/null 2>&1 &
xclip_pid=$!
finish "$probe_pid" 120
status=$ended
cat "$TEST_TMP/probe.out"
((status == 0)) || fail "$status of the probe's checks failed"
kill -TERM "$xclip_pid" 2>/dev/null || true
# a's copy was written on b once; b's copy went to a once and did not come back.
(($(grep -c "clip: from the viewer (11 bytes) err=<nil>" "$TEST_TMP/rd-real/rd.log") == 1)) ||
  fail "a's copy did not reach b once"
(($(grep -c "clip: local copy (16 bytes) -> 1 viewer(s)" "$TEST_TMP/rd-real/rd.log") == 1)) ||
  fail "b's copy was not sent once"
! grep -q "clip: from the viewer (16 bytes)" "$TEST_TMP/rd-real/rd.log" || fail "b's copy came back from a"
! grep -q "clip: local copy (11 bytes)" "$TEST_TMP/rd-real/rd.log" || fail "a's copy was sent back from b"
pline() { grep -E "^$1 " "$TEST_TMP/probe.out" || true; }
read -r _ psnr_min psnr_mean psnr_n psnr_size <<<"$(pline psnr)"
[[ $psnr_size == wrong_size=0 ]] || fail "pictures of another size: $(pline psnr)"
((psnr_n >= 20)) || fail "only $psnr_n pictures decoded"
awk -v p="$psnr_min" 'BEGIN { exit !(p > 30) }' || fail "a picture is $psnr_min dB from b's screen"
read -r _ hz amplitude units <<<"$(pline tone)"
awk -v f="$hz" 'BEGIN { exit !(f > 980 && f < 1020) }' || fail "the tone heard is $hz Hz"
# The window's close ends the far host's watch and listen.
wait_line "$TEST_TMP/rd-real/rd.log" "a client detached - " 10 >/dev/null ||
  fail "the far host's link did not end with the window"
read -r _ open_ms <<<"$(pline open)"
echo "figure: rd.open to the first picture on the page, decoded, ${open_ms} ms through two daemons"

kill -TERM "$real_pid"
finish "$real_pid" 20
((ended == 0)) || fail "vantrel-rd ended with $ended"
for pid in "$sox_pid" "$pattern_pid" "$pulse_pid" "$xvfb_pid" "$xvfb_a_pid"; do
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
exec 7>&-
end_daemon "$da"
end_daemon "$db"
echo "PASS"
