"""A Python h2 peer for the library's compression, on 127.0.0.1.

server: takes one call, checks that its message arrived gzip-compressed (prefix flag
    1, shorter than the plain text) and that Python's gzip and zlib and the gzip
    command all decode it to the expected text, then echoes it back compressed.
client: sends one message that Python's gzip compressed and reads the echo back.
bomb: sends 1 GB of zeros gzip-compressed and reports how the call ended.

Prints one line starting with "ok" and exits 0, or prints what went wrong and exits 1.
"""

import argparse
import gzip
import os
import socket
import struct
import subprocess
import sys
import time
import zlib

import h2.config
import h2.connection
import h2.events

# The text both sides expect: 10,000 repetitive bytes.
PLAIN = b"kest " * 2000


def prefixed(flag, payload):
    return struct.pack(">BI", flag, len(payload)) + payload


def split_message(data):
    if len(data) < 5:
        raise AssertionError("no message prefix in %d bytes" % len(data))
    flag, length = struct.unpack(">BI", bytes(data[:5]))
    if len(data) != 5 + length:
        raise AssertionError("prefix says %d bytes, %d arrived" % (length, len(data) - 5))
    return flag, bytes(data[5:])


class Peer:
    def __init__(self, sock, client_side, timeout):
        self.sock = sock
        sock.settimeout(timeout)
        config = h2.config.H2Configuration(client_side=client_side, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.headers = None
        self.data = bytearray()
        self.trailers = None
        self.ended = False
        self.reset = None
        self.pending = {}  # stream id -> bytes still to send, then whether to end
        self.flush()

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def queue(self, stream_id, data, end_stream):
        self.pending[stream_id] = [memoryview(data), end_stream]
        self.send_pending()

    def send_pending(self):
        for stream_id, item in list(self.pending.items()):
            data, end_stream = item
            while len(data) > 0:
                n = min(self.conn.local_flow_control_window(stream_id),
                        self.conn.max_outbound_frame_size, len(data))
                if n <= 0:
                    break
                self.conn.send_data(stream_id, data[:n].tobytes())
                data = data[n:]
            item[0] = data
            if len(data) == 0:
                if end_stream:
                    self.conn.end_stream(stream_id)
                del self.pending[stream_id]
        self.flush()

    def pump(self):
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise AssertionError("no progress")
        if not chunk:
            raise AssertionError("the peer closed the connection")
        events = self.conn.receive_data(chunk)
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                self.stream_id = event.stream_id
                self.headers = list(event.headers)
            elif isinstance(event, h2.events.ResponseReceived):
                self.headers = list(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                self.data += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                    event.stream_id)
            elif isinstance(event, h2.events.TrailersReceived):
                self.trailers = list(event.headers)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended = True
            elif isinstance(event, h2.events.StreamReset):
                self.reset = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                raise AssertionError("GOAWAY %r" % (event,))
        self.send_pending()
        self.flush()
        return events

    def wait(self, done, seconds):
        deadline = time.monotonic() + seconds
        while not done():
            if time.monotonic() > deadline:
                raise AssertionError("timed out")
            self.pump()


def check_decodes(payload):
    """Python's gzip and zlib and the gzip command all give PLAIN."""
    if gzip.decompress(payload) != PLAIN:
        raise AssertionError("gzip.decompress differs")
    if zlib.decompress(payload, 31) != PLAIN:
        raise AssertionError("zlib.decompress differs")
    out = subprocess.run(["gzip", "-d", "-c"], input=payload, stdout=subprocess.PIPE,
                         check=True, timeout=20).stdout
    if out != PLAIN:
        raise AssertionError("gzip -d differs")


def serve(port_file, timeout):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    # Renamed whole, so the reader never sees a partial number.
    os.rename(port_file + ".tmp", port_file)
    listener.settimeout(timeout)
    sock, _ = listener.accept()
    peer = Peer(sock, False, timeout)
    peer.wait(lambda: peer.ended, timeout)
    headers = dict(peer.headers)
    if headers.get("kest-encoding") != "gzip":
        raise AssertionError("request headers %r" % (peer.headers,))
    flag, payload = split_message(peer.data)
    if flag != 1:
        raise AssertionError("prefix flag %d" % flag)
    if len(payload) >= len(PLAIN):
        raise AssertionError("%d compressed bytes for %d" % (len(payload), len(PLAIN)))
    check_decodes(payload)
    sid = peer.stream_id
    peer.conn.send_headers(sid, [(":status", "200"), ("content-type", "application/kest"),
                                 ("kest-encoding", "gzip")])
    peer.queue(sid, prefixed(1, gzip.compress(PLAIN)), False)
    peer.wait(lambda: sid not in peer.pending, timeout)
    peer.conn.send_headers(sid, [("kest-status", "0")], end_stream=True)
    peer.flush()
    # Until the client has read it all and gone.
    try:
        peer.wait(lambda: False, timeout)
    except AssertionError:
        pass
    print("ok: request of %d bytes compressed to %d, decoded by gzip, zlib and gzip -d" % (
        len(PLAIN), len(payload)))


def start_call(peer, port, encoding):
    sid = peer.conn.get_next_available_stream_id()
    peer.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"),
                                 (":path", "/kest.Test/Echo"),
                                 (":authority", "127.0.0.1:%d" % port),
                                 ("content-type", "application/kest"), ("te", "trailers"),
                                 ("kest-timeout", "60S"), ("kest-encoding", encoding)])
    return sid


def client(port, timeout):
    peer = Peer(socket.create_connection(("127.0.0.1", port)), True, timeout)
    sid = start_call(peer, port, "gzip")
    peer.queue(sid, prefixed(1, gzip.compress(PLAIN)), True)
    peer.wait(lambda: peer.ended or peer.reset is not None, timeout)
    if peer.reset is not None:
        raise AssertionError("reset with %r" % peer.reset)
    flag, payload = split_message(peer.data)
    headers = dict(peer.headers)
    plain = payload
    if flag == 1:
        plain = zlib.decompress(payload, 31 if headers.get("kest-encoding") == "gzip" else 15)
    if plain != PLAIN:
        raise AssertionError("echo of %d bytes differs" % len(plain))
    status = dict(peer.trailers or []).get("kest-status")
    if status != "0":
        raise AssertionError("trailers %r" % (peer.trailers,))
    print("ok: echo of a gzip message from Python, flag %d back" % flag)


def bomb(port, ready_file, timeout):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    parts = [compressor.compress(zeros) for _ in range(1024)]
    parts.append(compressor.flush())
    payload = b"".join(parts)
    # The call starts only now: the server side waits for this file.
    open(ready_file, "w").close()
    peer = Peer(socket.create_connection(("127.0.0.1", port)), True, timeout)
    sid = start_call(peer, port, "gzip")
    start = time.monotonic()
    peer.queue(sid, prefixed(1, payload), True)
    peer.wait(lambda: peer.ended or peer.reset is not None, timeout)
    elapsed = time.monotonic() - start
    statuses = dict((peer.headers or []) + (peer.trailers or []))
    print("ok: %d compressed bytes; kest-status %s; reset %s; %.1f s" % (
        len(payload), statuses.get("kest-status"), peer.reset, elapsed))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["server", "client", "bomb"])
    parser.add_argument("--port", type=int)
    parser.add_argument("--port-file")
    parser.add_argument("--ready-file")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    try:
        if args.mode == "server":
            serve(args.port_file, args.timeout)
        elif args.mode == "client":
            client(args.port, args.timeout)
        else:
            bomb(args.port, args.ready_file, args.timeout)
    except AssertionError as e:
        print("FAIL: %s" % e)
        sys.exit(1)


if __name__ == "__main__":
    main()
