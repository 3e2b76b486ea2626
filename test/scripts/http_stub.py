#!/usr/bin/python3
"""A small HTTP/1.0 server for credential and key-fetch tests.

Usage: http_stub.py --routes ROUTES.json --state DIR [--tls] [--mode normal|silent|truncated]

Listens on 127.0.0.1 on a free port and prints "listening on port N". With --tls it
speaks HTTPS with test/data/tsi/server.pem. ROUTES.json maps "METHOD /path" to a reply
{"status": 200, "headers": {"K": "V"}, "body": "text"} (or "body_size": N for N bytes
of "x", or "json": value); the file is read again for every request, so a test may
change replies between calls. Unknown routes get 404.

Modes: "silent" accepts and reads but never answers; "truncated" announces a
Content-Length larger than the body it sends. A route may carry its own "mode".

DIR/requests.jsonl gets one JSON line per request (method, path, headers, body), and
DIR/counts.json holds {"accepted": connections, "requests": requests}.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
CERT = os.path.join(HERE, "..", "data", "tsi", "server.pem")
KEY = os.path.join(HERE, "..", "data", "tsi", "server.key.pem")
MAX_HEAD = 64 * 1024
REASONS = {200: "OK", 401: "Unauthorized", 404: "Not Found", 500: "Internal Server Error"}


class Stub:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.accepted = 0
        self.requests = 0
        self.stop = threading.Event()

    def write_counts(self):
        tmp = os.path.join(self.args.state, "counts.json.tmp")
        with open(tmp, "w") as f:
            json.dump({"accepted": self.accepted, "requests": self.requests}, f)
        os.replace(tmp, os.path.join(self.args.state, "counts.json"))

    def log_request(self, entry):
        with self.lock:
            self.requests += 1
            with open(os.path.join(self.args.state, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")
            self.write_counts()

    def route(self, method, path):
        with open(self.args.routes) as f:
            routes = json.load(f)
        return routes.get(method + " " + path)

    def read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk or len(data) > MAX_HEAD:
                return None
            data += chunk
            # Not HTTP (a TLS client hello, say): hang up at once.
            if not data[:1].isalpha():
                return None
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        length = 0
        for line in lines[1:]:
            key, _, value = line.partition(":")
            value = value.strip()
            headers.append([key, value])
            if key.lower() == "content-length":
                length = int(value)
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                break
            body += chunk
        return {"method": method, "path": path, "headers": headers,
                "body": body.decode("latin-1")}

    def serve(self, conn):
        try:
            if self.args.tls:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(CERT, KEY)
                conn = ctx.wrap_socket(conn, server_side=True)
            request = self.read_request(conn)
            if request is None:
                return
            self.log_request(request)
            reply = self.route(request["method"], request["path"])
            mode = self.args.mode
            if reply is not None:
                mode = reply.get("mode", mode)
            if mode == "silent":
                self.stop.wait()
                return
            if reply is None:
                reply = {"status": 404, "body": "not found"}
            if "json" in reply:
                body = json.dumps(reply["json"]).encode()
            elif "body_size" in reply:
                body = b"x" * reply["body_size"]
            else:
                body = reply.get("body", "").encode("latin-1")
            status = reply.get("status", 200)
            length = len(body) + (10 if mode == "truncated" else 0)
            out = "HTTP/1.0 %d %s\r\n" % (status, REASONS.get(status, "Status"))
            for key, value in reply.get("headers", {}).items():
                out += "%s: %s\r\n" % (key, value)
            out += "Content-Length: %d\r\n\r\n" % length
            conn.sendall(out.encode("latin-1") + body)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def run(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        with self.lock:
            self.write_counts()
        print("listening on port %d" % listener.getsockname()[1], flush=True)
        while True:
            conn, _ = listener.accept()
            with self.lock:
                self.accepted += 1
                self.write_counts()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--mode", default="normal", choices=["normal", "silent", "truncated"])
    Stub(parser.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
