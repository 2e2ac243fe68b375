#!/usr/bin/env bash
# The proxy program end to end: the command-line conventions, refusing a social name
# locally, SERVFAIL with its only upstream down (reported once on standard error, not per
# query), saying why it cannot listen, and stopping cleanly on SIGINT.
set -euo pipefail
tool="$1"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*"; exit 1; }

# usage CASE EXPECTED-STATUS EXPECTED-STDERR-TEXT ARGS...: a run that ends at once.
usage() {
  local name=$1 want=$2 text=$3 status=0
  shift 3
  "$tool" "$@" >"$work/usage.out" 2>"$work/usage.err" || status=$?
  [ "$status" -eq "$want" ] || fail "$name: exit $status, want $want: $(cat "$work/usage.err")"
  [ -z "$text" ] || grep -qF -- "$text" "$work/usage.err" || fail "$name: no '$text' in: $(cat "$work/usage.err")"
}
usage "missing --upstream" 64 "--upstream is required" --port 0
usage "missing --port" 64 "--port is required" --upstream 127.0.0.1:9
usage "host name upstream" 64 "want ADDRESS:PORT" --port 0 --upstream localhost:53
usage "port out of range" 64 "--port" --port=70000 --upstream 127.0.0.1:9
usage "port not a number" 64 "--port" --port x --upstream 127.0.0.1:9
usage "missing value" 64 "--port requires a value" --upstream 127.0.0.1:9 --port
usage "unknown option" 64 "--frobnicate" --port 0 --upstream 127.0.0.1:9 --frobnicate
usage "help" 0 "" --help
grep -q '^Usage: zavel-dns' "$work/usage.out" || fail "--help not on standard output"
grep -q -- '--upstream' "$work/usage.out" || fail "--help lists no options"
usage "version" 0 "" --version
grep -Eq '^zavel-dns [0-9]+\.[0-9]+\.[0-9]+$' "$work/usage.out" || fail "--version: $(cat "$work/usage.out")"

# start NAME ARGS...: runs the tool in the background, output in $work/NAME.{out,err}, and
# waits for its first status line.
start() {
  local name=$1
  shift
  "$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^\(listening on\|not ready\)' "$work/$name.out" && return; sleep 0.1; done
  fail "$name: no status: $(cat "$work/$name.out" "$work/$name.err")"
}

# Port 9 (discard) on loopback: nothing listens there, so the upstream is down. --opt=value
# spelling.
start proxy --port=0 --upstream=127.0.0.1:9 --block-social
port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/proxy.out")
[ -n "$port" ] || fail "not listening: $(cat "$work/proxy.out")"

status() { dig @127.0.0.1 -p "$port" +tries=1 +time=9 "$@" | sed -n 's/.*status: \([A-Z]*\).*/\1/p'; }
[ "$(status www.instagram.com A)" = REFUSED ] || fail "social name not refused"
[ "$(status +tcp www.instagram.com A)" = REFUSED ] || fail "social name not refused over TCP"
for name in a b c; do
  [ "$(status $name.example.com A)" = SERVFAIL ] || fail "no SERVFAIL with the upstream down"
done
[ "$(grep -c 'upstream 127.0.0.1:9 failing: Connection refused' "$work/proxy.err")" -eq 1 ] ||
  fail "upstream failure not reported exactly once: $(cat "$work/proxy.err")"

# A second proxy on the same port cannot listen and says where and why.
start second --port "$port" --upstream 127.0.0.1:9
grep -q "^not ready: UDP 127.0.0.1:$port: Address already in use$" "$work/second.out" ||
  fail "listen failure unexplained: $(cat "$work/second.out")"
kill "${pids[1]}"

kill -INT "${pids[0]}"
wait "${pids[0]}" || fail "exit status $? after SIGINT"
pids=()
grep -q '^stopped$' "$work/proxy.out" || fail "did not stop cleanly"
echo "zavel-dns cli: ok"
