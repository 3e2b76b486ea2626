#!/bin/bash
# test-labels: threaded
# Our server transport driven frame by frame: settings table, PING, unknown frames and
# PRIORITY, the stream-id attack, header blocks past the caps, message prefixes, DATA on
# streams the server reset or the client cancelled, PING flood.
. "$(dirname "$0")/h2_common.sh"
h2_init "$@"

h2_start_serve
PYTHONPATH=$SCRIPTS timeout 200 "$PY" "$SCRIPTS/h2_server_frames.py" "$SERVE_PORT" "$SERVE_PID" "$SERVE_ERR" ||
  { tail -50 "$SERVE_ERR" >&2; h2_fail "frame-level cases"; }
h2_stop_serve TERM
