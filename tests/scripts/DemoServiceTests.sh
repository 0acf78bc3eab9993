#!/usr/bin/env bash
# The demo's local service as scripts/run.sh starts it: release 1 is served over HTTPS on
# loopback to whoever trusts the run's own certificate (and to nobody else), the next release
# replaces it, and stopping the service leaves no nginx running.
#   DemoServiceTests.sh <source folder> <build folder>
set -euo pipefail
source_dir=$1
export TARNESK_DEMO_BUILD=$2
export TARNESK_DEMO_DATA=$(mktemp -d)
service() { bash "$source_dir/scripts/demo-service.sh" "$@"; }
cleanup() {
  service stop >/dev/null || true
  rm -rf "$TARNESK_DEMO_DATA"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A port of its own: another run may hold the first one tried.
for attempt in 1 2 3 4 5; do
  export TARNESK_DEMO_PORT=$((20000 + (RANDOM % 20000)))
  if service start >"$TARNESK_DEMO_DATA/start.log" 2>&1; then break; fi
  [ "$attempt" -lt 5 ] || fail "the service did not start: $(cat "$TARNESK_DEMO_DATA/start.log")"
done
base=https://download.tarnesk-demo.localhost:$TARNESK_DEMO_PORT/_game
ca=$TARNESK_DEMO_DATA/pki/ca.pem
get() { curl -sS --fail "$@"; }

[ "$(get --cacert "$ca" "$base/version.txt")" = 1 ] || fail "release 1 is not served"
if curl -s --fail --capath /nonexistent --cacert /etc/ssl/certs/ca-certificates.crt "$base/version.txt" >/dev/null; then
  fail "the run's certificate is trusted without being named"
fi
manifest=$(get --cacert "$ca" --compressed "$base/releases/current.json")
for file in ZorazedIviduz.exe notes.txt world.pck sounds.pck; do
  [[ $manifest == *"$file"* ]] || fail "release 1 lacks $file"
done

service publish-next >/dev/null
[ "$(get --cacert "$ca" "$base/version.txt")" = 2 ] || fail "the next release is not served"

pid=$(cat "$TARNESK_DEMO_DATA/nginx/nginx.pid")
service stop >/dev/null
! kill -0 "$pid" 2>/dev/null || fail "nginx still runs after stop"
echo "demo service: release 1 and 2 served over HTTPS, nginx stopped"
