#!/usr/bin/python3
"""Drives an HTTP/2 server (kest_h2_echo serve) with raw frames built by hyperframe.

usage: chttp2_server_frames.py PORT SERVER_PID
Prints one line per case and exits non-zero on the first failure.
"""

import os
import select
import socket
import struct
import sys
import time

from hpack import Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              PriorityFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PORT = int(sys.argv[1])
SERVER_PID = int(sys.argv[2])
PREFACE = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'
DEADLINE = 10.0


def fail(msg):
    print('FAIL: ' + msg)
    sys.exit(1)


class Conn:
    def __init__(self, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(('127.0.0.1', PORT))
        self.sock.settimeout(DEADLINE)
        self.buf = b''
        self.enc = Encoder()
        self.conn_credit = 0  # connection WINDOW_UPDATE increments seen, whoever reads them

    def send(self, *frames, preface=False):
        data = (PREFACE if preface else b'') + b''.join(f.serialize() for f in frames)
        self.sock.sendall(data)

    def read_frame(self, timeout=DEADLINE):
        end = time.time() + timeout
        while True:
            if len(self.buf) >= 9:
                f, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
                if len(self.buf) >= 9 + length:
                    f.parse_body(memoryview(self.buf[9:9 + length]))
                    self.buf = self.buf[9 + length:]
                    if isinstance(f, WindowUpdateFrame) and f.stream_id == 0:
                        self.conn_credit += f.window_increment
                    return f
            left = end - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                return 'closed'
            if not chunk:
                return 'closed'
            self.buf += chunk

    def expect(self, pred, what, timeout=DEADLINE):
        """Reads frames until pred(frame) holds; returns the frame."""
        end = time.time() + timeout
        while time.time() < end:
            f = self.read_frame(end - time.time())
            if f is None:
                break
            if f == 'closed':
                fail(what + ': connection closed')
            if pred(f):
                return f
        fail(what + ': not received')

    def expect_goaway(self, code, what):
        f = self.expect(lambda f: isinstance(f, GoAwayFrame), what)
        if f.error_code != code:
            fail('%s: GOAWAY code %d, want %d' % (what, f.error_code, code))
        return f

    def expect_closed(self, what, timeout=DEADLINE):
        end = time.time() + timeout
        while time.time() < end:
            f = self.read_frame(end - time.time())
            if f == 'closed':
                return
            if f is None:
                break
        fail(what + ': connection not closed')

    def handshake(self):
        self.send(SettingsFrame(0), preface=True)
        self.expect(lambda f: isinstance(f, SettingsFrame) and 'ACK' in f.flags, 'SETTINGS ACK')

    def request(self, stream_id, path='/kest.Echo/Echo', end_stream=False):
        block = self.enc.encode([(':method', 'POST'), (':scheme', 'http'), (':path', path),
                                 (':authority', 'localhost'), ('content-type', 'application/kest'),
                                 ('te', 'trailers')])
        f = HeadersFrame(stream_id, block)
        f.flags.add('END_HEADERS')
        if end_stream:
            f.flags.add('END_STREAM')
        return f

    def ping_roundtrip(self, what, data=b'kestping'):
        self.send(PingFrame(0, data))
        f = self.expect(lambda f: isinstance(f, PingFrame) and 'ACK' in f.flags, what)
        if f.opaque_data != data:
            fail(what + ': PING ACK carries other bytes')

    def close(self):
        self.sock.close()


def message(payload):
    return struct.pack('>BI', 0, len(payload)) + payload


def case(name):
    print('case: ' + name)
    sys.stdout.flush()


def server_alive():
    try:
        os.kill(SERVER_PID, 0)
        return True
    except OSError:
        return False


def rss_kib():
    with open('/proc/%d/status' % SERVER_PID) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def settings_cases():
    # (setting id, value, expected GOAWAY code or None for accepted)
    cases = [
        (4, 2 ** 31, 3),       # INITIAL_WINDOW_SIZE above 2^31-1: FLOW_CONTROL_ERROR
        (5, 100, 1),           # MAX_FRAME_SIZE below 16384: PROTOCOL_ERROR
        (5, 2 ** 24, 1),       # MAX_FRAME_SIZE above 2^24-1
        (2, 2, 1),             # ENABLE_PUSH other than 0 or 1
        (1, 2 ** 32 - 1, None),  # HEADER_TABLE_SIZE: any value
        (6, 2 ** 31, None),    # MAX_HEADER_LIST_SIZE: clamped
        (9, 7, None),          # unknown id: ignored, acknowledged
        (4, 2 ** 31 - 1, None),
    ]
    for sid, value, code in cases:
        case('setting %d=%d' % (sid, value))
        c = Conn()
        c.send(SettingsFrame(0, settings={sid: value}), preface=True)
        if code is None:
            c.expect(lambda f: isinstance(f, SettingsFrame) and 'ACK' in f.flags, 'SETTINGS ACK')
            c.ping_roundtrip('PING after setting')
        else:
            c.expect_goaway(code, 'GOAWAY for bad setting')
            c.expect_closed('close after bad setting')
        c.close()


def ping_and_skipped_frames():
    case('ping echoed with ACK')
    c = Conn()
    c.handshake()
    c.ping_roundtrip('PING ACK', b'\x00\x01\x02\x03\x04\x05\x06\x07')
    case('unknown type and PRIORITY skipped')
    unknown = b'\x00\x00\x03\x10\x00\x00\x00\x00\x00abc'  # type 0x10, 3 bytes
    c.sock.sendall(unknown)
    c.send(PriorityFrame(1, depends_on=0, stream_weight=16))
    c.send(PriorityFrame(3, depends_on=1, stream_weight=200, exclusive=True))
    c.ping_roundtrip('PING after skipped frames')
    c.close()


def echo_call(c, stream_id, payload, path='/kest.Echo/Echo', padding=0):
    c.send(c.request(stream_id, path))
    d = DataFrame(stream_id, message(payload))
    d.flags.add('END_STREAM')
    if padding:
        d.flags.add('PADDED')
        d.pad_length = padding
    c.send(d)
    got = b''
    trailers = None
    while True:
        f = c.read_frame()
        if f is None or f == 'closed':
            fail('stream %d: no response' % stream_id)
        if getattr(f, 'stream_id', 0) != stream_id:
            continue
        if isinstance(f, DataFrame):
            got += f.data
            if f.flow_controlled_length:
                c.send(WindowUpdateFrame(0, f.flow_controlled_length))
        if isinstance(f, HeadersFrame) and 'END_STREAM' in f.flags:
            trailers = f
        if 'END_STREAM' in f.flags:
            break
    return got, trailers


def stream_id_attack():
    case('HEADERS 5, WINDOW_UPDATE 1, HEADERS 3')
    c = Conn()
    c.handshake()
    c.send(c.request(5))
    c.send(WindowUpdateFrame(1, 100))
    c.send(c.request(3))
    c.ping_roundtrip('PING after the attack')
    # Stream 5 is still served; stream 3 was dropped.
    d = DataFrame(5, message(b'still here'))
    d.flags.add('END_STREAM')
    c.send(d)
    got = b''
    while True:
        f = c.read_frame()
        if f is None or f == 'closed':
            fail('stream 5 not answered after the attack')
        if isinstance(f, DataFrame) and f.stream_id == 5:
            got += f.data
        if getattr(f, 'stream_id', 0) == 5 and 'END_STREAM' in f.flags:
            break
        if getattr(f, 'stream_id', 0) == 3 and not isinstance(f, (WindowUpdateFrame,)):
            # A RST_STREAM for 3 is acceptable; anything else is not.
            if type(f).__name__ != 'RstStreamFrame':
                fail('stream 3 answered with %s' % type(f).__name__)
    if got != message(b'still here'):
        fail('stream 5 echoed %r' % got)
    c.close()
    if not server_alive():
        fail('server died')


def padded_data():
    case('padded DATA')
    c = Conn()
    c.handshake()
    got, _ = echo_call(c, 1, b'padded payload', padding=20)
    if got != message(b'padded payload'):
        fail('padded DATA echoed %r' % got)
    c.close()


def data_on_reset_streams():
    case('3 MiB of DATA on streams we reset, then a new call')
    c = Conn()
    c.handshake()
    conn_window = 65535  # the server's connection window for our DATA
    sent = 0
    chunk = b'z' * 16384
    stream_id = 1
    total = 3 * 1024 * 1024
    while sent < total:
        c.send(c.request(stream_id))
        # Cancel the call at once; its DATA is already on the way (as a client's
        # uploads are when it gives up on a call).
        c.send(RstStreamFrame(stream_id, 8))
        for _ in range(16):
            while conn_window + c.conn_credit < len(chunk):
                f = c.read_frame()
                if f is None or f == 'closed':
                    fail('connection window stalled after %d bytes' % sent)
            conn_window += c.conn_credit
            c.conn_credit = 0
            c.send(DataFrame(stream_id, chunk))
            conn_window -= len(chunk)
            sent += len(chunk)
        stream_id += 2
    got, trailers = echo_call(c, stream_id, b'after the reset streams')
    if got != message(b'after the reset streams'):
        fail('call after reset streams echoed %r' % got)
    c.close()


def ping_flood():
    case('PING flood from a peer that does not read')
    before = rss_kib()
    c = Conn(rcvbuf=4096)
    c.handshake()
    c.sock.setblocking(False)
    sent = 0
    frame = PingFrame(0, b'floodflo').serialize()
    batch = frame * 256
    end = time.time() + 2 * DEADLINE
    stalled_since = None
    # Keep pushing while the server reads; it must cut the flood off by itself.
    pending = b''
    while time.time() < end and sent < 400000:
        if not pending:
            pending = batch
            sent += 256
        try:
            n = c.sock.send(pending)
            pending = pending[n:]  # a partial send continues where it stopped
            stalled_since = None
        except BlockingIOError:
            # The server stopped reading from us: the flood has been cut off.
            if stalled_since is None:
                stalled_since = time.time()
            elif time.time() - stalled_since > 3.0:
                break
            select.select([], [c.sock], [], 0.1)
        except (BrokenPipeError, ConnectionResetError):
            break
    # Still not reading: give a slow (sanitized) server time to work through its input.
    time.sleep(5)
    after = rss_kib()
    if after - before > 64 * 1024:
        fail('server memory grew by %d KiB during the flood' % (after - before))
    c.sock.setblocking(True)
    c.sock.settimeout(DEADLINE)
    f = c.expect(lambda f: isinstance(f, GoAwayFrame), 'GOAWAY after the flood', timeout=30)
    if f.error_code != 11:
        fail('flood GOAWAY code %d, want 11 (ENHANCE_YOUR_CALM)' % f.error_code)
    c.expect_closed('close after the flood', timeout=30)
    c.close()
    if not server_alive():
        fail('server died')


def graceful_goaway():
    """Stops the server with SIGINT while stream 3 is open (stream 1 done)."""
    import signal
    case('graceful GOAWAY: last stream id, refused new stream, in-flight call finishes')
    c = Conn()
    c.handshake()
    got, _ = echo_call(c, 1, b'first')
    c.send(c.request(3))  # open, no END_STREAM yet
    c.ping_roundtrip('PING before the stop')
    os.kill(SERVER_PID, signal.SIGINT)
    f = c.expect(lambda f: isinstance(f, GoAwayFrame), 'GOAWAY at shutdown')
    if f.error_code != 0 or f.last_stream_id != 3:
        fail('shutdown GOAWAY code %d last stream id %d, want 0 and 3' % (f.error_code, f.last_stream_id))
    c.send(c.request(5))
    d = DataFrame(3, message(b'in flight'))
    d.flags.add('END_STREAM')
    c.send(d)
    refused = False
    echoed = b''
    end = time.time() + DEADLINE
    done3 = False
    while time.time() < end and not (refused and done3):
        f = c.read_frame(end - time.time())
        if f is None or f == 'closed':
            break
        if type(f).__name__ == 'RstStreamFrame' and f.stream_id == 5 and f.error_code == 7:
            refused = True
        if isinstance(f, DataFrame) and f.stream_id == 3:
            echoed += f.data
        if getattr(f, 'stream_id', 0) == 3 and 'END_STREAM' in f.flags:
            done3 = True
    if not refused:
        fail('stream 5 after our GOAWAY was not refused')
    if not done3 or echoed != message(b'in flight'):
        fail('the call in flight did not finish: %r' % echoed)
    c.close()
    print('graceful shutdown ok')


def main():
    if len(sys.argv) > 3 and sys.argv[3] == 'goaway':
        graceful_goaway()
        return
    settings_cases()
    ping_and_skipped_frames()
    stream_id_attack()
    padded_data()
    data_on_reset_streams()
    ping_flood()
    # The server still takes new connections.
    case('new connection after all of this')
    c = Conn()
    c.handshake()
    c.ping_roundtrip('final PING')
    c.close()
    print('all cases passed')


if __name__ == '__main__':
    main()
