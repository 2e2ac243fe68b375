#!/usr/bin/env bash
# The tool end to end over a pipe: one answer per line, in order, errors inline (with the
# parser's position for text that is not JSON); and the command-line conventions.
set -euo pipefail
tool="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

out=$(printf '%s\n' "$(head -n 2 examples/decide.jsonl)" 'garbage' "$(sed -n 5p examples/decide.jsonl)" \
      | "$tool" decide)
[ "$(printf '%s\n' "$out" | wc -l)" -eq 4 ] || fail "expected 4 lines, got: $out"
printf '%s\n' "$out" | sed -n 1p | grep -q '"reason":"allowed"' || fail "line 1: $out"
printf '%s\n' "$out" | sed -n 2p | grep -q '"label":"Hora de estudar"' || fail "line 2: $out"
printf '%s\n' "$out" | sed -n 3p | grep -q '"error":"not JSON: parse error at line 1, column 1' ||
  fail "line 3: $out"
printf '%s\n' "$out" | sed -n 4p | grep -q '"label":"Hora de dormir"' || fail "line 4: $out"

# usage CASE EXPECTED-STATUS EXPECTED-STDERR-TEXT ARGS...
usage() {
  local name=$1 want=$2 text=$3 status=0
  shift 3
  "$tool" "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq "$want" ] || fail "$name: exit $status, want $want: $(cat "$work/err")"
  [ -z "$text" ] || grep -qF -- "$text" "$work/err" || fail "$name: no '$text' in: $(cat "$work/err")"
}
usage "unknown command" 64 "frobnicate not in {decide,ledger,gate}" frobnicate
usage "no command" 64 "command is required"
usage "two commands" 64 "not expected: gate" decide gate
usage "unknown option" 64 "--frobnicate" decide --frobnicate
usage "help" 0 "" --help
grep -q '^Usage: zavel-policy' "$work/out" || fail "--help not on standard output"
grep -q 'ledger' "$work/out" || fail "--help lists no commands"
usage "version" 0 "" --version
grep -Eq '^zavel-policy [0-9]+\.[0-9]+\.[0-9]+$' "$work/out" || fail "--version: $(cat "$work/out")"
echo "zavel-policy cli: ok"
