#!/usr/bin/python3
"""A minimal HTTP/2 server (hyperframe) that answers stream 1, then sends GOAWAY with
last stream id 1 and keeps the connection open. Prints "listening on port N".

usage: chttp2_goaway_server.py HOLD_SECONDS
"""

import socket
import struct
import sys
import time

from hpack import Decoder, Encoder
from hyperframe.frame import DataFrame, Frame, GoAwayFrame, HeadersFrame, SettingsFrame

HOLD = float(sys.argv[1])
PREFACE = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'

ls = socket.socket()
ls.bind(('127.0.0.1', 0))
ls.listen(1)
print('listening on port %d' % ls.getsockname()[1])
sys.stdout.flush()
ls.settimeout(20)
conn, _ = ls.accept()
conn.settimeout(20)
buf = b''
while len(buf) < len(PREFACE):
    buf += conn.recv(65536)
if not buf.startswith(PREFACE):
    sys.exit('bad preface')
buf = buf[len(PREFACE):]
enc, dec = Encoder(), Decoder()
ack = SettingsFrame(0)
ack.flags.add('ACK')
conn.sendall(SettingsFrame(0).serialize() + ack.serialize())
body = b''
done = False
while not done:
    while len(buf) < 9 or len(buf) < 9 + Frame.parse_frame_header(memoryview(buf[:9]))[1]:
        chunk = conn.recv(65536)
        if not chunk:
            sys.exit('client closed')
        buf += chunk
    f, length = Frame.parse_frame_header(memoryview(buf[:9]))
    f.parse_body(memoryview(buf[9:9 + length]))
    buf = buf[9 + length:]
    if isinstance(f, HeadersFrame):
        dec.decode(f.data)
    if isinstance(f, DataFrame) and f.stream_id == 1:
        body += f.data
        done = 'END_STREAM' in f.flags
h = HeadersFrame(1, enc.encode([(':status', '200'), ('content-type', 'application/kest')]))
h.flags.add('END_HEADERS')
d = DataFrame(1, body)
t = HeadersFrame(1, enc.encode([('kest-status', '0')]))
t.flags.add('END_HEADERS')
t.flags.add('END_STREAM')
conn.sendall(h.serialize() + d.serialize() + t.serialize() + GoAwayFrame(0, last_stream_id=1).serialize())
end = time.time() + HOLD
while time.time() < end:
    conn.settimeout(max(0.01, end - time.time()))
    try:
        if not conn.recv(65536):
            break
    except socket.timeout:
        break
conn.close()
