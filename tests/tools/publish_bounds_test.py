#!/usr/bin/env python3
"""What tools/publish and tools/serve refuse at the edges of a channel,
with an embedder's small files (--program --file), so that nothing is
compiled; each refusal is one line, exit 2, and leaves every byte of the
output folder as it was:

- the way back: 1.0.0, 1.1.0 and 1.2.0 published, then 1.2.0 rolled back
  to 1.1.0; --roll-back-to 1.2.0 --from 1.3.0 (the withdrawn version, by
  a version never published) is refused for the withdrawn 1.2.0, and
  --roll-back-to 1.0.0 --from 1.3.0 for the 1.3.0 never published; the
  way back to 1.0.0 from 1.1.0, both published and neither withdrawn, is
  still signed;
- serials: a manifest at 2^53 - 1 (the highest a copy takes), signed with
  the channel's key and kept as the publisher's own record, is not signed
  again, by a refresh or a release; one at 2^53 is refused as it is read;
- tools/serve refuses the output folder (which holds publisher/) and a
  folder above it, and serves its www/.

Usage: publish_bounds_test.py --source DIR
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import Serve, check, free_port, summary, tree_digests  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import channel  # noqa: E402

ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + (62).to_bytes(2, "little")


class Channel:
    """A channel of app-linux builds of a few KiB each, signed by one key."""

    def __init__(self, source, work, name):
        self.source, self.work = source, work
        self.out = os.path.join(work, name)
        self.key, self.pub = os.path.join(work, name + ".pem"), os.path.join(work, name + ".pub.pem")
        channel.generate_key(self.key, self.pub)
        self.manifest_path = os.path.join(self.out, "www", "channel", "stable.json")
        self.record_path = os.path.join(self.out, "publisher", "stable.last.json")

    def publish(self, *flags):
        p = subprocess.run([sys.executable, os.path.join(self.source, "tools", "publish"), "--channel",
                            "stable.json", "--out", self.out, "--key", self.key, "--program", "app",
                            "--patches", "0"] + list(flags), capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def release(self, version):
        build = os.path.join(self.work, "app-linux-" + version)
        with open(build, "wb") as f:
            f.write(ELF + os.urandom(2048))
        code, _, err = self.publish("--version", version, "--file", "linux=" + build)
        check(code == 0, "release %s: %s" % (version, err))

    def manifest(self):
        return channel.read_verified(self.manifest_path, [self.pub], "app")


def refused(result, words, what):
    """Checks that `result` ((code, out, err) of a step) is one line that
    names `words`, exit 2, nothing printed on standard output."""
    code, out, err = result
    lines = err.strip().splitlines()
    return check(code == 2 and len(lines) == 1 and lines[0].startswith("publish: refused: ") and words in lines[0]
                 and not out, "%s: refused in one line naming %r: %d %r %r" % (what, words, code, out, err))


def way_back(source, work):
    c = Channel(source, work, "way-back")
    for v in ("1.0.0", "1.1.0", "1.2.0"):
        c.release(v)
    code, out, err = c.publish("--roll-back-to", "1.1.0", "--from", "1.2.0")
    entry = c.manifest()["builds"]["app-linux"]
    check(code == 0 and entry["version"] == "1.1.0" and entry["downgrade"] == {"from": ["1.2.0"]},
          "1.2.0 rolled back to 1.1.0: %r %s" % (entry, err))
    before = tree_digests(c.out)
    for what, flags, words in [
            ("the withdrawn 1.2.0 brought back", ["--roll-back-to", "1.2.0", "--from", "1.3.0"],
             "--roll-back-to 1.2.0: 1.2.0 was withdrawn"),
            ("a way back from 1.3.0, never published", ["--roll-back-to", "1.0.0", "--from", "1.3.0"],
             "--from 1.3.0: that version was never published"),
            ("one --from of two never published", ["--roll-back-to", "1.0.0", "--from", "1.1.0", "--from", "1.3.0"],
             "--from 1.3.0: that version was never published")]:
        refused(c.publish(*flags), words, what)
        check(tree_digests(c.out) == before, "%s: nothing in %s changed" % (what, c.out))
    code, out, err = c.publish("--roll-back-to", "1.0.0", "--from", "1.1.0")
    entry = c.manifest()["builds"]["app-linux"]
    check(code == 0 and entry["version"] == "1.0.0" and entry["downgrade"] == {"from": ["1.1.0"]},
          "the way back to 1.0.0 from 1.1.0, both published, is signed: %r %s" % (entry, err))
    print("the way back: a withdrawn version, or one never published, refused", flush=True)


def signed_at(c, serial):
    """The channel's manifest signed again by its key at `serial`, written
    as the served manifest and as the publisher's record: what holders of
    the threshold's keys could put there."""
    with open(c.manifest_path, "rb") as f:
        body = json.loads(base64.b64decode(json.loads(f.read())["payload"]))
    body["serial"] = serial
    payload = json.dumps(body, sort_keys=True, separators=(",", ":")).encode()
    data = channel.envelope_bytes(channel.envelope(payload, [c.key]))
    for path in (c.manifest_path, c.record_path):
        with open(path, "wb") as f:
            f.write(data)


def serials(source, work):
    c = Channel(source, work, "serials")
    c.release("1.0.0")
    top = 2 ** 53 - 1
    build = os.path.join(work, "app-linux-serials-next")
    with open(build, "wb") as f:
        f.write(ELF + os.urandom(2048))
    for serial, words in ((top, "serial %d would be above %d (2^53 - 1)" % (top + 1, top)),
                          (top + 1, "its serial %d is above %d (2^53 - 1)" % (top + 1, top))):
        signed_at(c, serial)
        before = tree_digests(c.out)
        for what, flags in (("a refresh", ["--refresh"]), ("a release", ["--version", "1.1.0", "--file",
                                                                        "linux=" + build])):
            refused(c.publish(*flags), words, "%s over serial %d" % (what, serial))
            check(tree_digests(c.out) == before, "%s over serial %d: nothing changed" % (what, serial))
    # Below the cap the same manifest is signed on: the refusals above are
    # the cap's.
    signed_at(c, top - 1)
    code, out, err = c.publish("--refresh")
    check(code == 0 and c.manifest()["serial"] == top, "a refresh of serial 2^53 - 2 signs 2^53 - 1: %s" % err)
    print("serials: none above 2^53 - 1 signed or taken", flush=True)


def serve_refusals(source, work):
    c = Channel(source, work, "served")
    c.release("1.0.0")
    for what, folder in (("the output folder", c.out), ("a folder above it", work)):
        # A Serve, so that one that serves after all is stopped as serve
        # stops, its nginx with it.
        server = Serve(source, folder, free_port())
        try:
            server.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        finally:
            code = server.stop()
        err = server.proc.stderr.read()
        lines = err.strip().splitlines()
        check(code == 2 and len(lines) == 1 and "publisher/" in lines[0] and lines[0].startswith("serve: ") and
              not any(l.startswith("serving ") for l in server.log),
              "tools/serve %s: refused in one line naming publisher/: %d %r %r" % (what, code, server.log, err))
    server = Serve(source, os.path.join(c.out, "www"), free_port())
    try:
        check(server.ready.wait(20) and server.proc.poll() is None and any(l.startswith("serving ")
                                                                           for l in server.log),
              "tools/serve DIR/www serves: %r" % server.log)
    finally:
        server.stop()
    print("tools/serve: the output folder refused, its www/ served", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qm-publish-bounds-")
    try:
        way_back(a.source, work)
        serials(a.source, work)
        serve_refusals(a.source, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("publish bounds")


if __name__ == "__main__":
    sys.exit(main())
