#!/usr/bin/env bash
# The remote desktop through two real daemons of one account on the lan topology: b runs an Xvfb
# and the remote desktop host over the scripted captures (started as the daemon's keeper starts
# it, with b's control socket and state folder), a runs the test's viewer, which opens an inbound
# lane at a's daemon and the door "rd/<token>" to b through both daemons. Checked: the methods
# answered over the door; frames whole through the lane and the frame gate, byte for byte; sound
# units on the same lane; a copy on b's display pushed to the viewer; the pointer moved on b's
# display (xdotool getmouselocation); the viewer's text pasted on b (xclip -o); rd.quit from
# another device refused; the host stopped by SIGTERM with status 0.
# Then the real host (vantrel-rd, capturing b's Xvfb and a pulseaudio of the test's own in b
# with a null sink that sox plays a 1 kHz tone into) is watched and listened to from a by
# rd_lab_watch, which decodes the frames and the sound with libavcodec: every picture matches
# the moving test pattern drawn on b's screen above 30 dB PSNR and the tone is heard at 1 kHz.
# The figures: rd.open to the first decoded picture, and glass to glass (the pattern's frame
# drawn on b to its picture decoded on a), median and p99.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
. "$(dirname "$0")/e2elib.sh"
. "$(dirname "$0")/rdlib.sh"
: "${RD_HOST:?RD_HOST must name the scripted remote desktop host}"
: "${RD_VIEWER:?RD_VIEWER must name the lab viewer}"
: "${RD_PROGRAM:?RD_PROGRAM must name vantrel-rd}"
: "${RD_WATCH:?RD_WATCH must name the lab viewer of the real captures}"
: "${RD_PATTERN:?RD_PATTERN must name the test pattern client}"
for tool in Xvfb xdotool xclip pulseaudio sox; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done

"$lab" up lan "$RUN"
control_up

fail() {
  fail_showing "$*" "$TEST_TMP"/a.log "$TEST_TMP"/b.log "$TEST_TMP"/rd-b/rd.log "$TEST_TMP"/viewer.out \
    "$TEST_TMP"/rd-real/rd.log "$TEST_TMP"/watch.out "$TEST_TMP"/pulse.log
}
# in_b CMD...: runs CMD in b on b's display.
in_b() { "$lab" exec "$RUN" b env DISPLAY="$disp" "$@"; }

rd_pair_up

# Started here rather than through the function, so that the pid is the host's own.
"$lab" exec "$RUN" b env DISPLAY="$disp" "$RD_HOST" --daemon-socket="$TEST_TMP/b/run/daemon.sock" --state-dir="$TEST_TMP/b" \
  --config="$TEST_TMP/rd-b" >"$TEST_TMP/rd.out" 2>&1 &
rd_pid=$!
wait_line "$TEST_TMP/rd-b/rd.log" "register: told the daemon - door=rd" 30 >/dev/null ||
  fail "the host did not register with b's daemon"

"$lab" exec "$RUN" a "$RD_VIEWER" "$TEST_TMP/a/run/daemon.sock" "$idb" "from the viewer on a" \
  >"$TEST_TMP/viewer.out" 2>&1 &
viewer_pid=$!
within 90 grep -q '^watching$' "$TEST_TMP/viewer.out" || fail "the viewer did not start watching"
printf 'copied on b' | in_b xclip -selection clipboard -quiet -i >/dev/null 2>&1 &
xclip_pid=$!
finish "$viewer_pid" 90
((ended == 0)) || fail "the viewer ended with $ended"
cat "$TEST_TMP/viewer.out"

line() { grep -E "^$1 " "$TEST_TMP/viewer.out" || true; }
[[ $(line hello) == *'"version":"2.4.5"'* ]] || fail "no hello: $(line hello)"
[[ $(line size) == 'size {"w":1280,"h":720,"ow":1280,"oh":720}' ]] || fail "size: $(line size)"
[[ $(line frames) == "frames "* ]] || fail "no frames"
[[ $(line clip) == 'clip {"text":"copied on b"}' ]] || fail "the copy on b: $(line clip)"
[[ $(line audio) == "audio "* ]] || fail "no sound units"
[[ $(line quit) == "quit error: rd.quit: not from another device" ]] || fail "quit: $(line quit)"

at=$(in_b xdotool getmouselocation)
[[ $at == "x:256 y:575 "* ]] || fail "the pointer on b is at $at"
pasted=$(in_b xclip -selection clipboard -o)
[[ $pasted == "from the viewer on a" ]] || fail "b pastes '$pasted'"
grep -q "clip: local copy (11 bytes) -> 1 viewer(s)" "$TEST_TMP/rd-b/rd.log" ||
  fail "the host did not relay b's copy once"

kill -TERM "$rd_pid"
finish "$rd_pid" 20
((ended == 0)) || fail "the host ended with $ended"
grep -q "stopping - a signal arrived" "$TEST_TMP/rd-b/rd.log" || fail "no stop line"
kill -TERM "$xclip_pid" 2>/dev/null || true

# The real captures: b's sound server, the pattern on b's screen and a tone into the sink.
rd_real_up
"$lab" exec "$RUN" a "$RD_WATCH" "$TEST_TMP/a/run/daemon.sock" "$idb" "$TEST_TMP/pattern.log" 6 \
  >"$TEST_TMP/watch.out" 2>&1 &
watch_pid=$!
# The watch decodes every picture it got before it reports: under ThreadSanitizer that takes
# about half a minute after the six seconds on a lightly loaded machine.
finish "$watch_pid" 180
((ended == 0)) || fail "the watch through two daemons ended with $ended"
cat "$TEST_TMP/watch.out"
wline() { grep -E "^$1 " "$TEST_TMP/watch.out" || true; }
read -r _ psnr_min psnr_mean psnr_n psnr_size <<<"$(wline psnr)"
[[ $psnr_size == wrong_size=0 ]] || fail "pictures of another size: $(wline psnr)"
((psnr_n >= 20)) || fail "only $psnr_n pictures decoded"
awk -v p="$psnr_min" 'BEGIN { exit !(p > 30) }' || fail "a picture is $psnr_min dB from b's screen"
read -r _ hz amplitude units <<<"$(wline tone)"
awk -v f="$hz" 'BEGIN { exit !(f > 980 && f < 1020) }' || fail "the tone heard is $hz Hz"
awk -v a="$amplitude" 'BEGIN { exit !(a > 0.09 && a < 0.11) }' || fail "the tone's level is $amplitude"
read -r _ open_ms <<<"$(wline open)"
read -r _ g2g_median g2g_p99 g2g_n <<<"$(wline g2g)"
# Stamps are matched on pictures that show a new frame of the pattern. Under ThreadSanitizer the
# watch decodes far behind the host, so the figure shows its backlog rather than the path.
((g2g_n >= 3)) || fail "glass to glass from only $g2g_n pictures"
echo "figure: rd.open to the first decoded picture ${open_ms} ms through two daemons"
echo "figure: glass to glass through two daemons: median ${g2g_median} ms, p99 ${g2g_p99} ms ($g2g_n pictures)"
kill -TERM "$real_pid"
finish "$real_pid" 20
((ended == 0)) || fail "vantrel-rd ended with $ended"
for pid in "$sox_pid" "$pattern_pid" "$pulse_pid"; do
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
exec 7>&-

for pid in "$xvfb_pid"; do
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
end_daemon "$da"
end_daemon "$db"
echo "PASS"
