#!/usr/bin/python3
"""Parsing plus the RS256 check of one token: kest_jwt_verify_with_key against PyJWT's
decode, on the same token and key in the same run.

Usage: jwt_verify_vs_pyjwt.py BUILD_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import jwt

HERE = os.path.dirname(os.path.abspath(__file__))
AUDIENCE = "https://svc.test/pkg.Service"


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "test", "scripts",
                                                         "jwt_tokens.py"), d, "x@sa.test",
                        AUDIENCE], check=True)
        token = json.load(open(os.path.join(d, "tokens.json")))["rs256"]
        with open(os.path.join(d, "rs256.txt"), "w") as f:
            f.write(token + "\n")
        cert = open(os.path.join(d, "cert.pem")).read()
        from cryptography import x509
        key = x509.load_pem_x509_certificate(cert.encode()).public_key()
        n = 0
        start = time.perf_counter()
        while time.perf_counter() - start < 2.0:
            jwt.decode(token, key, algorithms=["RS256"], audience=AUDIENCE)
            n += 1
        pyjwt_rate = n / (time.perf_counter() - start)
        env = dict(os.environ, KEST_BENCH_JWT_DIR=d, KEST_BENCH_JWT_AUDIENCE=AUDIENCE)
        out = subprocess.run([os.path.join(build, "bin", "credentials_bench"),
                              "--benchmark_filter=BM_JwtVerifyWithKey",
                              "--benchmark_format=json"], env=env, check=True,
                             capture_output=True, text=True).stdout
        bench = json.loads(out)["benchmarks"][0]
        scale = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1.0}[bench["time_unit"]]
        kest_rate = scale / bench["real_time"]
    print("PyJWT decode:             %8.0f verifications/s" % pyjwt_rate)
    print("kest_jwt_verify_with_key: %8.0f verifications/s (%.1fx)" %
          (kest_rate, kest_rate / pyjwt_rate))


if __name__ == "__main__":
    main()
