#!/usr/bin/env bash
# Headless Chromium with the loopback proxy as its proxy server loads a page from a device by its
# mesh name: the proxy routes nas.vantrel.internal to the device nas (the far side of two tunnels
# joined in memory), which reaches the page server on its own localhost.
set -euo pipefail
: "${TWIN_SERVE:?}"
chromium=$(command -v chromium || true)
[[ -n $chromium ]] || { echo "skipped: chromium is not installed" >&2; exit 77; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed" >&2; exit 77; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  local status=$? pid
  exec 3>&- || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
wait_line() {
  local file=$1 pattern=$2 i line
  for ((i = 0; i < 400; i++)); do
    if line=$(grep -E -m1 -- "$pattern" "$file" 2>/dev/null); then
      echo "$line"
      return 0
    fi
    sleep 0.05
  done
  cat "$file" >&2 || true
  fail "no line matching '$pattern' in $file"
}

mkdir "$tmp/site"
echo '<!doctype html><html><head><title>nas</title></head><body><p id="m">page served on nas</p></body></html>' >"$tmp/site/index.html"
python3 -u -m http.server --bind 127.0.0.1 --directory "$tmp/site" 0 >"$tmp/web.log" 2>&1 3>&- &
pids+=($!)
web_port=$(wait_line "$tmp/web.log" 'Serving HTTP on' | sed -E 's/.* port ([0-9]+).*/\1/')

mkfifo "$tmp/serve_in"
exec 3<>"$tmp/serve_in"
"$TWIN_SERVE" <"$tmp/serve_in" >"$tmp/serve.out" 2>"$tmp/serve.log" 3>&- &
pids+=($!)
via=$(wait_line "$tmp/serve.out" '^listening ' | awk '{print $2}')
echo "proxy at $via, page server on port $web_port"

dom=$(timeout 90 "$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$tmp/profile" --proxy-server="$via" \
  --dump-dom "http://nas.vantrel.internal:$web_port/" 2>"$tmp/chromium.log" 3>&-) ||
  { tail -20 "$tmp/chromium.log" >&2; fail "chromium failed"; }
echo "$dom" | grep -q 'page served on nas' || { echo "$dom" >&2; fail "the page did not load"; }
wait_line "$tmp/serve.log" "event forward.closed_named device=nas target=localhost:$web_port " >/dev/null
echo "PASS"
