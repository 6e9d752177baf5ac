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

# xvfb_up HOST SIZE: an Xvfb (one screen SIZE, as 1024x768) in the lab host on a display number
# no other X server of the machine has; sets xvfb_up_pid, and xvfb_up_display (":N") once it
# accepts clients. A lab host has abstract sockets of its own, so an Xvfb left to pick its display
# there finds :0 free whatever the machine and the other hosts run on it, and two servers on one
# number compile their keymaps into one file (/var/lib/xkb/server-N.xkm): one of them dies of it.
# The number is claimed first with a lock on /tmp/.vantrel-display-N.lock, as the suites' own
# Xvfb helper (internal/rdinput/xvfb_testing.h) claims it; the server holds the lock while it
# runs. A number whose server does not come up (one that claims nothing holds it here) gives way
# to the next.
xvfb_up() {
  local host=$1 size=$2 n fd out i
  for ((n = 20; n < 200; n++)); do
    exec {fd}>>"/tmp/.vantrel-display-$n.lock"
    if ! flock -n "$fd"; then
      exec {fd}>&-
      continue
    fi
    out="$TEST_TMP/display-$host-$n"
    "$lab" exec "$RUN" "$host" Xvfb ":$n" -displayfd 3 -screen 0 "${size}x24" -nolisten tcp \
      3>"$out" >"$TEST_TMP/xvfb-$host-$n.log" 2>&1 &
    xvfb_up_pid=$!
    exec {fd}>&-
    for ((i = 0; i < 150; i++)); do
      if [[ -s $out ]]; then
        xvfb_up_display=":$(head -n1 "$out")"
        return 0
      fi
      alive_pid "$xvfb_up_pid" || break
      sleep 0.2
    done
    if alive_pid "$xvfb_up_pid"; then
      tail -n 20 "$TEST_TMP/xvfb-$host-$n.log" >&2
      fail "Xvfb did not start in $host within 30 s"
    fi
    wait "$xvfb_up_pid" 2>/dev/null || true
  done
  fail "no display number was free for an Xvfb in $host"
}

# rd_pair_up: two daemons of one account on the lab's lan, b offering its remote desktop, both
# signed in and b listed online at a; then b's display (xvfb_up), RD_SCREEN big (1024x768 when
# unset). Sets db, da, idb, xvfb_pid and disp.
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

  xvfb_up b "${RD_SCREEN:-1024x768}"
  xvfb_pid=$xvfb_up_pid
  disp=$xvfb_up_display
}
