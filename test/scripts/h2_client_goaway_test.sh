#!/bin/bash
# test-labels: threaded
# Our client transport receiving GOAWAY with a low last stream id.
. "$(dirname "$0")/h2_common.sh"
h2_init "$@"

PYTHONPATH=$SCRIPTS timeout 60 "$PY" "$SCRIPTS/h2_goaway_server.py" "$TOOL" ||
  h2_fail "GOAWAY with last stream id 1"
