#!/usr/bin/env bash
# The tool end to end over a pipe: one answer per line, in order, errors inline.
set -euo pipefail
tool="$1"
out=$(printf '%s\n' "$(head -n 2 examples/decide.jsonl)" 'garbage' "$(sed -n 5p examples/decide.jsonl)" \
      | "$tool" decide)
[ "$(printf '%s\n' "$out" | wc -l)" -eq 4 ] || { echo "expected 4 lines, got: $out"; exit 1; }
printf '%s\n' "$out" | sed -n 1p | grep -q '"reason":"allowed"'
printf '%s\n' "$out" | sed -n 2p | grep -q '"label":"Hora de estudar"'
printf '%s\n' "$out" | sed -n 3p | grep -q '"error"'
printf '%s\n' "$out" | sed -n 4p | grep -q '"label":"Hora de dormir"'
if "$tool" frobnicate </dev/null 2>/dev/null; then echo "unknown command accepted"; exit 1; fi
echo "zavel-policy cli: ok"
