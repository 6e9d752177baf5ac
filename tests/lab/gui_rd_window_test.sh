#!/usr/bin/env bash
# The remote desktop tab in the real window from a to b through two real daemons on the lab's lan:
# b runs an Xvfb with the moving test pattern, a pulseaudio with a null sink that sox plays a 1 kHz
# tone into, and vantrel-rd capturing both; a runs vantrel-gui on an Xvfb of its own
# (gui_rd_lab_window) with a pulseaudio and null sink of its own. The window's page decodes b's
# screen (a picture read back matches the pattern), times glass to glass, clicks in the middle of
# the picture (b's pointer moves there), and plays b's sound into a's sink (recorded loud). Then
# the bare viewer (rd_lab_watch, libavcodec on a lane through a's daemon) watches the same screen
# for the same time: its glass to glass is the reference beside the window's.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
. "$(dirname "$0")/e2elib.sh"
. "$(dirname "$0")/rdlib.sh"
: "${RD_PROGRAM:?RD_PROGRAM must name vantrel-rd}"
: "${RD_PATTERN:?RD_PATTERN must name the test pattern client}"
: "${PROBE_WINDOW:?PROBE_WINDOW must name gui_rd_lab_window}"
: "${RD_WATCH:?RD_WATCH must name the bare viewer, the reference}"
for tool in Xvfb WebKitWebDriver unshare pulseaudio sox parec xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done
# Under ThreadSanitizer the window program's driver calls (resizing the window, reading whole
# pictures back from the canvas) outlast the steps' waits while the web view decodes, and the run
# never reaches its click: the scenario runs in the other builds only.
if ldd "$PROBE_WINDOW" 2>/dev/null | grep -q libtsan; then
  echo "skipped: the window scenario does not fit its waits under ThreadSanitizer" >&2
  exit 77
fi

"$lab" up lan "$RUN"
control_up

fail() {
  fail_showing "$*" "$TEST_TMP"/a.log "$TEST_TMP"/b.log "$TEST_TMP"/rd-real/rd.log "$TEST_TMP"/window.out \
    "$TEST_TMP"/pulse.log "$TEST_TMP"/pulse-a.log
}
in_b() { "$lab" exec "$RUN" b env DISPLAY="$disp" "$@"; }

rd_pair_up
RD_PATTERN_FPS=30 rd_real_up

# a's sound server: a null sink the window plays into. (b's pulse_env is not needed past here.)
rd_pulse_up a "$TEST_TMP/pa-a" "$TEST_TMP/pulse-a.log"
pulse_a_pid=$pulse_up_pid
pulse_a=("${pulse_env[@]}")

mkdir -p "$TEST_TMP/marks"
"$lab" exec "$RUN" a "${pulse_a[@]}" "$PROBE_WINDOW" "$TEST_TMP/a/run" "$idb" "$TEST_TMP/pattern.log" \
  "$TEST_TMP/marks" "${RD_G2G_SECONDS:-10}" >"$TEST_TMP/window.out" 2>&1 &
window=$!
within 240 test -e "$TEST_TMP/marks/clicked" || fail "the window never clicked in the tab"
read -r cx cy <"$TEST_TMP/marks/clicked" || true
at_b() { in_b xdotool getmouselocation --shell 2>/dev/null | tr '\n' ' '; }
moved() {
  local loc x y
  loc=$(at_b)
  x=$(sed -E 's/.*X=([0-9]+).*/\1/' <<<"$loc")
  y=$(sed -E 's/.*Y=([0-9]+).*/\1/' <<<"$loc")
  ((x >= cx - 2 && x <= cx + 2 && y >= cy - 2 && y <= cy + 2))
}
within 20 moved || fail "b's pointer is at $(at_b), not at $cx $cy"
within 90 test -e "$TEST_TMP/marks/sound" || fail "the window never turned sound on"
# Queued is not yet heard: on a loaded machine the web view's player can take a while to reach the
# sound server, so a's sink is recorded 3 s at a time until it hears the tone, for up to 15 s.
for _ in 1 2 3 4 5; do
  "$lab" exec "$RUN" a "${pulse_a[@]}" timeout 3 parec --device=out.monitor --format=s16le --rate=48000 \
    --channels=1 --raw >"$TEST_TMP/heard.raw" 2>/dev/null || true
  rms=$(sox -t raw -r 48000 -e signed -b 16 -c 1 "$TEST_TMP/heard.raw" -n stat 2>&1 | awk '/RMS +amplitude/ { print $3 }')
  awk -v r="${rms:-0}" 'BEGIN { exit !(r > 0.01) }' && break
done
touch "$TEST_TMP/marks/heard"
awk -v r="${rms:-0}" 'BEGIN { exit !(r > 0.01) }' || fail "a's sink heard nothing (RMS ${rms:-none})"
finish "$window" 120
status=$ended
cat "$TEST_TMP/window.out"
((status == 0)) || fail "$status of the window's checks failed"
secs=${RD_G2G_SECONDS:-10}
"$lab" exec "$RUN" a "$RD_WATCH" "$TEST_TMP/a/run/daemon.sock" "$idb" "$TEST_TMP/pattern.log" "$secs" \
  >"$TEST_TMP/watch.out" 2>&1 || fail "the bare viewer failed: $(tail -n 5 "$TEST_TMP/watch.out")"
pline() { grep -E "^$1 " "$TEST_TMP/window.out" || true; }
read -r _ g2g_med g2g_p99 g2g_n <<<"$(pline g2g)"
read -r _ draw_med draw_p99 _ <<<"$(pline draw)"
read -r _ dec_med dec_n <<<"$(pline decode)"
read -r _ hand_med _ <<<"$(pline hand)"
read -r _ ref_med ref_p99 ref_n <<<"$(grep -E '^g2g ' "$TEST_TMP/watch.out" || true)"
echo "figure: glass to glass in the real window, b's screen drawn on a's canvas: median ${g2g_med} ms, p99 ${g2g_p99} ms over ${g2g_n} pictures"
echo "figure: reference, the bare viewer (libavcodec) in the same run: median ${ref_med} ms, p99 ${ref_p99} ms over ${ref_n} pictures"
echo "figure: the page per frame: hand-over from the bridge ${hand_med} ms, decode ${dec_med} ms (medians of ${dec_n} gauge lines, each an average of 150 frames), draw median ${draw_med} ms p99 ${draw_p99} ms"
echo "figure: a's sink heard b's tone at RMS ${rms}"

kill -TERM "$real_pid"
finish "$real_pid" 20
for pid in "$sox_pid" "$pattern_pid" "$pulse_pid" "$pulse_a_pid" "$xvfb_pid"; do
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
exec 7>&-
end_daemon "$da"
end_daemon "$db"
echo "PASS"
