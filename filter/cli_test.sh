#!/usr/bin/env bash
# The filter program's command line: --help and --version answer and exit, anything else is
# a usage error (64), and in every case the filter never starts.
set -euo pipefail
program="$1"
name=com.zavelapp.family.mac.filter
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
export ZAVEL_SYSTEM_ROOT="$sandbox"

fail() { echo "filter cli: $*"; exit 1; }

# Runs the program with a time limit (a started filter never ends on its own); sets
# status, out and err.
run() {
  status=0
  timeout 10 "$program" "$@" </dev/null >"$sandbox/out" 2>"$sandbox/err" || status=$?
  out=$(cat "$sandbox/out")
  err=$(cat "$sandbox/err")
}

run --help
[ "$status" -eq 0 ] || fail "--help exited $status"
grep -q "^Usage: $name" <<<"$out" || fail "--help printed: $out"
# The system unit starts the filter with it.
grep -q -- "--nftables" <<<"$out" || fail "--help does not offer --nftables: $out"
[ -z "$err" ] || fail "--help wrote to standard error: $err"

run --version
[ "$status" -eq 0 ] || fail "--version exited $status"
grep -Eq "^$name [0-9]+\.[0-9]+\.[0-9]+$" <<<"$out" || fail "--version printed: $out"

for bad in --bogus extra -q; do
  run "$bad"
  [ "$status" -eq 64 ] || fail "$bad exited $status"
  [ -z "$out" ] || fail "$bad wrote to standard output: $out"
  grep -q "Try '$name --help'" <<<"$err" || fail "$bad printed: $err"
done

# Nothing above started the filter: it would have created its service socket.
[ ! -e "$sandbox/var" ] || fail "the filter started"
echo "filter cli: ok"
