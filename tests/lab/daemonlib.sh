# Sourced by the lab tests and benches that run the vantrel program itself (after testlib.sh):
# the development control server in srv, one account, and daemons in lab hosts that sign in
# through their own login doors.
: "${VANTREL:?VANTREL must name the vantrel program}"
: "${VANTREL_CONTROL:?VANTREL_CONTROL must name the vantrel-control program}"
export VANTREL_CONTROL

kEmail=lab@example.test
kPassword="correct horse battery"

# control_up [FLAG...]: coturn and the control server in srv; their settings in the shell, the
# account made.
control_up() {
  turn_env
  local env
  env=$("$lab" control-start "$RUN" "$@")
  # shellcheck disable=SC1090
  . "$env"
  local code
  code=$("$lab" exec "$RUN" srv curl -sS -o /dev/null -w '%{http_code}' --max-time 30 \
    --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$kEmail\",\"password\":\"$kPassword\"}" "$VANTREL_SERVER_URL/v1/signup")
  [[ $code == 201 ]] || fail "sign-up on the control server answered $code"
}

# stamp: copies standard input to standard output, each line after the wall time in milliseconds.
stamp() {
  local line t
  while IFS= read -r line; do
    t=${EPOCHREALTIME/./}
    printf '%s %s\n' "${t:0:${#t}-3}" "$line"
  done
}

# daemon HOST NAME FLAG...: starts vantrel in HOST with its state in $TEST_TMP/NAME and its log
# lines, stamped, in $TEST_TMP/NAME.log (appended to); its pid in `daemon_pid`. The pid is the
# program's own (lab.sh exec, ip netns exec and env all exec), so signals reach it directly.
# finish and end_daemon return once every line it wrote is in the file.
declare -A stamper state_of
daemon() {
  local host=$1 name=$2
  shift 2
  local fifo="$TEST_TMP/$name.fifo"
  [[ -p $fifo ]] || mkfifo "$fifo"
  stamp <"$fifo" >>"$TEST_TMP/$name.log" &
  local stamp_pid=$!
  "$lab" exec "$RUN" "$host" env SSL_CERT_FILE="$SSL_CERT_FILE" \
    VANTREL_SERVER_URL="$VANTREL_SERVER_URL" VANTREL_STUN_URL="$VANTREL_STUN_URL" JOURNAL_STREAM= \
    "$VANTREL" --config "$TEST_TMP/$name" --name "$name" "$@" \
    </dev/null >/dev/null 2>"$fifo" &
  daemon_pid=$!
  stamper[$daemon_pid]=$stamp_pid
  state_of[$daemon_pid]="$TEST_TMP/$name"
}

# reaped PID: waits for the ended process (and a daemon's last log line); its status in `ended`.
# A daemon killed by a signal sends its crash output (a sanitizer's report) to its log file, not
# to standard error: its end is shown.
reaped() {
  ended=0
  wait "$1" || ended=$?
  if [[ -n ${stamper[$1]:-} ]]; then
    wait "${stamper[$1]}" || true
    unset "stamper[$1]"
    if ((ended >= 128)); then
      local log="${state_of[$1]}/vantrel.log"
      echo "--- the end of $log (status $ended)" >&2
      if grep -qE '^(==[0-9]+==(ERROR|WARNING)|WARNING: ThreadSanitizer)' "$log" 2>/dev/null; then
        awk '/^(==[0-9]+==(ERROR|WARNING)|WARNING: ThreadSanitizer)/ {p = 1} p' "$log" >&2
      else
        tail -n 20 "$log" >&2 || true
      fi
    fi
  fi
}

# door NAME METHOD PATH [BODY]: one request on a daemon's control socket; the status code, a
# space, the body.
door() {
  local name=$1 method=$2 path=$3 body=${4:-}
  local args=(-sS --max-time 30 --unix-socket "$TEST_TMP/$name/run/daemon.sock" -X "$method"
    -w ' %{http_code}' -o "$TEST_TMP/$name.answer")
  [[ -n $body ]] && args+=(-H 'Content-Type: application/json' -d "$body")
  local code
  code=$(curl "${args[@]}" "http://d$path" 2>/dev/null) || code=" 000"
  echo "${code# } $(cat "$TEST_TMP/$name.answer" 2>/dev/null)"
}

# within SECONDS CMD...: retries CMD every 0.2 s until it succeeds; false when time runs out.
within() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# fail_showing WHY FILE...: fails the test with WHY after the last 40 lines of each FILE there is.
fail_showing() {
  echo "FAIL: $1" >&2
  shift
  local f
  for f in "$@"; do
    [[ -f $f ]] || continue
    echo "--- $f (last 40 lines)" >&2
    tail -n 40 "$f" >&2
  done
  exit 1
}

# listed_online NAME ID: NAME's /status lists the device ID online.
listed_online() {
  local answer
  answer=$(door "$1" GET /status)
  [[ $answer == 200* ]] || return 1
  jq -e --arg id "$2" '[.. | objects | select(.device_id? == $id and .online? == true)] | length > 0' \
    <<<"${answer#200 }" >/dev/null 2>&1
}

# sign_in NAME: the daemon waits on its login door; signs it in there with the account's
# credentials and waits until it has registered.
sign_in() {
  local name=$1 i answer
  wait_line "$TEST_TMP/$name.log" "no stored token; waiting for a login" 60 >/dev/null
  # The door answers before the wait behind it has begun; a login in that instant is told that
  # nothing waits for one (500), and is sent again.
  for ((i = 0; i < 200; i++)); do
    answer=$(door "$name" POST /login "{\"email\":\"$kEmail\",\"password\":\"$kPassword\"}")
    [[ $answer == 204* ]] && break
    sleep 0.05
  done
  [[ $answer == 204* ]] || fail "$name: POST /login on the door answered: $answer"
  wait_line "$TEST_TMP/$name.log" "registered as device " 60
}

# end_daemon PID: SIGTERM, then its exit status in `ended`.
end_daemon() {
  kill -TERM "$1" 2>/dev/null || true
  reaped "$1"
}

# finish PID SECONDS: waits up to SECONDS for the process to end by itself; its exit status in
# `ended` (124 when it had to be killed).
finish() {
  local pid=$1 limit=$2 i
  for ((i = 0; i < limit * 20; i++)); do
    alive_pid "$pid" || break
    sleep 0.05
  done
  if alive_pid "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    reaped "$pid"
    ended=124
    return
  fi
  reaped "$pid"
}

# A child that has ended but is not yet waited for counts as gone.
alive_pid() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

# The vantrel under test answers --listen and --connect with this until it can dial and answer.
kNoVerifyRuns="need answering and dialling, which this build does not have yet"

# skip_without_verify_runs FILE...: exits 77 when a daemon said that it has no verification runs.
skip_without_verify_runs() {
  if grep -qF -- "$kNoVerifyRuns" "$@" 2>/dev/null; then
    echo "skipped: this vantrel has no --listen and --connect runs yet ($kNoVerifyRuns)" >&2
    exit 77
  fi
}
