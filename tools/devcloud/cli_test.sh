#!/usr/bin/env bash
# devcloud as the README starts it: HTTP and HTTPS on ports it picks, the test CA, one
# enrollment over HTTPS, the parent's page over HTTP, a clean stop on SIGTERM.
# usage: cli_test.sh <devcloud> <make-test-ca>
set -euo pipefail
devcloud="$1"
make_test_ca="$2"
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$make_test_ca" "$work/ca"
"$devcloud" --port 0 --tls-port 0 --cert "$work/ca/server.pem" --key "$work/ca/server.key" \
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

kill -TERM "$pid"
wait "$pid"
status=$?
pid=""
[ "$status" -eq 0 ] || { echo "devcloud exited with $status"; exit 1; }
echo "devcloud CLI: ok"
