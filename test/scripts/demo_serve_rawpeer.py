"""Frame-level checks of `kest_demo serve`: a request that names its host with "host"
only is served like any other, and one without "te" is refused (the server logs
"Missing te trailers header") without taking a request, after which the connection
still serves."""

import argparse
import sys

from h2_rawpeer import RawConnection, kest_message, request_headers


def echo_call(conn, stream_id, headers):
    conn.send_headers(stream_id, headers)
    conn.send(conn.data_frame(stream_id, kest_message(b"hello"), end_stream=True))
    return conn.read_response(stream_id)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    conn = RawConnection.connect(args.port)
    conn.handshake()

    host_only = [h for h in request_headers() if h[0] != ":authority"] + [("host", "example")]
    r = echo_call(conn, 1, host_only)
    if r["rst"] is not None or r["data"] != kest_message(b"hello") or \
            ("kest-status", "0") not in (r["trailers"] or []):
        raise AssertionError("host-only request: %r" % (r,))
    print("ok: a request with \"host\" only is served")

    no_te = [h for h in request_headers() if h[0] != "te"]
    r = echo_call(conn, 3, no_te)
    if r["rst"] is None:
        raise AssertionError("request without te was not reset: %r" % (r,))
    r = echo_call(conn, 5, request_headers())
    if r["data"] != kest_message(b"hello"):
        raise AssertionError("call after the refused one: %r" % (r,))
    print("ok: a request without te is reset and the connection still serves")
    conn.close()


if __name__ == "__main__":
    try:
        main()
    except (AssertionError, TimeoutError) as e:
        print("FAIL: %s" % e, file=sys.stderr)
        sys.exit(1)
