#!/usr/bin/env bash
# Two vantrel daemons, one in each of the lab's hosts a and b behind their NATs, against the
# development control server in srv over TLS: each starts without a token, is signed in through
# its own login door and registers; both then show online on the account's device list, each
# under its own id, and each daemon's full control socket names itself. SIGTERM ends both with status 0.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"

"$lab" up nat "$RUN"
control_up

daemon a a
pa=$daemon_pid
daemon b b
pb=$daemon_pid
ida=$(sign_in a | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
idb=$(sign_in b | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
echo "a is $ida, b is $idb"
[[ -n $ida && -n $idb && $ida != "$idb" ]] || fail "the devices do not have ids of their own"

# The full socket replaces the door: /status names the device.
for side in "a $ida" "b $idb"; do
  read -r name id <<<"$side"
  for ((i = 0; i < 600; i++)); do
    answer=$(door "$name" GET /status)
    [[ $answer == 200* && $answer != *'"auth":"out"'* ]] && break
    sleep 0.05
  done
  [[ $answer == 200* ]] || fail "$name: GET /status answered: $answer"
  [[ $answer == *"\"$id\""* ]] || fail "$name: /status does not name $id: $answer"
done

# The account's device list on the server holds both, by name and id, online: their signaling
# sessions are up.
token=$("$lab" exec "$RUN" srv curl -sS --max-time 30 --cacert "$SSL_CERT_FILE" \
  -H 'Content-Type: application/json' \
  -d "{\"email\":\"$kEmail\",\"password\":\"$kPassword\",\"device_name\":\"test\"}" \
  "$VANTREL_SERVER_URL/v1/login" | jq -r .token)
[[ -n $token && $token != null ]] || fail "no token from POST /v1/login"
devices=$("$lab" exec "$RUN" srv curl -sS --max-time 30 --cacert "$SSL_CERT_FILE" \
  -H "Authorization: Bearer $token" "$VANTREL_SERVER_URL/v1/devices")
echo "$devices"
for side in "a $ida" "b $idb"; do
  read -r name id <<<"$side"
  jq -e --arg n "$name" --arg id "$id" \
    '[.devices[] | select(.name == $n and .device_id == $id and .online)] | length == 1' \
    <<<"$devices" >/dev/null || fail "the server's device list does not hold $name online as $id"
done

end_daemon "$pa"
[[ $ended == 0 ]] || fail "a ended with status $ended"
end_daemon "$pb"
[[ $ended == 0 ]] || fail "b ended with status $ended"
echo PASS
