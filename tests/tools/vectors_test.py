#!/usr/bin/env python3
"""tools/channel.py against the test vectors that the C++ library and the
configure step are tested on too: SemVer validity and precedence (what
tools/publish accepts as a channel's version, and how it orders them) and
P-256 keys (what it accepts as a key, and that a key in either encoding
is one key).

Usage: vectors_test.py --source DIR
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import check, summary


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(a.source, "tools"))
    import channel
    vectors = os.path.join(a.source, "tests", "vectors")
    with open(os.path.join(vectors, "semver.json")) as f:
        semver = json.load(f)
    for name in ("valid", "ascending", "invalid"):
        for v in semver[name]:
            check(channel.is_semver(v) == (name != "invalid"), "semver %r (%s)" % (v, name))
    chain = semver["ascending"]
    for i, x in enumerate(chain):
        for j, y in enumerate(chain):
            got = channel.compare_semver(x, y)
            check((got < 0) == (i < j) and (got == 0) == (i == j), "precedence %r vs %r: %d" % (x, y, got))
    for x, y in semver["equal"]:
        check(channel.compare_semver(x, y) == 0, "precedence %r vs %r: equal" % (x, y))
    with open(os.path.join(vectors, "p256_keys.json")) as f:
        keys = json.load(f)
    check(channel.P256_PREFIX == bytes.fromhex(keys["prefix"]), "the P-256 prefix is the vectors' one")
    for case in keys["cases"]:
        check(channel.is_p256_der(bytes.fromhex(case["der"])) == case["p256"], "key %r" % case["name"])
        # The tools know a key by its point, in either encoding: the two
        # P-256 cases decode, nothing else does.
        try:
            point = channel.key_point(bytes.fromhex(case["der"]))
        except channel.ChannelError:
            point = None
        check((point is not None) == (case["name"] in ("P-256, uncompressed", "P-256, compressed")),
              "key %r: decoded to a point: %s" % (case["name"], point is not None))
        if case["p256"]:
            # Its compressed form (Y's parity, then X) is the same key.
            der = bytes.fromhex(case["der"])
            compressed = channel.P256_COMPRESSED_PREFIX + bytes([2 + der[-1] % 2]) + der[27:59]
            check(channel.der_keyid(compressed) == channel.der_keyid(der) ==
                  channel.hashlib.sha256(der).hexdigest(),
                  "key %r: its compressed form has its keyid, the SHA-256 of its DER" % case["name"])
    return summary("vector")


if __name__ == "__main__":
    sys.exit(main())
