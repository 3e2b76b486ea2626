#!/bin/bash
# test-labels: threaded
# `kest_demo serve` (the server through the public interface) answering standard
# clients: the Python h2 client checking every byte and the trailers (also under
# 16 KiB windows), nghttp (also for status 12 alone on an unknown method), h2load with framed
# bodies, and raw peers; then its own count of what it served.
. "$(dirname "$0")/h2_common.sh"
h2_init "$@"
DEMO=$BUILD_DIR/bin/kest_demo
[ -x "$DEMO" ] || h2_fail "kest_demo is not built in $BUILD_DIR"
TOOL=$DEMO

# Stops it with SIGINT and checks the exit code and the served line ($1).
demo_stop_expect() {
  h2_stop_serve INT
  grep -qx "$1" "$SERVE_OUT" || { cat "$SERVE_OUT" "$SERVE_ERR" >&2; h2_fail "expected '$1'"; }
}

"$PY" -c 'import struct, sys; sys.stdout.buffer.write(struct.pack(">BI", 0, 1000) + bytes(i % 251 for i in range(1000)))' >"$WORK/body"
"$PY" -c 'import struct, sys; sys.stdout.buffer.write(struct.pack(">BI", 0, 100) + bytes(i % 251 for i in range(100)))' >"$WORK/body100"

# Python h2, nghttp and the raw peers, with one thread.
h2_start_serve
timeout 120 "$PY" "$SCRIPTS/h2_echo_client.py" --port "$SERVE_PORT" ||
  h2_fail "h2 client, default windows"
timeout 120 "$PY" "$SCRIPTS/h2_echo_client.py" --port "$SERVE_PORT" --window 16384 ||
  h2_fail "h2 client, 16 KiB windows"
URL=http://127.0.0.1:$SERVE_PORT/kest.Echo/Echo
timeout 20 nghttp -d "$WORK/body" -H 'content-type: application/kest' -H 'te: trailers' \
  "$URL" >"$WORK/nghttp.out" 2>"$WORK/nghttp.err" || h2_fail "nghttp failed: $(cat "$WORK/nghttp.err")"
cmp -s "$WORK/body" "$WORK/nghttp.out" || h2_fail "nghttp: echoed body differs"
timeout 20 nghttp -v -d "$WORK/body" -H 'content-type: application/kest' -H 'te: trailers' \
  "http://127.0.0.1:$SERVE_PORT/kest.Echo/Missing" >"$WORK/missing.log" 2>&1 || h2_fail "nghttp, unknown method"
grep -aq 'kest-status: 12' "$WORK/missing.log" && grep -aq 'kest-message: no such method' "$WORK/missing.log" ||
  { cat "$WORK/missing.log" >&2; h2_fail "unknown method: no status 12 \"no such method\""; }
# Answered with the status alone: one HEADERS that ends the stream, nothing else.
[ "$(grep -ac 'recv \(HEADERS\|DATA\|CONTINUATION\) frame <[^>]*stream_id=13>' "$WORK/missing.log")" = 1 ] &&
  grep -aq 'recv HEADERS frame <[^>]*flags=0x05, stream_id=13>' "$WORK/missing.log" ||
  { cat "$WORK/missing.log" >&2; h2_fail "unknown method: not one HEADERS frame with END_STREAM"; }
echo "ok: nghttp, and status 12 for an unknown method in one header block"
(cd "$SCRIPTS" && timeout 60 "$PY" demo_serve_rawpeer.py --port "$SERVE_PORT") || h2_fail "raw peers"
grep -q 'Missing te trailers header' "$SERVE_ERR" || h2_fail "no 'Missing te trailers header' logged"
# Two runs of the h2 client of 12 echo calls each; two nghttp calls; two raw calls
# served and one refused, which is not published.
demo_stop_expect 'served: 28 ok, 0 failed'
echo "ok: the refused request was not published"

# h2load: 20000 calls on 8 connections, 64 streams each, on 1 and on 4 threads.
for threads in 1 4; do
  h2_start_serve --threads "$threads"
  URL=http://127.0.0.1:$SERVE_PORT/kest.Echo/Echo
  timeout 120 h2load -n 20000 -c 8 -m 64 -d "$WORK/body100" -H 'content-type: application/kest' \
    -H 'te: trailers' "$URL" >"$WORK/h2load.out" 2>&1 || { cat "$WORK/h2load.out" >&2; h2_fail "h2load failed"; }
  grep -q '^requests: 20000 total, 20000 started, 20000 done, 20000 succeeded, 0 failed, 0 errored' "$WORK/h2load.out" &&
    grep -q '^status codes: 20000 2xx' "$WORK/h2load.out" ||
    { cat "$WORK/h2load.out" >&2; h2_fail "h2load: not every request succeeded with 2xx"; }
  demo_stop_expect 'served: 20000 ok, 0 failed'
  echo "ok: h2load -n 20000 -c 8 -m 64, $threads thread(s), served: 20000 ok, 0 failed"
done
