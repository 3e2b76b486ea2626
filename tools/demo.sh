#!/usr/bin/env bash
# The demo: a kest server and client on loopback. Serves on a free port, makes 100 echo
# calls and one call of a method the server does not have (status 12), stops the
# server with SIGINT, and exits 0 only if everything went as expected.
#   tools/demo.sh [BUILD_DIR]
BUILD_DIR=${1:-build}
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
# The peer tests' helpers start and stop servers and clean up after them.
. "$SOURCE_DIR/test/scripts/h2_common.sh"
TOOL=$BUILD_DIR/bin/kest_demo
[ -x "$TOOL" ] || h2_fail "demo: $TOOL is not built"
WORK=$(mktemp -d)
trap h2_cleanup EXIT

h2_start_serve
echo "server listening on port $SERVE_PORT"
timeout 60 "$TOOL" call --target "127.0.0.1:$SERVE_PORT" --calls 100 --bytes 100 --concurrency 4 \
  >"$WORK/echo.out" 2>"$WORK/echo.err" || { cat "$WORK/echo.err" >&2; h2_fail "demo: echo calls failed"; }
cat "$WORK/echo.out"
grep -qx 'calls: 100 ok, 0 failed' "$WORK/echo.out" || h2_fail "demo: not every echo call succeeded"

timeout 60 "$TOOL" call --target "127.0.0.1:$SERVE_PORT" --method /kest.Echo/Missing --expect_status 12 \
  >"$WORK/missing.out" 2>"$WORK/missing.err" ||
  { cat "$WORK/missing.err" >&2; h2_fail "demo: the unknown method did not get status 12"; }
echo "unknown method, status 12 expected: $(head -1 "$WORK/missing.out")"

h2_stop_serve INT
grep '^served:' "$SERVE_OUT"
grep -qx 'served: 101 ok, 0 failed' "$SERVE_OUT" || h2_fail "demo: the server's count is not 101 ok, 0 failed"
echo "demo: ok"
