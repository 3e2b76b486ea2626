#!/bin/bash
# kest_h2_echo serve against standard clients: raw frames (hyperframe), Python's h2
# (default and 16 KiB windows), nghttp (with its PRIORITY frames) and h2load.
# args: BUILD_DIR SOURCE_DIR
set -u
BUILD=$1
SRC=$2
ECHO=$BUILD/bin/kest_h2_echo
PY=/usr/bin/python3
TMP=$(mktemp -d)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill -9 "$SERVER_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

for tool in nghttp h2load; do
  command -v $tool >/dev/null || { echo "SKIP: $tool missing (Debian nghttp2-client)"; exit 77; }
done
$PY -c 'import h2, hyperframe, hpack' 2>/dev/null || { echo "SKIP: python3-h2 missing"; exit 77; }

"$ECHO" serve --port 0 >"$TMP/serve.out" 2>"$TMP/serve.err" &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q '^listening on port' "$TMP/serve.out" && break
  sleep 0.1
done
PORT=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$TMP/serve.out")
[ -n "$PORT" ] || fail "server did not report its port"

timeout 120 $PY "$SRC/test/scripts/chttp2_server_frames.py" "$PORT" "$SERVER_PID" || fail "raw frame cases"
timeout 120 $PY "$SRC/test/scripts/chttp2_h2_client.py" "$PORT" || fail "h2 client"
timeout 120 $PY "$SRC/test/scripts/chttp2_h2_client.py" "$PORT" 16384 || fail "h2 client, 16 KiB windows"

# One message of 100 bytes with its 5-byte prefix.
$PY -c 'import sys,struct; sys.stdout.buffer.write(struct.pack(">BI",0,100)+b"k"*100)' >"$TMP/body"
HDRS=(-H 'content-type: application/kest' -H 'te: trailers')
timeout 60 nghttp -v -d "$TMP/body" "${HDRS[@]}" "http://127.0.0.1:$PORT/kest.Echo/Echo" >"$TMP/nghttp.log" 2>&1 \
  || { cat "$TMP/nghttp.log"; fail "nghttp"; }
grep -q 'send PRIORITY frame' "$TMP/nghttp.log" || fail "nghttp sent no PRIORITY frame"
grep -q ':status: 200' "$TMP/nghttp.log" || fail "nghttp: no 200"
grep -q 'kest-status: 0' "$TMP/nghttp.log" || fail "nghttp: no kest-status trailer"
# nghttp's own GOAWAY at the end carries NO_ERROR; anything else is a failure.
if grep -aqE '\[ERROR\]|error_code=[^N]|RST_STREAM' "$TMP/nghttp.log"; then
  grep -aE '\[ERROR\]|error_code=|RST_STREAM' "$TMP/nghttp.log"
  fail "nghttp reported an error"
fi

timeout 120 h2load -n 20000 -c 8 -m 64 -d "$TMP/body" "${HDRS[@]}" "http://127.0.0.1:$PORT/kest.Echo/Echo" \
  >"$TMP/h2load.log" 2>&1 || { cat "$TMP/h2load.log"; fail "h2load"; }
grep -q 'requests: 20000 total, 20000 started, 20000 done, 20000 succeeded, 0 failed, 0 errored' "$TMP/h2load.log" \
  || { cat "$TMP/h2load.log"; fail "h2load: not every request succeeded"; }
grep -q 'status codes: 20000 2xx' "$TMP/h2load.log" || { cat "$TMP/h2load.log"; fail "h2load: not all 2xx"; }

# Last: a graceful stop by SIGINT during a call (the script sends the signal).
timeout 60 $PY "$SRC/test/scripts/chttp2_server_frames.py" "$PORT" "$SERVER_PID" goaway || fail "graceful GOAWAY"
for _ in $(seq 100); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
wait "$SERVER_PID"
RC=$?
SERVER_PID=
[ "$RC" = 0 ] || { cat "$TMP/serve.err"; fail "serve exited with $RC"; }
echo "PASS"
