"""--audit: the served log, read over HTTP as a copy reads it (BASE/log/:
the checkpoint, then the entry bundles), set beside this publisher's own
record of what it appended (log.py). Each entry it never wrote is one
line: its index, serial, versions and digest. --audit --watch reads the
checkpoint again every --audit-every seconds and audits what it adds.

The entries' hashes must give the checkpoint's root, and the checkpoint
must carry the channel keys' signatures to their threshold, as a copy
checks it: a log that fails either is one no copy takes, and is said so
(exit 1), not counted as entries."""
import base64
import hashlib
import json
import time
import urllib.error
import urllib.request

from publishing import channel_release, log, tlog
from publishing.settings import DEFAULT_BASE_URL

FETCH_TIMEOUT = 30
MAX_CHECKPOINT = 64 * 1024
MAX_BUNDLE = tlog.TILE_WIDTH * (tlog.MAX_ENTRY + 2)


class Unreadable(Exception):
    """The served log could not be read or is not a log; one line."""


def fetch(url, cap):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers={"Cache-Control": "no-cache"}),
                                    timeout=FETCH_TIMEOUT) as r:
            data = r.read(cap + 1)
    except urllib.error.HTTPError as e:
        raise Unreadable("%s: HTTP %d" % (url, e.code))
    except (urllib.error.URLError, OSError, ValueError) as e:
        raise Unreadable("%s: %s" % (url, getattr(e, "reason", e)))
    if len(data) > cap:
        raise Unreadable("%s: over %d bytes" % (url, cap))
    return data


def base_of(s):
    return s.audit_url or channel_release.stored_base_url(s) or DEFAULT_BASE_URL


def read_checkpoint(s, base):
    """(the note's text, size, root) of the served checkpoint, once it is
    the log's origin signed to the channel's threshold."""
    url = base + "/log/checkpoint"
    try:
        text = fetch(url, MAX_CHECKPOINT).decode()
        body, lines = tlog.parse_note(text)
        origin, size, root = tlog.parse_checkpoint(body)
    except (UnicodeDecodeError, tlog.LogError) as e:
        raise Unreadable("%s: %s" % (url, e))
    if origin != log.origin(s):
        raise Unreadable("%s is of the log %s, not this channel's %s" % (url, origin, log.origin(s)))
    pems, needed = channel_release.served_set(s)
    signed = len(tlog.log_signers(body, origin, lines, pems))
    if signed < needed:
        raise Unreadable("%s is signed by %d of the %d channel key(s) it needs: no copy takes it"
                         % (url, signed, needed))
    return text, size, root


def read_entries(base, size, cache):
    """The `size` entries of the served log, from its entry bundles; the
    full bundles in `cache` ({n: entries}) are read once."""
    entries = []
    for level, n, width in tlog.tiles_of(size):
        if level != 0:
            continue
        if width == tlog.TILE_WIDTH and n in cache:
            entries += cache[n]
            continue
        url = base + "/log/" + tlog.tile_path("entries", n, width)
        try:
            got = tlog.unbundle(fetch(url, MAX_BUNDLE), width)
        except tlog.LogError as e:
            raise Unreadable("%s: %s" % (url, e))
        if width == tlog.TILE_WIDTH:
            cache[n] = got
        entries += got
    return entries


def described(index, entry):
    """An entry this publisher never wrote, as one line."""
    serial, versions = "?", "?"
    try:
        payload = json.loads(base64.b64decode(json.loads(entry)["payload"]))
        serial = payload.get("serial", "?")
        versions = ", ".join("%s %s" % (name, b.get("version", "?"))
                             for name, b in sorted(payload.get("builds", {}).items())) or "no builds"
    except (ValueError, KeyError, TypeError, AttributeError):
        versions = "not a manifest"
    return "audit    entry %d never written by this publisher: serial %s, %s, sha256 %s" % (
        index, serial, versions, hashlib.sha256(entry).hexdigest())


def audit_once(s, base, cache, seen):
    """Lines for the entries of the served log not yet in `seen` (a set of
    (index, leaf hash) already said): (lines, size, number found bad)."""
    text, size, root = read_checkpoint(s, base)
    entries = read_entries(base, size, cache)
    tree = tlog.Tree(tlog.leaf_hash(e) for e in entries)
    if tree.root() != root:
        raise Unreadable("%s/log/: its entries do not hash to the checkpoint's root: no copy takes it" % base)
    known = log.leaves(s) + [tlog.leaf_hash(e) for e, _ in log.prepared(s)]
    lines, bad = [], 0
    for i, h in enumerate(tree.levels[0]):
        if i < len(known) and known[i] == h:
            continue
        bad += 1
        if (i, h) not in seen:
            seen.add((i, h))
            lines.append(described(i, entries[i]))
    if size < len(log.leaves(s)):
        bad += 1
        lines.append("audit    the served log has %d entries, fewer than the %d this publisher appended: copies "
                     "shown it are held back" % (size, len(log.leaves(s))))
    if not bad:
        lines.append("audit    ok %d entries" % size)
    return lines, text, bad


def audit(s):
    """--audit [--watch]; returns the exit status: 0 when every entry is
    this publisher's, 1 otherwise (or the log cannot be read)."""
    base = base_of(s)
    cache, seen = {}, set()
    status, last = 0, None
    try:
        while True:
            try:
                lines, text, bad = audit_once(s, base, cache, seen)
            except Unreadable as e:
                lines, text, bad = ["audit    %s" % e], None, 1
            if s.audit_every is None or text != last:
                print("\n".join(lines), flush=True)
            last = text if text is not None else last
            status = 1 if bad else status
            if s.audit_every is None:
                return status
            time.sleep(s.audit_every)
    except KeyboardInterrupt:
        # --watch ends on Ctrl+C or SIGTERM, with what it found.
        return status
