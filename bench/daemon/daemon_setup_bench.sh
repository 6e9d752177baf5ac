#!/usr/bin/env bash
# Two vantrel daemons on the network lab's lan (needs root; exits 77 without): what a tunnel costs
# to make and to keep, in rounds, each figure beside its reference from the same round:
#   - a's start with its stored session to "registered as device", beside curl's sign-in on the
#     control server from a and beside the same executable started in a to print its help (the
#     cost of loading it there);
#   - the first request through a's proxy with no tunnel up to its first byte, and the tunnel's
#     own opening as a's log times it, beside the same request once the tunnel is up;
#   - with that one tunnel open and idle for a minute: a's resident memory (the part of it that
#     is its own, not pages of the program and its libraries shared with other processes, and the
#     part it wrote), threads and CPU time, beside vantrel-files' in b over the same minute.
# Each round stops both daemons and starts them afresh, b first, so that no tunnel is up. The
# trace of the last cold open (a's and b's log lines from the request to the tunnel's opening)
# is printed at the end.
#
# At the end of the idle minute, a's threads are listed by name with their count and its resident
# set by mapping (file-backed pages count in the resident set whoever else maps them), and the idle
# tunnel's first byte after a second of quiet is timed beside a request right after another.
# DAEMON_SETUP_STRACE=DIR traces both daemons' system calls (strace -f -tt -T) over the last
# round's cold open into DIR/a.strace and DIR/b.strace, to see where a thread waits.
#
#   daemon_setup_bench.sh VANTREL VANTREL_CONTROL VANTREL_FILES STUNPING [ROUNDS] [IDLE_SECONDS]
set -uo pipefail
export VANTREL=$1 VANTREL_CONTROL=$2 VANTREL_FILES=$3 STUNPING=$4
rounds=${5:-5}
idle_s=${6:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../tests/lab/testlib.sh"
. "$here/../../tests/lab/daemonlib.sh"
. "$here/../../tests/lab/e2elib.sh"

curl_in() {
  local host=$1 format=$2 url=$3
  shift 3
  "$lab" exec "$RUN" "$host" curl -sS --fail --max-time 60 -o /dev/null -w "$format" "$@" "$url"
}
ms() { awk '{printf "%.1f", $1 * 1000}'; }
# range VALUE...: "median (min-max)".
range() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR]}'; }
# cpu_ticks PID: user and system time in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
own_kib() { awk '/^(Private_Dirty|Private_Clean):/ {n += $2} END {print n}' "/proc/$1/smaps_rollup"; }
dirty_kib() { awk '/^Anonymous:/ {n += $2} END {print n}' "/proc/$1/smaps_rollup"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
tick=$(getconf CLK_TCK)
# rss_by_mapping PID: resident, private and written (anonymous, copied on write included) KiB per
# mapped file, largest first. A file page counts as private while no other process maps it,
# written or not (and as dirty while a freshly copied program is not yet written back); written
# pages are the process's own memory wherever they sit. Anonymous memory
# is split into malloc's thread arenas (mappings aligned to their 64 MiB), thread stacks (8 MiB
# mappings less the guard page) and the rest.
rss_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {
         file = $6; split($1, range, "-"); arena = (range[1] ~ /[048c]000000$/); next
       }
       /^Size:/ {
         if (file != "") name = file
         else if (arena) name = "[anon: malloc arenas]"
         else if ($2 == 8188 || $2 == 8192) name = "[anon: thread stacks]"
         else name = "[anon: other]"
       }
       /^Rss:/ {rss[name] += $2}
       /^(Private_Clean|Private_Dirty):/ {own[name] += $2}
       /^Anonymous:/ {dirty[name] += $2}
       END {for (n in rss) if (rss[n] > 0) printf "%8d KiB resident %8d KiB own %8d KiB written  %s\n", rss[n], own[n], dirty[n], n}' \
    "/proc/$1/smaps" | sort -rn | head -n 16
}
# stacks_by_thread PID: the resident KiB of each thread's stack (the mapping holding the stack
# pointer that /proc gives for a thread blocked in a system call), summed per thread name.
stacks_by_thread() {
  local pid=$1 starts=() ends=() rss=() line range tid sp name i
  while read -r range line; do
    starts+=($((16#${range%-*})))
    ends+=($((16#${range#*-})))
    rss+=("$line")
  done < <(awk '/^[0-9a-f]+-[0-9a-f]+ / {r = $1; next} /^Rss:/ {print r, $2}' "/proc/$pid/smaps")
  for tid in /proc/"$pid"/task/*; do
    name=$(cat "$tid/comm" 2>/dev/null) || continue
    sp=$(awk '{print $(NF - 1)}' "$tid/syscall" 2>/dev/null)
    [[ $sp == 0x* ]] || continue
    sp=$((sp))
    for i in "${!starts[@]}"; do
      if ((sp >= starts[i] && sp < ends[i])); then
        echo "${rss[i]} $name"
        break
      fi
    done
  done | awk '{n = $2; for (i = 3; i <= NF; i++) n = n " " $i; k[n] += $1; c[n]++}
              END {for (n in k) printf "%6d KiB in %d  %s\n", k[n], c[n], n}' | sort -rn
}
# thread_names PID: "count name" per thread name, most first.
thread_names() { cat /proc/"$1"/task/*/comm 2>/dev/null | sort | uniq -c | sort -rn; }
strace_dir=${DAEMON_SETUP_STRACE:-}

"$lab" up lan "$RUN"
control_up
services_up
# Both daemons serve their proxies from their settings, with no exit: a's tunnel to b opens on
# the first request.
echo '{"offer_exit": "yes", "local_user": "root", "proxy_port": 3129}' >"$TEST_TMP/b/settings.json"
echo "{\"proxy_port\": $pa}" >"$TEST_TMP/a/settings.json"
start_plain() {
  daemon "$1" "$1"
  if [[ $1 == a ]]; then da=$daemon_pid; else db=$daemon_pid; fi
}
start_plain b
start_plain a
sign_in b >/dev/null
sign_in a >/dev/null

declare -a reg_ms login_ms help_ms cold_ms tunnel_ms warm_ms
for ((r = 0; r < rounds; r++)); do
  end_daemon "$da"
  end_daemon "$db"
  start_plain b
  wait_line "$TEST_TMP/b.log" "registered as device " 30 >/dev/null
  from=$(($(wc -l <"$TEST_TMP/a.log") + 1))
  t0=$(ms_now)
  start_plain a
  line=""
  for ((i = 0; i < 2400; i++)); do
    line=$(tail -n "+$from" "$TEST_TMP/a.log" | grep -m1 "registered as device ") && break
    sleep 0.02
  done
  [[ -n $line ]] || fail "a did not register"
  reg_ms+=("$(($(awk '{print $1}' <<<"$line") - t0))")
  login_ms+=("$(curl_in a '%{time_total}' "$VANTREL_SERVER_URL/v1/login" \
    --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$kEmail\",\"password\":\"$kPassword\",\"device_name\":\"bench\"}" | ms)")
  t0=$(ms_now)
  "$lab" exec "$RUN" a "$VANTREL" help >/dev/null 2>&1
  help_ms+=("$(($(ms_now) - t0))")
  within 30 bash -c "tail -n +$from '$TEST_TMP/a.log' | grep -q 'the local proxy listens on port $pa'" ||
    fail "a's proxy did not listen"
  # b's directory entry is online once b's signaling is up; a asks the server when it dials.
  sleep 0.5
  a_from=$(($(wc -l <"$TEST_TMP/a.log") + 1))
  b_from=$(($(wc -l <"$TEST_TMP/b.log") + 1))
  tracers=()
  if [[ -n $strace_dir && $r == $((rounds - 1)) ]]; then
    mkdir -p "$strace_dir"
    strace -f -tt -T -qq -o "$strace_dir/a.strace" -p "$da" &
    tracers+=($!)
    strace -f -tt -T -qq -o "$strace_dir/b.strace" -p "$db" &
    tracers+=($!)
    sleep 1
  fi
  t_req=$(ms_now)
  first=$(curl_in a '%{time_starttransfer}' http://b.vantrel.internal:8000/ -x "http://127.0.0.1:$pa") ||
    fail "round $r: no answer through the proxy"
  cold_ms+=("$(ms <<<"$first")")
  warm_ms+=("$(curl_in a '%{time_starttransfer}' http://b.vantrel.internal:8000/ -x "http://127.0.0.1:$pa" | ms)")
  opened=$(tail -n "+$a_from" "$TEST_TMP/a.log" | grep -m1 -E "tunnel to .* opened|opened .* in [0-9.]+m?s" || true)
  took=$(grep -oE 'in [0-9.]+(ms|s)' <<<"$opened" | head -1 | awk '{v = $2; if (v ~ /ms$/) {sub(/ms$/, "", v)} else {sub(/s$/, "", v); v *= 1000}; print v}')
  tunnel_ms+=("${took:--1}")
  for t in "${tracers[@]}"; do kill -TERM "$t"; wait "$t" 2>/dev/null || true; done
done

echo
echo "trace of the last cold open (ms after the request; a, then b):"
tail -n "+$a_from" "$TEST_TMP/a.log" | awk -v t="$t_req" '{d = $1 - t; $1 = ""; if (d < 2000) printf "  a %+6d %s\n", d, $0}' | head -60
tail -n "+$b_from" "$TEST_TMP/b.log" | awk -v t="$t_req" '{d = $1 - t; $1 = ""; if (d < 2000) printf "  b %+6d %s\n", d, $0}' | head -60

# A minute with the one tunnel open and idle, beside vantrel-files over the same minute.
files_up
within 20 test -S "$TEST_TMP/files/files.sock" || fail "vantrel-files did not start"
sleep 2
a0=$(cpu_ticks "$da")
f0=$(cpu_ticks "$files_pid")
sleep "$idle_s"
a1=$(cpu_ticks "$da")
f1=$(cpu_ticks "$files_pid")
idle_a=$(awk -v d=$((a1 - a0)) -v t="$tick" -v s="$idle_s" 'BEGIN {printf "%.2f", d / t * 60 / s}')
idle_f=$(awk -v d=$((f1 - f0)) -v t="$tick" -v s="$idle_s" 'BEGIN {printf "%.2f", d / t * 60 / s}')

echo
echo "note: a's start to \"registered as device\": $(range "${reg_ms[@]}") ms over $rounds rounds" \
  "(reference: curl's sign-in from a $(range "${login_ms[@]}") ms; vantrel help started in a" \
  "$(range "${help_ms[@]}") ms)"
echo "note: first request with no tunnel up to its first byte: $(range "${cold_ms[@]}") ms;" \
  "the tunnel's opening in a's log $(range "${tunnel_ms[@]}") ms" \
  "(reference: the same request with the tunnel up $(range "${warm_ms[@]}") ms)"
echo "note: idle ${idle_s} s with one tunnel open: a $(mib "$(rss_kib "$da")") MiB resident" \
  "($(mib "$(own_kib "$da")") MiB its own, $(mib "$(dirty_kib "$da")") MiB written)," \
  "$(threads "$da") threads, $idle_a CPU-s a minute" \
  "(reference: vantrel-files $(mib "$(rss_kib "$files_pid")") MiB resident" \
  "($(mib "$(own_kib "$files_pid")") MiB its own, $(mib "$(dirty_kib "$files_pid")") MiB written)," \
  "$(threads "$files_pid") threads, $idle_f CPU-s a minute)"
echo "a's threads by name:"
thread_names "$da" | sed 's/^/  /'
echo "a's resident set by mapping:"
rss_by_mapping "$da" | sed 's/^/  /'
echo "a's resident stack per thread name:"
stacks_by_thread "$da" | sed 's/^/  /'
# The idle tunnel's first byte after a second of quiet (its readers have let their threads go),
# beside requests back to back.
declare -a quiet_ms busy_ms
for ((i = 0; i < 5; i++)); do
  sleep 1
  quiet_ms+=("$(curl_in a '%{time_starttransfer}' http://b.vantrel.internal:8000/ -x "http://127.0.0.1:$pa" | ms)")
  busy_ms+=("$(curl_in a '%{time_starttransfer}' http://b.vantrel.internal:8000/ -x "http://127.0.0.1:$pa" | ms)")
done
echo "note: the idle tunnel's first byte after 1 s of quiet: $(range "${quiet_ms[@]}") ms" \
  "(reference: right after another request $(range "${busy_ms[@]}") ms)"
end_daemon "$da"
end_daemon "$db"
services_down
"$lab" down "$RUN"
