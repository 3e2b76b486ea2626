"""A graceful stop of `kest_h2_echo serve` seen by a client with a call in flight.

Usage: h2_serve_shutdown.py PORT SERVER_PID
On SIGTERM the server must send GOAWAY NO_ERROR whose last stream id is the call's
(not 0), refuse a stream opened after it, let the call finish, and then close.
"""

import os
import signal
import sys

from hyperframe.frame import GoAwayFrame, RstStreamFrame

from h2_rawpeer import NO_ERROR, Closed, RawConnection, check_echo_result, kest_message, request_headers

REFUSED_STREAM = 7


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    conn = RawConnection.connect(port, timeout=10)
    conn.handshake()
    # Stream 1 is accepted and half done: its message is not complete yet.
    body = kest_message(b"in flight across the shutdown")
    conn.send(conn.headers_frame(1, request_headers()), conn.data_frame(1, body[:10]))
    seen = conn.read_until(lambda f: f.stream_id == 1 and f.type == 1)  # accepted
    response_headers = conn.decode(seen[-1].data)
    os.kill(pid, signal.SIGTERM)
    goaway = conn.read_until(lambda f: isinstance(f, GoAwayFrame))[-1]
    if goaway.error_code != NO_ERROR or goaway.last_stream_id != 1:
        raise AssertionError("GOAWAY code %d, last stream id %d; expected NO_ERROR, 1" % (
            goaway.error_code, goaway.last_stream_id))
    # A stream above the last id is refused with RST_STREAM REFUSED_STREAM.
    conn.send(conn.headers_frame(3, request_headers()),
              conn.data_frame(3, kest_message(b"too late"), end_stream=True))
    conn.send(conn.data_frame(1, body[10:], end_stream=True))
    result = conn.read_response(1, headers=response_headers)
    refused = False

    def check_stream_3(frame):
        nonlocal refused
        if frame.stream_id != 3:
            return
        if not (isinstance(frame, RstStreamFrame) and frame.error_code == REFUSED_STREAM):
            raise AssertionError("stream 3 after GOAWAY got %r" % (frame,))
        refused = True
    # read_response reads past frames of stream 3; look for them among what it saw.
    for frame in result["frames"]:
        check_stream_3(frame)
    check_echo_result(result, body, "the call in flight")
    try:
        while True:
            check_stream_3(conn.read_frame(10))
    except Closed:
        pass
    if not refused:
        raise AssertionError("stream 3 after GOAWAY was not refused")
    print("ok: GOAWAY NO_ERROR last stream 1, stream 3 refused, the call in flight finished, then closed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, TimeoutError, OSError) as e:
        print("FAIL: %s" % e, file=sys.stderr)
        sys.exit(1)
