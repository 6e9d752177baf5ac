# Sourced after testlib.sh and daemonlib.sh by the lab test and the bench of the exit end to end
# in the "nat" lab: a (behind ra) runs with --tun vantrel0; b (behind rb) offers its exit and
# serves a page on its loopback port 8000; srv stands for the internet: the control server and
# coturn on 203.0.113.10, dnsmasq there naming "web.lab", and a web server on 203.0.113.50:8080
# (caller_web.py) that answers with the caller's address. a's and b's resolver files are files of
# the run, bind-mounted over /etc/resolv.conf in a private mount namespace per host that the
# host's daemon and the programs run with in_host share.
for tool in dig dnsmasq nsenter unshare jq python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done
exitlib_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

kWeb=203.0.113.50
kAPublic=203.0.113.21
kBPublic=203.0.113.22
kMovedAddr=192.168.1.77/24
kMovedGw=192.168.1.254

# within SECONDS CMD...: retries CMD every 0.2 s until it succeeds; false when SECONDS of wall
# time have gone by (one more try after that).
within() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}

# mark NAME: the number of the next line of NAME's log, for since.
mark() { echo $(($(wc -l <"$TEST_TMP/$1.log") + 1)); }
# since NAME LINE TEXT: NAME's log holds TEXT (fixed) from line LINE on.
since() { tail -n "+$2" "$TEST_TMP/$1.log" | grep -qF -- "$3"; }
# wait_since NAME LINE TEXT SECONDS
wait_since() {
  within "$4" since "$1" "$2" "$3" || fail "no line with '$3' in $1's log within ${4}s"
}

# hold_mounts HOST [NAME SERVER]: a process in HOST with a private mount namespace whose
# /etc/resolv.conf is $TEST_TMP/NAME-resolv.conf naming SERVER (NAME is HOST and SERVER
# 203.0.113.10 unless given); its pid in holder[NAME]. Programs run in it with in_host NAME.
declare -A holder
hold_mounts() {
  local host=$1 name=${2:-$1} server=${3:-203.0.113.10}
  printf 'nameserver %s\n' "$server" >"$TEST_TMP/$name-resolv.conf"
  "$lab" exec "$RUN" "$host" unshare --mount --propagation private bash -c \
    'mount --bind "$1" /etc/resolv.conf && echo ready && exec sleep 3600' _ \
    "$TEST_TMP/$name-resolv.conf" >"$TEST_TMP/$name.holder" 2>&1 &
  holder[$name]=$!
  within 60 grep -q ready "$TEST_TMP/$name.holder" ||
    fail "no private resolver file in $host: $(cat "$TEST_TMP/$name.holder")"
}

# show_logs NAME...: the last lines of each daemon's log (and of the other logs named, as files
# of $TEST_TMP), then any sanitizer's report in the daemons' own log files, to standard error.
show_logs() {
  local name f
  for name in "$@"; do
    f="$TEST_TMP/$name.log"
    [[ -f $f ]] || continue
    echo "--- $f (last 80 lines)" >&2
    tail -n 80 "$f" >&2
  done
  for name in "$@"; do
    f="$TEST_TMP/$name/vantrel.log"
    grep -qE '^(==[0-9]+==(ERROR|WARNING)|WARNING: ThreadSanitizer)' "$f" 2>/dev/null || continue
    echo "--- the sanitizer's report in $f" >&2
    awk '/^(==[0-9]+==(ERROR|WARNING)|WARNING: ThreadSanitizer)/ {p = 1} p' "$f" >&2
  done
}
in_host() {
  local host=$1
  shift
  nsenter -t "${holder[$host]}" -m -n -- "$@"
}
in_a() { in_host a "$@"; }

# start NAME FLAG...: the daemon of host NAME in its mount namespace, as daemonlib's daemon
# starts one; its pid in `daemon_pid`.
start() {
  local name=$1
  shift
  local fifo="$TEST_TMP/$name.fifo"
  [[ -p $fifo ]] || mkfifo "$fifo"
  stamp <"$fifo" >>"$TEST_TMP/$name.log" &
  local stamp_pid=$!
  # nsenter itself in the background, not in_host: a function would run in a subshell of its
  # own, and $! would be that subshell's pid rather than the daemon's (nsenter execs it).
  nsenter -t "${holder[$name]}" -m -n -- env SSL_CERT_FILE="$SSL_CERT_FILE" \
    VANTREL_SERVER_URL="$VANTREL_SERVER_URL" VANTREL_STUN_URL="$VANTREL_STUN_URL" JOURNAL_STREAM= \
    "$VANTREL" --config "$TEST_TMP/$name" --name "$name" "$@" </dev/null >/dev/null 2>"$fifo" &
  daemon_pid=$!
  stamper[$daemon_pid]=$stamp_pid
  state_of[$daemon_pid]="$TEST_TMP/$name"
}
start_a() {
  start a --tun vantrel0
  da=$daemon_pid
}
start_b() {
  start b
  db=$daemon_pid
}
# offer_exit: b offers itself as an exit, switched on through its control socket.
offer_exit() {
  local answer
  answer=$(door b POST /offer-exit '{"on": true}')
  [[ $answer == 204* ]] || fail "POST /offer-exit on b answered $answer"
}

# status_is FILTER: a's /status satisfies the jq FILTER.
status_is() {
  local answer
  answer=$(door a GET /status)
  [[ $answer == 200* ]] && jq -e "$1" <<<"${answer#200 }" >/dev/null 2>&1
}

# seen_by_web [CURL FLAG...]: the address the web server saw a's request come from (empty when
# nothing came back); by address unless a URL is given.
seen_by_web() {
  in_a curl -sS --max-time 15 "${@:-http://$kWeb:8080/}" 2>>"$TEST_TMP/curl.err" || true
}
web_sees() {
  seen=$(seen_by_web "${@:2}")
  [[ $seen == "$1" ]]
}

# escapes: a's escape routes (single addresses through a gateway on eth0), one a line.
escapes() { in_a ip -4 route show | awk '$2 == "via" && $5 == "eth0" && $1 != "default" {print $1 " via " $3}' | sort; }

# exit_lab_up: after `lab.sh up nat` and control_up: srv's web server and dnsmasq, b's page, and
# the private resolver files of a and b.
exit_lab_up() {
  "$lab" exec "$RUN" srv ip addr add "$kWeb/24" dev eth0
  "$lab" exec "$RUN" srv dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
    --listen-address=203.0.113.10 --address=/web.lab/$kWeb --log-queries \
    --log-facility="$TEST_TMP/dnsmasq.log" --pid-file="$TEST_TMP/dnsmasq.pid" \
    >"$TEST_TMP/dnsmasq.out" 2>&1 &
  "$lab" exec "$RUN" srv python3 "$exitlib_dir/caller_web.py" "$kWeb" 8080 >"$TEST_TMP/web.out" 2>&1 &
  chmod 755 "$TEST_TMP"
  mkdir -p "$TEST_TMP/www" "$TEST_TMP/a" "$TEST_TMP/b"
  echo "hello from b" >"$TEST_TMP/www/index.html"
  "$lab" exec "$RUN" b python3 -m http.server 8000 --bind 127.0.0.1 --directory "$TEST_TMP/www" \
    >"$TEST_TMP/page.log" 2>&1 &
  within 120 grep -q listening "$TEST_TMP/web.out" || fail "the web server did not start"
  dns_up() { "$lab" exec "$RUN" srv ss -Hlun "sport = :53" | grep -q .; }
  within 120 dns_up || fail "dnsmasq did not start"
  hold_mounts a
  hold_mounts b
}
