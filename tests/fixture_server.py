#!/usr/bin/env python3
"""HTTP fixture for the download tests: serves one payload in every way a
server can get it right or wrong. Binds an ephemeral port on loopback,
prints the port on stdout, and exits when its standard input closes.

Usage: fixture_server.py --payload FILE [--log FILE] [--root DIR] [--bind ADDR]
                         [--port N] [--mode-file FILE]
"""
import argparse
import gzip
import hashlib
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import layout  # noqa: E402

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

    def start_sized(self, length):
        """A 200 whose headers promise `length` bytes; the route sends them, or not."""
        self.send_response(200)
        self.send_header("Content-Length", str(length))
        self.end_headers()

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
        parts = path.strip("/").split("/")
        if parts[0] == "update" and self.server.mode_file:
            # What /update does is switched by the test while it runs.
            with open(self.server.mode_file) as f:
                parts = f.read().strip().split("/")
        route = ROUTES.get(parts[0])
        if route is not None and route[1](len(parts) - 1):
            route[0](self, parts[1:])
        elif is_published_build(parts):
            self.send(200, self.server.payload)
        else:
            self.send(404, b"not found\n")

    # Each route takes the path's segments after its name.

    def build(self, _):
        self.send(200, self.server.payload)

    def hops(self, args):
        n = int(args[0])
        if n == 0:
            self.send(200, self.server.payload)
        else:
            self.send(302, b"moved\n", [("Location", "/hops/%d" % (n - 1))])

    def loop(self, _):
        self.send(302, b"moved\n", [("Location", "/loop")])

    def redirect_absolute(self, _):
        host = self.headers.get("Host", "127.0.0.1")
        self.send(301, b"", [("Location", "http://%s/build" % host)])

    def redirect_ftp(self, _):
        self.send(302, b"", [("Location", "ftp://127.0.0.1/build")])

    def gzip(self, _):
        self.send(200, gzip.compress(self.server.payload), [("Content-Encoding", "gzip")])

    def wrong(self, _):
        body = bytearray(self.server.payload)
        body[len(body) // 2] ^= 0x01
        self.send(200, bytes(body))

    def long(self, _):
        self.send(200, self.server.payload + b"\0")

    def short(self, _):
        self.send(200, self.server.payload[:-1])

    def status(self, args):
        code = int(args[0])
        self.send(code, self.server.payload if code < 400 or code == 500 else b"error page\n")

    def etag(self, args):
        # The payload under the tag ARG, and 304 to a client that has it;
        # /etag/TAG/via first redirects here, under a tag of its own.
        tag = '"%s"' % args[0]
        if len(args) == 2:
            self.send(302, b"", [("Location", "/etag/" + args[0]), ("ETag", '"redirect"')])
        elif self.headers.get("If-None-Match") == tag:
            self.send_response(304)
            self.send_header("ETag", tag)
            self.end_headers()
        else:
            self.send(200, self.server.payload, [("ETag", tag)])

    # ETags that are no entity-tags: one with a bare CR inside, one too
    # long for a server's header limit, a bare word; and a weak one.
    RAW_TAGS = {"cr": '"x"\rX-Injected: yes', "long": '"%s"' % ("a" * 300), "bare": "abc", "weak": 'W/"w"'}

    def etag_raw(self, args):
        # The payload under the tag named ARG.
        self.send(200, self.server.payload, [("ETag", self.RAW_TAGS[args[0]])])

    def raw_tag_file(self, args):
        # raw-tag-file/TAG/NAME: the file NAME of the root under that tag.
        body = self.root_file(args[1:])
        if body is not None:
            self.send(200, body, [("ETag", self.RAW_TAGS[args[0]])])

    def forged_etag(self, _):
        # The channel's real current manifest is current.json, served under
        # its content tag; the first answer is forged.json, an older
        # manifest, sent under that same tag, as anyone could.
        current, forged = self.root_file(["current.json"]), self.root_file(["forged.json"])
        if current is None or forged is None:
            return
        tag = content_tag(current)
        with self.server.log_lock:
            seen = self.server.counts.get("forged-etag", 0)
            self.server.counts["forged-etag"] = seen + 1
        if self.headers.get("If-None-Match") == tag:
            self.send_response(304)
            self.send_header("ETag", tag)
            self.end_headers()
        else:
            self.send(200, forged if seen == 0 else current, [("ETag", tag)])

    def gzip_trickle(self, args):
        # A gzip stream of empty blocks at N bytes a second: the average
        # rate is kept up, and nothing ever decodes.
        rate = int(args[0])
        self.start_close_delimited([("Content-Encoding", "gzip")])
        empty_block = b"\x00\x00\x00\xff\xff"  # a stored block of length 0
        piece = empty_block * max(1, rate // 20 // len(empty_block))
        start = time.monotonic()
        sent = 0
        try:
            self.wfile.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03")
            while sent < ENDLESS_CAP:
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                delay = start + sent / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def fail_first(self, args):
        # A short body for the first N requests of this path, then the build.
        key = "/".join(["fail-first"] + args)
        with self.server.log_lock:
            seen = self.server.counts.get(key, 0)
            self.server.counts[key] = seen + 1
        self.send(200, self.server.payload[:-1] if seen < int(args[0]) else self.server.payload)

    def truncated(self, _):
        payload = self.server.payload
        self.start_sized(len(payload))
        self.wfile.write(payload[: len(payload) // 2])
        self.wfile.flush()
        self.close_connection = True

    def reset(self, _):
        payload = self.server.payload
        self.start_sized(len(payload))
        self.wfile.write(payload[: len(payload) // 2])
        self.wfile.flush()
        # SO_LINGER with a zero timeout turns close into a reset.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True

    def endless(self, _):
        self.start_close_delimited()
        self.stream(iter(lambda: b"\0" * CHUNK, None))

    def endless_chunked(self, _):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.stream(iter(lambda: b"\0" * CHUNK, None), chunked=True)

    def gzip_bomb(self, _):
        # Small on the wire, unbounded once decoded.
        self.start_close_delimited([("Content-Encoding", "gzip")])
        self.stream(gzip_stream(lambda: b"\0" * (16 * CHUNK)))

    def gzip_endless(self, _):
        # Never ends on the wire, decodes to nothing at all.
        self.start_close_delimited([("Content-Encoding", "gzip")])
        self.stream(gzip_stream(lambda: b"", flush_every=True))

    def stall(self, args):
        payload = self.server.payload
        self.start_sized(len(payload))
        self.wfile.write(payload[:1024])
        self.wfile.flush()
        time.sleep(float(args[0]) if args else 30)
        self.close_connection = True

    def hold(self, _):
        # The build, then a promise of one byte more that never comes: a
        # transfer that stays open until the client gives up.
        payload = self.server.payload
        self.start_sized(len(payload) + 1)
        try:
            self.wfile.write(payload)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        time.sleep(60)
        self.close_connection = True

    def trickle(self, _):
        # The build, slowly enough to be interrupted at any moment.
        payload = self.server.payload
        self.start_sized(len(payload))
        try:
            for i in range(0, len(payload), 16384):
                self.wfile.write(payload[i:i + 16384])
                self.wfile.flush()
                time.sleep(0.01)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def paced(self, args):
        # The build at a steady N bytes per second, in twentieths of a second.
        payload = self.server.payload
        rate = int(args[0])
        piece = max(1, rate // 20)
        self.start_sized(len(payload))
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

    def root_file(self, args):
        """The bytes of the root's file at `args`, or None, a 404 sent."""
        rel = os.path.normpath("/".join(args))
        full = os.path.join(self.server.root, rel)
        if not self.server.root or rel.startswith("..") or not os.path.isfile(full):
            self.send(404, b"not found\n")
            return None
        with open(full, "rb") as f:
            return f.read()

    def files(self, args):
        body = self.root_file(args)
        if body is None:
            return
        tag = content_tag(body)
        if self.headers.get("If-None-Match") == tag:
            self.send_response(304)
            self.send_header("ETag", tag)
            self.end_headers()
        else:
            self.send(200, body, [("ETag", tag)])


def content_tag(body):
    """Tagged by content, as a static server tags a file."""
    return '"%s"' % hashlib.sha256(body).hexdigest()[:16]


def is_published_build(parts):
    """VERSION/quillmarsh-OS, as a release is laid out on a real server."""
    return len(parts) == 2 and any(layout.build_path(parts[0], o) == "/".join(parts) for o in layout.OS_NAMES)


ANY = lambda n: True  # noqa: E731
ONE = lambda n: n == 1  # noqa: E731
# name: (handler, which numbers of further segments it takes)
ROUTES = {
    "build": (Handler.build, ANY),
    "hops": (Handler.hops, ONE),
    "loop": (Handler.loop, ANY),
    "redirect-absolute": (Handler.redirect_absolute, ANY),
    "redirect-ftp": (Handler.redirect_ftp, ANY),
    "gzip": (Handler.gzip, ANY),
    "wrong": (Handler.wrong, ANY),
    "long": (Handler.long, ANY),
    "short": (Handler.short, ANY),
    "status": (Handler.status, ONE),
    "etag": (Handler.etag, lambda n: n in (1, 2)),
    "etag-raw": (Handler.etag_raw, ONE),
    "raw-tag-file": (Handler.raw_tag_file, lambda n: n >= 2),
    "forged-etag": (Handler.forged_etag, ANY),
    "gzip-trickle": (Handler.gzip_trickle, ONE),
    "fail-first": (Handler.fail_first, lambda n: n >= 1),
    "truncated": (Handler.truncated, ANY),
    "reset": (Handler.reset, ANY),
    "endless": (Handler.endless, ANY),
    "endless-chunked": (Handler.endless_chunked, ANY),
    "gzip-bomb": (Handler.gzip_bomb, ANY),
    "gzip-endless": (Handler.gzip_endless, ANY),
    "stall": (Handler.stall, lambda n: n <= 1),
    "trickle": (Handler.trickle, ANY),
    "hold": (Handler.hold, ANY),
    "paced": (Handler.paced, ONE),
    "files": (Handler.files, lambda n: n >= 1),
}


def gzip_stream(make, flush_every=False):
    """Yields a gzip member that never ends: `make()` bytes, compressed, in
    pieces of at least CHUNK bytes, so that even a stream of empty flushes
    (a few bytes each) comes at the speed of the network, not of Python."""
    comp = zlib.compressobj(9, zlib.DEFLATED, 31)
    pending = []
    size = 0
    while True:
        out = comp.compress(make())
        if flush_every:
            out += comp.flush(zlib.Z_SYNC_FLUSH)
        pending.append(out)
        size += len(out)
        if size >= CHUNK:
            yield b"".join(pending)
            pending, size = [], 0


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that hangs up mid-body (a refused patch, a stopped
        # download) is what several tests do on purpose.
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            super().handle_error(request, client_address)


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
    srv.counts = {}  # requests per path, for the routes that change with them
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(srv.server_address[1], flush=True)
    # The parent holds our stdin; when it goes, so do we.
    sys.stdin.buffer.read()
    os._exit(0)


if __name__ == "__main__":
    main()
