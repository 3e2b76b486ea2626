#!/usr/bin/python3
"""Measures `kest_demo serve` over TLS against nghttpd serving the same key.

  bench/secure_vs_nghttpd.py [BUILD_DIR] [--requests N] [--seconds S]

1. Calls: h2load -n N -c 8 -m 64 with framed 100-byte POSTs against both servers over
   https, reporting req/s and the TLS protocol h2load negotiated (nghttpd reaches 1.3;
   our port speaks 1.2 only). nghttpd's echo spills bodies to files, so it is no speed
   reference for calls; the line is for orientation. Then `kest_demo call --tls_roots`
   against our server (calls/s).
2. Handshakes: TLS 1.2 handshakes per second with ALPN h2 from a small client of this
   script (h2load cannot be held to 1.2), S seconds against each server. Goal: at least
   0.9 times nghttpd's rate.
Measure a Release build (-DCMAKE_BUILD_TYPE=Release) on an otherwise idle machine.
"""

import argparse
import os
import re
import ssl
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from h2_echo_vs_nghttpd import HEADERS, free_port, wait_port  # noqa: E402
from server_vs_nghttpd import start_reporting, stop  # noqa: E402

TSI = os.path.join(HERE, "..", "test", "data", "tsi")
CERT = os.path.join(TSI, "server.pem")
KEY = os.path.join(TSI, "server.key.pem")
CA = os.path.join(TSI, "ca.pem")


def start_tls_nghttpd():
    port = free_port()
    proc = subprocess.Popen(["nghttpd", "--address=127.0.0.1", "--echo-upload", "--trailer",
                             "kest-status: 0", str(port), KEY, CERT],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, port


def h2load_tls(port, body, requests):
    out = subprocess.run(
        ["h2load", "-n", str(requests), "-c", "8", "-m", "64", "-d", body] + HEADERS
        + ["https://localhost:%d/kest.Echo/Echo" % port],
        capture_output=True, text=True, timeout=600).stdout
    done = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
    if not done or int(done.group(1)) != requests:
        raise RuntimeError("h2load did not succeed:\n" + out)
    rate = float(re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out).group(1))
    proto = re.search(r"TLS Protocol: (\S+)", out)
    return rate, proto.group(1) if proto else "?"


def handshakes_per_second(port, seconds):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(CA)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_alpn_protocols(["h2"])
    count = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with socket.create_connection(("127.0.0.1", port)) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                if tls.selected_alpn_protocol() != "h2":
                    raise RuntimeError("no h2 from port %d" % port)
                count += 1
    return count / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    demo = os.path.join(args.build_dir, "bin", "kest_demo")
    if not os.access(demo, os.X_OK):
        sys.exit("no %s: build first" % demo)
    with tempfile.NamedTemporaryFile(suffix=".body") as body:
        body.write(struct.pack(">BI", 0, 100) + bytes(i % 251 for i in range(100)))
        body.flush()
        kest, kest_port = start_reporting([demo, "serve", "--port", "0", "--tls_cert", CERT,
                                           "--tls_key", KEY])
        ng, ng_port = start_tls_nghttpd()
        try:
            kest_rate, kest_proto = h2load_tls(kest_port, body.name, args.requests)
            ng_rate, ng_proto = h2load_tls(ng_port, body.name, args.requests)
            started = time.monotonic()
            call = subprocess.run([demo, "call", "--target", "localhost:%d" % kest_port,
                                   "--calls", str(args.requests), "--concurrency", "64",
                                   "--tls_roots", CA], capture_output=True, text=True,
                                  timeout=600)
            call_seconds = time.monotonic() - started
            kest_hs = handshakes_per_second(kest_port, args.seconds)
            ng_hs = handshakes_per_second(ng_port, args.seconds)
        finally:
            stop(kest)
            ng.kill()
            ng.wait()
    print("h2load -n %d -c 8 -m 64, framed POSTs over TLS (req/s):" % args.requests)
    print("  kest_demo serve: %10.0f  (%s)" % (kest_rate, kest_proto))
    print("  nghttpd:         %10.0f  (%s; echo spills to files: no speed reference)" % (
        ng_rate, ng_proto))
    if call.returncode == 0:
        print("kest_demo call --tls_roots, %d calls, -C 64: %.0f calls/s" % (
            args.requests, args.requests / call_seconds))
    else:
        print("kest_demo call failed: %s" % call.stderr.strip())
    ratio = kest_hs / ng_hs if ng_hs else 0
    print("TLS 1.2 handshakes/s with ALPN h2: kest %.0f, nghttpd %.0f, ratio %.2f (goal >= 0.9)" % (
        kest_hs, ng_hs, ratio))


if __name__ == "__main__":
    main()
