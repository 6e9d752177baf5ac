#!/usr/bin/env bash
# The impair program: forwards, prints its counters when told to stop, and refuses bad flags.
set -euo pipefail
impair=$1
dir=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if "$impair" --listen 127.0.0.1:0 --to 127.0.0.1:9 --loss 1.5 2>"$dir/err"; then
  fail "a loss above 1 was accepted"
fi
grep -q 'bad value "1.5" for --loss' "$dir/err" || fail "unexpected message: $(cat "$dir/err")"
if "$impair" --listen 127.0.0.1:0 2>/dev/null; then fail "no target was accepted"; fi
# Values that would overflow the relay's arithmetic, or wrap to another number, are refused
# (a relay that took them would run until the timeout ends it).
for bad in "--delay 3000000h" "--jitter 25h" "--rate 18446744073709551616" "--rate 20000000000000m" \
  "--seed -1" "--queue 0" "--rate 1x" "--loss nan"; do
  status=0
  # shellcheck disable=SC2086
  timeout 5 "$impair" --listen 127.0.0.1:0 --to 127.0.0.1:9 $bad 2>"$dir/err" >/dev/null ||
    status=$?
  ((status == 2)) || fail "$bad: exit status $status, not 2 (usage)"
  grep -q "bad value" "$dir/err" || fail "$bad: unexpected message: $(cat "$dir/err")"
done

# Ports from the dynamic range until one is free.
for _ in 1 2 3 4 5; do
  port=$((40000 + RANDOM % 20000))
  "$impair" --listen "127.0.0.1:$port" --to 127.0.0.1:9 --loss 0% --seed 3 >"$dir/out" 2>&1 &
  pid=$!
  for _ in $(seq 400); do
    grep -q "listening on" "$dir/out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "listening on 127.0.0.1:$port" "$dir/out" && break
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
[[ -n $pid ]] || fail "impair did not start: $(cat "$dir/out")"
for i in 1 2 3; do echo "datagram $i" >"/dev/udp/127.0.0.1/$port"; done
# The counters cover what the relay has read when it stops: wait until it has opened its socket
# towards the target (on the first datagram) and nothing is left waiting on its own.
read_all() {
  ss -Huanp "dport = :9" | grep -q "pid=$pid," &&
    [[ $(ss -Huan "sport = :$port" | awk '{print $2}') == 0 ]]
}
for _ in $(seq 400); do read_all && break; sleep 0.05; done
read_all || fail "impair did not read the datagrams: $(ss -Huan "sport = :$port")"
kill -TERM "$pid"
wait "$pid" || fail "impair exited with $?"
pid=""
cat "$dir/out"
grep -q "^impair: up received=3 sent=3 lost=0 duplicated=0 reordered=0 overflow=0$" "$dir/out" ||
  fail "wrong up counters"
grep -q "^impair: down received=0 sent=0" "$dir/out" || fail "wrong down counters"
