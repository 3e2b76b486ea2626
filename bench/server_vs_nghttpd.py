#!/usr/bin/python3
"""Measures `kest_demo serve` (the server through the public interface) against an
in-memory nghttp2 echo server (bench/ng2echo.cc, built here with libnghttp2) under the
same h2load commands, and prints the ratios (kest / reference; above 1 is better).

  bench/server_vs_nghttpd.py [BUILD_DIR] [--requests N] [--rounds R]

1. Unary calls of a 100-byte message (5-byte prefix, RPC headers): h2load -n N -c 8
   -m 64 against `kest_demo serve --threads 1` and ng2echo: req/s and h2load's request
   times. `nghttpd --echo-upload` (which spills bodies to files) is a secondary line.
2. `kest_demo serve --threads T` for T = 1, 2, 4, 8 under -c 64 -m 64: does req/s grow
   with T?
3. `kest_demo call` against our server (calls/s, p50, p99) when the client is built.
4. One 16 MiB echo through each server (h2load -n 1 -c 1), best of R rounds.
Measure an optimised build (-DCMAKE_BUILD_TYPE=Release) on an otherwise idle machine.
"""

import argparse
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from h2_echo_vs_nghttpd import HEADERS, start_nghttpd  # noqa: E402


def start_reporting(argv):
    """A server that prints "listening on port N" first."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    m = re.match(r"listening on port (\d+)", line)
    if not m:
        proc.kill()
        raise RuntimeError("%s printed %r" % (argv[0], line))
    return proc, int(m.group(1))


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        out = proc.communicate(timeout=15)[0]
    except subprocess.TimeoutExpired:
        proc.kill()
        out = proc.communicate()[0]
    return (out or b"").decode()


def h2load(port, body, requests, clients, streams):
    out = subprocess.run(
        ["h2load", "-n", str(requests), "-c", str(clients), "-m", str(streams), "-d", body]
        + HEADERS + ["http://127.0.0.1:%d/kest.Echo/Echo" % port],
        capture_output=True, text=True, timeout=600).stdout
    done = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
    if not done or int(done.group(1)) != requests:
        raise RuntimeError("h2load did not succeed:\n" + out)
    m = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", out)
    seconds = float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)
    t = re.search(r"time for request:\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)", out)
    times = "min %s max %s mean %s sd %s" % t.groups() if t else "?"
    return seconds, float(m.group(3)), times


def unary(start, body, requests, clients=8, streams=64):
    proc, port = start()
    try:
        h2load(port, body, 2000, clients, streams)  # warm-up
        _, rps, times = h2load(port, body, requests, clients, streams)
    finally:
        stop(proc)
    return rps, times


def big_echo(start, body, rounds):
    proc, port = start()
    try:
        return min(h2load(port, body, 1, 1, 1)[0] for _ in range(rounds))
    finally:
        stop(proc)


def demo_call(demo, port, calls):
    out = subprocess.run([demo, "call", "--target", "127.0.0.1:%d" % port, "--calls", str(calls),
                          "--concurrency", "64", "--bytes", "100"],
                         capture_output=True, text=True, timeout=600)
    return out.returncode, out.stdout + out.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--requests", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    demo = os.path.join(args.build_dir, "bin", "kest_demo")
    if not os.access(demo, os.X_OK):
        sys.exit("no %s: build first" % demo)

    with tempfile.TemporaryDirectory() as work:
        ng2echo = os.path.join(work, "ng2echo")
        subprocess.run(["g++", "-O2", "-std=c++17", "-o", ng2echo,
                        os.path.join(HERE, "ng2echo.cc"), "-lnghttp2"], check=True)
        small = os.path.join(work, "small")
        big = os.path.join(work, "big")
        with open(small, "wb") as f:
            f.write(struct.pack(">BI", 0, 100) + bytes(i % 251 for i in range(100)))
        size = 16 << 20
        with open(big, "wb") as f:
            f.write(struct.pack(">BI", 0, size) + bytes(range(256)) * (size // 256))

        def kest(threads):
            return lambda: start_reporting([demo, "serve", "--port", "0", "--threads",
                                            str(threads)])
        reference = lambda: start_reporting([ng2echo])

        kest_rps, kest_times = unary(kest(1), small, args.requests)
        ref_rps, ref_times = unary(reference, small, args.requests)
        ngd_rps, ngd_times = unary(start_nghttpd, small, args.requests)
        scaling = [(t, unary(kest(t), small, args.requests, clients=64)[0]) for t in (1, 2, 4, 8)]
        kest_big = big_echo(kest(1), big, args.rounds)
        ref_big = big_echo(reference, big, args.rounds)

        proc, port = kest(1)()
        rc, call_out = demo_call(demo, port, 20000)
        started = time.monotonic()
        rc, call_out = demo_call(demo, port, 20000)
        call_seconds = time.monotonic() - started
        stop(proc)

    print("%-40s %12s %12s %8s" % ("", "kest_demo", "ng2echo", "ratio"))
    print("%-40s %12.0f %12.0f %8.2f" % ("unary 100 B, -c 8 -m 64 (req/s)", kest_rps, ref_rps,
                                         kest_rps / ref_rps))
    print("  request times, kest_demo: %s" % kest_times)
    print("  request times, ng2echo:   %s" % ref_times)
    print("%-40s %12.0f %12.0f %8.2f" % ("  secondary: nghttpd --echo-upload", kest_rps, ngd_rps,
                                         kest_rps / ngd_rps))
    print("  request times, nghttpd:   %s" % ngd_times)
    mib = (size + 5) / (1 << 20)
    print("%-40s %12.1f %12.1f %8.2f" % ("16 MiB echo (MiB/s)", mib / kest_big, mib / ref_big,
                                         ref_big / kest_big))
    print("kest_demo serve --threads T, -c 64 -m 64 (req/s):")
    for t, rps in scaling:
        print("  T=%d %12.0f  (%.2fx of T=1)" % (t, rps, rps / scaling[0][1]))
    grows = all(b[1] > a[1] for a, b in zip(scaling, scaling[1:]))
    print("  req/s grows with T: %s" % ("yes" if grows else "no"))
    if rc == 2 and "no client channel" in call_out:
        print("kest_demo call: this build has no client channel")
    else:
        lat = re.search(r"latency: p50 (\d+) us, p99 (\d+) us", call_out)
        print("kest_demo call, 20000 calls, -C 64: %.0f calls/s, p50 %s us, p99 %s us (%s)" % (
            20000 / call_seconds, lat.group(1) if lat else "?", lat.group(2) if lat else "?",
            call_out.splitlines()[0] if call_out else "no output"))


if __name__ == "__main__":
    main()
