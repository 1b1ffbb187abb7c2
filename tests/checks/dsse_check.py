#!/usr/bin/env python3
"""Checks a channel manifest as any DSSE verifier would, with Python's
cryptography package alone (nothing of this project's code or of the
openssl command): the envelope's form, a signature over the
pre-authentication encoding under the public key, the keyid, and the
payload's form.

    dsse_check.py ENVELOPE PUBLIC_KEY.pem    prints the payload; exit 0 if valid
"""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def main(envelope_path, key_path):
    env = json.load(open(envelope_path))
    assert set(env) == {"payloadType", "payload", "signatures"}, env.keys()
    ptype = env["payloadType"].encode()
    payload = base64.b64decode(env["payload"], validate=True)
    pae = b"DSSEv1 " + str(len(ptype)).encode() + b" " + ptype + b" " + str(len(payload)).encode() + b" " + payload
    key = serialization.load_pem_public_key(open(key_path, "rb").read())
    assert isinstance(key, ec.EllipticCurvePublicKey) and key.curve.name == "secp256r1", key
    spki = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    keyid = hashlib.sha256(spki).hexdigest()
    valid = []
    for s in env["signatures"]:
        try:
            key.verify(base64.b64decode(s["sig"], validate=True), pae, ec.ECDSA(hashes.SHA256()))
            valid.append(s["keyid"] == keyid)
        except InvalidSignature:
            pass
    if not valid:
        print("no signature verifies", file=sys.stderr)
        return 1
    if not all(valid):
        print("a valid signature carries another keyid", file=sys.stderr)
        return 1
    body = json.loads(payload)
    assert isinstance(body["serial"], int) and body["serial"] >= 1, body
    assert isinstance(body["program"], str) and isinstance(body["builds"], dict), body
    print(json.dumps({"payloadType": env["payloadType"], "payload": body}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
