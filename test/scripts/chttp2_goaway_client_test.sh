#!/bin/bash
# A GOAWAY with last stream id 1 fails our client's calls above it within a second,
# while the peer keeps the connection open. args: BUILD_DIR SOURCE_DIR
set -u
BUILD=$1
SRC=$2
TMP=$(mktemp -d)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill -9 "$SERVER_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
/usr/bin/python3 -c 'import hyperframe, hpack' 2>/dev/null || { echo "SKIP: python3-hyperframe missing"; exit 77; }

/usr/bin/python3 "$SRC/test/scripts/chttp2_goaway_server.py" 10 >"$TMP/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do grep -q '^listening' "$TMP/server.out" && break; sleep 0.1; done
PORT=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$TMP/server.out")
[ -n "$PORT" ] || fail "server did not start"
START=$(date +%s%N)
timeout 20 "$BUILD/bin/kest_h2_echo" call --target "127.0.0.1:$PORT" --calls 10 --concurrency 10 >"$TMP/call.out" 2>"$TMP/call.err"
RC=$?
ELAPSED_MS=$(( ($(date +%s%N) - START) / 1000000 ))
[ "$RC" = 1 ] || { cat "$TMP/call.out" "$TMP/server.out"; fail "call exited with $RC, want 1"; }
grep -qx 'calls: 1 ok, 9 failed' "$TMP/call.out" || fail "got: $(cat "$TMP/call.out")"
# The connection stays open for 10 s: the calls must not wait for it.
[ "$ELAPSED_MS" -lt 3000 ] || fail "calls took ${ELAPSED_MS} ms after GOAWAY"
echo "PASS (${ELAPSED_MS} ms)"
