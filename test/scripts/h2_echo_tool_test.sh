#!/bin/bash
# test-labels: threaded
# kest_h2_echo itself: its arguments, exit codes and output lines.
. "$(dirname "$0")/h2_common.sh"
h2_init "$@"

# expect_exit CODE ARGS...: the tool exits with CODE within ten seconds.
expect_exit() {
  local want=$1
  shift
  timeout 10 "$TOOL" "$@" >"$WORK/out" 2>"$WORK/err"
  local rc=$?
  [ "$rc" = "$want" ] || h2_fail "kest_h2_echo $* exited $rc, expected $want: $(cat "$WORK/err")"
}

expect_exit 2
expect_exit 2 frobnicate
expect_exit 2 call
expect_exit 2 call --target
expect_exit 2 call --target 127.0.0.1:1 --bytes -1
expect_exit 2 call --target 127.0.0.1:1 --calls 0
expect_exit 2 call --target 127.0.0.1:1 --concurrency x
expect_exit 2 call --target 127.0.0.1:1 --bytes 4294967296
expect_exit 2 call --target 127.0.0.1:1 --unknown 1
expect_exit 2 serve --port 65536
expect_exit 2 ping --count 1
echo "ok: bad arguments exit 2"

# No connection: a port nothing listens on.
port=$(h2_free_port)
expect_exit 2 call --target "127.0.0.1:$port"
expect_exit 2 ping --target "127.0.0.1:$port"
echo "ok: no connection exits 2"

h2_start_serve
expect_exit 0 call --target "127.0.0.1:$SERVE_PORT" --calls 50 --concurrency 7 --bytes 3000
[ "$(cat "$WORK/out")" = "calls: 50 ok, 0 failed" ] || h2_fail "call printed '$(cat "$WORK/out")'"
# Our client against our server: many at once, and one large message.
expect_exit 0 call --target "127.0.0.1:$SERVE_PORT" --calls 2000 --concurrency 200
expect_exit 0 call --target "127.0.0.1:$SERVE_PORT" --bytes 16777216
# A failing method: every call fails, and the count says so.
expect_exit 1 call --target "127.0.0.1:$SERVE_PORT" --path /fail --calls 3
[ "$(cat "$WORK/out")" = "calls: 0 ok, 3 failed" ] || h2_fail "call /fail printed '$(cat "$WORK/out")'"
# The connection still serves after those.
expect_exit 0 call --target "127.0.0.1:$SERVE_PORT" --calls 10 --concurrency 10 --bytes 0
expect_exit 0 ping --target "127.0.0.1:$SERVE_PORT" --count 5
[ "$(cat "$WORK/out")" = "pings: 5 acked" ] || h2_fail "ping printed '$(cat "$WORK/out")'"
echo "ok: call and ping against serve"

# A second serve on the port of the first cannot listen.
"$TOOL" serve --port "$SERVE_PORT" >"$WORK/second.out" 2>&1 &
second=$!
H2_PIDS+=("$second")
for _ in $(seq 50); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
kill -0 "$second" 2>/dev/null && h2_fail "a second serve listens on a taken port"
wait "$second"
rc=$?
h2_forget "$second"
[ "$rc" = 2 ] || h2_fail "serve on a taken port exited $rc"
h2_stop_serve TERM
echo "ok: serve on a taken port exits 2; serve stops with 0"
