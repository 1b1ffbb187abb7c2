"""A witness of channel logs: tlog-witness's add-checkpoint over HTTP. It
cosigns a checkpoint only when the log's keys signed it to their threshold
and it is provably consistent with the last one it cosigned for that
origin, and it keeps that last one durably, per origin, before it answers.

Its state is one file per origin in the state folder, named by the
SHA-256 of the origin (never by the origin itself, which comes from the
request), holding the last checkpoint body it cosigned: written beside,
flushed, renamed over, the folder flushed. One lock covers each check and
the write after it, so two requests never both move one origin.
"""
import base64
import binascii
import hashlib
import http.server
import os
import threading
import time

from publishing import files, tlog

MAX_REQUEST = 64 * 1024
MAX_PROOF = 63


class Refusal(Exception):
    """An answer other than a cosignature: its HTTP status and text."""

    def __init__(self, status, text, content_type="text/plain; charset=utf-8"):
        super().__init__(text)
        self.status, self.text, self.content_type = status, text, content_type


class Witness:
    """The witness's key and state. `logs` maps each origin it witnesses
    to (the log's public keys as PEM texts, how many must sign). add() may
    be called from any thread."""

    def __init__(self, key_path, state_dir, logs, clock=time.time):
        self.key_path, self.state_dir, self.logs, self.clock = key_path, state_dir, logs, clock
        self.lock = threading.Lock()

    def state_path(self, origin):
        return os.path.join(self.state_dir, hashlib.sha256(origin.encode()).hexdigest() + ".checkpoint")

    def latest(self, origin):
        """(size, root) of the last checkpoint cosigned for `origin`; (0,
        the empty root) before the first."""
        try:
            with open(self.state_path(origin)) as f:
                kept, size, root = tlog.parse_checkpoint(f.read())
        except FileNotFoundError:
            return 0, tlog.EMPTY_ROOT
        if kept != origin:
            raise OSError("%s holds another origin's checkpoint" % self.state_path(origin))
        return size, root

    def add(self, request):
        """The cosignature lines for the add-checkpoint `request` (bytes);
        Refusal with the protocol's status otherwise."""
        old, proof, body, lines = parse_request(request)
        try:
            origin, size, root = tlog.parse_checkpoint(body)
        except tlog.LogError as e:
            raise Refusal(400, "the checkpoint: %s\n" % e)
        if origin not in self.logs:
            raise Refusal(404, "this witness does not witness %s\n" % origin)
        pems, needed = self.logs[origin]
        if tlog.bad_log_signature(body, origin, lines, pems):
            raise Refusal(403, "a signature of the log's key does not verify\n")
        signed = len(tlog.log_signers(body, origin, lines, pems))
        if signed < needed:
            raise Refusal(403, "signed by %d of the %d log keys it needs\n" % (signed, needed))
        if old > size:
            raise Refusal(400, "old size %d is above the checkpoint's %d\n" % (old, size))
        with self.lock:
            kept_size, kept_root = self.latest(origin)
            if old != kept_size:
                raise Refusal(409, "%d\n" % kept_size, "text/x.tlog.size")
            if size == 0 and root != tlog.EMPTY_ROOT:
                raise Refusal(422, "a checkpoint of no entries has the empty tree's root\n")
            if old == 0 and proof:
                raise Refusal(422, "no proof goes from an empty tree\n")
            if old == size and root != kept_root:
                raise Refusal(422, "another root for the %d entries cosigned before: a fork\n" % size)
            if not tlog.verify_consistency(old, size, kept_root, root, proof):
                raise Refusal(422, "the consistency proof from %d to %d does not verify\n" % (old, size))
            stamp = int(self.clock())
            cosigned = tlog.cosign(body, self.key_path, stamp)
            files.write_durably(self.state_path(origin), data=body.encode(), mode=0o600)
        return tlog.note("", [cosigned])[1:]


def parse_request(data):
    """(old size, proof hashes, checkpoint body, its signature lines) of an
    add-checkpoint body; Refusal 400 for anything else."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refusal(400, "the request is not UTF-8\n")
    head, sep, note = text.partition("\n\n")
    lines = head.split("\n")
    if not sep or not lines[0].startswith("old "):
        raise Refusal(400, "the request is not an old size line, proof lines, an empty line and a checkpoint\n")
    digits = lines[0][len("old "):]
    if not digits.isdigit() or (digits != "0" and digits.startswith("0")) or len(digits) > 19:
        raise Refusal(400, "the old size is not a decimal without leading zeroes\n")
    if len(lines) - 1 > MAX_PROOF:
        raise Refusal(400, "more than %d proof lines\n" % MAX_PROOF)
    proof = []
    for line in lines[1:]:
        try:
            h = base64.b64decode(line, validate=True)
        except (binascii.Error, ValueError):
            h = b""
        if len(h) != 32:
            raise Refusal(400, "a proof line is not a base64 SHA-256\n")
        proof.append(h)
    try:
        body, sigs = tlog.parse_note(note)
    except tlog.LogError as e:
        raise Refusal(400, "the checkpoint: %s\n" % e)
    return int(digits), proof, body, sigs


def handler(witness):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "quillmarsh-witness"

        def log_message(self, fmt, *args):
            pass

        def answer(self, status, text, content_type="text/plain; charset=utf-8"):
            data = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.answer(405 if self.path.split("?")[0] == "/add-checkpoint" else 404, "POST /add-checkpoint\n")

        def do_POST(self):
            if self.path.split("?")[0] != "/add-checkpoint":
                self.answer(404, "POST /add-checkpoint\n")
                return
            length = self.headers.get("Content-Length", "")
            if not length.isdigit() or int(length) > MAX_REQUEST:
                self.close_connection = True
                self.answer(413 if length.isdigit() else 411, "a request of a known length, at most %d bytes\n"
                            % MAX_REQUEST)
                return
            data = self.rfile.read(int(length))
            try:
                self.answer(200, witness.add(data))
            except Refusal as r:
                self.answer(r.status, r.text, r.content_type)
            except OSError as e:
                self.answer(500, "the witness's state: %s\n" % (e.strerror or e))
    return Handler


def serve(witness, host, port, ready):
    """Serves add-checkpoint on host:port until interrupted; calls
    ready(actual port) once it listens."""
    server = http.server.ThreadingHTTPServer((host, port), handler(witness))
    server.daemon_threads = True
    ready(server.server_address[1])
    try:
        server.serve_forever()
    finally:
        server.server_close()
