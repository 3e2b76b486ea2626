#!/bin/bash
# test-labels: threaded
# `kest_demo serve` with --tls_cert/--tls_key against nghttp -y and h2load over TLS, and
# `kest_demo call --tls_roots` against it: every response is 2xx with kest-status 0.
. "$(dirname "$0")/h2_common.sh"
h2_init "$@"
DEMO=$BUILD_DIR/bin/kest_demo
if [ ! -x "$DEMO" ]; then
  echo "kest_demo is not built: nothing to test"
  exit 0
fi
TOOL=$DEMO
TSI=$SOURCE_DIR/test/data/tsi

"$PY" -c 'import struct, sys; sys.stdout.buffer.write(struct.pack(">BI", 0, 100) + bytes(i % 251 for i in range(100)))' >"$WORK/body100"

h2_start_serve --tls_cert "$TSI/server.pem" --tls_key "$TSI/server.key.pem"
URL=https://localhost:$SERVE_PORT/kest.Echo/Echo

timeout 20 nghttp -y -v -d "$WORK/body100" -H 'content-type: application/kest' -H 'te: trailers' \
  "$URL" >"$WORK/nghttp.log" 2>&1 || { cat "$WORK/nghttp.log" >&2; h2_fail "nghttp -y failed"; }
grep -aq ':status: 200' "$WORK/nghttp.log" && grep -aq 'kest-status: 0' "$WORK/nghttp.log" ||
  { cat "$WORK/nghttp.log" >&2; h2_fail "nghttp -y: no 200 with kest-status 0"; }
echo "ok: nghttp -y over TLS"

timeout 120 h2load -n 2000 -c 4 -m 16 -d "$WORK/body100" -H 'content-type: application/kest' \
  -H 'te: trailers' "$URL" >"$WORK/h2load.out" 2>&1 || { cat "$WORK/h2load.out" >&2; h2_fail "h2load failed"; }
grep -q '^requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed, 0 errored' "$WORK/h2load.out" &&
  grep -q '^status codes: 2000 2xx' "$WORK/h2load.out" &&
  grep -q 'TLS Protocol: TLSv1.2' "$WORK/h2load.out" ||
  { cat "$WORK/h2load.out" >&2; h2_fail "h2load over TLS: not every request 2xx over TLS 1.2"; }
echo "ok: h2load over TLS 1.2, 2000 requests 2xx"

timeout 60 "$DEMO" call --target "localhost:$SERVE_PORT" --calls 200 --concurrency 8 \
  --tls_roots "$TSI/ca.pem" >"$WORK/call.out" 2>&1 || { cat "$WORK/call.out" >&2; h2_fail "kest_demo call over TLS"; }
timeout 60 "$DEMO" call --target "127.0.0.1:$SERVE_PORT" --calls 5 --tls_roots "$TSI/ca.pem" \
  --tls_override foo.kest.example >"$WORK/call2.out" 2>&1 || { cat "$WORK/call2.out" >&2; h2_fail "kest_demo call with an override"; }
if timeout 15 "$DEMO" call --target "localhost:$SERVE_PORT" --calls 1 --tls_roots "$TSI/otherca.pem" \
  >"$WORK/call3.out" 2>&1; then
  h2_fail "a foreign CA was accepted"
fi
echo "ok: kest_demo call over TLS, with an override, and refused with a foreign CA"
h2_stop_serve INT
