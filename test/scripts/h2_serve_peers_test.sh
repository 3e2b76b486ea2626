#!/bin/bash
# test-labels: threaded
# Our server transport (`kest_h2_echo serve`) answering standard clients: nghttp with
# its default PRIORITY frames, h2load, and a Python h2 client that checks every byte,
# also under 16 KiB windows and after a trailers-only response.
. "$(dirname "$0")/h2_common.sh"
h2_init "$@"

h2_start_serve
URL=http://127.0.0.1:$SERVE_PORT/kest.Echo/Echo

# One message of 1000 bytes with its 5-byte prefix, as the request body.
"$PY" -c 'import struct, sys; sys.stdout.buffer.write(struct.pack(">BI", 0, 1000) + bytes(i % 251 for i in range(1000)))' >"$WORK/body"

# nghttp: the echoed body is the request body; frames and trailers in its verbose log.
timeout 20 nghttp -d "$WORK/body" -H 'content-type: application/kest' -H 'te: trailers' \
  "$URL" >"$WORK/nghttp.out" 2>"$WORK/nghttp.err" || h2_fail "nghttp failed: $(cat "$WORK/nghttp.err")"
cmp -s "$WORK/body" "$WORK/nghttp.out" || h2_fail "nghttp: echoed body differs"
timeout 20 nghttp -v -d "$WORK/body" -H 'content-type: application/kest' -H 'te: trailers' \
  "$URL" >"$WORK/nghttp.log" 2>&1 || h2_fail "nghttp -v failed"
grep -q 'send PRIORITY frame' "$WORK/nghttp.log" || h2_fail "nghttp sent no PRIORITY frame"
grep -q 'recv (stream_id=13) :status: 200' "$WORK/nghttp.log" || h2_fail "nghttp: no :status 200"
grep -q 'recv (stream_id=13) kest-status: 0' "$WORK/nghttp.log" || h2_fail "nghttp: no kest-status 0 trailer"
if grep -aq '\[ERROR\]' "$WORK/nghttp.log" ||
  grep -E 'recv (RST_STREAM|GOAWAY)' "$WORK/nghttp.log" | grep -v 'NO_ERROR' | grep -q .; then
  cat "$WORK/nghttp.log" >&2
  h2_fail "nghttp saw an error"
fi
echo "ok: nghttp"

# h2load: 20000 calls, 8 connections, 64 streams each.
timeout 120 h2load -n 20000 -c 8 -m 64 -d "$WORK/body" -H 'content-type: application/kest' \
  -H 'te: trailers' "$URL" >"$WORK/h2load.out" 2>&1 || { cat "$WORK/h2load.out" >&2; h2_fail "h2load failed"; }
grep -q '^requests: 20000 total, 20000 started, 20000 done, 20000 succeeded, 0 failed, 0 errored' "$WORK/h2load.out" &&
  grep -q '^status codes: 20000 2xx' "$WORK/h2load.out" ||
  { cat "$WORK/h2load.out" >&2; h2_fail "h2load: not every request succeeded with 2xx"; }
echo "ok: h2load -n 20000 -c 8 -m 64"

# h2load with 1 MiB messages under small windows (16 KiB per stream, 64 KiB per
# connection): our server's receive credit and its echo under the peer's credit.
"$PY" -c 'import struct, sys; n = 1 << 20; sys.stdout.buffer.write(struct.pack(">BI", 0, n) + bytes(i % 253 for i in range(n)))' >"$WORK/big"
timeout 120 h2load -n 200 -c 4 -m 8 -w 14 -W 16 -d "$WORK/big" -H 'content-type: application/kest' \
  -H 'te: trailers' "$URL" >"$WORK/h2load-big.out" 2>&1 || { cat "$WORK/h2load-big.out" >&2; h2_fail "h2load 1 MiB failed"; }
grep -q '^requests: 200 total, 200 started, 200 done, 200 succeeded, 0 failed, 0 errored' "$WORK/h2load-big.out" &&
  grep -q '^status codes: 200 2xx' "$WORK/h2load-big.out" ||
  { cat "$WORK/h2load-big.out" >&2; h2_fail "h2load 1 MiB: not every request succeeded with 2xx"; }
echo "ok: h2load 1 MiB messages, 16 KiB stream windows"

# Python h2: every byte and the trailers; default and 16 KiB windows; /fail then 100.
timeout 120 "$PY" "$SCRIPTS/h2_echo_client.py" --port "$SERVE_PORT" --fail-then 100 ||
  h2_fail "h2 client, default windows"
timeout 120 "$PY" "$SCRIPTS/h2_echo_client.py" --port "$SERVE_PORT" --window 16384 --fail-then 100 ||
  h2_fail "h2 client, 16 KiB windows"

h2_stop_serve TERM
# SIGINT stops it the same way.
h2_start_serve
timeout 20 "$PY" "$SCRIPTS/h2_echo_client.py" --port "$SERVE_PORT" --concurrency 11 >/dev/null ||
  h2_fail "h2 client, all calls at once"
h2_stop_serve INT
echo "ok: serve stops with exit 0 on SIGTERM and SIGINT"
