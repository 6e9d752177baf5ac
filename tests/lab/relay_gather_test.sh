#!/usr/bin/env bash
# Relay candidates from coturn, from behind a NAT, over each way to the server: UDP, TCP, TLS and
# DTLS. Over TLS and DTLS the server's certificate must come from the lab's test CA (given as the
# trust store) and name the server: the same server reached under an address its certificate
# does not name gives no relay candidate.
. "$(dirname "$0")/testlib.sh"
: "${ICEPEER:?ICEPEER must name the icepeer tool}"

"$lab" up nat "$RUN"
turn_env

# gather NAME URL: gathers relay candidates only, against URL, and leaves its output in NAME.out.
gather() {
  local name=$1 url=$2
  "$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" SSL_CERT_FILE="$TURN_CERT" \
    "$ICEPEER" --gather-only --relay-only --turn "$url" --turn-user "$TURN_USER" \
    >"$TEST_TMP/$name.out" 2>"$TEST_TMP/$name.err" ||
    { cat "$TEST_TMP/$name.err" >&2; fail "$name: icepeer failed"; }
}

gather udp "turn:$TURN_HOST:$TURN_PORT"
gather tcp "turn:$TURN_HOST:$TURN_PORT?transport=tcp"
gather tls "turns:$TURN_HOST:$TURN_TLS_PORT?transport=tcp"
gather dtls "turns:$TURN_HOST:$TURN_TLS_PORT?transport=udp"
for proto in udp tcp tls dtls; do
  grep -qE "candidate relay $TURN_HOST:[0-9]+ $proto\$" "$TEST_TMP/$proto.out" ||
    { cat "$TEST_TMP/$proto.out" >&2; fail "$proto: no relay candidate on $TURN_HOST"; }
done

# The second address of the server is not in its certificate.
[[ $TURN_HOST2 != "$TURN_HOST" ]] || fail "the TURN server has one address only"
gather wrong-tls "turns:$TURN_HOST2:$TURN_TLS_PORT?transport=tcp"
gather wrong-dtls "turns:$TURN_HOST2:$TURN_TLS_PORT?transport=udp"
for proto in tls dtls; do
  out="$TEST_TMP/wrong-$proto.out"
  if grep -q "candidate relay" "$out"; then
    cat "$out" >&2
    fail "$proto: a certificate that does not name $TURN_HOST2 was accepted"
  fi
  grep -qi "certificate.*did not verify" "$out" || { cat "$out" >&2; fail "$proto: refused for another reason"; }
done
echo "PASS"
