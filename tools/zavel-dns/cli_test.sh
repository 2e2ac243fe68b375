#!/usr/bin/env bash
# The proxy program end to end: refuses a social name locally, answers SERVFAIL when its
# only upstream is down, rejects bad arguments, and stops cleanly on SIGINT.
set -euo pipefail
tool="$1"
work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

if "$tool" --port 0 2>/dev/null; then echo "missing --upstream accepted"; exit 1; fi
if "$tool" --upstream 127.0.0.1:9 2>/dev/null; then echo "missing --port accepted"; exit 1; fi
if "$tool" --port 0 --upstream localhost:53 2>/dev/null; then echo "host name accepted"; exit 1; fi

# Port 9 (discard) on loopback: nothing listens there, so the upstream is down.
"$tool" --port 0 --upstream 127.0.0.1:9 --block-social >"$work/out" &
pid=$!
for _ in $(seq 50); do grep -q '^listening on' "$work/out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/out")
[ -n "$port" ] || { echo "not listening: $(cat "$work/out")"; exit 1; }

status() { dig @127.0.0.1 -p "$port" +tries=1 +time=5 "$@" | sed -n 's/.*status: \([A-Z]*\).*/\1/p'; }
[ "$(status www.instagram.com A)" = REFUSED ] || { echo "social name not refused"; exit 1; }
[ "$(status +tcp www.instagram.com A)" = REFUSED ] || { echo "social name not refused over TCP"; exit 1; }
[ "$(status www.example.com A)" = SERVFAIL ] || { echo "no SERVFAIL with the upstream down"; exit 1; }

kill -INT "$pid"
wait "$pid" || { echo "exit status $? after SIGINT"; exit 1; }
pid=""
grep -q '^stopped$' "$work/out" || { echo "did not stop cleanly"; exit 1; }
echo "zavel-dns cli: ok"
