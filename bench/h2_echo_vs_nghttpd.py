#!/usr/bin/python3
"""Measures `kest_h2_echo serve` against `nghttpd --echo-upload` under the same h2load
commands, in one run, and prints the ratios (kest / nghttpd; above 1 is better).

  bench/h2_echo_vs_nghttpd.py [BUILD_DIR] [--requests N] [--rounds R]

1. Unary calls of a small message on many streams:
   h2load -n N -c 8 -m 64 with a 100-byte message (5-byte prefix) and the RPC headers.
2. A single 16 MiB echo through each server (h2load -n 1 -c 1), best of R rounds.
Both servers run on loopback, one at a time, with the same client command. Measure an
optimised build (-DCMAKE_BUILD_TYPE=Release); the machine should be otherwise idle.
"""

import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HEADERS = ["-H", "content-type: application/kest", "-H", "te: trailers"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def start_kest(tool):
    proc = subprocess.Popen([tool, "serve", "--host", "127.0.0.1", "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    m = re.match(r"listening on port (\d+)", line)
    if not m:
        proc.kill()
        raise RuntimeError("kest_h2_echo serve printed %r" % line)
    return proc, int(m.group(1))


def start_nghttpd():
    port = free_port()
    proc = subprocess.Popen(["nghttpd", "--no-tls", "--address=127.0.0.1", "--echo-upload",
                             "--trailer", "kest-status: 0", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, port


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def h2load(port, body, requests, clients, streams):
    out = subprocess.run(
        ["h2load", "-n", str(requests), "-c", str(clients), "-m", str(streams), "-d", body]
        + HEADERS + ["http://127.0.0.1:%d/kest.Echo/Echo" % port],
        capture_output=True, text=True, timeout=600).stdout
    done = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
    if not done or int(done.group(1)) != requests:
        raise RuntimeError("h2load did not succeed:\n" + out)
    m = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s, ([\d.]+)([KMG]?B)/s", out)
    seconds = float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)
    return seconds, float(m.group(3))


def measure(start, body_small, body_big, requests, rounds):
    proc, port = start()
    try:
        h2load(port, body_small, 2000, 8, 64)  # warm-up
        _, rps = h2load(port, body_small, requests, 8, 64)
        big = min(h2load(port, body_big, 1, 1, 1)[0] for _ in range(rounds))
    finally:
        stop(proc)
    return rps, big


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--requests", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    tool = os.path.join(args.build_dir, "bin", "kest_h2_echo")
    if not os.access(tool, os.X_OK):
        sys.exit("no %s: build first" % tool)

    with tempfile.TemporaryDirectory() as work:
        small = os.path.join(work, "small")
        big = os.path.join(work, "big")
        with open(small, "wb") as f:
            f.write(struct.pack(">BI", 0, 100) + bytes(i % 251 for i in range(100)))
        size = 16 << 20
        with open(big, "wb") as f:
            f.write(struct.pack(">BI", 0, size) + bytes(range(256)) * (size // 256))

        kest_rps, kest_big = measure(lambda: start_kest(tool), small, big, args.requests,
                                     args.rounds)
        ng_rps, ng_big = measure(start_nghttpd, small, big, args.requests, args.rounds)

    mib = (size + 5) / (1 << 20)
    print("%-34s %14s %14s %8s" % ("", "kest_h2_echo", "nghttpd", "ratio"))
    print("%-34s %14.0f %14.0f %8.2f" % ("unary 100 B, -c 8 -m 64 (req/s)", kest_rps, ng_rps,
                                         kest_rps / ng_rps))
    print("%-34s %14.1f %14.1f %8.2f" % ("16 MiB echo (MiB/s)", mib / kest_big, mib / ng_big,
                                         ng_big / kest_big))


if __name__ == "__main__":
    main()
