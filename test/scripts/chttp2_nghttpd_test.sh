#!/bin/bash
# kest_h2_echo call (our client transport) against nghttpd --echo-upload: connection
# setup, PING, many small calls, one 16 MiB call, and the small-window and padding
# options of nghttpd. args: BUILD_DIR SOURCE_DIR
set -u
BUILD=$1
ECHO=$BUILD/bin/kest_h2_echo
TMP=$(mktemp -d)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill -9 "$SERVER_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
command -v nghttpd >/dev/null || { echo "SKIP: nghttpd missing (Debian nghttp2-server)"; exit 77; }

# nghttpd does not report a port chosen by the system: take a free one first.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_nghttpd() {
  PORT=$(free_port)
  nghttpd --no-tls --echo-upload --trailer 'kest-status: 0' -v "$@" "$PORT" >"$TMP/nghttpd.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nghttpd did not start"
}

stop_nghttpd() {
  kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null; SERVER_PID=
  if grep -qiE 'error|invalid|violation' "$TMP/nghttpd.log"; then
    grep -iE 'error|invalid|violation' "$TMP/nghttpd.log" | head
    fail "nghttpd logged an error ($1)"
  fi
}

run_call() {
  timeout 300 "$ECHO" call --target "127.0.0.1:$PORT" "$@" >"$TMP/call.out" 2>"$TMP/call.err"
  RC=$?
  [ "$RC" = 0 ] || { cat "$TMP/call.out"; tail -20 "$TMP/call.err"; fail "call $* exited with $RC"; }
}

start_nghttpd
run_call --calls 1000 --bytes 100 --concurrency 100
grep -qx 'calls: 1000 ok, 0 failed' "$TMP/call.out" || fail "small calls: $(cat "$TMP/call.out")"
run_call --bytes 16777216
grep -qx 'calls: 1 ok, 0 failed' "$TMP/call.out" || fail "16 MiB call: $(cat "$TMP/call.out")"
# Connection setup seen from the server: our preface and SETTINGS, both ACKs, our PING.
grep -q 'recv SETTINGS frame' "$TMP/nghttpd.log" || fail "no SETTINGS received by nghttpd"
grep -q 'recv SETTINGS frame <length=0, flags=0x01' "$TMP/nghttpd.log" || fail "we did not ACK nghttpd's SETTINGS"
grep -q 'send SETTINGS frame <length=0, flags=0x01' "$TMP/nghttpd.log" || fail "nghttpd did not ACK our SETTINGS"
grep -q 'recv PING frame <length=8, flags=0x00' "$TMP/nghttpd.log" || fail "no PING from us"
grep -q 'send PING frame <length=8, flags=0x01' "$TMP/nghttpd.log" || fail "nghttpd did not answer the PING"
grep -q 'ping acknowledged' "$TMP/call.err" || fail "our client did not see the PING ACK"
stop_nghttpd "default"

# Small windows (16 KiB stream and connection) and padded frames.
start_nghttpd --window-bits=14 --connection-window-bits=14 --padding=255
run_call --calls 200 --bytes 100 --concurrency 50
grep -qx 'calls: 200 ok, 0 failed' "$TMP/call.out" || fail "small windows: $(cat "$TMP/call.out")"
run_call --bytes 16777216
grep -qx 'calls: 1 ok, 0 failed' "$TMP/call.out" || fail "16 MiB, small windows: $(cat "$TMP/call.out")"
stop_nghttpd "small windows and padding"
echo "PASS"
