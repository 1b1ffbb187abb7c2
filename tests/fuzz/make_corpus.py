#!/usr/bin/env python3
"""Seeds for the fuzz targets: a P-256 key the envelope target pins, and
for each target a few inputs of the form it reads, valid ones above all
(signed envelopes, manifests, base64, versions, keys, addresses).

Usage: make_corpus.py DIR   (writes DIR/key.pem, DIR/key.pub.pem, DIR/<target>/*)
"""
import base64
import bz2
import datetime
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tools"))
import channel  # noqa: E402

SHA = "ab" * 32


def payloads():
    # Later than the targets' fixed moment (2027-01-15), as a live one is.
    later = datetime.datetime(2027, 6, 1, tzinfo=datetime.timezone.utc)
    one = {"quillmarsh-linux": {"version": "1.2.0", "url": "../1.2.0/quillmarsh-linux", "sha256": SHA,
                                "size": 378872}}
    two = dict(one, **{"quillmarsh-darwin": {"version": "1.2.0-rc.1+b.7", "url": "https://cdn.example/x",
                                             "sha256": SHA.upper(), "size": 1}})
    yield channel.manifest("quillmarsh", 1, later, one)
    yield channel.manifest("quillmarsh", 18446744073709551615, later, two)
    p = json.loads(channel.manifest("quillmarsh", 7, later, one))
    p["unknown"] = [1, {"x": None}, "\u00e9"]
    yield json.dumps(p).encode()


def write(d, name, data):
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    key = os.path.join(out, "key.pem")
    if not os.path.exists(key):
        channel.generate_key(key, os.path.join(out, "key.pub.pem"))
    for i, p in enumerate(payloads()):
        write(os.path.join(out, "payload"), "%d.json" % i, p)
        env = channel.envelope(p, [key])
        write(os.path.join(out, "envelope"), "%d.json" % i, json.dumps(env).encode())
        env["signatures"].insert(0, {"keyid": "00" * 32, "sig": ""})
        write(os.path.join(out, "envelope"), "%d-two.json" % i, json.dumps(env).encode())
        write(os.path.join(out, "base64"), "%d" % i, env["payload"].encode())
    for i, b in enumerate([b"", b"f", b"fo", b"foo", bytes(range(256))]):
        write(os.path.join(out, "base64"), "raw-%d" % i, base64.b64encode(b))
    for i, pair in enumerate(["1.2.3\n1.2.4", "1.0.0-alpha.1\n1.0.0-alpha.beta", "0.0.0-alpha.2+b.1\n0.0.0",
                              "1.0.0-x-y-z.--\n1.0.0-0.3.7", "10.20.30\n1.0.0-rc.1+build.1"]):
        write(os.path.join(out, "semver"), "%d" % i, pair.encode())
    with open(os.path.join(out, "key.pub.pem"), "rb") as f:
        write(os.path.join(out, "key"), "p256.pem", f.read())
    for i, pair in enumerate(["http://h:10080/channel/stable.json\n../1.0.0/quillmarsh-linux",
                              "https://updates.example/a/b/stable.json\nhttps://cdn.example/x?y=1",
                              "http://[::1]:8080/c/s.json\n//mirror.example/p",
                              "http://h/c/s.json\n/abs/path%20x"]):
        write(os.path.join(out, "resolve_url"), "%d" % i, pair.encode())
    # Patches against the old build patch_fuzz.cpp decodes against, made
    # with the zstd command as publishers make them; the first byte of each
    # seed picks the piece size.
    old, i = b"", 0
    while len(old) < 64 * 1024:
        old += b"old build line %d\n" % (i * 7919 % 1000)
        i += 1
    work = os.path.join(out, "zstd-work")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "old"), "wb") as f:
        f.write(old)
    # New text the old build lacks, so that literals are Huffman-coded.
    words = [b"frame", b"window", b"literal", b"sequence", b"offset", b"match", b"huffman", b"table"]
    fresh = b" ".join(words[(i * i + 3 * i) % 8] + b"%d" % (i % 97) for i in range(4000))
    for i, new in enumerate([old.replace(b"line 7", b"line 8"), old[:1000] + b"inserted" + old[1000:], b"",
                             old + old[:5000], old[:30000] + fresh + old[30000:]]):
        with open(os.path.join(work, "new"), "wb") as f:
            f.write(new)
        # zstd's --patch-from asserts on an empty input; an empty build's
        # frame needs no reference anyway.
        ref = ["--patch-from=" + os.path.join(work, "old")] if new else []
        made = subprocess.run(["zstd", "-qq", "-c", "-19"] + ref + [os.path.join(work, "new")],
                              stdout=subprocess.PIPE)
        if made.returncode == 0:
            write(os.path.join(out, "patch"), "%d" % i, bytes([i * 17 % 64]) + made.stdout)
        # The same changes as the bsdiff command writes them, for
        # bsdiff_fuzz.cpp (which reads the patch whole).
        made = subprocess.run(["bsdiff", os.path.join(work, "old"), os.path.join(work, "new"),
                               os.path.join(work, "patch.bsdiff")])
        if made.returncode == 0:
            with open(os.path.join(work, "patch.bsdiff"), "rb") as f:
                patch = f.read()
            write(os.path.join(out, "bsdiff"), "%d" % i, b"\0" + patch)
            # And taken apart into its raw blocks, for the composing inputs.
            c, d = int.from_bytes(patch[8:16], "little"), int.from_bytes(patch[16:24], "little")
            blocks = [bz2.decompress(b) for b in (patch[32:32 + c], patch[32 + c:32 + c + d], patch[32 + c + d:])]
            write(os.path.join(out, "bsdiff"), "raw-%d" % i,
                  b"\1" + patch[24:32] + len(blocks[0]).to_bytes(4, "little") +
                  len(blocks[1]).to_bytes(4, "little") + b"".join(blocks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
