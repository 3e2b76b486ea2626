#!/bin/bash
# test-labels: threaded
# Floods that used to hold memory without bound (tiny messages, streams at a zero
# window, a 4 GB message, connections without a preface) against `kest_h2_echo serve`:
# calls still succeed, and the plain build's peak RSS stays under 100 MB.
. "$(dirname "$0")/h2_common.sh"
h2_init "$@"

max_hwm_kib=$((100 * 1024))
# Sanitizers keep shadow memory and quarantines: no bound there.
grep -q '^KEST_SANITIZE:STRING=..*' "$BUILD_DIR/CMakeCache.txt" && max_hwm_kib=0

h2_start_serve
PYTHONPATH=$SCRIPTS timeout 200 "$PY" "$SCRIPTS/h2_serve_floods.py" "$SERVE_PORT" "$SERVE_PID" "$max_hwm_kib" ||
  { tail -30 "$SERVE_ERR" >&2; h2_fail "floods"; }
h2_stop_serve TERM
