#!/usr/bin/env bash
# devcloud as the README starts it: HTTP and HTTPS on ports it picks, the test CA, one
# enrollment over HTTPS, the parent's page over HTTP, a clean stop on SIGTERM. Then its
# command line, a port already taken and a state file it cannot use.
# usage: cli_test.sh <devcloud> <make-test-ca>
set -euo pipefail
devcloud="$1"
make_test_ca="$2"
work=$(mktemp -d)
pid=""
other=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  if [ -n "$other" ]; then kill "$other" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$make_test_ca" "$work/ca"
"$devcloud" --port=0 --tls-port 0 --cert "$work/ca/server.pem" --key "$work/ca/server.key" \
  --state "$work/cloud.json" > "$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q 'parent page' "$work/out" && break
  sleep 0.05
done
http=$(sed -n 's|^devcloud: \(http://127.0.0.1:[0-9]*\)$|\1|p' "$work/out")
https=$(sed -n 's|^devcloud: \(https://127.0.0.1:[0-9]*\)$|\1|p' "$work/out")
[ -n "$http" ] && [ -n "$https" ] || { cat "$work/out"; echo "no URLs printed"; exit 1; }

hash=$(printf 'zavel:devkey:secret' | sha256sum | cut -d' ' -f1)
body='{"data":{"platform":"macos","hostname":"Mac","osVersion":"V","appVersion":"0.1.0","claimSecretHash":"'"$hash"'","capabilities":[],"recoverableClaim":true}}'
answer=$(curl -sS --fail --cacert "$work/ca/ca.pem" -H 'Content-Type: application/json' \
  -d "$body" "$https/beginEnrollment")
grep -q '"enrollmentId"' <<<"$answer" || { echo "begin answered: $answer"; exit 1; }

# Without the test CA the certificate is not trusted.
if curl -sS --fail -o /dev/null -H 'Content-Type: application/json' -d "$body" \
  "$https/beginEnrollment" 2>/dev/null; then
  echo "HTTPS accepted without the test CA"; exit 1
fi

page=$(curl -sS --fail "$http/admin")
grep -q '<title>Zavel Family' <<<"$page" || { echo "no parent page"; exit 1; }
pending=$(curl -sS --fail "$http/admin/api/enrollments")
grep -q '"hostname":"Mac"' <<<"$pending" || { echo "enrollment not listed: $pending"; exit 1; }
grep -q '"enrollments"' "$work/cloud.json" || { echo "state file not written"; exit 1; }
[ "$(stat -c %a "$work/cloud.json")" = 600 ] || { echo "state file readable by others"; exit 1; }

# A second cloud on the same port would split the requests and the state: refused.
port=${http##*:}
status=0
"$devcloud" --port "$port" --state "$work/second.json" > "$work/second.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/second.out"; echo "a taken port gave status $status"; exit 1; }
grep -q "cannot listen on 127.0.0.1:$port: Address already in use" "$work/second.out" ||
  { cat "$work/second.out"; echo "no reason for the taken port"; exit 1; }
# The last of a repeated option counts, so a wrapper's default can be overridden.
"$devcloud" --port "$port" --port=0 > "$work/other.out" 2>&1 &
other=$!
for _ in $(seq 100); do
  grep -q 'parent page' "$work/other.out" && break
  sleep 0.05
done
grep -q 'parent page' "$work/other.out" || { cat "$work/other.out"; echo "--port=0 did not win"; exit 1; }
kill -TERM "$other"
wait "$other"
other=""

kill -TERM "$pid"
wait "$pid"
status=$?
pid=""
[ "$status" -eq 0 ] || { echo "devcloud exited with $status"; exit 1; }
# The command line.
expect() {  # expect <status> <text in the output> <arguments...>
  local want="$1" text="$2" got=0
  shift 2
  "$devcloud" "$@" > "$work/cli.out" 2> "$work/cli.err" || got=$?
  [ "$got" -eq "$want" ] || { cat "$work/cli.out" "$work/cli.err"; echo "devcloud $*: status $got"; exit 1; }
  grep -qF -- "$text" "$work/cli.out" "$work/cli.err" ||
    { cat "$work/cli.out" "$work/cli.err"; echo "devcloud $*: no \"$text\""; exit 1; }
}
expect 0 "--public-origin" --help
grep -q -- "--state" "$work/cli.out" || { echo "--help not on standard output"; exit 1; }
expect 0 "devcloud " --version
expect 64 "--port requires a value" --port
expect 64 "--port" --port=70000
expect 64 "--tls-port requires --cert" --tls-port 0
expect 64 "--bogus" --bogus

# A state file it cannot use stops it, naming the file and the place.
printf '{"enrollments": [],\n "devices": [,]}\n' > "$work/broken.json"
expect 1 "$work/broken.json: [json.exception.parse_error.101] parse error at line 2" \
  --port 0 --state "$work/broken.json"
echo "devcloud CLI: ok"
