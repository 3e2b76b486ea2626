#!/usr/bin/python3
"""An echo client on Python's h2 library for kest_h2_echo serve.

usage: chttp2_h2_client.py PORT [WINDOW]
Runs calls of several sizes (all echoed bytes and the trailers checked), then a
"/fail" call answered trailers-only, then 100 more calls on the same connection.
WINDOW, when given, is our INITIAL_WINDOW_SIZE and connection window.
"""

import socket
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

PORT = int(sys.argv[1])
WINDOW = int(sys.argv[2]) if len(sys.argv) > 2 else None
DEADLINE = 30.0


def fail(msg):
    print('FAIL: ' + msg)
    sys.exit(1)


class Client:
    def __init__(self):
        self.sock = socket.create_connection(('127.0.0.1', PORT), timeout=DEADLINE)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True,
                                                                                header_encoding='utf-8'))
        self.conn.initiate_connection()
        if WINDOW:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: WINDOW})
        self.flush()
        self.streams = {}

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def start(self, path, payload):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(':method', 'POST'), (':scheme', 'http'), (':path', path),
                                     (':authority', 'localhost'), ('content-type', 'application/kest'),
                                     ('te', 'trailers')])
        body = struct.pack('>BI', 0, len(payload)) + payload
        self.streams[sid] = {'body': body, 'sent': 0, 'data': b'', 'headers': None, 'trailers': None,
                             'done': False}
        self.pump_send(sid)
        return sid

    def pump_send(self, sid):
        st = self.streams[sid]
        while st['sent'] < len(st['body']):
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                break
            chunk = st['body'][st['sent']:st['sent'] + window]
            st['sent'] += len(chunk)
            self.conn.send_data(sid, chunk, end_stream=st['sent'] == len(st['body']))
        if not st['body']:
            self.conn.end_stream(sid)
        self.flush()

    def run_until_done(self, sids):
        end = time.time() + DEADLINE
        while not all(self.streams[s]['done'] for s in sids):
            if time.time() > end:
                fail('calls did not finish')
            data = self.sock.recv(65536)
            if not data:
                fail('connection closed by the server')
            for ev in self.conn.receive_data(data):
                self.handle(ev)
            for s in sids:
                if self.streams[s]['sent'] < len(self.streams[s]['body']):
                    self.pump_send(s)
            self.flush()

    def handle(self, ev):
        if isinstance(ev, h2.events.ResponseReceived):
            self.streams[ev.stream_id]['headers'] = dict(ev.headers)
        elif isinstance(ev, h2.events.TrailersReceived):
            self.streams[ev.stream_id]['trailers'] = dict(ev.headers)
        elif isinstance(ev, h2.events.DataReceived):
            self.streams[ev.stream_id]['data'] += ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            self.streams[ev.stream_id]['done'] = True
        elif isinstance(ev, h2.events.StreamReset):
            if ev.stream_id in self.streams and not self.streams[ev.stream_id]['done']:
                if ev.error_code != 0:
                    fail('stream %d reset with %d' % (ev.stream_id, ev.error_code))
                self.streams[ev.stream_id]['done'] = True
        elif isinstance(ev, h2.events.ConnectionTerminated):
            fail('connection terminated: %r' % ev)


def check_echo(c, sid):
    st = c.streams[sid]
    if st['headers'] is None or st['headers'].get(':status') != '200':
        fail('stream %d: response headers %r' % (sid, st['headers']))
    if st['headers'].get('content-type') != 'application/kest':
        fail('stream %d: content-type %r' % (sid, st['headers']))
    if st['data'] != st['body']:
        fail('stream %d: echoed %d bytes, sent %d (or different bytes)' % (sid, len(st['data']), len(st['body'])))
    if st['trailers'] is None or st['trailers'].get('kest-status') != '0':
        fail('stream %d: trailers %r' % (sid, st['trailers']))


def main():
    c = Client()
    sizes = [0, 1, 100, 16379, 16384, 70000, 300000, 2 * 1024 * 1024]
    sids = [c.start('/kest.Echo/Echo', bytes((i * 7 + n) % 251 for i in range(n))) for n in sizes]
    c.run_until_done(sids)
    for s in sids:
        check_echo(c, s)
    print('echo sizes ok')

    sid = c.start('/fail', b'x')
    c.run_until_done([sid])
    st = c.streams[sid]
    hdrs = st['headers'] or {}
    trailers = st['trailers'] or {}
    both = dict(hdrs)
    both.update(trailers)
    if hdrs.get(':status') != '200' or both.get('kest-status') != '12' or both.get('kest-message') != 'no such method':
        fail('/fail answered %r %r' % (hdrs, trailers))
    print('trailers-only ok')

    sids = []
    for i in range(100):
        sids.append(c.start('/kest.Echo/Echo', b'after-fail-%d' % i))
        if len(sids) % 20 == 0:
            c.run_until_done(sids[-20:])
    c.run_until_done(sids)
    for s in sids:
        check_echo(c, s)
    print('100 calls after trailers-only ok')
    c.conn.close_connection()
    c.flush()
    c.sock.close()


if __name__ == '__main__':
    main()
