# Shared by the h2_*_test.sh scripts (sourced, not run): arguments, the tool, free
# ports, starting and stopping peers, and clean-up of everything started.
#   h2_init "$@"  sets BUILD_DIR, SOURCE_DIR, TOOL, PY, WORK (a temporary directory)

set -u
export PYTHONDONTWRITEBYTECODE=1

H2_PIDS=()

h2_cleanup() {
  local pid
  for pid in "${H2_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${H2_PIDS[@]}"; do
    # Bounded: a peer that ignores SIGTERM gets SIGKILL after two seconds.
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  H2_PIDS=()
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
}

# Forgets a peer that has been reaped, so that clean-up never signals a reused id.
h2_forget() {
  local keep=() pid
  for pid in "${H2_PIDS[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
  H2_PIDS=("${keep[@]}")
}

h2_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

h2_init() {
  BUILD_DIR=$1
  SOURCE_DIR=$2
  TOOL=$BUILD_DIR/bin/kest_h2_echo
  PY=/usr/bin/python3
  SCRIPTS=$SOURCE_DIR/test/scripts
  # The tool is part of every build; without it nothing here was tested.
  [ -x "$TOOL" ] || h2_fail "kest_h2_echo is not built ($TOOL)"
  WORK=$(mktemp -d)
  trap h2_cleanup EXIT
  trap 'exit 1' INT TERM
}

# A port that was free a moment ago on 127.0.0.1 (for peers that cannot report theirs).
h2_free_port() {
  "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits until process $1 itself listens on port $2 (a connect could reach another
# process that took the port, or the connecting socket itself), for at most ten
# seconds. Fails when the process ends first, for example because the port was taken.
h2_wait_listener() {
  "$PY" - "$1" "$2" <<'EOF'
import os, sys, time
pid, port = int(sys.argv[1]), int(sys.argv[2])
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    try:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                sys.exit(1)
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                inodes.add(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except OSError:
                pass
    except OSError:
        sys.exit(1)
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if (f[3] == "0A" and int(f[1].rsplit(":", 1)[1], 16) == port and
                    "socket:[%s]" % f[9] in inodes):
                sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
EOF
}

# Starts `$TOOL serve` (kest_h2_echo unless the caller set TOOL) in the background with
# any extra options given; sets SERVE_PID, SERVE_PORT, SERVE_OUT and SERVE_ERR.
h2_start_serve() {
  local out=$WORK/serve.$RANDOM.out
  "$TOOL" serve --host 127.0.0.1 --port 0 "$@" >"$out" 2>"$out.err" &
  SERVE_PID=$!
  H2_PIDS+=("$SERVE_PID")
  SERVE_PORT=
  for _ in $(seq 100); do
    SERVE_PORT=$(sed -n 's/^listening on port \([0-9][0-9]*\)$/\1/p' "$out" 2>/dev/null)
    [ -n "$SERVE_PORT" ] && break
    kill -0 "$SERVE_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$SERVE_PORT" ] || { cat "$out.err" >&2; h2_fail "serve did not report its port"; }
  SERVE_OUT=$out
  SERVE_ERR=$out.err
}

# Stops the serve of SERVE_PID with signal $1 (default TERM) and checks that it was
# still running and exits 0 within fifteen seconds (its drain takes up to ten).
h2_stop_serve() {
  local sig=${1:-TERM}
  kill -0 "$SERVE_PID" 2>/dev/null || h2_fail "serve died before the end of the test"
  kill -"$sig" "$SERVE_PID"
  local rc=
  for _ in $(seq 150); do
    if ! kill -0 "$SERVE_PID" 2>/dev/null; then
      wait "$SERVE_PID"
      rc=$?
      h2_forget "$SERVE_PID"
      break
    fi
    sleep 0.1
  done
  [ -n "$rc" ] || h2_fail "serve did not stop on SIG$sig"
  [ "$rc" = 0 ] || { cat "$SERVE_ERR" >&2; h2_fail "serve exited $rc on SIG$sig"; }
}
