"""Our server transport (`kest_h2_echo serve`) driven frame by frame.

Usage: h2_server_frames.py PORT SERVER_PID [SERVER_STDERR_FILE]
Each case uses its own connection; after each, the server must still be running and
answer a normal call on a new connection.
"""

import os
import socket
import sys
import time

from hyperframe.frame import (GoAwayFrame, HeadersFrame, PingFrame, PriorityFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

from h2_rawpeer import (ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR,
                        PROTOCOL_ERROR, Closed, RawConnection, check_echo_result,
                        kest_message, raw_frame, request_headers)

PORT = int(sys.argv[1])
SERVER_PID = int(sys.argv[2])
SERVER_LOG = sys.argv[3] if len(sys.argv) > 3 else None  # the server's standard error


STREAM_CLOSED = 5
CANCEL = 8

def connect(**kwargs):
    conn = RawConnection.connect(PORT, **kwargs)
    conn.handshake()
    return conn


def expect_goaway(conn, codes, debug=None, timeout=5):
    """Reads until GOAWAY; it must carry one of codes, and the connection must end."""
    try:
        frames = conn.read_until(lambda f: isinstance(f, GoAwayFrame), timeout)
    except Closed:
        raise AssertionError("connection closed without GOAWAY")
    goaway = frames[-1]
    if goaway.error_code not in codes:
        raise AssertionError("GOAWAY code %d, expected %r" % (goaway.error_code, codes))
    if debug is not None and goaway.additional_data != debug:
        raise AssertionError("GOAWAY debug data %r" % goaway.additional_data)
    expect_closed(conn)
    return goaway


def expect_closed(conn, timeout=5):
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            conn.read_frame(max(0.0, deadline - time.monotonic()))
    except Closed:
        return
    except TimeoutError:
        pass
    raise AssertionError("connection still open after %ss" % timeout)


def expect_ping_echo(conn, opaque=b"kestping"):
    ping = PingFrame(0)
    ping.opaque_data = opaque
    conn.send(ping)
    frames = conn.read_until(lambda f: isinstance(f, PingFrame) and "ACK" in f.flags)
    if frames[-1].opaque_data != opaque:
        raise AssertionError("PING ACK carries %r" % frames[-1].opaque_data)


def echo_works(conn, stream_id, what):
    payload = b"after " + what.encode()
    result = conn.echo_call(stream_id, [payload])
    check_echo_result(result, kest_message(payload), what)


def server_alive():
    try:
        os.kill(SERVER_PID, 0)
    except OSError:
        raise AssertionError("the server process is gone")
    conn = connect()
    echo_works(conn, 1, "liveness check")
    conn.close()


def settings(values):
    frame = SettingsFrame(0)
    frame.settings = values
    return frame


# Settings table: values the server must accept (and acknowledge) or refuse with GOAWAY.
SETTINGS_CASES = [
    # (name, {id: value}, None for accepted, or the GOAWAY code)
    ("HEADER_TABLE_SIZE 0", {1: 0}, None),
    ("HEADER_TABLE_SIZE max", {1: 0xffffffff}, None),
    ("ENABLE_PUSH 0", {2: 0}, None),
    ("ENABLE_PUSH 1", {2: 1}, None),
    ("ENABLE_PUSH 2", {2: 2}, PROTOCOL_ERROR),
    ("MAX_CONCURRENT_STREAMS 0", {3: 0}, None),
    ("INITIAL_WINDOW_SIZE 2^31-1", {4: 0x7fffffff}, None),
    ("INITIAL_WINDOW_SIZE 2^31", {4: 0x80000000}, FLOW_CONTROL_ERROR),
    ("MAX_FRAME_SIZE 16384", {5: 16384}, None),
    ("MAX_FRAME_SIZE 16777215", {5: 16777215}, None),
    ("MAX_FRAME_SIZE 100", {5: 100}, PROTOCOL_ERROR),
    ("MAX_FRAME_SIZE 16777216", {5: 16777216}, PROTOCOL_ERROR),
    ("MAX_HEADER_LIST_SIZE 2^31 (clamped)", {6: 0x80000000}, None),
    ("unknown id 9", {9: 5}, None),
    ("unknown id 0", {0: 5}, None),
]


def case_settings_table():
    for name, values, refusal in SETTINGS_CASES:
        conn = connect()
        conn.send(settings(values))
        if refusal is None:
            conn.read_until(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)
            echo_works(conn, 1, name)
        else:
            try:
                expect_goaway(conn, [refusal], debug=b"HTTP2 settings error")
            except AssertionError as e:
                raise AssertionError("%s: %s" % (name, e))
        conn.close()
    return "%d settings cases" % len(SETTINGS_CASES)


def case_bad_frames():
    # Frame-format errors end the connection with GOAWAY.
    cases = [
        ("SETTINGS of 7 bytes", bytes([0, 0, 7, 4, 0, 0, 0, 0, 0]) + bytes(7)),
        ("SETTINGS ACK with payload", bytes([0, 0, 6, 4, 1, 0, 0, 0, 0]) + bytes(6)),
        ("PING of 7 bytes", bytes([0, 0, 7, 6, 0, 0, 0, 0, 0]) + bytes(7)),
        ("WINDOW_UPDATE of 0", bytes([0, 0, 4, 8, 0, 0, 0, 0, 0]) + bytes(4)),
        ("GOAWAY of 4 bytes", bytes([0, 0, 4, 7, 0, 0, 0, 0, 0]) + bytes(4)),
    ]
    for name, raw in cases:
        conn = connect()
        conn.send_raw(raw)
        try:
            expect_goaway(conn, [PROTOCOL_ERROR, FRAME_SIZE_ERROR])
        except AssertionError as e:
            raise AssertionError("%s: %s" % (name, e))
        conn.close()
    return "%d malformed frames" % len(cases)


def case_ping():
    conn = connect()
    for i in range(10):
        expect_ping_echo(conn, bytes([i]) * 8)
    echo_works(conn, 1, "pings")
    conn.close()
    return "PING echoed with ACK"


def case_unknown_and_priority():
    conn = connect()
    conn.send_raw(raw_frame(0xfa, 0xff, 0, b"unknown"))
    conn.send(PriorityFrame(3, depends_on=0, stream_weight=200),
              PriorityFrame(5, depends_on=3, stream_weight=1))
    conn.send_raw(raw_frame(0x20, 0, 7, b"x" * 100))
    expect_ping_echo(conn)
    # In the middle of a call, between HEADERS and DATA, as standard clients do.
    payload = b"between frames"
    conn.send(conn.headers_frame(9, request_headers()),
              PriorityFrame(9, depends_on=3, stream_weight=16))
    conn.send_raw(raw_frame(0xfb, 0, 9, b"?"))
    conn.send(conn.data_frame(9, kest_message(payload), end_stream=True))
    check_echo_result(conn.read_response(9), kest_message(payload), "call around priority")
    conn.close()
    return "unknown frame types and PRIORITY skipped"


def case_stream_id_attack():
    # HEADERS 5, WINDOW_UPDATE on 1 (idle), HEADERS 3 (lower than the highest opened):
    # the server must survive, keep its HPACK state and carry on.
    conn = connect()
    conn.send(conn.headers_frame(5, request_headers(extra=[("x-attack", "five")])),
              WindowUpdateFrame(1, window_increment=100),
              conn.headers_frame(3, request_headers(extra=[("x-attack", "three")]),
                                 end_stream=True))
    conn.send(conn.data_frame(5, kest_message(b"five"), end_stream=True))
    result = conn.read_response(5)
    check_echo_result(result, kest_message(b"five"), "stream 5 of the attack")
    for frame in result["frames"]:
        if frame.stream_id == 3 and not isinstance(frame, RstStreamFrame):
            raise AssertionError("stream 3 (below the highest opened) answered with %r" % (frame,))
    # The HPACK table must still agree: stream 7 reuses the indexed headers of both.
    conn.send(conn.headers_frame(7, request_headers(extra=[("x-attack", "three"),
                                                            ("x-attack", "five")])))
    conn.send(conn.data_frame(7, kest_message(b"seven"), end_stream=True))
    result = conn.read_response(7)
    if "goaway" in result:
        raise AssertionError("GOAWAY after the attack")
    check_echo_result(result, kest_message(b"seven"), "stream 7 after the attack")
    conn.close()
    return "HEADERS 5, WINDOW_UPDATE 1, HEADERS 3 handled"


def case_header_block_caps():
    # A header block beyond the HPACK caps ends the connection with ENHANCE_YOUR_CALM:
    # one 100 KB value over HEADERS and CONTINUATION frames, and a list of many headers.
    cases = [
        ("one 100 KB value", request_headers(extra=[("x-big", "v" * 100000)])),
        ("3000 headers", request_headers(extra=[("x-h%d" % i, "%040d" % i) for i in range(3000)])),
    ]
    for name, headers in cases:
        conn = connect()
        block = conn.encoder.encode(headers)
        frames = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        raw = b""
        for i, piece in enumerate(frames):
            flags = 0x4 if i == len(frames) - 1 else 0
            raw += raw_frame(1 if i == 0 else 9, flags | (0x1 if i == 0 else 0), 1, piece)
        try:
            conn.send_raw(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass  # ended before it read all: the GOAWAY is still expected
        try:
            expect_goaway(conn, [ENHANCE_YOUR_CALM])
        except AssertionError as e:
            raise AssertionError("%s: %s" % (name, e))
        conn.close()
    return "header blocks past the caps end the connection with GOAWAY ENHANCE_YOUR_CALM"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def log_size():
    return os.path.getsize(SERVER_LOG) if SERVER_LOG else 0


def case_ping_flood():
    # Under load the server may not have taken in the last burst when it ends the
    # connection; the reset then destroys the GOAWAY. One slower retry rules that out.
    try:
        return ping_flood(0.005)
    except ResetBeforeGoaway:
        return ping_flood(0.05) + " (second try, slower)"


class ResetBeforeGoaway(AssertionError):
    pass


def ping_flood(pause):
    # A peer that never reads: its small receive buffer fills, the server's PING ACKs
    # queue up, and the server must end the connection rather than grow without end.
    # Bursts stay below one read of the server, and the flood stops as soon as the
    # server logs (it ends the connection): a server that closes with unread input
    # resets the connection, and the reset would destroy the GOAWAY in flight.
    before = rss_kib(SERVER_PID)
    log_start = log_size()
    conn = RawConnection.connect(PORT, timeout=10, rcvbuf=4096)
    conn.client_preface()
    ping = PingFrame(0)
    ping.opaque_data = b"floodfld"
    burst = ping.serialize() * 400
    limit = 2000000  # pings: far beyond any sound cap
    sent = 0
    max_rss = before
    deadline = time.monotonic() + 60
    conn.sock.settimeout(5)
    while sent < limit and time.monotonic() < deadline:
        try:
            conn.sock.sendall(burst)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            break
        sent += 400
        time.sleep(pause)
        if log_size() != log_start:
            break
        if sent % 40000 == 0:
            max_rss = max(max_rss, rss_kib(SERVER_PID))
    max_rss = max(max_rss, rss_kib(SERVER_PID))
    goaway = None
    closed = False
    try:
        while True:
            frame = conn.read_frame(10)
            if isinstance(frame, GoAwayFrame):
                goaway = frame
    except Closed as e:
        closed = True
        reset = "reset" in str(e)
    except TimeoutError:
        pass
    conn.close()
    if not closed:
        raise AssertionError("the connection survived %d unread PINGs" % sent)
    if goaway is None and reset:
        raise ResetBeforeGoaway("connection reset before any GOAWAY")
    if goaway is None or goaway.error_code != ENHANCE_YOUR_CALM:
        raise AssertionError("no GOAWAY ENHANCE_YOUR_CALM before the end (%r)" % (goaway,))
    grown = max_rss - before
    if grown > 64 * 1024:
        raise AssertionError("server grew by %d KiB during the flood" % grown)
    return "PING flood ended with GOAWAY after %d PINGs, server grew %d KiB" % (sent, grown)


def case_data_on_reset_streams():
    # Streams the server resets ("/fail") while the client still uploads: the DATA
    # that follows must not use up the connection window for good.
    conn = connect()
    chunk = b"\0" * 16000
    per_stream = 4  # 64000 bytes, within the stream's initial window
    total = 0
    stream_id = 1
    while total <= 2 * 1024 * 1024 + 100000:
        conn.send(conn.headers_frame(stream_id, request_headers("/fail")))
        result = conn.read_response(stream_id)
        if result["rst"] is None and not result["headers"]:
            raise AssertionError("/fail on stream %d: %r" % (stream_id, result))
        for _ in range(per_stream):
            deadline = time.monotonic() + 5
            while conn.send_window < len(chunk):
                if time.monotonic() > deadline:
                    raise AssertionError("connection window stalled after %d bytes on "
                                         "reset streams" % total)
                conn.answer(conn.read_frame(max(0.0, deadline - time.monotonic())))
            conn.send(conn.data_frame(stream_id, chunk))
            conn.send_window -= len(chunk)
            total += len(chunk)
        stream_id += 2
    payload = b"y" * 100000
    body = kest_message(payload)
    # The new call needs more than the first window's worth of connection credit.
    conn.send(conn.headers_frame(stream_id, request_headers()))
    sent = 0
    deadline = time.monotonic() + 10
    while sent < len(body):
        n = min(16384, len(body) - sent, conn.send_window)
        if n <= 0:
            if time.monotonic() > deadline:
                raise AssertionError("no connection credit for the call after the reset streams")
            conn.answer(conn.read_frame(max(0.0, deadline - time.monotonic())))
            continue
        conn.send(conn.data_frame(stream_id, body[sent:sent + n], end_stream=sent + n == len(body)))
        conn.send_window -= n
        sent += n
    check_echo_result(conn.read_response(stream_id, timeout=10), body, "call after reset streams")
    conn.close()
    return "%d bytes of DATA on reset streams, then a call" % total


def read_decoding(conn, deadline):
    """One frame, answered; header blocks are decoded to keep the HPACK table in step."""
    frame = conn.read_frame(max(0.0, deadline - time.monotonic()))
    conn.answer(frame)
    if isinstance(frame, HeadersFrame):
        conn.decode(frame.data)
    return frame


def case_data_on_cancelled_streams():
    # Calls the client cancels at once while their upload is on the way (RST_STREAM
    # CANCEL, then DATA): the server must still give the connection window back.
    conn = connect()
    chunk = b"z" * 16384
    total = 0
    stream_id = 1
    while total < 3 * 1024 * 1024:
        conn.send(conn.headers_frame(stream_id, request_headers()),
                  RstStreamFrame(stream_id, error_code=CANCEL))
        for _ in range(3):  # 48 KiB, within the stream's initial window
            deadline = time.monotonic() + 10
            while conn.send_window < len(chunk):
                if time.monotonic() > deadline:
                    raise AssertionError("connection window stalled after %d bytes on "
                                         "cancelled streams" % total)
                read_decoding(conn, deadline)
            conn.send(conn.data_frame(stream_id, chunk))
            conn.send_window -= len(chunk)
            total += len(chunk)
        stream_id += 2
    # Frames still due for the cancelled streams (their headers, resets) come first.
    body = kest_message(b"after the cancelled streams")
    conn.send(conn.headers_frame(stream_id, request_headers()),
              conn.data_frame(stream_id, body, end_stream=True))
    check_echo_result(conn.read_response(stream_id, timeout=10), body, "call after cancelled streams")
    conn.close()
    return "%d bytes of DATA on cancelled streams, then a call" % total


def case_message_prefixes():
    conn = connect()
    sid = 1
    # Split across frames, also inside the prefix.
    payload = bytes(range(256)) * 4
    body = kest_message(payload)
    conn.send(conn.headers_frame(sid, request_headers()))
    for piece in (body[:2], body[2:7], body[7:500], body[500:]):
        conn.send(conn.data_frame(sid, piece))
    conn.send(conn.data_frame(sid, b"", end_stream=True))
    check_echo_result(conn.read_response(sid), body, "message split across frames")
    # Several in one frame, and zero length ones among them.
    sid += 2
    body = kest_message(b"one") + kest_message(b"") + kest_message(b"three" * 100) + kest_message(b"")
    conn.send(conn.headers_frame(sid, request_headers()), conn.data_frame(sid, body, end_stream=True))
    check_echo_result(conn.read_response(sid), body, "several messages in one frame")
    # The compressed flag travels with the message and comes back unchanged.
    sid += 2
    body = kest_message(b"compressed?", flag=1) + kest_message(b"plain")
    conn.send(conn.headers_frame(sid, request_headers()), conn.data_frame(sid, body, end_stream=True))
    check_echo_result(conn.read_response(sid), body, "compressed flag")
    # Zero length alone.
    sid += 2
    conn.send(conn.headers_frame(sid, request_headers()),
              conn.data_frame(sid, kest_message(b""), end_stream=True))
    check_echo_result(conn.read_response(sid), kest_message(b""), "zero-length message")
    # Padded DATA and HEADERS.
    sid += 2
    headers = conn.headers_frame(sid, request_headers())
    headers.flags.add("PADDED")
    headers.pad_length = 17
    conn.send(headers, conn.data_frame(sid, kest_message(b"padded"), end_stream=True, pad_length=33))
    check_echo_result(conn.read_response(sid), kest_message(b"padded"), "padded frames")
    # Flag byte 2: a stream error, the connection lives on.
    sid += 2
    conn.send(conn.headers_frame(sid, request_headers()),
              conn.data_frame(sid, kest_message(b"bad", flag=2), end_stream=True))
    result = conn.read_response(sid)
    if result["rst"] is None:
        raise AssertionError("flag byte 2: stream not reset (%r)" % (result,))
    # Truncated at END_STREAM: the stream must fail, not hang.
    sid += 2
    conn.send(conn.headers_frame(sid, request_headers()),
              conn.data_frame(sid, kest_message(b"x" * 100)[:30], end_stream=True))
    result = conn.read_response(sid, timeout=5)
    trailers = dict(result["trailers"] or result["headers"] or [])
    if result["rst"] is None and trailers.get("kest-status", "0") == "0":
        raise AssertionError("truncated message: stream did not fail (%r)" % (result,))
    sid += 2
    echo_works(conn, sid, "prefix cases")
    conn.close()
    return "message prefixes: split, several, compressed flag, zero, padded, flag 2, truncated"


def goaway_or_rst(conn, timeout=5):
    """The first GOAWAY or RST_STREAM the server sends, answering and decoding the rest."""
    deadline = time.monotonic() + timeout
    while True:
        frame = read_decoding(conn, deadline)
        if isinstance(frame, (GoAwayFrame, RstStreamFrame)):
            return frame


def u32(v):
    return v.to_bytes(4, "big")


# Protocol errors (RFC 9113 sections 5.1, 5.4, 6, 8.1) and their answers: each row is
# (name, frames after the handshake, answer) with answer ("goaway", code) for the
# connection or ("rst", stream, code) for one stream; None: served normally. The
# frames are built by a function of the row's connection (its HPACK encoder).
def h(conn, sid, flags=0x4):
    return raw_frame(1, flags, sid, conn.encoder.encode(request_headers()))


def trailers(conn, sid, flags):
    return raw_frame(1, flags, sid, conn.encoder.encode([("x-trailer", "t")]))


def data(sid, flags=0):
    return raw_frame(0, flags, sid, kest_message(b"x"))


def continuation(conn, n):
    return (raw_frame(1, 0, 1, conn.encoder.encode(request_headers())) + raw_frame(9, 0, 1, b"") * (n - 1) +
            raw_frame(9, 0x4, 1, b""))


PROTOCOL_ERROR_ROWS = [
    ("trailers without END_STREAM", lambda c: h(c, 1) + trailers(c, 1, 0x4) + data(1), ("rst", 1, PROTOCOL_ERROR)),
    ("DATA after trailers", lambda c: h(c, 1) + trailers(c, 1, 0x5) + data(1), ("rst", 1, STREAM_CLOSED)),
    ("DATA after END_STREAM", lambda c: h(c, 1, 0x5) + data(1), ("rst", 1, STREAM_CLOSED)),
    ("8 CONTINUATION frames", lambda c: continuation(c, 8) + data(1, 0x1), None),
    ("9 CONTINUATION frames", lambda c: continuation(c, 9), ("goaway", ENHANCE_YOUR_CALM)),
    ("PING on a stream", lambda c: raw_frame(6, 0, 1, b"12345678"), ("goaway", PROTOCOL_ERROR)),
    ("GOAWAY on a stream", lambda c: raw_frame(7, 0, 1, u32(0) + u32(0)), ("goaway", PROTOCOL_ERROR)),
    ("DATA on stream 0", lambda c: data(0), ("goaway", PROTOCOL_ERROR)),
    ("HEADERS on stream 0", lambda c: h(c, 0), ("goaway", PROTOCOL_ERROR)),
    ("RST_STREAM on stream 0", lambda c: raw_frame(3, 0, 0, u32(CANCEL)), ("goaway", PROTOCOL_ERROR)),
    ("PRIORITY on stream 0", lambda c: raw_frame(2, 0, 0, u32(1) + b"\x10"), ("goaway", PROTOCOL_ERROR)),
    ("even client stream id", lambda c: h(c, 2), ("goaway", PROTOCOL_ERROR)),
    ("DATA on an idle stream", lambda c: h(c, 1) + data(7), ("goaway", PROTOCOL_ERROR)),
    ("RST_STREAM on an idle stream", lambda c: raw_frame(3, 0, 7, u32(CANCEL)), ("goaway", PROTOCOL_ERROR)),
    ("WINDOW_UPDATE on an idle stream", lambda c: raw_frame(8, 0, 7, u32(1)), ("goaway", PROTOCOL_ERROR)),
    ("frame over SETTINGS_MAX_FRAME_SIZE", lambda c: raw_frame(0xfa, 0, 0, bytes(16385)), ("goaway", FRAME_SIZE_ERROR)),
    ("connection window past 2^31-1", lambda c: raw_frame(8, 0, 0, u32(0x7fffffff)), ("goaway", FLOW_CONTROL_ERROR)),
    ("stream window past 2^31-1", lambda c: h(c, 1) + raw_frame(8, 0, 1, u32(0x7fffffff)),
     ("rst", 1, FLOW_CONTROL_ERROR)),
]


def case_protocol_errors_table():
    for name, frames, answer in PROTOCOL_ERROR_ROWS:
        conn = connect()
        try:
            conn.send_raw(frames(conn))
            if answer is None:
                check_echo_result(conn.read_response(1), kest_message(b"x"), name)
            elif answer[0] == "goaway":
                expect_goaway(conn, [answer[1]])
            else:
                frame = goaway_or_rst(conn)
                if not isinstance(frame, RstStreamFrame) or (frame.stream_id, frame.error_code) != answer[1:]:
                    raise AssertionError("got %r, expected RST_STREAM %r" % (frame, answer[1:]))
                echo_works(conn, 3, name)  # the connection goes on
        except (AssertionError, TimeoutError, Closed) as e:
            raise AssertionError("%s: %s" % (name, e))
        conn.close()
    return "%d protocol-error rows" % len(PROTOCOL_ERROR_ROWS)


def case_cancels_after_the_response_started():
    # RPC clients cancel calls on deadlines all the time: a stream reset once our
    # response headers went out costs nothing, however many there are (more than the
    # bucket and its refill over the run).
    conn = connect()
    total = 20000
    started = time.monotonic()
    resets = b""
    for first in range(1, 2 * total, 2 * 50):
        batch = list(range(first, first + 2 * 50, 2))
        conn.send_raw(resets + b"".join(raw_frame(1, 0x4, s, conn.encoder.encode(request_headers())) for s in batch))
        waiting = set(batch)
        deadline = time.monotonic() + 10
        while waiting:
            frame = read_decoding(conn, deadline)
            if isinstance(frame, GoAwayFrame):
                raise AssertionError("GOAWAY after %d cancelled calls" % (first // 2))
            if isinstance(frame, HeadersFrame):
                waiting.discard(frame.stream_id)
        resets = b"".join(raw_frame(3, 0, s, u32(CANCEL)) for s in batch)
    conn.send_raw(resets)
    elapsed = time.monotonic() - started
    echo_works(conn, 2 * total + 1, "after %d cancels" % total)
    conn.close()
    return "%d calls cancelled after their response started in %.1f s, connection still served" % (total, elapsed)


def case_rapid_reset():
    # HEADERS and at once RST_STREAM, in small bursts: streams reset before any of our
    # response went out drain a bucket of 10,000, and the connection then ends.
    conn = connect()
    sent = 0
    sid = 1
    deadline = time.monotonic() + 60
    goaway = None
    while goaway is None and sent < 400000 and time.monotonic() < deadline:
        burst = b""
        for _ in range(50):
            burst += raw_frame(1, 0x4, sid, conn.encoder.encode(request_headers())) + raw_frame(3, 0, sid, u32(CANCEL))
            sid += 2
        try:
            conn.send_raw(burst)
        except (BrokenPipeError, ConnectionResetError):
            break
        sent += 50
        try:
            while True:
                frame = conn.read_frame(0.002)
                conn.answer(frame)
                if isinstance(frame, HeadersFrame):
                    conn.decode(frame.data)
                if isinstance(frame, GoAwayFrame):
                    goaway = frame
        except (TimeoutError, Closed):
            pass
    if goaway is None:
        goaway = expect_goaway(conn, [ENHANCE_YOUR_CALM], timeout=10)
    if goaway.error_code != ENHANCE_YOUR_CALM or goaway.additional_data != b"too many streams reset":
        raise AssertionError("after %d resets: %r %r" % (sent, goaway, goaway.additional_data))
    if sent < 10000:
        raise AssertionError("GOAWAY after only %d resets" % sent)
    conn.close()
    return "rapid reset ended with GOAWAY ENHANCE_YOUR_CALM after %d streams in %.1f s" % (
        sent, time.monotonic() - (deadline - 60))


CASES = [case_settings_table, case_bad_frames, case_ping, case_unknown_and_priority,
         case_stream_id_attack, case_header_block_caps, case_message_prefixes, case_data_on_reset_streams,
         case_data_on_cancelled_streams, case_ping_flood, case_protocol_errors_table,
         case_cancels_after_the_response_started, case_rapid_reset]


def main():
    failed = 0
    ran = 0
    only = os.environ.get("H2_CASES")
    if only is not None:
        wanted = [name for name in only.split(",") if name]
        unknown = sorted(set(wanted) - {case.__name__ for case in CASES})
        if unknown or not wanted:
            print("FAIL: H2_CASES names no known case: %s" % (", ".join(unknown) or repr(only)))
            return 1
    for case in CASES:
        if only is not None and case.__name__ not in wanted:
            continue
        ran += 1
        try:
            print("ok: %s: %s" % (case.__name__, case()))
            server_alive()
        except (AssertionError, TimeoutError, Closed, OSError) as e:
            failed += 1
            print("FAIL: %s: %s: %s" % (case.__name__, type(e).__name__, e))
            try:
                server_alive()
            except (AssertionError, TimeoutError, Closed, OSError) as e2:
                print("FAIL: server not usable after %s: %s" % (case.__name__, e2))
                return 1
        sys.stdout.flush()
    if ran == 0:
        print("FAIL: no case ran")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
