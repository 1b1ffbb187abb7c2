#!/usr/bin/env python3
"""HTTP fixture for the download tests: serves one payload in every way a
server can get it right or wrong. Binds an ephemeral port on loopback,
prints the port on stdout, and exits when its standard input closes.

Usage: fixture_server.py --payload FILE [--log FILE] [--root DIR] [--bind ADDR]
                         [--port N] [--mode-file FILE]
"""
import argparse
import gzip
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
import zlib

# Bodies that never end stop here, so a broken client cannot fill the disk
# or keep the fixture busy for ever.
ENDLESS_CAP = 1 << 30
CHUNK = 64 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fixture"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet: the log file says what matters
        pass

    def record(self, path, proxied):
        if not self.server.log_path:
            return
        entry = {
            "method": self.command,
            "target": self.path,
            "path": path,
            "proxied": proxied,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
        }
        with self.server.log_lock, open(self.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def send(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def start_close_delimited(self, headers=()):
        self.send_response(200)
        self.send_header("Connection", "close")
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.close_connection = True

    def stream(self, chunks, chunked=False):
        sent = 0
        try:
            for chunk in chunks:
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                else:
                    self.wfile.write(chunk)
                sent += len(chunk)
                if sent >= ENDLESS_CAP:
                    break
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def do_GET(self):
        proxied = self.path.startswith("http://")
        path = urllib.parse.urlsplit(self.path).path if proxied else self.path.split("?")[0]
        self.record(path, proxied)
        payload = self.server.payload
        parts = path.strip("/").split("/")
        if parts[0] == "update" and self.server.mode_file:
            # What /update does is switched by the test while it runs.
            with open(self.server.mode_file) as f:
                parts = f.read().strip().split("/")
        name = parts[0]

        if name == "build":
            self.send(200, payload)
        elif name == "hops" and len(parts) == 2:
            n = int(parts[1])
            if n == 0:
                self.send(200, payload)
            else:
                self.send(302, b"moved\n", [("Location", "/hops/%d" % (n - 1))])
        elif name == "loop":
            self.send(302, b"moved\n", [("Location", "/loop")])
        elif name == "redirect-absolute":
            host = self.headers.get("Host", "127.0.0.1")
            self.send(301, b"", [("Location", "http://%s/build" % host)])
        elif name == "redirect-ftp":
            self.send(302, b"", [("Location", "ftp://127.0.0.1/build")])
        elif name == "gzip":
            self.send(200, gzip.compress(payload), [("Content-Encoding", "gzip")])
        elif name == "wrong":
            body = bytearray(payload)
            body[len(body) // 2] ^= 0x01
            self.send(200, bytes(body))
        elif name == "long":
            self.send(200, payload + b"\0")
        elif name == "short":
            self.send(200, payload[:-1])
        elif name == "status" and len(parts) == 2:
            code = int(parts[1])
            self.send(code, payload if code < 400 or code == 500 else b"error page\n")
        elif name == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif name == "reset":
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            # SO_LINGER with a zero timeout turns close into a reset.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
        elif name == "endless":
            self.start_close_delimited()
            self.stream(iter(lambda: b"\0" * CHUNK, None))
        elif name == "endless-chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.stream(iter(lambda: b"\0" * CHUNK, None), chunked=True)
        elif name == "gzip-bomb":
            # Small on the wire, unbounded once decoded.
            self.start_close_delimited([("Content-Encoding", "gzip")])
            self.stream(gzip_stream(lambda: b"\0" * (16 * CHUNK)))
        elif name == "gzip-endless":
            # Never ends on the wire, decodes to nothing at all.
            self.start_close_delimited([("Content-Encoding", "gzip")])
            self.stream(gzip_stream(lambda: b"", flush_every=True))
        elif name == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload[:1024])
            self.wfile.flush()
            time.sleep(float(parts[1]) if len(parts) == 2 else 30)
            self.close_connection = True
        elif name == "trickle":
            # The build, slowly enough to be interrupted at any moment.
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            try:
                for i in range(0, len(payload), 16384):
                    self.wfile.write(payload[i:i + 16384])
                    self.wfile.flush()
                    time.sleep(0.01)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
        elif name == "paced" and len(parts) == 2:
            # The build at a steady N bytes per second, in twentieths of a second.
            rate = int(parts[1])
            piece = max(1, rate // 20)
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            start = time.monotonic()
            try:
                for i in range(0, len(payload), piece):
                    self.wfile.write(payload[i:i + piece])
                    self.wfile.flush()
                    delay = start + (i + piece) / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
        elif name == "files" and self.server.root:
            rel = os.path.normpath("/".join(parts[1:]))
            full = os.path.join(self.server.root, rel)
            if rel.startswith("..") or not os.path.isfile(full):
                self.send(404, b"not found\n")
            else:
                with open(full, "rb") as f:
                    self.send(200, f.read())
        else:
            self.send(404, b"not found\n")


def gzip_stream(make, flush_every=False):
    """Yields a gzip member that never ends: `make()` bytes, compressed."""
    comp = zlib.compressobj(9, zlib.DEFLATED, 31)
    while True:
        out = comp.compress(make())
        if flush_every:
            out += comp.flush(zlib.Z_SYNC_FLUSH)
        if out:
            yield out


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--payload", required=True)
    ap.add_argument("--log", default="")
    ap.add_argument("--root", default="")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mode-file", default="", help="names the route that /update behaves as")
    args = ap.parse_args()

    if ":" in args.bind:
        Server.address_family = socket.AF_INET6
    srv = Server((args.bind, args.port), Handler)
    with open(args.payload, "rb") as f:
        srv.payload = f.read()
    srv.log_path = args.log
    srv.log_lock = threading.Lock()
    srv.root = args.root
    srv.mode_file = args.mode_file
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(srv.server_address[1], flush=True)
    # The parent holds our stdin; when it goes, so do we.
    sys.stdin.buffer.read()
    os._exit(0)


if __name__ == "__main__":
    main()
