# The remote desktop's far side with its real captures in b, for the lab tests that watch it:
# b's sound server (a pulseaudio of the test's own with a null sink), the moving test pattern on
# b's display, a 1 kHz tone into the sink, and vantrel-rd capturing them, registered with b's
# daemon. Needs $disp (b's display), in_b, RD_PATTERN and RD_PROGRAM; sets pulse_pid,
# pattern_pid, sox_pid and real_pid, with the pattern's log in $TEST_TMP/pattern.log and the
# host's in $TEST_TMP/rd-real/rd.log.
# rd_pulse_up HOST DIR LOG [SINK OPTIONS...]: a pulseaudio of the test's own in the lab host with
# a null sink "out" (48 kHz stereo and the options), its folder DIR and its log LOG; sets
# pulse_env (the env prefix of its clients) and pulse_up_pid.
rd_pulse_up() {
  local host=$1 dir=$2 log=$3
  shift 3
  mkdir -p "$dir"
  chmod 700 "$dir"
  pulse_env=(env HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_SERVER="unix:$dir/native")
  "$lab" exec "$RUN" "$host" "${pulse_env[@]}" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disable-shm=yes --log-target=stderr --log-level=error \
    -L "module-native-protocol-unix socket=$dir/native" \
    -L "module-null-sink sink_name=out rate=48000 channels=2 $*" \
    >"$log" 2>&1 &
  pulse_up_pid=$!
  within 30 "$lab" exec "$RUN" "$host" "${pulse_env[@]}" pactl info >/dev/null 2>&1 ||
    fail "pulseaudio did not start in $host"
}

rd_real_up() {
  rd_pulse_up b "$TEST_TMP/pa" "$TEST_TMP/pulse.log" format=float32le
  pulse_pid=$pulse_up_pid
  mkfifo "$TEST_TMP/pattern.in"
  exec 7<>"$TEST_TMP/pattern.in"
  in_b "$RD_PATTERN" --fps "${RD_PATTERN_FPS:-10}" <&7 >"$TEST_TMP/pattern.log" 2>&1 &
  pattern_pid=$!
  if ! within 30 grep -qs '^frame ' "$TEST_TMP/pattern.log"; then
    echo "--- $TEST_TMP/pattern.log (last 40 lines)" >&2
    tail -n 40 "$TEST_TMP/pattern.log" >&2
    fail "the test pattern does not draw on b"
  fi
  "$lab" exec "$RUN" b "${pulse_env[@]}" sox -q -n -t pulseaudio default synth 60 sine 1000 vol 0.1 \
    >/dev/null 2>&1 &
  sox_pid=$!
  "$lab" exec "$RUN" b "${pulse_env[@]}" DISPLAY="$disp" "$RD_PROGRAM" \
    --daemon-socket="$TEST_TMP/b/run/daemon.sock" --state-dir="$TEST_TMP/b" \
    --config="$TEST_TMP/rd-real" >"$TEST_TMP/rd-real.out" 2>&1 &
  real_pid=$!
  wait_line "$TEST_TMP/rd-real/rd.log" "register: told the daemon - door=rd" 30 >/dev/null ||
    fail "vantrel-rd did not register with b's daemon"
}

# rd_pair_up: two daemons of one account on the lab's lan, b offering its remote desktop, both
# signed in and b listed online at a; then b's display, an Xvfb that picks a free one and names it
# once it accepts clients, RD_SCREEN big (1024x768 when unset). Sets db, da, idb, xvfb_pid and
# disp.
rd_pair_up() {
  mkdir -p "$TEST_TMP/a" "$TEST_TMP/b"
  echo '{"offer_remote_desktop": "yes"}' >"$TEST_TMP/b/settings.json"
  daemon b b
  db=$daemon_pid
  daemon a a
  da=$daemon_pid
  idb=$(sign_in b | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
  sign_in a >/dev/null
  within 60 listed_online a "$idb" || fail "a's /status does not list b online"

  "$lab" exec "$RUN" b Xvfb -displayfd 3 -screen 0 "${RD_SCREEN:-1024x768}x24" -nolisten tcp \
    3>"$TEST_TMP/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  within 30 test -s "$TEST_TMP/display" || fail "Xvfb did not start in b"
  disp=":$(head -n1 "$TEST_TMP/display")"
}
