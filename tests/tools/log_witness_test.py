#!/usr/bin/env python3
"""The channel's log as tools/publish writes it, two tools/witness run by
the test on 127.0.0.1, and --audit, with an embedder's small files (--file)
so that nothing is compiled but the Go checker (tests/checks/tlog_check.go,
Go's golang.org/x/mod/sumdb/tlog, built once into the build folder):

- three releases, each cosigned by both witnesses: the checker finds the
  checkpoint's root in the tiles, every entry's inclusion proof, and
  consistency from the first checkpoint to the last; each served manifest
  is, byte for byte, the entry at its log_index;
- a witness answers a checkpoint of its size with another root 422, a
  larger one whose proof fails 422, a stale old size 409 with its size
  (text/x.tlog.size), a checkpoint not signed by the log's key 403, an
  origin it does not witness 404; the proofs it checks, against every tree
  of up to 33 entries, verify and fail when changed;
- a publish killed (SIGKILL) while it waits for a witness, its tiles
  written: the checkpoint is as it was; the next publish removes the tiles
  and appends (the killed one's entry first, which the witnesses had
  cosigned), and the checker passes again from the first checkpoint;
- a split view: a holder of the key publishes 1.2.0 from a copy of the
  publisher's folder, witnessed; --audit of that served log names the
  entry, exit 1 (and --audit --watch names it once the checkpoint grows);
  of the publisher's own, `audit    ok`; the publisher's next release is
  refused in one line naming the fork, nothing served;
- refusals of tools/publish and tools/witness: one line, exit 2.

Usage: log_witness_test.py --source DIR --build DIR
"""
import argparse
import base64
import functools
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import Witness, check, summary, tree_digests  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import channel  # noqa: E402
from publishing import tlog  # noqa: E402  (to forge the checkpoints a witness must refuse)

ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + (62).to_bytes(2, "little")
ORIGIN = "quillmarsh.log/app/stable"
GO_ENV = {"GOPATH": "/usr/share/gocode", "GO111MODULE": "off", "GOFLAGS": "", "GOTOOLCHAIN": "local"}


def build_checker(source, build):
    """tests/checks/tlog_check.go built once per run, its cache in the
    build folder."""
    out = os.path.join(build, "tlog_check")
    env = dict(os.environ, GOCACHE=os.path.join(build, "go-cache"), **GO_ENV)
    p = subprocess.run(["go", "build", "-o", out, os.path.join(source, "tests", "checks", "tlog_check.go")],
                       env=env, capture_output=True, text=True, timeout=600)
    if not check(p.returncode == 0, "the Go checker builds (golang-go, golang-golang-x-mod-dev): %s" % p.stderr):
        return None
    return out


class Files(threading.Thread):
    """A folder served over HTTP on 127.0.0.1 (the served log, as a copy
    reaches it)."""

    def __init__(self, root):
        super().__init__(daemon=True)
        handler = functools.partial(Quiet, directory=root)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.start()

    def run(self):
        self.server.serve_forever()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Hanging(threading.Thread):
    """A witness that takes the connection and never answers: a publish
    asking it waits, inside its write phase, until it is killed."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.asked = threading.Event()
        self.conns = []
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            self.asked.set()

    def stop(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class Publisher:
    def __init__(self, source, work, out, key):
        self.source, self.work, self.out, self.key = source, work, out, key

    def argv(self, *flags):
        return [sys.executable, os.path.join(self.source, "tools", "publish"), "--channel", "stable.json",
                "--out", self.out, "--program", "app", "--patches", "0"] + list(flags)

    def run(self, *flags):
        p = subprocess.run(self.argv(*flags), capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def build(self, version):
        path = os.path.join(self.work, "app-linux-" + version)
        with open(path, "wb") as f:
            f.write(ELF + os.urandom(1024))
        return path

    def release(self, version, *flags):
        return self.run("--key", self.key, "--version", version, "--file", "linux=" + self.build(version), *flags)

    @property
    def manifest(self):
        return os.path.join(self.out, "www", "channel", "stable.json")

    @property
    def checkpoint(self):
        return os.path.join(self.out, "www", "log", "checkpoint")


def refused(result, words, what, tool="publish"):
    code, out, err = result
    lines = err.strip().splitlines()
    return check(code == 2 and len(lines) == 1 and lines[0].startswith(tool + ": refused: ") and words in lines[0],
                 "%s: refused in one line naming %r, exit 2: %d %r %r" % (what, words, code, out, err))


def go_check(checker, pub, out, first, witnesses, manifests, what):
    if checker is None:
        return
    argv = [checker, "-log", os.path.join(out, "www", "log"), "-first", first, "-key", pub, "-cosigned", "2"]
    for w in witnesses:
        argv += ["-witness", w.pub]
    p = subprocess.run(argv + manifests, capture_output=True, text=True, timeout=120)
    check(p.returncode == 0 and p.stdout.startswith("ok "), "%s: Go's tlog checks the log: %s%s"
          % (what, p.stdout, p.stderr))
    return p.stdout.strip()


def size_of(checkpoint_path):
    with open(checkpoint_path) as f:
        return int(f.read().split("\n")[1])


def witness_refusals(pub_key, key, w, size):
    """What w must refuse, beside a checkpoint it takes."""
    def note(body, keys=(key,)):
        return tlog.note(body, [tlog.sign_note(body, ORIGIN, k) for k in keys])
    other = tlog.checkpoint_body(ORIGIN, size, hashlib.sha256(b"another log").digest())
    stranger = os.path.join(os.path.dirname(key), "stranger.pem")
    channel.generate_key(stranger, stranger + ".pub")
    for what, body, want, answer in [
            ("another root at the witness's size", "old %d\n\n%s" % (size, note(other)), 422, None),
            ("a stale old size", "old 1\n\n%s" % note(other), 409, "%d\n" % size),
            ("a checkpoint signed by a key the log does not have", "old %d\n\n%s" % (size, note(other, [stranger])),
             403, None),
            ("an origin it does not witness",
             "old 0\n\n%s" % tlog.note(tlog.checkpoint_body("example.org/other", 0, tlog.EMPTY_ROOT),
                                       [tlog.sign_note(tlog.checkpoint_body("example.org/other", 0, tlog.EMPTY_ROOT),
                                                       "example.org/other", key)]), 404, None),
            ("an old size above the checkpoint's", "old %d\n\n%s" % (size + 1, note(other)), 400, None),
            ("a larger checkpoint whose proof does not verify",
             "old %d\n%s\n\n%s" % (size, base64.b64encode(hashlib.sha256(b"no proof").digest()).decode(),
                                     note(tlog.checkpoint_body(ORIGIN, size + 1, hashlib.sha256(b"x").digest()))),
             422, None)]:
        status, ctype, text = w.post(body)
        check(status == want and (answer is None or (text == answer and ctype == "text/x.tlog.size")),
              "the witness answers %s with %d%s: %d %r %r" % (what, want, " and its size" if answer else "",
                                                               status, ctype, text))
    print("a witness refuses another root at its size (422), a stale old size (409, its size), a stranger's "
          "signature (403), an unknown origin (404)", flush=True)


def proofs():
    """The proofs a witness checks, against every small tree: each one that
    the tree gives verifies, and none with a hash or a root changed."""
    bad = []
    for n in range(1, 34):
        tree = tlog.Tree(tlog.leaf_hash(b"%d" % i) for i in range(n))
        for m in range(0, n + 1):
            proof, old, new = tree.consistency(m), tree.root(m), tree.root()
            if not tlog.verify_consistency(m, n, old, new, proof):
                bad.append(("consistency", m, n, "refused"))
            for i in range(len(proof)):
                changed = proof[:i] + [hashlib.sha256(proof[i]).digest()] + proof[i + 1:]
                if tlog.verify_consistency(m, n, old, new, changed):
                    bad.append(("consistency", m, n, "hash %d changed, taken" % i))
            other = hashlib.sha256(b"another root").digest()
            if 0 < m and (tlog.verify_consistency(m, n, other, new, proof) or
                          tlog.verify_consistency(m, n, old, other, proof)):
                bad.append(("consistency", m, n, "another old or new root, taken"))
        for i in range(n):
            proof = tree.inclusion(i)
            if not tlog.verify_inclusion(i, n, tree.levels[0][i], tree.root(), proof) or \
                    (n > 1 and tlog.verify_inclusion((i + 1) % n, n, tree.levels[0][i], tree.root(), proof)):
                bad.append(("inclusion", i, n))
    check(not bad, "every consistency and inclusion proof of trees of 1 to 33 entries verifies, and none changed "
                   "does: %r" % bad[:5])


def killed_publish(pub, witnesses, first, checker, public, manifests):
    """SIGKILL while the publish waits for a third witness, its tiles
    already in place; the checkpoint is as it was, and the next publish
    appends."""
    before = open(pub.checkpoint, "rb").read()
    old_size = size_of(pub.checkpoint)
    hanging = Hanging()
    p = subprocess.Popen(pub.argv("--key", pub.key, "--version", "1.1.1", "--file",
                                  "linux=" + pub.build("1.1.1"), "--witness", witnesses[0].flag,
                                  "--witness", witnesses[1].flag,
                                  "--witness", "%s=%s" % (hanging.url, os.path.join(pub.work, "third.pub.pem")),
                                  "--witness-threshold", "3"),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    asked = hanging.asked.wait(60)
    tiles = [t for t in tlog.tiles_of(old_size + 1) if t not in tlog.tiles_of(old_size)]
    written = [os.path.exists(os.path.join(pub.out, "www", "log", tlog.tile_path(l, n, w))) for l, n, w in tiles]
    p.kill()
    p.communicate()
    hanging.stop()
    check(asked and all(written), "the publish was killed inside its write phase, its new tiles written: %r %r"
          % (asked, written))
    check(open(pub.checkpoint, "rb").read() == before, "the killed publish left the checkpoint as it was")
    check(json.loads(base64.b64decode(json.load(open(pub.manifest))["payload"]))["serial"] == 3,
          "the killed publish served nothing")
    code, out, err = pub.release("1.1.1", "--witness", witnesses[0].flag, "--witness", witnesses[1].flag)
    check(code == 0 and "removed the" in err and "appended 1 entry(ies) of unfinished publishes first" in out,
          "the next publish removes what the killed one wrote, and appends its entry first: %d %s%s"
          % (code, out, err))
    check(size_of(pub.checkpoint) == old_size + 2, "the log grew by the killed entry and the new one: %d"
          % size_of(pub.checkpoint))
    gone = os.path.join(pub.out, "www", "log", tlog.tile_path(0, 0, old_size + 1))
    check(not os.path.exists(gone), "the killed publish's tile of %d entries is gone: %s" % (old_size + 1, gone))
    manifests.append(os.path.join(pub.work, "served-1.1.1.json"))
    shutil.copy(pub.manifest, manifests[-1])
    go_check(checker, public, pub.out, first, witnesses, manifests, "after the killed publish")
    print("SIGKILL while a witness is asked: the checkpoint as it was; the next publish appends", flush=True)


def split_view(pub, work, public, witnesses):
    """A holder of the key publishes 1.2.0 from a copy of the folder."""
    mine = Files(os.path.join(pub.out, "www"))
    code, out, _ = pub.run("--audit", "--base-url", mine.url)
    size = size_of(pub.checkpoint)
    check(code == 0 and out.strip() == "audit    ok %d entries" % size,
          "--audit of the publisher's own served log: ok %d entries: %d %r" % (size, code, out))
    # --audit --watch on a folder served whose log the holder's replaces.
    watched = os.path.join(work, "watched")
    shutil.copytree(os.path.join(pub.out, "www"), watched)
    view = Files(watched)
    watch = subprocess.Popen(pub.argv("--audit", "--watch", "--audit-every", "0.1", "--base-url", view.url),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = watch.stdout.readline()
    check(first.strip() == "audit    ok %d entries" % size, "--audit --watch reads the log first: %r" % first)

    theirs = Publisher(pub.source, work, os.path.join(work, "holder"), pub.key)
    shutil.copytree(pub.out, theirs.out, symlinks=True)
    code, out, err = theirs.release("1.2.0")
    check(code == 0 and "2 witness cosignature(s)" in out, "the holder's 1.2.0 is logged and witnessed: %s%s"
          % (out, err))
    forked = Files(os.path.join(theirs.out, "www"))
    code, out, err = pub.run("--audit", "--base-url", forked.url)
    digest = hashlib.sha256(open(theirs.manifest, "rb").read()).hexdigest()
    serial = json.loads(base64.b64decode(json.load(open(theirs.manifest))["payload"]))["serial"]
    want = "audit    entry %d never written by this publisher: serial %d, app-linux 1.2.0, sha256 %s" % (
        size, serial, digest)
    check(code == 1 and out.strip() == want, "--audit names the holder's entry, exit 1: %d %r (want %r) %r"
          % (code, out, want, err))

    # As a mirror is synced: the tiles first, then the checkpoint, put in
    # place at once.
    shutil.copytree(os.path.join(theirs.out, "www", "log", "tile"), os.path.join(watched, "log", "tile"),
                    dirs_exist_ok=True)
    shutil.copy(os.path.join(theirs.out, "www", "log", "checkpoint"), os.path.join(watched, "log", "checkpoint.new"))
    os.replace(os.path.join(watched, "log", "checkpoint.new"), os.path.join(watched, "log", "checkpoint"))
    line = watch.stdout.readline()
    check(line.strip() == want, "--audit --watch names it once the checkpoint grows: %r" % line)
    watch.send_signal(signal.SIGTERM)
    watch.communicate(timeout=30)
    check(watch.returncode == 1, "--audit --watch ends on SIGTERM, exit 1 for what it found: %d" % watch.returncode)

    before = tree_digests(pub.out)
    result = pub.release("1.2.1")
    refused(result, "the log is forked", "the publisher's next release, meeting witnesses that saw the holder's")
    check(tree_digests(pub.out) == before, "the refused release changed nothing in the publisher's folder")
    for server in (mine, view, forked):
        server.stop()
    print("a split view: --audit names the holder's entry, the publisher's next release is refused", flush=True)


def refusals(pub, source, work, witnesses):
    w = witnesses[0]
    for what, flags, words in [
            ("--witness without a key", ["--witness", w.url], "--witness"),
            ("--witness-threshold above the witnesses", ["--witness", w.flag, "--witness-threshold", "2"],
             "--witness-threshold 2"),
            ("--witness given twice", ["--witness", w.flag, "--witness", w.flag], "given twice")]:
        refused(pub.release("9.0.0", *flags), words, what)
    refused(pub.run("--audit", "--key", pub.key), "--audit reads the served log", "--audit with --key")
    refused(pub.run("--audit", "--audit-every", "0"), "--audit-every", "--audit-every without --watch")
    witness = [sys.executable, os.path.join(source, "tools", "witness")]
    for what, flags, words in [
            ("no --log", ["--key", w.key, "--state", work, "--port", "0"], "--log"),
            ("a public key", ["--key", w.pub, "--state", work, "--port", "0", "--log", "a=" + w.pub], "public"),
            ("a log without keys", ["--key", w.key, "--state", work, "--port", "0", "--log", "a=" + w.key + ".none"],
             "--log")]:
        p = subprocess.run(witness + flags, capture_output=True, text=True, timeout=60)
        refused((p.returncode, p.stdout, p.stderr), words, "tools/witness: " + what, "witness")
    p = subprocess.run(witness + ["--help"], capture_output=True, text=True, timeout=60)
    check(p.returncode == 0 and "add-checkpoint" in p.stdout, "tools/witness --help: exit 0")
    print("refusals: one line, exit 2", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    source = os.path.abspath(a.source)
    work = tempfile.mkdtemp(prefix="qm-log-")
    witnesses = []
    try:
        checker = build_checker(source, os.path.abspath(a.build))
        key, public = os.path.join(work, "stable.pem"), os.path.join(work, "stable.pub.pem")
        channel.generate_key(key, public)
        channel.generate_key(os.path.join(work, "third.pem"), os.path.join(work, "third.pub.pem"))
        witnesses = [Witness(source, work, "w%d" % i, ORIGIN, public) for i in (1, 2)]
        pub = Publisher(source, work, os.path.join(work, "out"), key)
        manifests, first = [], os.path.join(work, "first-checkpoint")
        for i, version in enumerate(("1.0.0", "1.0.1", "1.1.0")):
            code, out, err = pub.release(version, *([a for w in witnesses for a in ("--witness", w.flag)]
                                                    if i == 0 else []))
            check(code == 0 and "checkpoint of %d entries, 2 witness cosignature(s)" % (i + 1) in out,
                  "release %s logged, cosigned by both witnesses: %s%s" % (version, out, err))
            if i == 0:
                shutil.copy(pub.checkpoint, first)
            manifests.append(os.path.join(work, "served-%s.json" % version))
            shutil.copy(pub.manifest, manifests[-1])
        go_check(checker, public, pub.out, first, witnesses, manifests, "three releases")
        print("three releases, two witnesses: Go's tlog checks root, inclusion, consistency", flush=True)
        proofs()
        witness_refusals(public, key, witnesses[0], 3)
        killed_publish(pub, witnesses, first, checker, public, manifests)
        split_view(pub, work, public, witnesses)
        refusals(pub, source, work, witnesses)
    finally:
        for w in witnesses:
            w.stop()
        shutil.rmtree(work, ignore_errors=True)
    return summary("log and witness")


if __name__ == "__main__":
    sys.exit(main())
