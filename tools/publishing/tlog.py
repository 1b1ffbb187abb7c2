"""The channel log's formats and hashes, with nothing of the publisher in
them: RFC 6962 Merkle trees (the leaf hash SHA-256(0x00 || entry), a node
SHA-256(0x01 || left || right)), their inclusion and consistency proofs,
the tiles of 256 hashes and the entry bundles they are served as, and
signed notes (checkpoints, their signatures and the witnesses'
cosignatures) with P-256 keys in place of Ed25519. docs/security.md says
why P-256, and the layout.

Everything here is a pure function of its arguments but sign_note and
cosign (openssl, through channel.sign) and the verify_ calls (openssl
through channel.verify); none keeps state, so any thread may call them.
"""
import base64
import binascii
import hashlib
import os
import re
import tempfile

import channel

TILE_HEIGHT = 8
TILE_WIDTH = 1 << TILE_HEIGHT
MAX_ENTRY = 65535          # an entry bundle's length prefix is a uint16
EMPTY_ROOT = hashlib.sha256(b"").digest()
DASH = "\u2014"
WITNESS_PREFIX = "quillmarsh-witness/"
COSIGNATURE_TYPE = b"\x04"
ORIGIN_RE = re.compile(r"^[!-~]{1,255}$")   # printable, no space: a note's key name


class LogError(Exception):
    """A log, note or proof that is not what it must be; one line."""


def leaf_hash(entry):
    return hashlib.sha256(b"\x00" + entry).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


class Tree:
    """The hashes of a tree over `leaves` (leaf hashes), each level kept:
    levels[k][i] is the hash of the complete subtree of 2^k leaves from
    i * 2^k. Appending keeps what it had."""

    def __init__(self, leaves=()):
        self.levels = [[]]
        for h in leaves:
            self.append(h)

    @property
    def size(self):
        return len(self.levels[0])

    def append(self, h):
        self.levels[0].append(h)
        k, i = 0, len(self.levels[0]) - 1
        while i % 2 == 1:
            if len(self.levels) == k + 1:
                self.levels.append([])
            self.levels[k + 1].append(node_hash(self.levels[k][i - 1], self.levels[k][i]))
            k, i = k + 1, i // 2

    def node(self, k, i):
        """The hash of the complete subtree of 2^k leaves from i * 2^k."""
        return self.levels[k][i]

    def subtree(self, lo, hi):
        """MTH(D[lo:hi]) of RFC 6962, hi > lo; complete aligned subtrees
        from what is kept."""
        n = hi - lo
        if n & (n - 1) == 0 and lo % n == 0:
            return self.node(n.bit_length() - 1, lo // n)
        k = 1 << ((n - 1).bit_length() - 1)
        return node_hash(self.subtree(lo, lo + k), self.subtree(lo + k, hi))

    def root(self, n=None):
        n = self.size if n is None else n
        return self.subtree(0, n) if n else EMPTY_ROOT

    def inclusion(self, index, n=None):
        """RFC 6962's PATH(index, D[0:n]), leaf to root."""
        n = self.size if n is None else n

        def path(m, lo, hi):
            if hi - lo <= 1:
                return []
            k = 1 << ((hi - lo - 1).bit_length() - 1)
            if m < k:
                return path(m, lo, lo + k) + [self.subtree(lo + k, hi)]
            return path(m - k, lo + k, hi) + [self.subtree(lo, lo + k)]
        return path(index, 0, n)

    def consistency(self, m, n=None):
        """RFC 6962's PROOF(m, D[0:n]), for 0 < m <= n; [] for m == 0 or
        m == n."""
        n = self.size if n is None else n
        if m == 0 or m == n:
            return []

        def sub(m, lo, hi, whole):
            if m == hi - lo:
                return [] if whole else [self.subtree(lo, hi)]
            k = 1 << ((hi - lo - 1).bit_length() - 1)
            if m <= k:
                return sub(m, lo, lo + k, whole) + [self.subtree(lo + k, hi)]
            return sub(m - k, lo + k, hi, False) + [self.subtree(lo, lo + k)]
        return sub(m, 0, n, True)


def verify_consistency(m, n, old_root, new_root, proof):
    """True when `proof` shows the tree of size n with `new_root` extends
    the one of size m with `old_root` (RFC 9162, 2.1.4.2)."""
    if m > n:
        return False
    if m == 0:
        return not proof
    if m == n:
        return not proof and old_root == new_root
    if m & (m - 1) == 0:
        proof = [old_root] + list(proof)
    if not proof:
        return False
    fn, sn = m - 1, n - 1
    while fn & 1:
        fn, sn = fn >> 1, sn >> 1
    fr = sr = proof[0]
    for c in proof[1:]:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            fr, sr = node_hash(c, fr), node_hash(c, sr)
            while not fn & 1 and fn != 0:
                fn, sn = fn >> 1, sn >> 1
        else:
            sr = node_hash(sr, c)
        fn, sn = fn >> 1, sn >> 1
    return sn == 0 and fr == old_root and sr == new_root


def verify_inclusion(index, n, leaf, root, proof):
    """True when `proof` shows `leaf` at `index` in the tree of size n with
    `root` (RFC 9162, 2.1.3.2)."""
    if index >= n:
        return False
    fn, sn, r = index, n - 1, leaf
    for p in proof:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            r = node_hash(p, r)
            while not fn & 1 and fn != 0:
                fn, sn = fn >> 1, sn >> 1
        else:
            r = node_hash(r, p)
        fn, sn = fn >> 1, sn >> 1
    return sn == 0 and r == root


# Tiles, as tlog-tiles lays them out.

def index_path(n):
    """tlog-tiles' path of a tile index: groups of three digits, all but
    the last with an x before them (1234067 is x001/x234/067)."""
    digits = "%d" % n
    digits = "0" * (-len(digits) % 3) + digits
    groups = [digits[i:i + 3] for i in range(0, len(digits), 3)]
    return "/".join(["x" + g for g in groups[:-1]] + [groups[-1]])


def tile_path(level, n, width):
    """The path under the log of tile `n` at `level` (an int, or "entries"
    for an entry bundle), `width` hashes or entries wide."""
    tail = "" if width == TILE_WIDTH else ".p/%d" % width
    return "tile/%s/%s%s" % (level, index_path(n), tail)


def tiles_of(size):
    """[(level, n, width)] of every tile of a tree of `size` leaves: the
    full ones and, on each level, the partial one on its right."""
    out = []
    level = 0
    count = size
    while count > 0:
        out += [(level, n, TILE_WIDTH) for n in range(count // TILE_WIDTH)]
        if count % TILE_WIDTH:
            out.append((level, count // TILE_WIDTH, count % TILE_WIDTH))
        level, count = level + 1, count >> TILE_HEIGHT
    return out


def new_tiles(old_size, new_size):
    """The tiles of a tree of `new_size` that one of `old_size` has not."""
    had = set(tiles_of(old_size))
    return [t for t in tiles_of(new_size) if t not in had]


def tile_bytes(tree, level, n, width):
    """The hashes of tile (level, n, width) of `tree`, concatenated."""
    hashes = tree.levels[level * TILE_HEIGHT] if level * TILE_HEIGHT < len(tree.levels) else []
    lo = n * TILE_WIDTH
    if lo + width > len(hashes):
        raise LogError("tile %s is not in a tree of %d entries" % (tile_path(level, n, width), tree.size))
    return b"".join(hashes[lo:lo + width])


def bundle(entries):
    """An entry bundle: each entry after its big-endian uint16 length."""
    out = []
    for e in entries:
        if len(e) > MAX_ENTRY:
            raise LogError("an entry of %d bytes is over the %d a bundle holds" % (len(e), MAX_ENTRY))
        out.append(len(e).to_bytes(2, "big") + e)
    return b"".join(out)


def unbundle(data, width):
    """The `width` entries of an entry bundle (None: however many it
    holds); LogError for any other."""
    entries, i = [], 0
    while i < len(data):
        if i + 2 > len(data):
            raise LogError("an entry bundle ends inside a length")
        n = int.from_bytes(data[i:i + 2], "big")
        if i + 2 + n > len(data):
            raise LogError("an entry bundle ends inside an entry")
        entries.append(data[i + 2:i + 2 + n])
        i += 2 + n
    if width is not None and len(entries) != width:
        raise LogError("an entry bundle holds %d entries, not %d" % (len(entries), width))
    return entries


# Signed notes: checkpoints, their signatures, the witnesses' cosignatures.

def checkpoint_body(origin, size, root):
    return "%s\n%d\n%s\n" % (origin, size, base64.b64encode(root).decode())


def parse_checkpoint(body):
    """(origin, size, root) of a checkpoint's body; LogError otherwise.
    Extension lines are not taken: this log writes none."""
    lines = body.split("\n")
    if len(lines) != 4 or lines[3] != "" or not ORIGIN_RE.match(lines[0]) or \
            not re.fullmatch(r"0|[1-9][0-9]{0,18}", lines[1]):
        raise LogError("not a checkpoint of origin, size and root")
    try:
        root = base64.b64decode(lines[2], validate=True)
    except (binascii.Error, ValueError):
        root = b""
    if len(root) != 32:
        raise LogError("its root is not a base64 SHA-256")
    return lines[0], int(lines[1]), root


def note(body, lines):
    """The signed note of `body` with its signature `lines` (each
    (name, signature bytes))."""
    return body + "\n" + "".join("%s %s %s\n" % (DASH, name, base64.b64encode(sig).decode()) for name, sig in lines)


def parse_signature_lines(text):
    """[(key name, signature bytes)] of note signature lines; LogError for
    a line that is not one."""
    out = []
    for line in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"):
        m = re.fullmatch(DASH + r" ([!-~]+) ([A-Za-z0-9+/=]+)", line)
        if not m:
            raise LogError("a signature line is not one: %r" % line[:80])
        try:
            sig = base64.b64decode(m.group(2), validate=True)
        except (binascii.Error, ValueError):
            raise LogError("a signature is not base64")
        if len(sig) < 5:
            raise LogError("a signature is too short to hold a key ID")
        out.append((m.group(1), sig))
    return out


def parse_note(text):
    """(body, [(name, signature bytes)]) of a signed note; LogError
    otherwise."""
    body, sep, sigs = text.rpartition("\n\n")
    if not sep or not sigs:
        raise LogError("not a signed note: no signature lines")
    return body + "\n", parse_signature_lines(sigs)


def spki(pem):
    """The DER SubjectPublicKeyInfo of the first P-256 key of `pem`, its
    point uncompressed whichever form the PEM holds, so that one key has
    one ID; LogError for anything else."""
    m = re.search(r"-----BEGIN PUBLIC KEY-----([A-Za-z0-9+/=\s]+)-----END PUBLIC KEY-----", pem)
    try:
        der = base64.b64decode("".join(m.group(1).split()), validate=True) if m else b""
        return channel.P256_PREFIX + channel.key_point(der)
    except (binascii.Error, ValueError, channel.ChannelError):
        raise LogError("not a P-256 public key")


def log_key_id(pem):
    """A channel key's ID in a checkpoint's signature line."""
    return hashlib.sha256(spki(pem)).digest()[:4]


def witness_name(pem):
    """A witness's key name, derived from its public key alone."""
    return WITNESS_PREFIX + hashlib.sha256(spki(pem)).hexdigest()[:16]


def witness_key_id(pem):
    return hashlib.sha256(witness_name(pem).encode() + b"\n" + COSIGNATURE_TYPE + spki(pem)).digest()[:4]


def cosigned_message(body, timestamp):
    return ("cosignature/v1\ntime %d\n" % timestamp).encode() + body.encode()


def sign_note(body, origin, key_path):
    """The signature line (name, bytes) of the channel key at `key_path`
    on the checkpoint `body`."""
    pem = channel.public_pem(key_path)
    return origin, log_key_id(pem) + channel.sign(key_path, body.encode())


def cosign(body, key_path, timestamp):
    """The witness key's cosignature line (name, bytes) on `body` at
    `timestamp` (seconds since 1970, not 0)."""
    pem = channel.public_pem(key_path)
    sig = channel.sign(key_path, cosigned_message(body, timestamp))
    return witness_name(pem), witness_key_id(pem) + timestamp.to_bytes(8, "big") + sig


def _verify(pem, message, sig):
    with tempfile.NamedTemporaryFile("w", prefix="quillmarsh-key-", suffix=".pem", delete=False) as f:
        f.write(pem)
    try:
        return channel.verify(f.name, message, sig)
    finally:
        os.unlink(f.name)


def log_signers(body, origin, lines, pems):
    """The keys (by ID) among `pems` whose signature line on the checkpoint
    `body` verifies: each key once, however many lines it has."""
    found = set()
    for pem in pems:
        kid = log_key_id(pem)
        if kid in found:
            continue
        for name, sig in lines:
            if name == origin and sig[:4] == kid and _verify(pem, body.encode(), sig[4:]):
                found.add(kid)
                break
    return found


def bad_log_signature(body, origin, lines, pems):
    """True when a line names one of `pems` (its name and ID) but does not
    verify: a malformed note, as signed-note has it."""
    for pem in pems:
        kid = log_key_id(pem)
        for name, sig in lines:
            if name == origin and sig[:4] == kid and not _verify(pem, body.encode(), sig[4:]):
                return True
    return False


def cosigners(body, lines, pems):
    """The witness keys (by name) among `pems` whose cosignature line on
    `body` verifies, with a timestamp that is not 0."""
    found = set()
    for pem in pems:
        name, kid = witness_name(pem), witness_key_id(pem)
        for n, sig in lines:
            if n != name or sig[:4] != kid or len(sig) < 13:
                continue
            t = int.from_bytes(sig[4:12], "big")
            if t and _verify(pem, cosigned_message(body, t), sig[12:]):
                found.add(name)
                break
    return found
