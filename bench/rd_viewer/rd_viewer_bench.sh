#!/usr/bin/env bash
# A far screen at 1080p read in a through two real vantrel daemons on the lab's lan: b runs a
# 1920 x 1080 Xvfb with the moving test pattern drawn at 30 frames a second (so every captured
# frame differs) and vantrel-rd capturing it. In alternating rounds, each a fresh reader process
# in a watching the same stream (30 fps asked, 8000 kbps unless given):
#   page  the app window's remote desktop path: rd.open through the bridge's methods, the
#         receive task, every frame written as the page's event script and queued for the window
#   bare  the bare test client: a lane and the door through a's daemon, rd.watch, the lane's
#         datagrams through the frame gate
# Each prints frames and bytes per second reaching it and the CPU time of its own process (every
# thread, user and system) per minute and per gigabyte of frames; the far host's own count of
# the round (frames encoded, keyframes, keyframes asked, frames sent and dropped for a full send
# queue) follows. The bare client is the ceiling of the page's path: the same frames, with
# nothing done to them. Needs root (exits 77 without).
#
#   rd_viewer_bench.sh VANTREL VANTREL_CONTROL STUNPING VANTREL_RD PATTERN READER [SECS [ROUNDS [KBPS]]]
#   (20 s counted per reader, 3 rounds, 8000 kbps)
#   RD_VIEWER_PERF=PREFIX rd_viewer_bench.sh ...: also one more round of each reader under perf
#   record (PREFIX.page.data, PREFIX.bare.data)
set -uo pipefail
export VANTREL=$1 VANTREL_CONTROL=$2 STUNPING=$3 RD_PROGRAM=$4 RD_PATTERN=$5
reader=$6
secs=${7:-20}
rounds=${8:-3}
kbps=${9:-8000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../tests/lab/testlib.sh"
. "$here/../../tests/lab/daemonlib.sh"
. "$here/../../tests/lab/rdlib.sh"
set +e
for tool in Xvfb pulseaudio sox; do
  command -v "$tool" >/dev/null || { echo "rd_viewer: $tool is not installed; skipped"; exit 0; }
done

"$lab" up lan "$RUN" >/dev/null
control_up
in_b() { "$lab" exec "$RUN" b env DISPLAY="$disp" "$@"; }
RD_SCREEN=1920x1080
RD_PATTERN_FPS=30
rd_pair_up
rd_real_up

declare -A fps bps pbps cpum cpug miss drop
echo "== rd_viewer: 1920x1080 at 30 fps asked, $kbps kbps, ${secs} s counted per reader, $rounds rounds, $(nproc) cores"
for ((r = 1; r <= rounds; r++)); do
  # Odd rounds start with the page's path, even ones with the bare client.
  if ((r % 2)); then order="page bare"; else order="bare page"; fi
  for mode in $order; do
    if [[ $mode == page ]]; then where="$TEST_TMP/a/run"; else where="$TEST_TMP/a/run/daemon.sock"; fi
    before=$(grep -c '^.*watch: done ' "$TEST_TMP/rd-real/rd.log")
    out=$("$lab" exec "$RUN" a "$reader" "$mode" "$where" "$idb" "$secs" "$kbps" 2>"$TEST_TMP/reader.err" |
      grep '^reader ')
    # The host logs the watch's end once the reader has gone.
    for ((i = 0; i < 100; i++)); do
      (($(grep -c 'watch: done ' "$TEST_TMP/rd-real/rd.log") > before)) && break
      sleep 0.1
    done
    host=$(grep 'watch: done ' "$TEST_TMP/rd-real/rd.log" | tail -n 1 |
      sed -E 's/.*encoded=([0-9]+) key=([0-9]+) .* asked=([0-9]+) sent=([0-9]+) dropped=([0-9]+) .*/encoded=\1 key=\2 asked=\3 sent=\4 dropped=\5/')
    if [[ -z $out ]]; then
      echo "round $r $mode: the reader failed: $(tail -n 3 "$TEST_TMP/reader.err")"
      continue
    fi
    val() { sed -E "s/.* $1=([^ ]+).*/\1/" <<<"$out"; }
    printf 'round %d  %-4s %5s fps %9s frame B/s %9s page B/s %6s CPU-s/min %6s CPU-s/GB  missing %s  host %s\n' \
      "$r" "$mode" "$(val fps)" "$(val frame_Bps)" "$(val page_Bps)" "$(val cpu_s_per_min)" \
      "$(val cpu_s_per_gb)" "$(val missing)" "$host"
    fps[$mode]+="$(val fps) "
    bps[$mode]+="$(val frame_Bps) "
    pbps[$mode]+="$(val page_Bps) "
    cpum[$mode]+="$(val cpu_s_per_min) "
    cpug[$mode]+="$(val cpu_s_per_gb) "
    miss[$mode]+="$(val missing) "
    drop[$mode]+="$(sed -E 's/.*dropped=([0-9]+).*/\1/' <<<"$host") "
  done
done

if [[ -n ${RD_VIEWER_PERF:-} ]]; then
  for mode in page bare; do
    if [[ $mode == page ]]; then where="$TEST_TMP/a/run"; else where="$TEST_TMP/a/run/daemon.sock"; fi
    "$lab" exec "$RUN" a perf record -F 999 -g -o "$RD_VIEWER_PERF.$mode.data" -- \
      "$reader" "$mode" "$where" "$idb" "$secs" "$kbps" 2>/dev/null | grep '^reader '
  done
fi

# What the pattern drew on b's screen over the whole run, frames a second (the source's rate).
drawn=$(awk '$1 == "frame" {if (!n++) {k0 = $2; t0 = $4} k = $2; t = $4}
  END {if (t > t0) printf "%.1f", (k - k0) / ((t - t0) / 1e9)}' "$TEST_TMP/pattern.log")

range() { tr ' ' '\n' | grep -v '^-*$' | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {if (NR) printf (lo == hi ? "%s" : "%s-%s"), lo, hi}'; }
echo
echo "result: the pattern drawn on b at $drawn fps"
for mode in page bare; do
  printf 'result: %-4s %11s fps %19s frame B/s %19s page B/s %11s CPU-s/min %11s CPU-s/GB  missing %s  host dropped %s\n' \
    "$mode" "$(range <<<"${fps[$mode]}")" "$(range <<<"${bps[$mode]}")" "$(range <<<"${pbps[$mode]}")" \
    "$(range <<<"${cpum[$mode]}")" "$(range <<<"${cpug[$mode]}")" "$(range <<<"${miss[$mode]}")" \
    "$(range <<<"${drop[$mode]}")"
done

# The bare client reads the same frames with nothing done to them: the ceiling of the page's path.
awk -v pf="${fps[page]:-}" -v bf="${fps[bare]:-}" -v pc="${cpug[page]:-}" -v bc="${cpug[bare]:-}" '
  function mean(s, a, n, i, t) { n = split(s, a, " "); t = 0; for (i = 1; i <= n; i++) t += a[i]; return n ? t / n : 0 }
  BEGIN { if (mean(bf) > 0 && mean(bc) > 0)
    printf "result: page / bare (the ceiling): %.0f%% of its frames a second, %.1fx its CPU per GB (means)\n",
      100 * mean(pf) / mean(bf), mean(pc) / mean(bc) }'

kill -TERM "$real_pid"
finish "$real_pid" 20
for pid in "$sox_pid" "$pattern_pid" "$pulse_pid" "$xvfb_pid"; do
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done
exec 7>&-
end_daemon "$da"
end_daemon "$db"
exit 0
