"""A standard HTTP/2 client (Python h2) against `kest_h2_echo serve`.

Checks every echoed byte, the exact response headers and trailers of each call, and
optionally a trailers-only "/fail" response followed by more calls on the same
connection (whose headers must still decode exactly).
"""

import argparse
import socket
import struct
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings

OK_HEADERS = [(":status", "200"), ("content-type", "application/kest")]
# A library server also names the encoding it sends with and the ones it accepts.
OK_HEADERS_WITH_ENCODING = [(":status", "200"), ("kest-encoding", "identity"),
                            ("kest-accept-encoding", "identity,deflate,gzip"),
                            ("content-type", "application/kest")]
OK_TRAILERS = [("kest-status", "0")]
PATTERN = bytes(range(251)) * 8


def message(size, seed):
    """A 5-byte prefix (uncompressed) and size bytes of a seeded pattern."""
    reps = size // len(PATTERN) + 2
    body = (PATTERN * reps)[seed % 251:seed % 251 + size]
    return struct.pack(">BI", 0, size) + body


class Call:
    def __init__(self, path, body):
        self.path = path
        self.body = body
        self.sent = 0
        self.headers = None
        self.data = bytearray()
        self.trailers = None
        self.ended = False
        self.reset = None


class Client:
    def __init__(self, port, window, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.timeout = timeout
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        if window is not None:
            self.conn.local_settings = h2.settings.Settings(
                client=True,
                initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.conn.initiate_connection()
        self.calls = {}
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def start(self, path, body):
        stream_id = self.conn.get_next_available_stream_id()
        headers = [(":method", "POST"), (":scheme", "http"), (":path", path),
                   (":authority", "127.0.0.1"), ("content-type", "application/kest"),
                   ("te", "trailers")]
        self.conn.send_headers(stream_id, headers)
        self.calls[stream_id] = Call(path, body)
        self.send_bodies()
        return stream_id

    def send_bodies(self):
        for stream_id, call in self.calls.items():
            if call.sent is None or call.ended or call.reset is not None:
                continue
            while call.sent < len(call.body):
                n = min(self.conn.local_flow_control_window(stream_id),
                        self.conn.max_outbound_frame_size, len(call.body) - call.sent)
                if n <= 0:
                    break
                self.conn.send_data(stream_id, call.body[call.sent:call.sent + n])
                call.sent += n
            if call.sent == len(call.body):
                self.conn.end_stream(stream_id)
                call.sent = None
        self.flush()

    def pump(self):
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise AssertionError("no progress for %s seconds" % self.timeout)
        if not data:
            raise AssertionError("the server closed the connection")
        for event in self.conn.receive_data(data):
            call = self.calls.get(getattr(event, "stream_id", None))
            if call is None and getattr(event, "stream_id", 0):
                continue  # a stream already checked, such as the reset after /fail
            if isinstance(event, h2.events.ResponseReceived):
                call.headers = list(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                call.data += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                    event.stream_id)
            elif isinstance(event, h2.events.TrailersReceived):
                call.trailers = list(event.headers)
            elif isinstance(event, h2.events.StreamEnded):
                call.ended = True
            elif isinstance(event, h2.events.StreamReset):
                call.reset = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                raise AssertionError("GOAWAY from the server: %r" % (event,))
        self.send_bodies()

    def finish(self, stream_ids):
        while not all(self.calls[s].ended or self.calls[s].reset is not None
                      for s in stream_ids):
            self.pump()
        return [self.calls.pop(s) for s in stream_ids]

    def close(self):
        self.conn.close_connection()
        self.flush()
        self.sock.close()


def check_echo(call):
    if call.reset is not None:
        raise AssertionError("%s: stream reset with %r" % (call.path, call.reset))
    if call.headers != OK_HEADERS and call.headers != OK_HEADERS_WITH_ENCODING:
        raise AssertionError("%s: response headers %r" % (call.path, call.headers))
    if call.trailers != OK_TRAILERS:
        raise AssertionError("%s: trailers %r" % (call.path, call.trailers))
    if bytes(call.data) != call.body:
        raise AssertionError("%s: %d bytes echoed for %d sent, first difference at %s" % (
            call.path, len(call.data), len(call.body),
            next((i for i, (a, b) in enumerate(zip(call.data, call.body)) if a != b), "end")))


def check_fail(call):
    headers = dict(call.headers or [])
    if call.trailers is not None or call.data:
        raise AssertionError("/fail: not a trailers-only response")
    if (headers.get(":status") != "200" or headers.get("kest-status") != "12" or
            headers.get("kest-message") != "no such method"):
        raise AssertionError("/fail: response %r" % (call.headers,))


def run_batch(client, bodies, concurrency):
    pending = list(bodies)
    while pending:
        batch, pending = pending[:concurrency], pending[concurrency:]
        ids = [client.start("/kest.Echo/Echo", body) for body in batch]
        for call in client.finish(ids):
            check_echo(call)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--window", type=int, default=None,
                        help="our INITIAL_WINDOW_SIZE; the connection window stays 65535")
    parser.add_argument("--concurrency", type=int, default=4)
    parser.add_argument("--fail-then", type=int, default=0,
                        help="a /fail call, then this many calls on the same connection")
    parser.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args()

    client = Client(args.port, args.window, args.timeout)
    sizes = [0, 1, 100, 16378, 16379, 16384, 65535, 65536, 200000, 1 << 20, 2 << 20]
    bodies = [message(size, seed) for seed, size in enumerate(sizes)]
    # Several messages in one call, of the same stream, back to back.
    bodies.append(message(10, 1) + message(0, 2) + message(70000, 3) + message(3, 4))
    run_batch(client, bodies, args.concurrency)
    print("ok: %d echo calls, sizes up to %d, window %s" % (
        len(bodies), max(sizes), args.window or "default"))

    if args.fail_then:
        [call] = client.finish([client.start("/fail", message(10, 0))])
        check_fail(call)
        run_batch(client, [message(20 + i, i) for i in range(args.fail_then)],
                  args.concurrency)
        print("ok: /fail, then %d calls decoded on the same connection" % args.fail_then)
    client.close()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAIL: %s" % e, file=sys.stderr)
        sys.exit(1)
