#!/usr/bin/env python3
"""Keys and envelopes for the channel tests, with tools/channel.py.

    make_channel.py key DIR NAME      DIR/NAME.pem (private), DIR/NAME.pub.pem
    make_channel.py sign [--type T] [--bogus-first] [--junk N] [--flip payload|sig] KEY... < PAYLOAD > ENVELOPE

--bogus-first puts a signature of malformed DER before the real ones;
--junk N puts N empty signatures before them; --flip alters one byte of the
payload or of the first signature after signing.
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
    a = ap.parse_args()
    if a.cmd == "key":
        channel.generate_key(os.path.join(a.dir, a.name + ".pem"), os.path.join(a.dir, a.name + ".pub.pem"))
        return 0
    env = channel.envelope(sys.stdin.buffer.read(), a.keys, a.type)
    if a.bogus_first:
        env["signatures"].insert(0, {"keyid": env["signatures"][0]["keyid"],
                                     "sig": base64.b64encode(b"\x30\x03\x02\x01").decode()})
    env["signatures"][:0] = [{"sig": ""}] * a.junk
    if a.flip == "payload":
        env["payload"] = flip(env["payload"])
    elif a.flip == "sig":
        env["signatures"][0]["sig"] = flip(env["signatures"][0]["sig"])
    sys.stdout.write(json.dumps(env))
    return 0


if __name__ == "__main__":
    sys.exit(main())
