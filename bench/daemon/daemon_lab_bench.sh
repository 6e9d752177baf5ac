#!/usr/bin/env bash
# Two vantrel daemons end to end in the network lab (needs root; exits 77 without), the scenario
# of lab.daemon_e2e_* as figures, each beside its reference from the same run:
#   - each daemon's start (with its stored session) to "registered as device", beside curl's
#     sign-in on the control server from the same host;
#   - on lan, nat and symmetric: the first request through a's proxy (no tunnel yet) to its first
#     byte, beside the same request once the tunnel is up and a request from a straight to the
#     control server;
#   - on lan and nat: one TCP connection's throughput through the proxy and the tunnel, beside the
#     same bytes over a direct TCP connection from a to b (lan) and over loopback TCP in a;
#   - on lan: an ssh session's set-up (`ssh ... true`) through the proxy beside direct ssh;
#   - each daemon's resident memory after the run, beside vantrel-files';
#   - SIGTERM to exit with tunnels open, beside vantrel-files'.
#
#   daemon_lab_bench.sh VANTREL VANTREL_CONTROL VANTREL_FILES STUNPING
set -uo pipefail
export VANTREL=$1 VANTREL_CONTROL=$2 VANTREL_FILES=$3 STUNPING=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../tests/lab/testlib.sh"
. "$here/../../tests/lab/daemonlib.sh"
. "$here/../../tests/lab/e2elib.sh"

notes=()
note() {
  echo "$*"
  notes+=("$*")
}
# curl_in HOST FORMAT URL [FLAG...]: one curl in HOST; what FORMAT (-w) prints.
curl_in() {
  local host=$1 format=$2 url=$3
  shift 3
  "$lab" exec "$RUN" "$host" curl -sS --fail --max-time 120 -o /dev/null -w "$format" "$@" "$url"
}
ms() { awk '{printf "%.0f", $1 * 1000}'; }
mbs() { awk '{printf "%.0f", $1 / 1e6}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

for topo in lan nat symmetric; do
  "$lab" up "$topo" "$RUN"
  rm -rf "${TEST_TMP:?}"/*
  control_up
  b_addr=$("$lab" addr "$RUN" b)
  if [[ $topo == lan ]]; then services_up 127.0.0.1:2222 "$b_addr:22"; else services_up; fi

  start_b
  start_a
  sign_in b >/dev/null
  sign_in a >/dev/null
  wait_line "$TEST_TMP/a.log" "the local proxy listens on port $pa" 30 >/dev/null

  if [[ $topo == lan ]]; then
    # Start to registration with the stored session: both stopped and started again.
    end_daemon "$da"
    end_daemon "$db"
    for name in a b; do
      from=$(($(wc -l <"$TEST_TMP/$name.log") + 1))
      t0=$(ms_now)
      "start_$name"
      for ((i = 0; i < 1200; i++)); do
        line=$(tail -n "+$from" "$TEST_TMP/$name.log" | grep -m1 "registered as device ") && break
        sleep 0.05
      done
      login=$(curl_in "$name" '%{time_total}' "$VANTREL_SERVER_URL/v1/login" \
        --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
        -d "{\"email\":\"$kEmail\",\"password\":\"$kPassword\",\"device_name\":\"bench\"}" | ms)
      note "$name: start to \"registered as device\" $(($(awk '{print $1}' <<<"$line") - t0)) ms" \
        "(reference: curl's sign-in on the control server from $name: $login ms)"
    done
    wait_line "$TEST_TMP/a.log" "the local proxy listens on port $pa" 30 >/dev/null
  fi

  first=""
  for ((i = 0; i < 300; i++)); do
    first=$(curl_in a '%{time_starttransfer}' http://b.vantrel.internal:8000/ \
      -x "http://127.0.0.1:$pa" 2>/dev/null) && break
    first=""
    sleep 0.1
  done
  [[ -n $first ]] || fail "$topo: no answer through the proxy"
  again=$(curl_in a '%{time_starttransfer}' http://b.vantrel.internal:8000/ -x "http://127.0.0.1:$pa")
  server=$(curl_in a '%{time_starttransfer}' "$VANTREL_SERVER_URL/v1/whoami" --cacert "$SSL_CERT_FILE")
  note "$topo: first request to first byte through the proxy $(ms <<<"$first") ms" \
    "(reference: with the tunnel up $(ms <<<"$again") ms; straight to the control server" \
    "$(ms <<<"$server") ms)"

  if [[ $topo != symmetric ]]; then
    through=$(curl_in a '%{speed_download}' http://b.vantrel.internal:8000/big.bin \
      -x "http://127.0.0.1:$pa" | mbs)
    "$lab" exec "$RUN" a "$py" -m http.server 8002 --bind 127.0.0.1 --directory "$TEST_TMP/www" \
      >/dev/null 2>&1 &
    local_web=$!
    within 10 curl_in a '' http://127.0.0.1:8002/ >/dev/null 2>&1
    loop=$(curl_in a '%{speed_download}' http://127.0.0.1:8002/big.bin | mbs)
    kill "$local_web"
    wait "$local_web" 2>/dev/null || true
    refs="loopback TCP in a $loop MB/s"
    if [[ $topo == lan ]]; then
      "$lab" exec "$RUN" b "$py" -m http.server 8001 --bind "$b_addr" --directory "$TEST_TMP/www" \
        >/dev/null 2>&1 &
      lan_web=$!
      within 10 curl_in a '' "http://$b_addr:8001/" >/dev/null 2>&1
      direct=$(curl_in a '%{speed_download}' "http://$b_addr:8001/big.bin" | mbs)
      kill "$lan_web"
      wait "$lan_web" 2>/dev/null || true
      refs="direct TCP from a to b $direct MB/s; $refs"
    fi
    note "$topo: one connection through the proxy and the tunnel $through MB/s (reference: $refs)"
  fi

  if [[ $topo == lan ]]; then
    ssh_via_proxy true >/dev/null || fail "ssh through the proxy failed"
    t0=$(ms_now)
    ssh_via_proxy true || fail "ssh through the proxy failed"
    proxied=$(($(ms_now) - t0))
    t0=$(ms_now)
    HOME=$TEST_TMP "$lab" exec "$RUN" a ssh "${ssh_opts[@]}" "root@$b_addr" true </dev/null ||
      fail "direct ssh failed"
    note "lan: ssh ... true through the proxy $proxied ms (reference: direct ssh $(($(ms_now) - t0)) ms)"

    files_up
    within 20 test -S "$TEST_TMP/files/files.sock"
    sleep 1
    note "lan: resident memory after the run: a $(rss_kib "$da") KiB, b $(rss_kib "$db") KiB" \
      "(reference: vantrel-files $(rss_kib "$files_pid") KiB)"
    t0=$(ms_now)
    kill -TERM "$files_pid"
    wait "$files_pid"
    files_stop=$(($(ms_now) - t0))
    files_pid=""
    # A connection held open through the tunnel while both stop.
    hold_connection
    for side in "a $da" "b $db"; do
      read -r name pid <<<"$side"
      t0=$(ms_now)
      end_daemon "$pid"
      note "lan: $name: SIGTERM to exit (status $ended) $(($(ms_now) - t0)) ms" \
        "(reference: vantrel-files $files_stop ms)"
    done
    release_held
  else
    end_daemon "$da"
    end_daemon "$db"
  fi
  services_down
  "$lab" down "$RUN"
done

echo
for n in "${notes[@]}"; do echo "note: $n"; done
