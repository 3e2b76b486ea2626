"""Floods against `kest_h2_echo serve` that used to hold memory without bound: many tiny
messages on one stream, many streams at a zero window, a message announcing 4 GB, and
connections that never send the client preface. After each, a well-behaved call must
succeed; at the end the server's peak RSS (VmHWM) must stay under the bound.

Usage: h2_serve_floods.py PORT SERVER_PID MAX_HWM_KIB (0: no bound, sanitizer builds)
"""

import socket
import sys
import time

from hyperframe.frame import GoAwayFrame, HeadersFrame, RstStreamFrame, WindowUpdateFrame

from h2_rawpeer import Closed, RawConnection, check_echo_result, kest_message, raw_frame, request_headers

PORT = int(sys.argv[1])
SERVER_PID = int(sys.argv[2])
MAX_HWM_KIB = int(sys.argv[3])


def status_kib(field):
    with open("/proc/%d/status" % SERVER_PID) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def connect(settings=None):
    conn = RawConnection.connect(PORT, timeout=10)
    conn.handshake(settings)
    return conn


def well_behaved_call(what):
    conn = connect()
    payload = b"after " + what.encode()
    check_echo_result(conn.echo_call(1, [payload]), kest_message(payload), what)
    conn.close()


def drain(conn, seconds):
    """Reads and answers for a while; returns the frames, stopping at the end."""
    frames = []
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            frame = conn.read_frame(max(0.001, deadline - time.monotonic()))
            conn.answer(frame)
            if isinstance(frame, HeadersFrame):
                conn.decode(frame.data)
            frames.append(frame)
    except (TimeoutError, Closed):
        pass
    return frames


def flood_tiny_messages(read_responses):
    # Zero-length messages (5 bytes each) as fast as the windows allow, with the echoes
    # read and credited back (the server's reader keeps pace) or never read (its echo
    # stalls and its reader falls behind).
    conn = connect()
    conn.send(conn.headers_frame(1, request_headers()))
    chunk = kest_message(b"") * 3276  # 16380 bytes
    stream_window = 65535
    sent = 0
    deadline = time.monotonic() + 10
    while sent < 13 * 1024 * 1024 and time.monotonic() < deadline:
        if min(conn.send_window, stream_window) >= len(chunk):
            conn.send(conn.data_frame(1, chunk))
            conn.send_window -= len(chunk)
            stream_window -= len(chunk)
            sent += len(chunk)
            continue
        try:
            frame = conn.read_frame(0.2)
        except TimeoutError:
            continue  # no credit: the server waits for its reader
        except Closed:
            break
        conn.answer(frame)
        if isinstance(frame, WindowUpdateFrame) and frame.stream_id == 1:
            stream_window += frame.window_increment
        if isinstance(frame, HeadersFrame):
            conn.decode(frame.data)
        if read_responses and frame.type == 0 and frame.flow_controlled_length:
            n = frame.flow_controlled_length
            conn.send(WindowUpdateFrame(0, window_increment=n), WindowUpdateFrame(1, window_increment=n))
    conn.close()
    return "%d bytes of zero-length messages" % sent


def flood_tiny_messages_read():
    return flood_tiny_messages(True)


def flood_tiny_messages_unread():
    return flood_tiny_messages(False)


def flood_streams():
    # A zero initial window for the server's responses, and streams opened far beyond
    # any limit: the server takes on 100 and refuses the rest.
    conn = connect({4: 0})
    accepted, refused = set(), 0
    opened = 0
    ended = False

    def take(frames):
        nonlocal refused, ended
        for frame in frames:
            if isinstance(frame, HeadersFrame):
                accepted.add(frame.stream_id)
            elif isinstance(frame, RstStreamFrame) and frame.error_code == 7:
                refused += 1
            elif isinstance(frame, GoAwayFrame):
                ended = True
    while opened < 20000 and not ended:
        burst = b""
        for _ in range(500):
            burst += raw_frame(1, 0x4, 1 + 2 * opened, conn.encoder.encode(request_headers()))
            opened += 1
        try:
            conn.send_raw(burst)
        except (BrokenPipeError, ConnectionResetError):
            break
        take(drain(conn, 0.05))
    take(drain(conn, 1))
    conn.close()
    if not accepted or len(accepted) > 100:
        raise AssertionError("%d of %d streams taken on" % (len(accepted), opened))
    return "%d streams opened, %d taken on, %d refused" % (opened, len(accepted), refused)


def flood_big_prefix():
    # A message announcing 4 GB - 1: the server refuses it before reading it, and until
    # then grants no more than its lookahead and the cap ahead of the reader.
    conn = connect()
    conn.send(conn.headers_frame(1, request_headers()),
              conn.data_frame(1, b"\0" + (0xffffffff).to_bytes(4, "big")))
    frames = drain(conn, 2)
    granted = sum(f.window_increment for f in frames if isinstance(f, WindowUpdateFrame) and f.stream_id == 1)
    ended = [f for f in frames if f.stream_id == 1 and (isinstance(f, RstStreamFrame) or
                                                       (isinstance(f, HeadersFrame) and "END_STREAM" in f.flags))]
    conn.close()
    if not ended:
        raise AssertionError("a 4 GB message was not refused")
    if granted > 2 * 1024 * 1024:
        raise AssertionError("%d bytes of credit for a 4 GB message" % granted)
    # Under the serve limit: the credit still stays within the cap ahead of the reader.
    conn = connect()
    conn.send(conn.headers_frame(1, request_headers()),
              conn.data_frame(1, b"\0" + (50 * 1024 * 1024).to_bytes(4, "big")))
    frames = drain(conn, 1)
    big = sum(f.window_increment for f in frames if isinstance(f, WindowUpdateFrame) and f.stream_id == 1)
    conn.close()
    if big > 65535 + 1024 * 1024 + 65535:
        raise AssertionError("%d bytes of credit ahead of the reader for a 50 MiB message" % big)
    return "4 GB message refused, %d bytes of credit given; %d for a 50 MiB one" % (granted, big)


def flood_silent_connections(count=300, wait=30):
    # Connections that never send the preface: closed after 20 s.
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        socks.append(s)
    well_behaved_call("silent connections open")
    deadline = time.monotonic() + wait
    open_socks = list(socks)
    while open_socks and time.monotonic() < deadline:
        still = []
        for s in open_socks:
            s.settimeout(0.01)
            try:
                if s.recv(65536) == b"":
                    continue  # closed by the server
                still.append(s)
            except socket.timeout:
                still.append(s)
            except OSError:
                pass
        open_socks = still
        time.sleep(0.2)
    for s in socks:
        s.close()
    if open_socks:
        raise AssertionError("%d of %d silent connections still open after %d s" % (len(open_socks), count, wait))
    return "%d silent connections closed by the server" % count


FLOODS = [flood_tiny_messages_read, flood_tiny_messages_unread, flood_streams, flood_big_prefix, flood_silent_connections]


def main():
    for flood in FLOODS:
        try:
            print("ok: %s: %s, VmHWM %d KiB" % (flood.__name__, flood(), status_kib("VmHWM")))
            well_behaved_call(flood.__name__)
        except (AssertionError, TimeoutError, Closed, OSError) as e:
            print("FAIL: %s: %s: %s" % (flood.__name__, type(e).__name__, e))
            return 1
        sys.stdout.flush()
    hwm = status_kib("VmHWM")
    if MAX_HWM_KIB and hwm > MAX_HWM_KIB:
        print("FAIL: peak RSS %d KiB above %d KiB" % (hwm, MAX_HWM_KIB))
        return 1
    print("ok: peak RSS %d KiB%s" % (hwm, "" if MAX_HWM_KIB else " (not bounded in this build)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
