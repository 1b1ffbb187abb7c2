"""The signing by several holders: a pending manifest reviewed (--cosign),
signed by another holder once it is the payload they reviewed (--cosign
--expect), and served once it carries the threshold (--go-live).

A manifest that carries the threshold is the channel log's next entry,
and the log's checkpoint must carry the threshold too: the holder whose
signature completes the manifest signs the checkpoint, and, while it
needs more, the step stays pending a round more (NAME.pending-checkpoint.json:
the checkpoint's body and the signatures on it, for that envelope alone).
Each other holder reviews the checkpoint (--cosign), which this publisher
computes again from its own record of the log and the pending envelope,
never taking the record's body on trust, and signs it (--cosign --expect
the checkpoint's sha256); it is served once it carries the threshold.

A pending manifest is DIR/publisher/NAME.pending.json, an envelope, and
nothing of it is believed but its payload and the signatures that verify
on it. What goes live with it (the keys the next builds pin, their
threshold, base URL, withdrawn versions) comes from this publisher's own
record of the step, NAME.pending-state.json, which names the digest of the
payload it was written for; a payload of any other digest is refused. Its
signatures are checked only under the keys the current builds pin, to
their threshold, as the record says (channel_release.signing_set)."""
import base64
import dataclasses
import hashlib
import json
import os
from typing import Dict, List, Optional

import channel
from publishing import log, tlog
from publishing.channel_release import (STATE_NAMES, envelope_of, key_of, last_manifest, pem_files, put_live,
                                        read_file, same_key, signing_set, split_pems, state_path)
from publishing.settings import Refused

ENVELOPE_KEYS = ("payloadType", "payload", "signatures")


@dataclasses.dataclass
class Pending:
    """A pending manifest as checked: its payload, the signatures that
    verify under the signing set (one a key), and the step's own record."""
    path: str
    payload: bytes
    digest: str                      # the payload's SHA-256, hex
    manifest: dict
    signatures: Dict[str, dict]      # keyid: the signature that verified
    pems: List[str]                  # the set it must be signed under
    needed: int
    state: Dict[str, str]            # what goes live with it
    previous: Optional[dict]         # the served manifest's payload
    ignored: List[str]               # what else the pending file carries

    def envelope(self, extra=()):
        """The envelope to write: the payload and the signatures that
        verified, then `extra`; nothing else of the pending file."""
        sigs = list(self.signatures.values()) + list(extra)
        return envelope_of({"payloadType": channel.PAYLOAD_TYPE, "payload": base64.b64encode(self.payload).decode(),
                            "signatures": sigs})


def read_record(s, digest):
    """The step's record (NAME.pending-state.json) for the payload of
    `digest`: the state that goes live with it."""
    path = state_path(s, "pending-state.json")
    try:
        with open(path, "rb") as f:
            record = json.loads(f.read())
        state = record["state"]
        if not isinstance(record["payload_sha256"], str) or not isinstance(state, dict) or \
                not all(k in STATE_NAMES and isinstance(v, str) for k, v in state.items()):
            raise ValueError
    except FileNotFoundError:
        raise Refused("%s: no record of the step that began it (%s); begin the step again" % (
            state_path(s, "pending.json"), path))
    except (ValueError, KeyError, TypeError):
        raise Refused("%s is not a record this publisher wrote; begin the step again" % path)
    if record["payload_sha256"] != digest:
        raise Refused("%s is not the manifest whose step was begun here: its payload's sha256 is %s, the step's "
                      "was %s; nothing of it is signed or served; begin the step again"
                      % (state_path(s, "pending.json"), digest, record["payload_sha256"]))
    return state


def read_pending(s, work):
    """The pending manifest, checked as a client would check it under the
    keys the current builds pin, and as the step that began it recorded
    it. Refuses, in one line, anything else."""
    path = state_path(s, "pending.json")
    if not os.path.lexists(path):
        raise Refused("no manifest of %s is pending in %s" % (s.channel, os.path.dirname(path)))
    try:
        env, payload = channel.read_envelope(path)
        manifest = channel.read_manifest(payload, s.program)
    except channel.ChannelError as e:
        raise Refused("%s: %s" % (path, e))
    digest = hashlib.sha256(payload).hexdigest()
    state = read_record(s, digest)
    pems, needed = signing_set(s, state)
    signatures = channel.verified_signatures(env, payload, pem_files(pems, work, "signing"))
    if not signatures:
        raise Refused("%s: no signature on it verifies under a key the channel's builds pin" % path)
    # It must follow what is served now: a pending manifest made before
    # another went live would take the copies back.
    previous = last_manifest(s, work)
    want = (previous["serial"] if previous else 0) + 1
    if manifest["serial"] != want:
        raise Refused("%s has serial %d, but the next is %d: another manifest went live since; sign the step again"
                      % (path, manifest["serial"], want))
    return Pending(path, payload, digest, manifest, signatures, pems, needed, state, previous,
                   sorted(k for k in env if k not in ENVELOPE_KEYS))


def counted(signed, needed):
    return "signed by %d of the %d distinct pinned keys it needs" % (signed, needed)


def ignored_lines(p):
    if not p.ignored:
        return []
    return ["ignored  %s carries %s beside its payload and signatures: none of it is read or written"
            % (p.path, ", ".join(repr(k) for k in p.ignored))]


def shown(entry, field):
    """One field of an entry, as a reviewer reads it."""
    if entry is None:
        return "(no entry)"
    value = entry.get(field)
    if field == "rollout":
        if value is None:
            return "every copy"
        if isinstance(value, dict) and "percent" in value:
            return "%s%%" % value["percent"]
        if isinstance(value, dict) and "steps" in value:
            return "from %s: %s" % (value.get("start"), ", ".join(
                "%s%% at %s h" % (step[1], step[0]) for step in value["steps"] if isinstance(step, list)
                and len(step) == 2))
    if field == "tree" and isinstance(value, dict):
        # A folder's listing is long: its counts, and the digest of all of it.
        count = lambda what: len(value.get(what)) if isinstance(value.get(what), list) else 0
        return "%d files, %d links, %d empty folders, sha256 %s" % (
            count("files"), count("links"), count("dirs"),
            hashlib.sha256(json.dumps(value, sort_keys=True, separators=(",", ":")).encode()).hexdigest())
    if field == "downgrade":
        if value is None:
            return "none"
        if isinstance(value, dict) and isinstance(value.get("from"), list):
            return "from " + ", ".join(str(v) for v in value["from"])
    if value is None:
        return "(none)"
    return value if isinstance(value, str) else json.dumps(value, sort_keys=True)


def state_lines(s, state):
    """What goes live with the pending manifest in the publisher's record,
    beside what the record holds now."""
    def keys(text, needed):
        if not text:
            return "none"
        ids = [key_of(k) or "?" for k in split_pems(text)]
        return "%d key(s), %s needed (keyids %s)" % (len(ids), (needed or "1\n").strip(),
                                                    ", ".join(k[:16] for k in ids) or "none")
    now = {what: read_file(state_path(s, what)) for what in STATE_NAMES}
    now = {what: text.decode() if text is not None else None for what, text in now.items()}
    lines = []
    if "keys.pem" in state:
        lines.append("review   the builds pin %s  (live: %s)" % (
            keys(state["keys.pem"], state.get("threshold")), keys(now["keys.pem"], now["threshold"])))
    for what, label in (("base-url", "base URL"), ("withdrawn", "withdrawn")):
        if what in state:
            lines.append("review   %s %s  (live: %s)" % (label, " ".join(state[what].split()) or "none",
                                                        " ".join((now[what] or "").split()) or "none"))
    return lines


def review_lines(s, p):
    """What --cosign would sign, each entry beside the served manifest's,
    and how to sign exactly that."""
    live = (p.previous or {}).get("builds", {})
    lines = ["review   serial %d (live %s), expires %s" % (
        p.manifest["serial"], p.previous["serial"] if p.previous else "none", p.manifest.get("expires"))]
    for name in sorted(set(p.manifest["builds"]) | set(live)):
        new, old = p.manifest["builds"].get(name), live.get(name)
        folder = any(isinstance(e, dict) and "tree" in e for e in (new, old))
        for field in ("version", "sha256", "url") + (("tree",) if folder else ()) + ("rollout", "downgrade"):
            lines.append("review   %s %-9s %s  (live: %s)" % (name, field, shown(new, field), shown(old, field)))
    lines += state_lines(s, p.state)
    if s.key:
        mine = split_pems(channel.public_pem(s.key))[0]
        if key_of(mine) in p.signatures:
            what = "its signature is on it already"
        elif any(same_key(mine, k) for k in p.pems):
            what = "it would add its signature"
        else:
            what = "the channel's builds do not pin it: its signature would count for nothing"
        lines.append("review   --key %s: %s" % (s.key, what))
    return lines + ["pending  %s" % counted(len(p.signatures), p.needed),
                    "pending  payload sha256 %s" % p.digest,
                    "cosign   nothing signed; to sign this payload: tools/publish --channel %s --out %s --cosign "
                    "--key THEIRS.pem --expect %s" % (s.channel, s.out, p.digest)]


def live_lines(s, p, signed):
    return ["manifest %s" % s.manifest, "serial   %d" % p.manifest["serial"],
            "live     %s: served" % counted(signed, p.needed)]


@dataclasses.dataclass
class Round:
    """The checkpoint round of a pending manifest that carries the
    threshold: the checkpoint's body as this publisher's record gives it,
    and the holders' signature lines on it that verify, one a key."""
    body: str
    digest: str                      # the body's SHA-256, hex
    lines: List[tuple]               # (key name, signature bytes)
    envelope: bytes                  # the pending envelope it logs


def checkpoint_path(s):
    return state_path(s, "pending-checkpoint.json")


def verified_lines(body, lines, pems):
    """The lines of `lines` that verify on the checkpoint `body` under one
    of `pems`, one a key."""
    out, seen = [], set()
    for line in lines:
        signed = tlog.log_signers(body, log.origin_of(body), [line], pems) - seen
        if signed:
            seen |= signed
            out.append(line)
    return out


def read_round(s, p):
    """The checkpoint round of the pending manifest `p`, or None when there
    is none for its envelope. Its body is computed again from this
    publisher's record; a record that names another is refused."""
    data = read_file(checkpoint_path(s))
    envelope = read_file(p.path)
    if data is None or envelope is None:
        return None
    try:
        record = json.loads(data)
        if record["envelope_sha256"] != hashlib.sha256(envelope).hexdigest():
            return None
        lines = [(name, base64.b64decode(sig, validate=True)) for name, sig in record["signatures"]]
        claimed = record["body"]
    except (ValueError, KeyError, TypeError):
        raise Refused("%s is not a record this publisher wrote; begin the step again" % checkpoint_path(s))
    body = log.checkpoint_for(s, envelope)
    if claimed != body:
        raise Refused("%s names a checkpoint that is not the one this publisher's log gives the pending manifest: "
                      "nothing of it is signed or served; begin the step again" % checkpoint_path(s))
    return Round(body, hashlib.sha256(body.encode()).hexdigest(), verified_lines(body, lines, p.pems), envelope)


def round_lines(s, p, r):
    _, size, root = tlog.parse_checkpoint(r.body)
    return ["pending  checkpoint of %s: %d entries, root %s (as this publisher's log gives it, with the pending "
            "manifest, serial %d, as entry %d)" % (log.origin(s), size, base64.b64encode(root).decode(),
                                                  p.manifest["serial"], size - 1),
            "pending  checkpoint %s" % counted(len(r.lines), p.needed),
            "pending  checkpoint sha256 %s" % r.digest]


def live_or_round(s, phase, p, data, signers, given=()):
    """Serves the envelope `data` (which carries the threshold) once the
    checkpoint that logs it does, signed with `signers` (key files) beside
    `given`; else keeps it pending for the checkpoint's round. Returns
    (served, the lines to print)."""
    body = log.checkpoint_for(s, data)
    lines = list(given) + [tlog.sign_note(body, log.origin(s), k) for k in signers]
    if len(lines) >= p.needed:
        return True, put_live(s, phase, data, p.state, (p.pems, p.needed), [], lines)
    record = {"envelope_sha256": hashlib.sha256(data).hexdigest(), "body": body,
              "signatures": [[name, base64.b64encode(sig).decode()] for name, sig in lines]}
    phase.put(checkpoint_path(s), data=json.dumps(record, sort_keys=True, indent=1).encode() + b"\n")
    phase.commit(p.path, data)
    r = Round(body, hashlib.sha256(body.encode()).hexdigest(), lines, data)
    return False, round_lines(s, p, r) + [
        "pending  the manifest carries the threshold; its log's checkpoint must too: nothing served changed; each "
        "other holder reviews it (tools/publish --channel %s --out %s --cosign) and signs it (--cosign --key "
        "THEIRS.pem --expect %s)" % (s.channel, s.out, r.digest)]



def reviewed_key(s, p, what, digest):
    """--key's public key, once --expect names the pending `what`'s sha256
    `digest` and the channel's builds pin the key; Refused otherwise."""
    if s.expect.lower() != digest:
        raise Refused("--expect %s: the pending %s's sha256 is %s, not the one reviewed; nothing is signed "
                      "(review it again: --cosign without --expect)" % (s.expect, what, digest))
    mine = split_pems(channel.public_pem(s.key))[0]
    if not any(same_key(mine, k) for k in p.pems):
        raise Refused("--key %r: the channel's builds do not pin it, so its signature would count for nothing"
                      % s.key)
    return mine

def cosign_round(s, phase, p, r):
    """--cosign in the checkpoint's round: its review, or --key's signature
    on it when --expect is its digest; served once it carries the
    threshold."""
    if s.expect is None:
        return ignored_lines(p) + round_lines(s, p, r) + [
            "cosign   nothing signed; to sign this checkpoint: tools/publish --channel %s --out %s --cosign "
            "--key THEIRS.pem --expect %s" % (s.channel, s.out, r.digest)]
    mine = reviewed_key(s, p, "checkpoint", r.digest)
    if tlog.log_signers(r.body, log.origin(s), r.lines, [mine]):
        raise Refused("--key %r has signed the pending checkpoint already: another holder's key must" % s.key)
    served, lines = live_or_round(s, phase, p, r.envelope, [s.key], r.lines)
    return ignored_lines(p) + (live_lines(s, p, len(p.signatures)) if served else []) + lines


def cosign(s, work, phase):
    """Without --expect, says what is pending, beside what is served, and
    signs nothing. With it, adds --key's signature to the pending manifest
    if its payload is of that digest, and serves it once it carries the
    threshold."""
    p = read_pending(s, work)
    r = read_round(s, p)
    if r is not None:
        return cosign_round(s, phase, p, r)
    if s.expect is None:
        return ignored_lines(p) + review_lines(s, p)
    mine = reviewed_key(s, p, "payload", p.digest)
    if key_of(mine) in p.signatures:
        raise Refused("--key %r has signed the pending manifest already: another holder's key must" % s.key)
    sig = channel.envelope(p.payload, [s.key])["signatures"][0]
    data = p.envelope([sig])
    signed = len(p.signatures) + 1
    if signed >= p.needed:
        served, lines = live_or_round(s, phase, p, data, [s.key])
        return ignored_lines(p) + (live_lines(s, p, signed) if served else []) + lines
    phase.commit(p.path, data)
    return ignored_lines(p) + ["pending  %s" % p.path, "serial   %d" % p.manifest["serial"],
                               "pending  payload sha256 %s" % p.digest,
                               "pending  %s: nothing served changed" % counted(signed, p.needed)]


def go_live(s, work, phase):
    """Serves the pending manifest, once it carries the threshold: with
    the signatures that verified, one a key, and nothing else."""
    p = read_pending(s, work)
    if len(p.signatures) < p.needed:
        raise Refused("the pending manifest is %s: it is not served; --cosign it with another holder's key"
                      % counted(len(p.signatures), p.needed))
    r = read_round(s, p)
    if r is not None and len(r.lines) < p.needed:
        raise Refused("the pending checkpoint is %s: it is not served; --cosign it with another holder's key"
                      % counted(len(r.lines), p.needed))
    if r is not None:
        served, lines = True, put_live(s, phase, r.envelope, p.state, (p.pems, p.needed), [], r.lines)
    else:
        served, lines = live_or_round(s, phase, p, p.envelope(), [])
    return ignored_lines(p) + (live_lines(s, p, len(p.signatures)) if served else []) + lines
