#!/bin/bash
# test-labels: threaded
# Our client transport against nghttpd: connection set-up and PING in nghttpd's
# verbose log, then echoed unary calls, also under small windows and with padding, and
# more concurrent calls than the server's MAX_CONCURRENT_STREAMS.
. "$(dirname "$0")/h2_common.sh"
h2_init "$@"

# Starts nghttpd with the given extra options; sets NGHTTPD_PORT and NGHTTPD_LOG.
# nghttpd cannot listen on port 0, so the free port may be taken before it binds:
# up to three ports are tried, each until nghttpd itself listens on it.
start_nghttpd() {
  local attempt
  for attempt in 1 2 3; do
    NGHTTPD_PORT=$(h2_free_port)
    NGHTTPD_LOG=$WORK/nghttpd.$NGHTTPD_PORT.log
    nghttpd --no-tls --address=127.0.0.1 --echo-upload --trailer 'kest-status: 0' \
      "$@" "$NGHTTPD_PORT" >"$NGHTTPD_LOG" 2>&1 &
    NGHTTPD_PID=$!
    H2_PIDS+=("$NGHTTPD_PID")
    h2_wait_listener "$NGHTTPD_PID" "$NGHTTPD_PORT" && return 0
    echo "nghttpd did not listen on port $NGHTTPD_PORT: $(head -3 "$NGHTTPD_LOG")"
    kill -KILL "$NGHTTPD_PID" 2>/dev/null
    wait "$NGHTTPD_PID" 2>/dev/null
    h2_forget "$NGHTTPD_PID"
  done
  h2_fail "nghttpd did not start"
}

# Stops nghttpd; whatever it logged (verbose or not) must hold no error.
stop_nghttpd() {
  kill -TERM "$NGHTTPD_PID"
  wait "$NGHTTPD_PID" 2>/dev/null
  h2_forget "$NGHTTPD_PID"
  if grep -iE 'error|invalid|violation' "$NGHTTPD_LOG" | grep -v 'error_code=NO_ERROR(0x00)' | grep -q .; then
    grep -iE 'error|invalid|violation' "$NGHTTPD_LOG" | head >&2
    h2_fail "nghttpd logged an error"
  fi
}

# run_call EXPECTED_OK ARGS...: one `call` run that must print "calls: N ok, 0 failed".
run_call() {
  local expected=$1
  shift
  local out
  out=$(timeout 120 "$TOOL" call --target "127.0.0.1:$NGHTTPD_PORT" "$@" 2>"$WORK/call.err")
  local rc=$?
  [ "$out" = "calls: $expected ok, 0 failed" ] && [ $rc = 0 ] ||
    { cat "$WORK/call.err" >&2; h2_fail "call $* gave '$out' (exit $rc)"; }
  echo "ok: call $*"
}

# 1. Preface, SETTINGS with both ACKs, PING and its ACK, no error in nghttpd's log.
start_nghttpd -v
out=$(timeout 30 "$TOOL" ping --target "127.0.0.1:$NGHTTPD_PORT" --count 3 2>"$WORK/ping.err")
[ "$out" = "pings: 3 acked" ] || { cat "$WORK/ping.err" >&2; h2_fail "ping gave '$out'"; }
sleep 0.2
stop_nghttpd
log=$NGHTTPD_LOG
# Our first SETTINGS: ENABLE_PUSH 0, MAX_CONCURRENT_STREAMS 0, INITIAL_WINDOW_SIZE 65535.
grep -A4 'recv SETTINGS frame <length=18, flags=0x00, stream_id=0>' "$log" |
  tr -d '\n' | grep -q 'SETTINGS_ENABLE_PUSH(0x02):0.*SETTINGS_MAX_CONCURRENT_STREAMS(0x03):0.*SETTINGS_INITIAL_WINDOW_SIZE(0x04):65535' ||
  { cat "$log" >&2; h2_fail "our first SETTINGS frame is not the expected one"; }
grep -q 'recv SETTINGS frame <length=0, flags=0x01, stream_id=0>' "$log" ||
  h2_fail "we did not acknowledge nghttpd's SETTINGS"
grep -q 'send SETTINGS frame <length=0, flags=0x01, stream_id=0>' "$log" ||
  h2_fail "nghttpd did not acknowledge our SETTINGS"
[ "$(grep -c 'recv PING frame <length=8, flags=0x00, stream_id=0>' "$log")" = 3 ] ||
  h2_fail "nghttpd did not receive three PINGs"
[ "$(grep -c 'send PING frame <length=8, flags=0x01, stream_id=0>' "$log")" = 3 ] ||
  h2_fail "nghttpd did not acknowledge three PINGs"
echo "ok: preface, settings, acks and pings against nghttpd"

# 2. Unary echo calls, default settings.
start_nghttpd
run_call 1000 --calls 1000 --bytes 100 --concurrency 100
run_call 1 --bytes 16777216
run_call 20 --calls 20 --bytes 0 --concurrency 4
stop_nghttpd

# 3. Small windows (1 KiB per stream, 16 KiB for the connection) and padding on
# every frame nghttpd sends.
for opts in "-w 10 -W 14" "-b 255" "-w 10 -W 14 -b 100"; do
  # shellcheck disable=SC2086
  start_nghttpd $opts
  run_call 1000 --calls 1000 --bytes 100 --concurrency 100
  run_call 1 --bytes 16777216
  stop_nghttpd
  echo "ok: nghttpd $opts"
done

# 4. A concurrency limit below the calls the client starts on one connection: the
# streams beyond it wait and start as others end, with no call failing (and no abort).
for opts in "-m 5" "-m 5 -b 16" "-m 5 -w 14"; do
  # shellcheck disable=SC2086
  start_nghttpd $opts
  for round in 1 2 3; do
    run_call 44 --calls 44 --bytes 70000 --concurrency 11
  done
  stop_nghttpd
  echo "ok: nghttpd $opts"
done
