"""Frame-level HTTP/2 peers for the h2_* tests, on hyperframe and hpack.

RawConnection speaks frames on one socket and lets a test send what a standard library
would refuse to (bad settings, floods, frames on reset streams). Every wait has a
deadline.
"""

import socket
import struct
import time

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame,
                              HeadersFrame, PingFrame, RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

NO_ERROR = 0
PROTOCOL_ERROR = 1
FLOW_CONTROL_ERROR = 3
FRAME_SIZE_ERROR = 6
COMPRESSION_ERROR = 9
ENHANCE_YOUR_CALM = 11


def kest_message(payload, flag=0):
    return struct.pack(">BI", flag, len(payload)) + payload


def raw_frame(frame_type, flags, stream_id, payload):
    """Any frame, also of a type hyperframe does not know."""
    return (struct.pack(">I", len(payload))[1:] + bytes([frame_type, flags]) +
            struct.pack(">I", stream_id) + payload)


def request_headers(path="/kest.Echo/Echo", extra=()):
    return [(":method", "POST"), (":scheme", "http"), (":path", path),
            (":authority", "127.0.0.1"), ("content-type", "application/kest"),
            ("te", "trailers")] + list(extra)


class Closed(Exception):
    """The peer ended the connection."""


class RawConnection:
    def __init__(self, sock, timeout=5.0):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.timeout = timeout
        self.buf = b""
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        # Send credit the peer gave us for the connection.
        self.send_window = 65535
        self.peer_settings_seen = False

    @classmethod
    def connect(cls, port, timeout=5.0, rcvbuf=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(timeout)
        sock.connect(("127.0.0.1", port))
        return cls(sock, timeout)

    def close(self):
        self.sock.close()

    # Sending.
    def send(self, *frames):
        self.sock.sendall(b"".join(f.serialize() for f in frames))

    def send_raw(self, data):
        self.sock.sendall(data)

    def client_preface(self, settings=None):
        frame = SettingsFrame(0)
        frame.settings = dict(settings or {})
        self.send_raw(PREFACE + frame.serialize())

    def headers_frame(self, stream_id, headers, end_stream=False, flags=()):
        frame = HeadersFrame(stream_id)
        frame.data = self.encoder.encode(headers)
        frame.flags.add("END_HEADERS")
        if end_stream:
            frame.flags.add("END_STREAM")
        for f in flags:
            frame.flags.add(f)
        return frame

    def send_headers(self, stream_id, headers, end_stream=False):
        self.send(self.headers_frame(stream_id, headers, end_stream))

    def data_frame(self, stream_id, data, end_stream=False, pad_length=None):
        frame = DataFrame(stream_id)
        frame.data = data
        if end_stream:
            frame.flags.add("END_STREAM")
        if pad_length is not None:
            frame.flags.add("PADDED")
            frame.pad_length = pad_length
        return frame

    # Receiving.
    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame within the deadline")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise TimeoutError("no frame within the deadline")
            except ConnectionResetError:
                raise Closed("connection reset")
            if not chunk:
                raise Closed("end of stream")
            self.buf += chunk

    def read_frame(self, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        self._fill(9, deadline)
        frame, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
        self._fill(9 + length, deadline)
        frame.parse_body(memoryview(self.buf[9:9 + length]))
        self.buf = self.buf[9 + length:]
        self._account(frame)
        return frame

    def _account(self, frame):
        if isinstance(frame, WindowUpdateFrame) and frame.stream_id == 0:
            self.send_window += frame.window_increment
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            self.peer_settings_seen = True

    def read_until(self, predicate, timeout=None, answer=True):
        """Frames up to and including the first that satisfies predicate. With answer,
        SETTINGS and PING from the peer are acknowledged on the way."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        seen = []
        while True:
            frame = self.read_frame(max(0.0, deadline - time.monotonic()))
            seen.append(frame)
            if answer:
                self.answer(frame)
            if predicate(frame):
                return seen

    def answer(self, frame):
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            ack = SettingsFrame(0)
            ack.flags.add("ACK")
            self.send(ack)
        elif isinstance(frame, PingFrame) and "ACK" not in frame.flags:
            ack = PingFrame(0)
            ack.flags.add("ACK")
            ack.opaque_data = frame.opaque_data
            self.send(ack)

    def handshake(self, settings=None):
        """Client side: preface and SETTINGS, then the server's SETTINGS and the ACK of
        ours."""
        self.client_preface(settings)
        got = {"settings": False, "ack": False}

        def done(frame):
            if isinstance(frame, SettingsFrame):
                got["ack" if "ACK" in frame.flags else "settings"] = True
            return got["settings"] and got["ack"]
        return self.read_until(done)

    def decode(self, block):
        return [(k.decode() if isinstance(k, bytes) else k,
                 v.decode() if isinstance(v, bytes) else v)
                for k, v in self.decoder.decode(block)]

    def read_response(self, stream_id, timeout=None, credit=True, headers=None):
        """Reads until stream_id ends (END_STREAM or RST_STREAM). Returns
        {"headers": [...], "data": bytes, "trailers": [...] or None, "rst": code or None}.
        With credit, received DATA is given back at once (stream and connection).
        headers: the response headers when they were read already."""
        result = {"headers": headers, "data": b"", "trailers": None, "rst": None,
                  "frames": []}
        block = b""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            frame = self.read_frame(max(0.0, deadline - time.monotonic()))
            self.answer(frame)
            result["frames"].append(frame)
            if isinstance(frame, GoAwayFrame):
                result["goaway"] = frame
            if isinstance(frame, (HeadersFrame, ContinuationFrame)):
                # Decode every block, whoever it is for, to keep the table in step.
                block += frame.data
                if "END_HEADERS" not in frame.flags:
                    continue
                headers = self.decode(block)
                block = b""
                if frame.stream_id == stream_id:
                    if result["headers"] is None:
                        result["headers"] = headers
                    else:
                        result["trailers"] = headers
            if frame.stream_id != stream_id:
                continue
            if isinstance(frame, DataFrame):
                result["data"] += frame.data
                size = frame.flow_controlled_length
                if credit and size:
                    updates = [WindowUpdateFrame(0, window_increment=size)]
                    if "END_STREAM" not in frame.flags:
                        updates.append(WindowUpdateFrame(stream_id, window_increment=size))
                    try:
                        self.send(*updates)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the peer may close as soon as the stream is done
            if isinstance(frame, RstStreamFrame):
                result["rst"] = frame.error_code
                return result
            if "END_STREAM" in frame.flags:
                return result

    def echo_call(self, stream_id, payloads, path="/kest.Echo/Echo", timeout=None):
        """One call with these messages; returns read_response's result."""
        body = b"".join(kest_message(p) for p in payloads)
        frames = [self.headers_frame(stream_id, request_headers(path))]
        frames.append(self.data_frame(stream_id, body, end_stream=True))
        self.send(*frames)
        return self.read_response(stream_id, timeout)


def check_echo_result(result, body, what):
    if result["rst"] is not None:
        raise AssertionError("%s: RST_STREAM %d" % (what, result["rst"]))
    headers = dict(result["headers"] or [])
    if headers.get(":status") != "200":
        raise AssertionError("%s: headers %r" % (what, result["headers"]))
    if result["trailers"] != [("kest-status", "0")]:
        raise AssertionError("%s: trailers %r" % (what, result["trailers"]))
    if result["data"] != body:
        raise AssertionError("%s: echoed %d bytes for %d" % (what, len(result["data"]), len(body)))
