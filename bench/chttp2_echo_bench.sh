#!/bin/bash
# Throughput of kest_h2_echo serve against nghttpd --echo-upload under the same h2load
# runs: many unary calls of a small message, and one 16 MiB echo. Prints both and the
# ratio (ours / nghttpd; above 1 is faster).
# usage: bench/chttp2_echo_bench.sh BUILD_DIR [REQUESTS]
set -u
BUILD=${1:-build}
N=${2:-200000}
TMP=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$TMP"; }
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$BUILD/bin/kest_h2_echo" serve >"$TMP/serve.out" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^listening' "$TMP/serve.out" && break; sleep 0.1; done
KEST_PORT=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$TMP/serve.out")
NG_PORT=$(free_port)
nghttpd --no-tls --echo-upload --trailer 'kest-status: 0' "$NG_PORT" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$NG_PORT) 2>/dev/null && break; sleep 0.1; done

/usr/bin/python3 -c 'import sys,struct; sys.stdout.buffer.write(struct.pack(">BI",0,100)+b"k"*100)' >"$TMP/small"
/usr/bin/python3 -c 'import sys,struct; n=16<<20; sys.stdout.buffer.write(struct.pack(">BI",0,n)+b"b"*n)' >"$TMP/big"
HDRS=(-H 'content-type: application/kest' -H 'te: trailers')

# h2load's "finished in" line: requests per second and MB/s.
rate() { sed -n 's/^finished in .*, \([0-9.]*\) req\/s, \([0-9.]*[KMG]*B\)\/s$/\1 \2/p' "$1"; }
mbps() {  # bytes/s of one h2load run, from its traffic line and elapsed time
  /usr/bin/python3 - "$1" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
ms = re.search(r'finished in ([0-9.]+)(ms|s)', t)
secs = float(ms.group(1)) / (1000.0 if ms.group(2) == 'ms' else 1.0)
print('%.1f' % ((16 << 20) * 2 / secs / 1e6))
PY
}

run() {  # name port
  h2load -n "$N" -c 8 -m 64 -d "$TMP/small" "${HDRS[@]}" "http://127.0.0.1:$2/kest.Echo/Echo" >"$TMP/$1.small" 2>&1
  h2load -n 1 -c 1 -d "$TMP/big" "${HDRS[@]}" "http://127.0.0.1:$2/kest.Echo/Echo" >"$TMP/$1.big" 2>&1
  grep -q ' 0 failed, 0 errored' "$TMP/$1.small" || { echo "$1: small calls failed"; cat "$TMP/$1.small"; exit 1; }
  grep -q ' 0 failed, 0 errored' "$TMP/$1.big" || { echo "$1: 16 MiB echo failed"; cat "$TMP/$1.big"; exit 1; }
}
run kest "$KEST_PORT"
run nghttpd "$NG_PORT"
K_RPS=$(rate "$TMP/kest.small" | cut -d' ' -f1)
N_RPS=$(rate "$TMP/nghttpd.small" | cut -d' ' -f1)
K_MB=$(mbps "$TMP/kest.big")
N_MB=$(mbps "$TMP/nghttpd.big")
printf 'unary 100-byte calls (h2load -n %d -c 8 -m 64): kest %s req/s, nghttpd %s req/s, ratio %.2f\n' \
  "$N" "$K_RPS" "$N_RPS" "$(echo "$K_RPS / $N_RPS" | bc -l)"
printf '16 MiB echo (up and down): kest %s MB/s, nghttpd %s MB/s, ratio %.2f\n' \
  "$K_MB" "$N_MB" "$(echo "$K_MB / $N_MB" | bc -l)"
