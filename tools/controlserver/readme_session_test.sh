#!/usr/bin/env bash
# Runs the worked session of tools/controlserver/README.md exactly as it is written there, with
# the built vantrel-control and vantrel-dev-device first on the PATH, and checks what it prints.
set -euo pipefail
readme=$1
bindir=$2

for tool in curl jq; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed" >&2
    exit 77
  fi
done

# The fenced block after the session marker.
session=$(awk '/<!-- session -->/ {found=1; next}
               found && /^```sh$/ {inside=1; next}
               inside && /^```$/ {exit}
               inside {print}' "$readme")
[[ -n $session ]] || { echo "FAIL: no session in $readme" >&2; exit 1; }

out=$(mktemp)
# Job control gives the session a process group of its own, so that whatever it started is
# ended with it, even when it fails half-way.
set -m
PATH="$bindir:$PATH" bash -euo pipefail -c "$session" >"$out" 2>&1 &
session_pid=$!
set +m
cleanup() {
  kill -TERM -- "-$session_pid" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT

for _ in $(seq 1200); do
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$session_pid" 2>/dev/null; then
  echo "FAIL: the session did not end in 120 s; it printed:" >&2
  cat "$out" >&2
  exit 1
fi
status=0
wait "$session_pid" || status=$?
fail() {
  echo "FAIL: $*; the session printed:" >&2
  cat "$out" >&2
  exit 1
}
((status == 0)) || fail "the session ended with status $status"

expect() { grep -qE -- "$1" "$out" || fail "no line matching $1"; }
expect '^server at http://127\.0\.0\.1:[0-9]+$'
expect '^\{"email":"ann@example\.test"\}$'
expect '^\{"name":"laptop","online":false\}$'
expect '^\{"name":"phone","online":false\}$'
expect '^\{"username":"[0-9]+:d[0-9a-f]{16}","password":"[A-Za-z0-9+/=]+","ttl":86400,"uris":\["turn:127\.0\.0\.1:3478\?transport=udp"\]\}$'
expect '^\{"error":"device_id is required"\}$'
expect '^\{"kind":"hello","device_id":"d[0-9a-f]{16}","proof_at":[0-9]+\}$'
expect '^\{"kind":"ready"\}$'
expect '^\{"kind":"offer","from":"d[0-9a-f]{16}","payload":\{"type":"offer","sdp":"v=0"\}\}$'
echo "ok: the README's session ran as written"
