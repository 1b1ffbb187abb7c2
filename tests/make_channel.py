#!/usr/bin/env python3
"""Keys and envelopes for the channel tests, with tools/channel.py.

    make_channel.py key DIR NAME      DIR/NAME.pem (private), DIR/NAME.pub.pem
    make_channel.py sign [--type T] [--bogus-first] [--junk N] [--flip payload|sig] KEY... < PAYLOAD > ENVELOPE
    make_channel.py cases --keys DIR --vectors FILE --url URL --build FILE --build-name NAME --out DIR

--bogus-first puts a signature of malformed DER before the real ones;
--junk N puts N empty signatures before them; --flip alters one byte of the
payload or of the first signature after signing.

cases makes every envelope of a vectors file (tests/vectors/manifests.json
says how each is made) with the keys DIR/a.pem, b.pem and c.pem, an entry
for NAME naming URL and the digest and size of FILE: DIR/NN.json each, and
DIR/index.json, [{"name", "file", "outcome"}].
"""
import argparse
import base64
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import channel  # noqa: E402


def flip(b64):
    raw = bytearray(base64.b64decode(b64))
    raw[len(raw) // 2] ^= 0x01
    return base64.b64encode(bytes(raw)).decode()


def sign_envelope(payload, keys, payload_type=channel.PAYLOAD_TYPE, bogus_first=False, junk=0, flip_what=None):
    env = channel.envelope(payload, keys, payload_type)
    if bogus_first:
        env["signatures"].insert(0, {"keyid": "00" * 32, "sig": base64.b64encode(b"\x30\x03\x02\x01").decode()})
    env["signatures"][:0] = [{"sig": ""}] * junk
    if flip_what == "payload":
        env["payload"] = flip(env["payload"])
    elif flip_what == "sig":
        env["signatures"][0]["sig"] = flip(env["signatures"][0]["sig"])
    return env


def make_cases(a):
    with open(a.vectors) as f:
        cases = json.load(f)["cases"]
    with open(a.build, "rb") as f:
        build = f.read()
    entry = channel.entry("1.2.0", a.url, build)
    os.makedirs(a.out, exist_ok=True)
    index = []
    for i, c in enumerate(cases):
        fields = {k: json.dumps(v) for k, v in entry.items()}
        fields.update(c.get("entry", {}))
        entry_text = "{" + ", ".join('"%s": %s' % (k, v) for k, v in fields.items()) + "}"
        name = a.build_name if c.get("build", "this") == "this" else a.build_name + "-other"
        payload = c.get("payload_raw")
        if payload is None:
            payload = ('{"program": %s, "serial": %s, "expires": %s, "builds": {%s: %s}, "unknown": [1, {"x": null}]}'
                       % (json.dumps(c.get("program", "quillmarsh")), c.get("serial", "7"),
                          json.dumps(c.get("expires", "2099-01-01T00:00:00Z")), json.dumps(name), entry_text))
        if "raw" in c:
            text = c["raw"]
        else:
            keys = [os.path.join(a.keys, k + ".pem") for k in c.get("signers", ["a"])]
            text = json.dumps(sign_envelope(payload.encode(), keys, c.get("type", channel.PAYLOAD_TYPE),
                                            c.get("bogus_first", False), c.get("junk", 0), c.get("flip")))
        file_name = "%02d.json" % i
        with open(os.path.join(a.out, file_name), "w") as f:
            f.write(text)
        index.append({"name": c["name"], "file": file_name, "outcome": c["outcome"]})
    with open(os.path.join(a.out, "index.json"), "w") as f:
        json.dump(index, f, indent=1)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    k = sub.add_parser("key")
    k.add_argument("dir")
    k.add_argument("name")
    s = sub.add_parser("sign")
    s.add_argument("--type", default=channel.PAYLOAD_TYPE)
    s.add_argument("--bogus-first", action="store_true")
    s.add_argument("--junk", type=int, default=0)
    s.add_argument("--flip", choices=["payload", "sig"])
    s.add_argument("keys", nargs="+")
    c = sub.add_parser("cases")
    for flag in ("--keys", "--vectors", "--url", "--build", "--build-name", "--out"):
        c.add_argument(flag, required=True)
    a = ap.parse_args()
    if a.cmd == "cases":
        make_cases(a)
        return 0
    if a.cmd == "key":
        channel.generate_key(os.path.join(a.dir, a.name + ".pem"), os.path.join(a.dir, a.name + ".pub.pem"))
        return 0
    env = sign_envelope(sys.stdin.buffer.read(), a.keys, a.type, a.bogus_first, a.junk, a.flip)
    sys.stdout.write(json.dumps(env))
    return 0


if __name__ == "__main__":
    sys.exit(main())
