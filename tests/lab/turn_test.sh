#!/usr/bin/env bash
# coturn from behind a NAT: relayed allocations work with the long-term user and with the
# shared-secret scheme, over UDP, TCP and TLS; a wrong password is refused.
. "$(dirname "$0")/testlib.sh"
command -v turnutils_uclient >/dev/null || {
  echo "skipped: coturn's turnutils_uclient is not installed" >&2
  exit 77
}

"$lab" up nat "$RUN"
turn_env

# Two clients relay a message to each other through their allocations. turnutils_uclient takes
# about six seconds whatever it does, so the cases run side by side; each leaves its output in a
# file named after it.
out=$TEST_TMP
names=()
pids=()
relay() {
  local name=$1
  shift
  timeout 60 "$lab" exec "$RUN" a turnutils_uclient -r "$TURN_REALM" -y -n 1 -m 1 -l 120 "$@" \
    "$TURN_HOST" >"$out/$name" 2>&1 &
  names+=("$name")
  pids+=($!)
}

lt=(-u "$TURN_USER" -w "$TURN_PASSWORD")
rest=(-W "$TURN_SECRET")
relay "long-term UDP" "${lt[@]}" -p "$TURN_PORT"
relay "long-term TCP" "${lt[@]}" -p "$TURN_PORT" -t
relay "long-term TLS" "${lt[@]}" -p "$TURN_TLS_PORT" -t -S
relay "shared-secret UDP" "${rest[@]}" -p "$TURN_REST_PORT"
relay "shared-secret TCP" "${rest[@]}" -p "$TURN_REST_PORT" -t
relay "shared-secret TLS" "${rest[@]}" -p "$TURN_REST_TLS_PORT" -t -S
relay "wrong password" -u "$TURN_USER" -w wrong -p "$TURN_PORT"
relay "wrong secret" -W wrong -p "$TURN_REST_PORT"

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  if [[ $name == wrong* ]]; then
    if ((status == 0)); then
      echo "FAIL: $name: accepted" >&2
      failed=1
    fi
  elif ((status != 0)); then
    echo "FAIL: $name: exit status $status" >&2
    grep -E "ERROR|error" "$out/$name" | tail -3 >&2
    failed=1
  fi
done
((failed == 0)) || exit 1

# The certificate the TLS listeners present is the one the settings name.
"$lab" exec "$RUN" a openssl s_client -connect "$TURN_HOST:$TURN_TLS_PORT" -CAfile "$TURN_CERT" \
  -verify_return_error -verify_ip "$TURN_HOST" </dev/null >/dev/null 2>&1 ||
  fail "the TLS listener's certificate does not verify against $TURN_CERT"
echo "PASS"
