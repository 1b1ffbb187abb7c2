#!/usr/bin/env python3
"""Writes tests/vectors/tlog_notes.json: checkpoints as signed notes, each
signature made here with python3-cryptography (P-256, SHA-256, DER), so
that the copy's note reader is checked against notes it did not sign. Run
once, by hand, after tests/vectors/tlog_gen.go (whose roots it signs too):
python3 tests/vectors/tlog_notes_gen.py > tests/vectors/tlog_notes.json

The layout is the channel log's: a channel key signs with the origin as
its name and SHA-256(DER SPKI)[:4] as its ID; a witness cosigns as
quillmarsh-witness/<16 hex of SHA-256(DER SPKI)>, ID SHA-256(name || 0x0A
|| 0x04 || DER SPKI)[:4], signature bytes ID || u64 time || DER over
"cosignature/v1\\ntime <T>\\n" and the body."""
import base64
import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

ORIGIN = "quillmarsh.log/quillmarsh/stable"
ROOT = base64.b64encode(hashlib.sha256(b"a root").digest()).decode()
BODY = f"{ORIGIN}\n7\n{ROOT}\n"
TIME = 1767225600


def make_key():
    return ec.generate_private_key(ec.SECP256R1())


def spki(key, form=serialization.PublicFormat.SubjectPublicKeyInfo, compressed=False):
    pub = key.public_key()
    if compressed:
        point = pub.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)
        # The SubjectPublicKeyInfo of a compressed point: the same algorithm, a 34-byte BIT STRING.
        return bytes.fromhex("3039301306072a8648ce3d020106082a8648ce3d030107032200") + point
    return pub.public_bytes(serialization.Encoding.DER, form)


def pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def sign(key, message):
    return key.sign(message, ec.ECDSA(hashes.SHA256()))


def channel_line(key, body=BODY, name=ORIGIN, signed=None):
    kid = hashlib.sha256(spki(key)).digest()[:4]
    sig = sign(key, (signed if signed is not None else body).encode())
    return f"\u2014 {name} {base64.b64encode(kid + sig).decode()}\n"


def witness_name(der):
    return "quillmarsh-witness/" + hashlib.sha256(der).hexdigest()[:16]


def witness_line(key, body=BODY, time=TIME, signed_time=None, compressed=False):
    der = spki(key, compressed=compressed)
    name = witness_name(der)
    kid = hashlib.sha256(name.encode() + b"\n\x04" + der).digest()[:4]
    message = f"cosignature/v1\ntime {signed_time if signed_time is not None else time}\n{body}".encode()
    sig = sign(key, message)
    return f"\u2014 {name} {base64.b64encode(kid + struct.pack('>Q', time) + sig).decode()}\n"


def main():
    keys = {name: make_key() for name in ("A", "B", "W1", "W2", "W3", "X")}
    a, b, w1, w2, w3, x = (keys[n] for n in ("A", "B", "W1", "W2", "W3", "X"))
    good = channel_line(a) + witness_line(w1) + witness_line(w2)
    cases = []

    def case(name, note, expect, channel=("A",), channel_threshold=1, witnesses=("W1", "W2", "W3"),
             witness_threshold=2, size=7):
        cases.append({"name": name, "note": note, "expect": expect, "channel": list(channel),
                      "channel_threshold": channel_threshold, "witnesses": list(witnesses),
                      "witness_threshold": witness_threshold, "size": size if expect == "ok" else 0})

    case("signed and cosigned", BODY + "\n" + good, "ok")
    case("no witness needed", BODY + "\n" + channel_line(a), "ok", witnesses=(), witness_threshold=0)
    case("bad em dash (an en dash)", BODY + "\n" + good.replace("\u2014", "\u2013", 1), "malformed")
    case("bad em dash (two hyphens)", BODY + "\n" + good.replace("\u2014", "--", 1), "malformed")
    case("missing blank line", BODY + good, "malformed")
    case("no signature lines", BODY + "\n", "malformed")
    case("no final newline", BODY + "\n" + good[:-1], "malformed")
    case("a control character", BODY.replace("7", "7\t", 1) + "\n" + good, "malformed")
    case("unknown key lines ignored",
         BODY + "\n" + channel_line(x) + channel_line(x, name="another.log/x") + good + witness_line(x), "ok")
    case("a known key's bad signature refuses",
         BODY + "\n" + channel_line(a, signed=BODY.replace("7", "8", 1)) + good, "signature")
    case("a known witness's bad signature refuses",
         BODY + "\n" + good + witness_line(w3, signed_time=TIME + 1), "signature")
    case("a channel key under another name is unknown", BODY + "\n" + channel_line(a, name="other.log") +
         witness_line(w1) + witness_line(w2), "threshold")
    case("without the channel's signature", BODY + "\n" + witness_line(w1) + witness_line(w2), "threshold")
    case("without the witnesses' cosignatures", BODY + "\n" + channel_line(a), "unwitnessed")
    case("one witness short", BODY + "\n" + channel_line(a) + witness_line(w1), "unwitnessed")
    case("a duplicate witness line counts once",
         BODY + "\n" + channel_line(a) + witness_line(w1) + witness_line(w1), "unwitnessed")
    case("a duplicate channel line counts once", BODY + "\n" + channel_line(a) + channel_line(a) +
         witness_line(w1) + witness_line(w2), "threshold", channel=("A", "B"), channel_threshold=2)
    case("two channel keys to a threshold of two", BODY + "\n" + channel_line(b) + channel_line(a) +
         witness_line(w1) + witness_line(w2), "ok", channel=("A", "B"), channel_threshold=2)
    case("a key pinned twice counts once", BODY + "\n" + channel_line(a) + witness_line(w1),
         "unwitnessed", witnesses=("W1", "W1", "W2"))
    case("a compressed key's ID is another key's",
         BODY + "\n" + channel_line(a) + witness_line(w1) + witness_line(w1, compressed=True), "unwitnessed")
    case("sixteen lines are read", BODY + "\n" + channel_line(x) * 13 + good, "ok")
    case("too many lines", BODY + "\n" + channel_line(x) * 40 + good, "malformed")
    case("a cosignature time past 2^63-1", BODY + "\n" + channel_line(a) + witness_line(w1) +
         witness_line(w2, time=2**63, signed_time=2**63), "malformed")
    case("a signature too short for its ID",
         BODY + "\n" + f"\u2014 {ORIGIN} {base64.b64encode(b'abc').decode()}\n" + good, "malformed")
    case("a key name with a plus", BODY + "\n" + f"\u2014 a+b {base64.b64encode(b'abcdefgh').decode()}\n" +
         good, "malformed")
    for label, body in (("a size with a leading zero", f"{ORIGIN}\n07\n{ROOT}\n"),
                        ("a size past 2^63-1", f"{ORIGIN}\n9223372036854775808\n{ROOT}\n"),
                        ("a root of 31 bytes", f"{ORIGIN}\n7\n{base64.b64encode(bytes(31)).decode()}\n"),
                        ("an extension line", f"{ORIGIN}\n7\n{ROOT}\nextra\n"),
                        ("no root line", f"{ORIGIN}\n7\n")):
        case(label, body + "\n" + channel_line(a, body=body, name=ORIGIN) + witness_line(w1, body=body) +
             witness_line(w2, body=body), "malformed")
    # The channel's keys sign under the origin, the text's first line: under
    # an empty one no line is theirs.
    empty = f"\n7\n{ROOT}\n"
    case("an empty origin", empty + "\n" + channel_line(a, body=empty) + witness_line(w1, body=empty) +
         witness_line(w2, body=empty), "threshold")
    # Checkpoints of the log tests/vectors/tlog.json holds (Go's), signed
    # and cosigned as a copy needs them, and one of its largest size with a
    # root that is not the log's.
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "tlog.json")) as f:
        roots = json.load(f)["roots"]
    checkpoints = {}
    for size, root in sorted(roots.items(), key=lambda kv: int(kv[0])):
        body = f"{ORIGIN}\n{size}\n{root}\n"
        checkpoints[size] = body + "\n" + channel_line(a, body=body) + witness_line(w1, body=body) + \
            witness_line(w2, body=body)
    largest = max(roots, key=int)
    forked = f"{ORIGIN}\n{largest}\n{base64.b64encode(hashlib.sha256(b'another').digest()).decode()}\n"
    checkpoints["forked"] = forked + "\n" + channel_line(a, body=forked) + witness_line(w1, body=forked) + \
        witness_line(w2, body=forked)
    json.dump({"note": "generated by tests/vectors/tlog_notes_gen.py with python3-cryptography",
               "origin": ORIGIN, "root": ROOT,
               "keys": {n: pem(k) for n, k in keys.items()}, "cases": cases,
               "checkpoints": checkpoints}, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
