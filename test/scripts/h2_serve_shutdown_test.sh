#!/bin/bash
# test-labels: threaded
# A graceful stop of serve: GOAWAY with the last accepted stream, the call in flight
# finishes, the process exits 0.
. "$(dirname "$0")/h2_common.sh"
h2_init "$@"

h2_start_serve
PYTHONPATH=$SCRIPTS timeout 60 "$PY" "$SCRIPTS/h2_serve_shutdown.py" "$SERVE_PORT" "$SERVE_PID" ||
  { tail -20 "$SERVE_ERR" >&2; h2_fail "graceful stop"; }
# The driver sent the SIGTERM; the server must now have ended, with 0.
rc=
for _ in $(seq 150); do
  if ! kill -0 "$SERVE_PID" 2>/dev/null; then
    wait "$SERVE_PID"
    rc=$?
    h2_forget "$SERVE_PID"
    break
  fi
  sleep 0.1
done
[ "$rc" = 0 ] || h2_fail "serve exited '$rc' after the graceful stop"
