"""A server for client-channel tests: listens on 127.0.0.1:PORT, answers the first
request's HEADERS with ":status" 404 (and nothing else), and exits with 0 once the
client resets that stream (3 otherwise). Ends after one connection or ten seconds."""

import socket
import sys
import os
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from h2_rawpeer import PREFACE, RawConnection  # noqa: E402
from hyperframe.frame import HeadersFrame, RstStreamFrame, SettingsFrame  # noqa: E402


def main():
    port = int(sys.argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(10.0)
    # Probes that only check the port close without a preface: skip them.
    while True:
        sock, _ = listener.accept()
        conn = RawConnection(sock, timeout=10.0)
        try:
            conn._fill(len(PREFACE), time.monotonic() + 10.0)
        except Exception:  # noqa: BLE001
            conn.close()
            continue
        if conn.buf[:len(PREFACE)] == PREFACE:
            break
        conn.close()
    conn.buf = conn.buf[len(PREFACE):]
    conn.send(SettingsFrame(0))
    frames = conn.read_until(lambda f: isinstance(f, HeadersFrame))
    stream_id = frames[-1].stream_id
    conn.send_headers(stream_id, [(":status", "404")])
    try:
        conn.read_until(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == stream_id)
        reset = True
    except Exception:  # noqa: BLE001
        reset = False
    conn.close()
    sys.exit(0 if reset else 3)


if __name__ == "__main__":
    main()
