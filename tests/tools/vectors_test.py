#!/usr/bin/env python3
"""tools/channel.py against the test vectors that the C++ library and the
configure step are tested on too: SemVer validity and precedence (what
tools/publish accepts as a channel's version, and how it orders them) and
P-256 keys (what it accepts as a key).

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
    return summary("vector")


if __name__ == "__main__":
    sys.exit(main())
