#!/usr/bin/env bash
# The demo: a kest server and client on loopback. Serves on a free port, makes 100 echo
# calls and one call of a method the server does not have (status 12), stops the
# server with SIGINT, and exits 0 only if everything went as expected.
#   tools/demo.sh [BUILD_DIR]
set -u
BUILD_DIR=${1:-build}
DEMO=$BUILD_DIR/bin/kest_demo
[ -x "$DEMO" ] || { echo "demo: $DEMO is not built" >&2; exit 1; }
WORK=$(mktemp -d)
SERVE_PID=
cleanup() {
  [ -n "$SERVE_PID" ] && kill -KILL "$SERVE_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "demo: FAIL: $*" >&2
  exit 1
}

"$DEMO" serve --host 127.0.0.1 --port 0 >"$WORK/serve.out" 2>"$WORK/serve.err" &
SERVE_PID=$!
PORT=
for _ in $(seq 100); do
  PORT=$(sed -n 's/^listening on port \([0-9][0-9]*\)$/\1/p' "$WORK/serve.out")
  [ -n "$PORT" ] && break
  kill -0 "$SERVE_PID" 2>/dev/null || break
  sleep 0.1
done
[ -n "$PORT" ] || { cat "$WORK/serve.err" >&2; fail "the server did not report its port"; }
echo "server listening on port $PORT"

timeout 60 "$DEMO" call --target "127.0.0.1:$PORT" --calls 100 --bytes 100 --concurrency 4 \
  >"$WORK/echo.out" 2>"$WORK/echo.err" || { cat "$WORK/echo.err" >&2; fail "echo calls failed"; }
cat "$WORK/echo.out"
grep -qx 'calls: 100 ok, 0 failed' "$WORK/echo.out" || fail "not every echo call succeeded"

timeout 60 "$DEMO" call --target "127.0.0.1:$PORT" --method /kest.Echo/Missing --expect-status 12 \
  >"$WORK/missing.out" 2>"$WORK/missing.err" || { cat "$WORK/missing.err" >&2; fail "the unknown method did not get status 12"; }
echo "unknown method: $(head -1 "$WORK/missing.out") (status 12 expected)"

kill -INT "$SERVE_PID"
RC=
for _ in $(seq 150); do
  if ! kill -0 "$SERVE_PID" 2>/dev/null; then
    wait "$SERVE_PID"
    RC=$?
    break
  fi
  sleep 0.1
done
[ -n "$RC" ] || fail "the server did not stop on SIGINT"
SERVE_PID=
[ "$RC" = 0 ] || { cat "$WORK/serve.err" >&2; fail "the server exited $RC"; }
grep '^served:' "$WORK/serve.out"
grep -qx 'served: 101 ok, 0 failed' "$WORK/serve.out" || fail "the server's count is not 101 ok, 0 failed"
echo "demo: ok"
