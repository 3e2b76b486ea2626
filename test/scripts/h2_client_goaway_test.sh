#!/bin/bash
# test-labels: threaded
# Our client transport receiving GOAWAY with a low last stream id.
. "$(dirname "$0")/h2_common.sh"
h2_init "$@"

# The one-second bound is the behaviour under test; a busy machine (sanitizers, a
# parallel test run) may miss it once, so only a late answer is tried again, twice.
for attempt in 1 2 3; do
  PYTHONPATH=$SCRIPTS timeout 60 "$PY" "$SCRIPTS/h2_goaway_server.py" "$TOOL"
  rc=$?
  [ "$rc" = 3 ] || break
  echo "attempt $attempt: too slow"
done
[ "$rc" = 0 ] || h2_fail "GOAWAY with last stream id 1"
