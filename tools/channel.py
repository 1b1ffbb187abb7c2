"""Signed release channels for the tools and tests: P-256 keys, manifests and
their DSSE v1 envelopes, made with the openssl command alone.

An envelope is
    {"payloadType": PAYLOAD_TYPE, "payload": base64(payload),
     "signatures": [{"keyid": hex SHA-256 of the key's uncompressed DER SPKI,
                     "sig": base64(DER ECDSA P-256 SHA-256 over pae(...))}]}
"""
import base64
import binascii
import datetime
import hashlib
import json
import os
import re
import subprocess
import tempfile

PAYLOAD_TYPE = "application/vnd.quillmarsh.manifest+json"
MANIFEST_CAP = 64 * 1024  # the largest envelope a client accepts
MAX_SIGNATURES = 16  # the most signatures a client tries
# The highest serial a client takes, and so the highest a publisher signs:
# 2^53 - 1, the largest integer every JSON reader holds exactly.
MAX_SERIAL = 2 ** 53 - 1


class ChannelError(Exception):
    pass


def openssl(args, data=None):
    p = subprocess.run(["openssl"] + args, input=data, capture_output=True)
    if p.returncode != 0:
        raise ChannelError("openssl %s: %s" % (" ".join(args), p.stderr.decode(errors="replace").strip()))
    return p.stdout


def generate_key(private_path, public_path):
    """A new P-256 key: the private half at `private_path` (mode 0600, never
    over an existing file), the public half at `public_path`."""
    pem = openssl(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"])
    fd = os.open(private_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    public = openssl(["pkey", "-in", private_path, "-pubout"])
    tmp = public_path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(public)
    os.replace(tmp, public_path)


def public_pem(key_path):
    """The public half of a key file, private or public, as PEM text."""
    return openssl(["pkey", "-in", key_path, "-pubout"] if not is_public(key_path)
                   else ["pkey", "-pubin", "-in", key_path]).decode()


def is_public(key_path):
    with open(key_path, "rb") as f:
        return b"-----BEGIN PUBLIC KEY-----" in f.read()


def keyid(key_path):
    """Lowercase hex SHA-256 of the key's uncompressed DER
    SubjectPublicKeyInfo, whichever encoding of its point the file holds:
    one key, one keyid."""
    args = ["pkey", "-pubin", "-in", key_path] if is_public(key_path) else ["pkey", "-in", key_path, "-pubout"]
    return der_keyid(openssl(args + ["-outform", "DER"]))


# Every uncompressed P-256 SubjectPublicKeyInfo begins so: SEQUENCE {
# SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (0 unused bits) };
# then 0x04, X and Y. tests/vectors/p256_keys.json holds the cases.
P256_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
# A compressed one: the BIT STRING 33 bytes long, then 0x02 or 0x03 (Y's
# parity) and X.
P256_COMPRESSED_PREFIX = bytes.fromhex("3039301306072a8648ce3d020106082a8648ce3d030107032200")
# The curve: y^2 = x^3 - 3x + b over the field of P256_P.
P256_P = 2 ** 256 - 2 ** 224 + 2 ** 192 + 2 ** 96 - 1
P256_B = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b


def key_point(der):
    """The P-256 point of a DER SubjectPublicKeyInfo, compressed or not, as
    its 65 uncompressed bytes (0x04, X, Y); ChannelError for anything else,
    a point off the curve included."""
    if len(der) == 91 and der.startswith(P256_PREFIX + b"\x04"):
        x, y = int.from_bytes(der[27:59], "big"), int.from_bytes(der[59:], "big")
    elif len(der) == 59 and der.startswith(P256_COMPRESSED_PREFIX) and der[26] in (2, 3):
        x = int.from_bytes(der[27:], "big")
        # P256_P is 3 mod 4: a square root is a power.
        y = pow((x ** 3 - 3 * x + P256_B) % P256_P, (P256_P + 1) // 4, P256_P)
        if y % 2 != der[26] % 2:
            y = P256_P - y
    else:
        raise ChannelError("not a P-256 public key")
    if x >= P256_P or y >= P256_P or (y * y - (x ** 3 - 3 * x + P256_B)) % P256_P:
        raise ChannelError("not a point of P-256")
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def der_keyid(der):
    """The keyid of a P-256 key's DER SubjectPublicKeyInfo, in either
    encoding: the SHA-256 of its uncompressed form."""
    return hashlib.sha256(P256_PREFIX + key_point(der)).hexdigest()


def pem_keyid(pem):
    """The keyid of the first public key in the PEM text `pem`;
    ChannelError when it holds none that is P-256."""
    m = re.search(r"-----BEGIN PUBLIC KEY-----([A-Za-z0-9+/=\s]+)-----END PUBLIC KEY-----", pem)
    if not m:
        raise ChannelError("no public key in it")
    try:
        der = base64.b64decode("".join(m.group(1).split()), validate=True)
    except (binascii.Error, ValueError):
        raise ChannelError("its public key is not base64")
    return der_keyid(der)


def is_p256_der(der):
    """True when `der` is an uncompressed P-256 public key's DER SPKI."""
    return len(der) == 91 and der.startswith(P256_PREFIX + b"\x04")


def check_p256(key_path):
    """Raises ChannelError unless `key_path` holds a P-256 key."""
    args = ["pkey", "-pubin", "-in", key_path] if is_public(key_path) else ["pkey", "-in", key_path, "-pubout"]
    der = openssl(args + ["-outform", "DER"])
    if not is_p256_der(der):
        raise ChannelError("%s is not a P-256 key" % key_path)


# Semantic Versioning 2.0.0, whole strings only (fullmatch: no newline may
# follow). tests/vectors/semver.json holds the cases.
_SEMVER_ID = r"(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)"
SEMVER_RE = re.compile(r"(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)(?:-%s(?:\.%s)*)?"
                       r"(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?" % (_SEMVER_ID, _SEMVER_ID))


def is_semver(version):
    """True when `version` is a Semantic Versioning 2.0.0 version."""
    return SEMVER_RE.fullmatch(version) is not None


def compare_semver(a, b):
    """SemVer 2.0.0 precedence of two valid versions, build metadata
    ignored: negative when `a` comes first, 0 when equal, positive when `a`
    is newer."""
    def parts(v):
        core, _, pre = v.split("+", 1)[0].partition("-")
        return [int(x) for x in core.split(".")], pre.split(".") if pre else []

    def ident(x):
        # Numeric identifiers come before alphanumeric ones.
        return (0, int(x), "") if x.isdigit() else (1, 0, x)

    (ca, pa), (cb, pb) = parts(a), parts(b)
    if ca != cb:
        return -1 if ca < cb else 1
    if not pa or not pb:
        return (len(pb) > 0) - (len(pa) > 0)  # a release follows its pre-releases
    for x, y in zip(pa, pb):
        if ident(x) != ident(y):
            return -1 if ident(x) < ident(y) else 1
    return (len(pa) > len(pb)) - (len(pa) < len(pb))


def pae(payload_type, payload):
    """DSSE's pre-authentication encoding of `payload` (bytes)."""
    t = payload_type.encode()
    return b"DSSEv1 %d %s %d %s" % (len(t), t, len(payload), payload)


def sign(private_path, data):
    """DER ECDSA signature over SHA-256 of `data`."""
    return openssl(["dgst", "-sha256", "-sign", private_path], data)


def envelope(payload, private_paths, payload_type=PAYLOAD_TYPE):
    """The envelope of `payload` (bytes), signed by each key in turn."""
    message = pae(payload_type, payload)
    return {
        "payloadType": payload_type,
        "payload": base64.b64encode(payload).decode(),
        "signatures": [{"keyid": keyid(k), "sig": base64.b64encode(sign(k, message)).decode()}
                       for k in private_paths],
    }


def utc(when):
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def manifest(program, serial, expires, builds, log_index=None):
    """The payload bytes: `builds` maps a build name to its entry;
    `log_index`, when given, is the index of its envelope in the channel's
    log."""
    body = {"program": program, "serial": serial, "expires": utc(expires), "builds": builds}
    if log_index is not None:
        body["log_index"] = log_index
    return json.dumps(body, sort_keys=True, separators=(",", ":")).encode()


def entry(version, url, data):
    """A build's entry for the bytes `data` served at `url`."""
    return {"version": version, "url": url, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}


def verify(public_path, data, signature):
    """True when `signature` (DER) is the key's at `public_path` over the
    SHA-256 of `data`."""
    with tempfile.NamedTemporaryFile(prefix="quillmarsh-sig-") as f:
        f.write(signature)
        f.flush()
        p = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public_path, "-signature", f.name],
                           input=data, capture_output=True)
    return p.returncode == 0


def read_envelope(path):
    """(the envelope at `path` as a dict, its decoded payload), once it is
    an envelope a client would read: at most MANIFEST_CAP bytes, the
    manifest's payloadType, at most MAX_SIGNATURES signatures, a base64
    payload. Raises ChannelError, in one line, otherwise."""
    try:
        with open(path, "rb") as f:
            data = f.read(MANIFEST_CAP + 1)
    except OSError as e:
        raise ChannelError("cannot read it: %s" % e.strerror)
    if len(data) > MANIFEST_CAP:
        raise ChannelError("it is over the clients' cap of %d bytes" % MANIFEST_CAP)
    try:
        env = json.loads(data)
    except ValueError:
        raise ChannelError("it is not JSON")
    if not isinstance(env, dict) or not isinstance(env.get("payload"), str) or \
            not isinstance(env.get("signatures"), list):
        raise ChannelError("it is not a DSSE envelope")
    if env.get("payloadType") != PAYLOAD_TYPE:
        raise ChannelError("its payloadType is %r, not the manifest's" % env.get("payloadType"))
    if len(env["signatures"]) > MAX_SIGNATURES:
        raise ChannelError("it has %d signatures, more than a client tries" % len(env["signatures"]))
    try:
        payload = base64.b64decode(env["payload"], validate=True)
    except (binascii.Error, ValueError):
        raise ChannelError("its payload is not base64")
    return env, payload


def verified_signatures(env, payload, public_paths):
    """{keyid: signature}: for each key in `public_paths` (PEM files) that
    signed `payload` in `env`, the first of its signatures that verifies.
    A key is its point, so one key in two encodings counts once, however
    many signatures it made; the signatures' own keyids are never
    trusted."""
    message = pae(PAYLOAD_TYPE, payload)
    keys = {}
    for k in public_paths:
        keys.setdefault(keyid(k), k)
    found = {}
    for s in env["signatures"]:
        try:
            sig = base64.b64decode(s["sig"], validate=True) if isinstance(s, dict) else None
        except (KeyError, TypeError, binascii.Error, ValueError):
            sig = None
        if not sig:
            continue
        for kid, k in keys.items():
            if kid not in found and verify(k, message, sig):
                found[kid] = s
                break
    return found


def signers(env, payload, public_paths):
    """The keyids of the keys in `public_paths` (PEM files) that signed
    `payload` in `env`, each key once (verified_signatures)."""
    return set(verified_signatures(env, payload, public_paths))


def read_manifest(payload, program):
    """The payload as a dict, once it is `program`'s manifest with a serial
    and builds; ChannelError otherwise."""
    try:
        manifest = json.loads(payload)
    except ValueError:
        raise ChannelError("its payload is not JSON")
    if not isinstance(manifest, dict) or manifest.get("program") != program:
        raise ChannelError("it is not a manifest of %s" % program)
    serial = manifest.get("serial")
    if not isinstance(serial, int) or isinstance(serial, bool) or not isinstance(manifest.get("builds"), dict):
        raise ChannelError("it has no serial or no builds")
    if serial > MAX_SERIAL:
        raise ChannelError("its serial %d is above %d (2^53 - 1), the highest a client takes" % (serial, MAX_SERIAL))
    return manifest


def read_verified(path, public_paths, program, threshold=1, any_of=None):
    """The payload of the envelope at `path`, as a dict, once it is an
    envelope a client would open (read_envelope) whose signatures come from
    at least `threshold` distinct keys in `public_paths` (PEM files), one of
    them among the keyids `any_of` when given, and a payload that is
    `program`'s manifest. Raises ChannelError, in one line, otherwise."""
    env, payload = read_envelope(path)
    signed = signers(env, payload, public_paths)
    if not signed or (any_of is not None and not signed & set(any_of)):
        raise ChannelError("no signature on it verifies under a key the channel's builds pin")
    if len(signed) < threshold:
        raise ChannelError("it is signed by %d of the %d distinct pinned keys the channel's builds need"
                           % (len(signed), threshold))
    return read_manifest(payload, program)


def envelope_bytes(env):
    """The envelope as it is served; ChannelError when it is over the
    clients' cap."""
    data = json.dumps(env, sort_keys=True, indent=1).encode() + b"\n"
    if len(data) > MANIFEST_CAP:
        raise ChannelError("the envelope is %d bytes, over the clients' cap of %d" % (len(data), MANIFEST_CAP))
    return data


def write_envelope(path, env):
    """Writes the envelope beside `path` and renames it into place: for the
    tests' and benchmarks' own servers (tools/publish writes through its
    journalled phase)."""
    data = envelope_bytes(env)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
