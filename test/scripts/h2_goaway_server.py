"""A frame-level server for our client transport: GOAWAY with a low last stream id.

Usage: h2_goaway_server.py TOOL
Runs `TOOL call` with 5 concurrent calls against itself. Once all five requests are in,
it sends GOAWAY with last stream id 1 and only then answers stream 1. Stream 1 must
succeed and the four higher calls must fail within a second of the GOAWAY, while the
connection stays open.
"""

import select
import socket
import subprocess
import sys
import time

from hyperframe.frame import DataFrame, GoAwayFrame, HeadersFrame, SettingsFrame

from h2_rawpeer import NO_ERROR, RawConnection

CALLS = 5


class TooSlow(AssertionError):
    """Right outcome, too late: exit 3, so that a loaded machine can retry."""


def main():
    tool = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    port = listener.getsockname()[1]
    client = subprocess.Popen(
        [tool, "call", "--target", "127.0.0.1:%d" % port, "--calls", str(CALLS),
         "--concurrency", str(CALLS), "--bytes", "10"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        sock, _ = listener.accept()
        conn = RawConnection(sock, timeout=10)
        conn._fill(24, time.monotonic() + 10)
        if conn.buf[:24] != b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n":
            raise AssertionError("no client preface: %r" % conn.buf[:24])
        conn.buf = conn.buf[24:]
        conn.send(SettingsFrame(0))
        bodies = {}
        ended = set()
        while len(ended) < CALLS:
            frame = conn.read_frame()
            conn.answer(frame)
            if isinstance(frame, HeadersFrame):
                conn.decode(frame.data)
                bodies.setdefault(frame.stream_id, b"")
            if isinstance(frame, DataFrame):
                bodies[frame.stream_id] = bodies.get(frame.stream_id, b"") + frame.data
            if isinstance(frame, (HeadersFrame, DataFrame)) and "END_STREAM" in frame.flags:
                ended.add(frame.stream_id)
        if sorted(ended) != [1, 3, 5, 7, 9]:
            raise AssertionError("streams %r" % sorted(ended))
        conn.send(GoAwayFrame(0, last_stream_id=1, error_code=NO_ERROR,
                              additional_data=b"going away"))
        sent_at = time.monotonic()
        conn.send(conn.headers_frame(1, [(":status", "200"),
                                         ("content-type", "application/kest")]),
                  conn.data_frame(1, bodies[1]),
                  conn.headers_frame(1, [("kest-status", "0")], end_stream=True))
        # Keep the connection open and read while the client decides; the time is
        # taken when its summary line arrives.
        line = b""
        printed_at = None
        readers = [sock, client.stdout]
        while printed_at is None and time.monotonic() - sent_at < 5:
            ready, _, _ = select.select(readers, [], [], 0.05)
            if client.stdout in ready:
                line = client.stdout.readline()
                printed_at = time.monotonic()
            if sock in ready:
                try:
                    if not sock.recv(65536):
                        readers.remove(sock)
                except ConnectionResetError:
                    readers.remove(sock)
        out, err = client.communicate(timeout=15)
        out = (line + out).decode().strip()
        if out != "calls: 1 ok, 4 failed" or client.returncode != 1:
            raise AssertionError("client printed %r, exit %r; stderr %s" % (
                out, client.returncode, err.decode()[-2000:]))
        elapsed = printed_at - sent_at
        if elapsed > 1.0:
            raise TooSlow("the higher calls took %.2fs to fail" % elapsed)
        print("ok: GOAWAY last stream 1: stream 1 done, 4 calls failed in %.3fs" % elapsed)
        sock.close()
        return 0
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
        listener.close()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except TooSlow as e:
        print("FAIL: %s" % e, file=sys.stderr)
        sys.exit(3)
    except (AssertionError, TimeoutError, OSError) as e:
        print("FAIL: %s" % e, file=sys.stderr)
        sys.exit(1)
