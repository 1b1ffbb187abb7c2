"""The channel's transparency log, as tools/publish writes it: every
manifest it serves is first an entry of DIR/www/log/ (tlog.py's formats),
appended through the publish's own write phase, so that a publish that
fails or is killed leaves the log as it was.

The publisher's record of its log lies in DIR/publisher/ beside the
channel's other records: NAME.log-origin, the log's origin (chosen once);
NAME.log-leaves, the leaf hash of every entry it appended, one hex line
each, which is what it compares the served log with (--audit) and builds
its tiles from, never the served files alone; NAME.witnesses, the
witnesses (address and public key) and how many of them must cosign; and
NAME.log-prepared, the entry of a publish that asked the witnesses to
cosign and then did not finish: a witness may have cosigned it, so the
next publish appends it first (its serial below the next), and the log
never moves backwards under a witness's eyes.

Tiles and entry bundles are written once: one already there with other
bytes is a log this publisher did not write, and refused. The checkpoint
is the only file that changes."""
import base64
import json
import os

import channel
from publishing import files, tlog
from publishing.settings import Refused

WITNESS_TIMEOUT = 20


def record(s, what):
    return os.path.join(s.out, "publisher", "%s.%s" % (s.channel[:-len(".json")], what))


def log_dir(s):
    return os.path.join(s.out, "www", "log")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def origin(s):
    """The log's origin: the one chosen when it began, else the default
    quillmarsh.log/PROGRAM/CHANNEL."""
    text = read(record(s, "log-origin"))
    return text.decode().strip() if text else "quillmarsh.log/%s/%s" % (s.program, s.channel[:-len(".json")])


def origin_of(body):
    """The origin line of a checkpoint's body."""
    return body.split("\n", 1)[0]


def leaves(s):
    """The leaf hashes of the entries this publisher appended, in order."""
    text = read(record(s, "log-leaves"))
    try:
        return [bytes.fromhex(line) for line in (text.decode().split() if text else [])]
    except ValueError:
        raise Refused("%s is not a record this publisher wrote (a leaf hash a line)" % record(s, "log-leaves"))


def prepared(s):
    """The entries publishes left unfinished after a witness may have
    cosigned them, which the next publish appends first: [(bytes,
    serial)], [] for none."""
    data = read(record(s, "log-prepared"))
    if not data:
        return []
    try:
        entries = tlog.unbundle(data, None)
        return [(e, json.loads(base64.b64decode(json.loads(e)["payload"]))["serial"]) for e in entries]
    except (tlog.LogError, ValueError, KeyError, TypeError):
        raise Refused("%s is not a record this publisher wrote (an entry bundle)" % record(s, "log-prepared"))


def next_index(s):
    """The index the next manifest's entry gets: after the entries this
    publisher appended, and after the unfinished publishes' entries."""
    return len(leaves(s)) + len(prepared(s))


def least_serial(s):
    """The lowest serial the next manifest may carry: above the unfinished
    publishes' entries, which the log will hold (0: none)."""
    return max([serial + 1 for _, serial in prepared(s)] or [0])


def witnesses(s):
    """([(address, PEM text)], threshold): the witnesses given now
    (--witness, --witness-threshold), else the channel's kept ones."""
    if s.witnesses:
        listed = [(url, channel.public_pem(path)) for url, path in s.witnesses]
        return listed, s.witness_threshold or len(listed)
    text = read(record(s, "witnesses"))
    if not text:
        return [], s.witness_threshold or 0
    try:
        kept = json.loads(text)
        listed = [(w["url"], w["key"]) for w in kept["witnesses"]]
        return listed, s.witness_threshold or int(kept["threshold"])
    except (ValueError, KeyError, TypeError):
        raise Refused("%s is not a record this publisher wrote" % record(s, "witnesses"))


def kept_lines(s):
    if s.witnesses or not read(record(s, "witnesses")):
        return []
    listed, needed = witnesses(s)
    return ["kept     --witness %s, the channel's" % url for url, _ in listed] + \
        ["kept     --witness-threshold %d" % needed]


def served_bundle(s, n, width, known):
    """The entries of the partial bundle (n, width) the served log holds,
    each checked against the record's leaf hashes `known`."""
    path = os.path.join(log_dir(s), tlog.tile_path("entries", n, width))
    data = read(path)
    try:
        entries = tlog.unbundle(data or b"", width)
    except tlog.LogError as e:
        raise Refused("%s: %s; it is not the log this publisher wrote" % (path, e))
    for i, e in enumerate(entries):
        if tlog.leaf_hash(e) != known[n * tlog.TILE_WIDTH + i]:
            raise Refused("%s: entry %d is not the one this publisher appended: the served log is not its own (a "
                          "fork?); run --audit" % (path, n * tlog.TILE_WIDTH + i))
    return entries


def post(url, body):
    """POSTs `body` to the witness's add-checkpoint: (status, answer)."""
    # Here, not at the top: urllib's import is most of a publish's start,
    # and only a channel with witnesses asks them.
    import urllib.error
    import urllib.request
    req = urllib.request.Request(url.rstrip("/") + "/add-checkpoint", data=body.encode(), method="POST")
    try:
        with urllib.request.urlopen(req, timeout=WITNESS_TIMEOUT) as r:
            return r.status, r.read(64 * 1024).decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read(4096).decode(errors="replace")
    except (urllib.error.URLError, OSError, ValueError) as e:
        return None, str(getattr(e, "reason", e))


def ask_witness(url, pem, tree, signed, body, old_size):
    """The witness's cosignature lines on the checkpoint `body` of `tree`
    (`signed`: the note with the log's signatures), or (None, why it gave
    none, whether that is a fork)."""
    tried = set()
    while True:
        tried.add(old_size)
        proof = "".join(base64.b64encode(h).decode() + "\n" for h in tree.consistency(old_size))
        status, answer = post(url, "old %d\n%s\n%s" % (old_size, proof, signed))
        if status == 200:
            try:
                lines = tlog.parse_signature_lines(answer)
            except tlog.LogError as e:
                return None, "its answer is not cosignature lines (%s)" % e, False
            name = tlog.witness_name(pem)
            good = [l for l in lines if l[0] == name]
            if not tlog.cosigners(body, good, [pem]):
                return None, "its cosignature does not verify under its key", False
            return good[:1], None, False
        if status == 409 and answer.strip().isdigit():
            theirs = int(answer.strip())
            if theirs > tree.size:
                return None, ("it has cosigned a checkpoint of %d entries, which this publisher never wrote (its "
                              "log is %d): the log is forked" % (theirs, tree.size)), True
            if theirs not in tried:
                old_size = theirs
                continue
        if status == 422:
            return None, ("it refuses a checkpoint consistent with this publisher's log from %d entries on (422): it "
                          "has cosigned another log of %d entries, which this publisher never wrote: the log is "
                          "forked" % (old_size, old_size)), True
        if status is None:
            return None, "cannot be reached: %s" % answer, False
        return None, "answered %d %s" % (status, " ".join(answer.split())[:120]), False


def grown(s, entry):
    """The log as it is with the unfinished publishes' entries and `entry`
    appended: (the tree, the entries of the first bundle that changes from
    its first on, that bundle's first index, the entries added). Refuses an
    entry a bundle cannot hold, or whose payload's log_index is not the
    index it gets."""
    known = leaves(s)
    adopted = [e for e, _ in prepared(s)]
    added = adopted + [entry]
    for e in added:
        if len(e) > tlog.MAX_ENTRY:
            raise Refused("the manifest's envelope is %d bytes, over the %d a log entry holds: nothing is served"
                          % (len(e), tlog.MAX_ENTRY))
    try:
        index = json.loads(base64.b64decode(json.loads(entry)["payload"])).get("log_index")
    except (ValueError, KeyError, TypeError, AttributeError):
        index = None
    if index != len(known) + len(adopted):
        raise Refused("the manifest's log_index is %r, but its entry would be %d of the log: the log changed since "
                      "it was signed; sign the step again" % (index, len(known) + len(adopted)))
    tree = tlog.Tree(known)
    old_size = tree.size
    start = old_size - old_size % tlog.TILE_WIDTH
    bundled = served_bundle(s, start // tlog.TILE_WIDTH, old_size % tlog.TILE_WIDTH, known) \
        if old_size % tlog.TILE_WIDTH else []
    for e in added:
        tree.append(tlog.leaf_hash(e))
    return tree, bundled + added, start, added


def checkpoint_for(s, entry):
    """The body of the checkpoint that serving `entry` would sign."""
    tree = grown(s, entry)[0]
    return tlog.checkpoint_body(origin(s), tree.size, tree.root())


def append(s, phase, entry, signers, given=()):
    """Appends `entry` (the envelope about to be served, whose payload
    carries "log_index") to the log, after the unfinished publishes'
    entries, through `phase`: the new tiles and bundles, the checkpoint
    signed with `signers` (private key files) beside the signature lines
    `given` (other holders', already checked), cosigned by the witnesses,
    and the publisher's record. Refuses, in one line, a log not its own,
    too few cosignatures, an entry a bundle cannot hold. Returns the lines
    to print."""
    known = leaves(s)
    tree, entries, start, added = grown(s, entry)
    adopted = added[:-1]
    old_size = len(known)
    writes = []
    for level, n, width in tlog.new_tiles(old_size, tree.size):
        if level == 0:
            lo = n * tlog.TILE_WIDTH - start
            writes.append((tlog.tile_path("entries", n, width), tlog.bundle(entries[lo:lo + width])))
        writes.append((tlog.tile_path(level, n, width), tlog.tile_bytes(tree, level, n, width)))
    name = origin(s)
    body = tlog.checkpoint_body(name, tree.size, tree.root())
    lines = list(given) + [tlog.sign_note(body, name, k) for k in signers]
    listed, needed = witnesses(s)
    if needed > len(listed):
        raise Refused("--witness-threshold %d: only %d witness(es) are given" % (needed, len(listed)))
    # The tiles go in first, journalled as the rest: a publish killed
    # while the witnesses answer leaves them to be removed, the
    # checkpoint as it was.
    for path, data in writes:
        dst = os.path.join(log_dir(s), path)
        there = read(dst)
        if there is not None and there != data:
            raise Refused("%s holds other bytes than this publisher's log: tiles never change, so the served log "
                          "is not its own (a fork?); run --audit" % dst)
        if there is None:
            phase.put(dst, data=data)
    signed = tlog.note(body, lines)
    kept = files.check_written(s.out, record(s, "log-prepared"))
    if listed:
        # A witness may cosign and the publish still not finish: the
        # entries are kept, so that the next publish appends them first.
        files.write_durably(kept, data=tlog.bundle(added))
    cosigned, why, forks = [], [], []
    for url, pem in listed:
        got, reason, fork = ask_witness(url, pem, tree, signed, body, old_size)
        if got:
            cosigned += got
        else:
            why.append("%s %s" % (url, reason))
            if fork:
                forks.append(why[-1])
    if len(cosigned) < needed:
        if listed and not cosigned:
            # No witness moved: what was kept before is all that is.
            if adopted:
                files.write_durably(kept, data=tlog.bundle(adopted))
            else:
                os.unlink(kept)
                files.fsync_dir(os.path.dirname(kept))
        if forks:
            raise Refused("nothing is served: the log is forked: %s; run --audit to see the entries this publisher "
                          "never wrote" % "; ".join(forks))
        raise Refused("nothing is served: %d of the %d witness cosignature(s) the copies need came (%s)"
                      % (len(cosigned), needed, "; ".join(why)))
    phase.put(os.path.join(log_dir(s), "checkpoint"), data=tlog.note(body, lines + cosigned).encode())
    phase.put(record(s, "log-leaves"), data=b"".join(h.hex().encode() + b"\n" for h in tree.levels[0]))
    phase.put(record(s, "log-origin"), data=name.encode() + b"\n")
    if s.witnesses or s.witness_threshold:
        listing = {"witnesses": [{"url": u, "key": k} for u, k in listed], "threshold": needed}
        phase.put(record(s, "witnesses"), data=json.dumps(listing, indent=1, sort_keys=True).encode() + b"\n")
    if os.path.lexists(record(s, "log-prepared")):
        phase.remove(record(s, "log-prepared"))
    return (["log      appended %d entry(ies) of unfinished publishes first (from index %d)" % (len(adopted), old_size)]
            if adopted else []) + \
        ["log      entry %d of %s, checkpoint of %d entries, %d witness cosignature(s)"
         % (tree.size - 1, name, tree.size, len(cosigned))]
