"""Releases into a signed channel (--channel --version), the channel's
manifest signed again (--refresh, --rollout, --halt), an earlier release
made current again (--roll-back-to), each signed with --key and put live,
or begun as a pending manifest for other holders (cosigning.py).

The publisher's own state of a channel lies beside what is served, never
in it, in DIR/publisher/ (files.RECORDS names every file): NAME.keys.pem,
the public keys that the channel's current builds pin; NAME.threshold, how
many of them must sign (absent: 1); NAME.base-url, where the builds fetch
the channel from; NAME.cmake-args, the --cmake-arg list the last release of
this tree was built with; NAME.withdrawn, the versions rolled back from,
one a line; NAME.last.json, the envelope it last put live, which the served
manifest must be before anything of it is signed again, and
NAME.last-keys.pem and NAME.last-threshold, the set it was signed under;
and NAME.pending.json, a manifest waiting for more signatures, with
NAME.pending-state.json, this publisher's record of the step
(cosigning.py). Nothing of the manifest already served is signed again
unless it is that record and verifies as a client would check it, under
the set it was signed under: the served folder may have been written by
anyone who can write there."""
import dataclasses
import datetime
import functools
import hashlib
import json
import os
import re

import channel
import layout
from publishing import build, log, patches, served, tree
from publishing.settings import DEFAULT_BASE_URL, REFRESH, RELEASE, Refused


def state_path(s, what):
    return os.path.join(s.out, "publisher", "%s.%s" % (s.channel[:-len(".json")], what))


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def stored_base_url(s):
    """The base URL the channel's published builds follow, or None."""
    text = read_file(state_path(s, "base-url"))
    return text.decode().strip() or None if text else None


def stored_threshold(s):
    """How many distinct pinned keys the channel's builds need; None for a
    channel published with a threshold of 1 (or never)."""
    text = read_file(state_path(s, "threshold"))
    return int(text.decode().strip()) if text and text.decode().strip().isdigit() else None


def withdrawn(s):
    text = read_file(state_path(s, "withdrawn"))
    return [v for v in (text.decode().split() if text else []) if channel.is_semver(v)]


def split_pems(text):
    """The PEM blocks of `text`, each with its own end line."""
    end = "-----END PUBLIC KEY-----"
    return [b.strip() + "\n" + end + "\n" for b in text.split(end) if "-----BEGIN PUBLIC KEY-----" in b]


def key_of(pem):
    """A key by its point (channel.pem_keyid): one key in two encodings is
    one key. None for text that holds no P-256 key."""
    try:
        return channel.pem_keyid(pem)
    except channel.ChannelError:
        return None


def same_key(a, b):
    return key_of(a) is not None and key_of(a) == key_of(b)


def pinned_pems(s):
    """The public keys, as PEM text, that the channel's current builds pin."""
    text = read_file(state_path(s, "keys.pem"))
    return split_pems(text.decode()) if text else []


def served_set(s):
    """(the keys as PEM text, the threshold) that the served manifest was
    signed under: the set the copies pinned when it went live, which the
    record keeps beside it (NAME.last-keys.pem, NAME.last-threshold), and
    which may be the set before the current builds' (the release that
    changed it). A record from before that: the current builds' set."""
    text = read_file(state_path(s, "last-keys.pem"))
    if text is None:
        return pinned_pems(s), stored_threshold(s) or 1
    needed = read_file(state_path(s, "last-threshold"))
    needed = needed.decode().strip() if needed else ""
    return split_pems(text.decode()), int(needed) if needed.isdigit() else 1


def pem_files(pems, work, prefix):
    """Each PEM text as a file in `work`, for openssl."""
    paths = []
    for i, pem in enumerate(pems):
        path = os.path.join(work, "%s-%d.pub.pem" % (prefix, i))
        with open(path, "w") as f:
            f.write(pem)
        paths.append(path)
    return paths


def release_pems(s):
    """What this release's builds pin: --key, --next-key and each --pin,
    each key once. A channel signed by several holders keeps the keys its
    builds pin when neither --next-key nor --pin names a new set."""
    if (stored_threshold(s) or 1) > 1 and not s.next_key and not s.pins and pinned_pems(s):
        return pinned_pems(s)
    pems = []
    for k in [s.key] + ([s.next_key] if s.next_key else []) + list(s.pins):
        pem = split_pems(channel.public_pem(k))[0]
        if not any(same_key(pem, p) for p in pems):
            pems.append(pem)
    return pems


def last_manifest(s, work):
    """The payload of the channel's current manifest, or None for a new
    channel. Only what this publisher wrote is signed again: the served
    manifest must be, byte for byte, the envelope it last wrote
    (DIR/publisher/NAME.last.json), unless --restore says to sign from that
    record instead; and it must verify under the keys the current builds
    pin, to their threshold. A channel published here before whose
    manifest is gone is refused: starting again at serial 1 would leave
    every copy out there, past that serial, where it is."""
    record = state_path(s, "last.json")
    recorded = read_file(record)
    served_now = read_file(s.manifest)
    source = s.manifest
    if s.restore:
        if recorded is None:
            raise Refused("--restore: there is no record %s of a manifest this publisher wrote" % record)
        source = record
    elif recorded is not None and served_now != recorded:
        raise Refused("%s is %s, not the manifest this publisher last wrote (its record is %s); nothing of it is "
                      "signed again; if the record is right, give --restore to sign from it"
                      % (s.manifest, "missing" if served_now is None else "another", record))
    elif served_now is None:
        state = [p for p in (state_path(s, "keys.pem"), state_path(s, "base-url")) if os.path.exists(p)]
        if state:
            raise Refused("%s is missing, though this channel was published here before (%s); put the served "
                          "manifest back, and publish again" % (s.manifest, state[0]))
        return None
    # Under the set it was signed for, to its threshold; and one of its
    # signers a key the current builds still pin, so that a key rotated
    # away signs nothing that is signed again. A record from before the
    # keys were kept: the signing key.
    trusted, needed = served_set(s)
    if not trusted and s.key:
        trusted = [split_pems(channel.public_pem(s.key))[0]]
    current = [key_of(p) for p in pinned_pems(s)] or None
    try:
        return channel.read_verified(source, pem_files(trusted, work, "trusted"), s.program, needed, current)
    except channel.ChannelError as e:
        raise Refused("%s: %s; nothing of it is signed again" % (source, e))


def check_key_pinned(s):
    pinned = pinned_pems(s)
    if pinned and not any(same_key(split_pems(channel.public_pem(s.key))[0], p) for p in pinned):
        raise Refused("--key %r: no current build of this channel pins it, so every copy out there would refuse what "
                      "it signs; add it with --next-key or --pin in a release signed by a pinned key first" % s.key)


def check_not_stranding(s, previous, base_url, ours=None):
    """Refuses, before anything is built, what would leave the copies
    already out there unable to update: a release older than the one they
    run, or not newer than a withdrawn one, a published version's bytes
    changed, a key their builds do not pin, another base URL, a serial
    above any a copy takes, or a one-file build where they run a folder
    build (or the reverse). `ours` ({os: file}) is what this release
    serves at its build's place, when that is known before it is built:
    the embedder's files, or the folders' listings. Returns the systems
    whose build of this version is on the server but named by no manifest
    (a publish that never finished): published only if the new build's
    bytes are the same."""
    check_key_pinned(s)
    next_serial(previous)
    stored = stored_base_url(s)
    if s.mode == RELEASE and stored and base_url != stored and not s.move_channel:
        raise Refused("--base-url %s: the copies out there follow %s/channel/%s and would never see this "
                      "release; give --move-channel to move the channel (docs/channels.md)"
                      % (base_url, stored, s.channel))
    if s.mode != RELEASE:
        return []
    for w in withdrawn(s):
        if channel.compare_semver(s.version, w) <= 0:
            raise Refused("--version %s: %s was withdrawn (--roll-back-to), and a release must be newer than every "
                          "withdrawn version, or the copies still on it would never leave it" % (s.version, w))
    unnamed = []
    suffix = tree.LISTING_SUFFIX if s.trees else ""
    for target_os in s.systems:
        entry = (previous or {}).get("builds", {}).get(layout.build_name(target_os, s.program))
        if entry and isinstance(entry, dict) and ("tree" in entry) != bool(s.trees):
            raise Refused("--version %s: the channel names a %s build for %s, and every copy running it would "
                          "refuse a manifest that names a %s build in its place; publish it under another --program"
                          % (s.version, "folder" if "tree" in entry else "one-file", target_os,
                             "folder" if s.trees else "one-file"))
        if entry and channel.is_semver(str(entry.get("version", ""))) and \
                channel.compare_semver(s.version, entry["version"]) < 0:
            raise Refused("--version %s: the channel names %s for %s, and every copy running it would refuse an "
                          "older version as a rollback; publish a newer version, halt the rollout "
                          "(--refresh --halt), or give a way back (--roll-back-to)"
                          % (s.version, entry["version"], target_os))
        path = os.path.join(s.out, "www", layout.build_path(s.version, target_os, s.program) + suffix)
        if not os.path.exists(path) or (ours and served.same_bytes(ours[target_os], path)):
            continue
        if entry and entry.get("version") == s.version:
            raise Refused("--version %s: %s is published already, and copies pinned to its bytes could never "
                          "update if they changed; publish a new version" % (s.version, path))
        if ours:
            raise Refused(other_bytes(s, path))
        unnamed.append(target_os)
    return unnamed


def other_bytes(s, path):
    return ("--version %s: %s is on the server with other bytes, though no manifest names it; remove it, or "
            "publish a new version" % (s.version, path))


STAMP_RE = re.compile(rb"quillmarsh-build-stamp:1 version=([0-9A-Za-z.+-]*) build=([0-9A-Za-z._-]*) "
                      rb"channel=([!-~]*?) threshold=([0-9]+);")
PEM_RE = re.compile(rb"-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/=\n]+-----END PUBLIC KEY-----\n")


def build_stamp(path):
    """What a quillmarsh channel build says of itself (its build stamp and
    the keys' PEM text beside it): {version, build, channel, threshold,
    keys}, or None for a build that carries no stamp."""
    with open(path, "rb") as f:
        data = f.read()
    m = STAMP_RE.search(data)
    if not m:
        return None
    keys = []
    for pem in PEM_RE.findall(data):
        if not any(same_key(pem.decode(), k) for k in keys):
            keys.append(pem.decode())
    return {"version": m.group(1).decode(), "build": m.group(2).decode(), "channel": m.group(3).decode(),
            "threshold": int(m.group(4)), "keys": keys}


def check_files(s, url, pems, threshold, programs):
    """An embedder's builds (`programs`, {os: path}: each --file, or each
    folder's --exe) that say what they are must be this release: its
    version, its build name, this channel and its keys and threshold; any
    other would strand the copies that take it. Returns a line for each
    build that does not say, whose contents publish cannot check."""
    lines = []
    for target_os, path in sorted(programs.items()):
        stamp = build_stamp(path)
        if stamp is None:
            lines.append("check    %s: %s carries no quillmarsh build stamp; its version and pinned keys are not "
                         "checked" % (target_os, path))
            continue
        what = "%s %s=%s" % ("--tree" if s.trees else "--file", target_os, path)
        if stamp["version"] != s.version:
            raise Refused("%s is version %s, not --version %s" % (what, stamp["version"], s.version))
        if stamp["build"] != layout.build_name(target_os, s.program):
            raise Refused("%s is the build %s, not %s" % (what, stamp["build"], layout.build_name(target_os, s.program)))
        # A build may list mirrors of the channel after it: the first is
        # the channel it follows.
        if stamp["channel"].split(";")[0] != url:
            raise Refused("%s follows %s, not this channel, %s" % (what, stamp["channel"] or "no channel", url))
        mine = lambda k: any(same_key(k, p) for p in pems)
        if len(stamp["keys"]) != len(pems) or not all(mine(k) for k in stamp["keys"]):
            raise Refused("%s pins %d key(s) that are not the channel's %d (--key, --next-key, --pin): the copies that "
                          "took it would refuse what the channel's holders sign" % (what, len(stamp["keys"]), len(pems)))
        if stamp["threshold"] != threshold:
            raise Refused("%s needs %d signature(s), not the channel's %d" % (what, stamp["threshold"], threshold))
        lines.append("check    %s: version %s, %d pinned key(s), threshold %d, as published"
                     % (target_os, s.version, len(pems), threshold))
    return lines


def next_serial(previous):
    """The serial after `previous`'s (1 for a new channel); refused past
    channel.MAX_SERIAL, which no copy takes."""
    serial = (previous["serial"] if previous else 0) + 1
    if serial > channel.MAX_SERIAL:
        raise Refused("serial %d would be above %d (2^53 - 1), the highest a copy takes: nothing is signed; "
                      "docs/channels.md says what recovers the copies" % (serial, channel.MAX_SERIAL))
    return serial


def payload(s, builds, previous):
    """The next manifest over `builds`: (its payload bytes, serial, expiry).
    It carries the index its envelope gets in the channel's log, and a
    serial above an entry the log will hold before it (log.py)."""
    serial = max(next_serial(previous), log.least_serial(s))
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=s.valid_days)
    return channel.manifest(s.program, serial, expires, builds, log.next_index(s)), serial, channel.utc(expires)


def envelope_of(env):
    try:
        return channel.envelope_bytes(env)
    except channel.ChannelError as e:
        raise Refused(str(e))


# What a step may set in the publisher's record when it goes live (the
# rest of the record, last.json and its set, put_live writes itself).
STATE_NAMES = ("keys.pem", "threshold", "base-url", "withdrawn", "cmake-args", "notes.json")

# The fewest releases whose notes each entry keeps (more where --patches
# keeps patches from more).
MIN_NOTES_KEPT = 5


def notes_history(s):
    """Every release of the channel this publisher recorded (NAME.notes.json),
    newest first: [{version, date, text}], text "" for a release published
    without notes. [] for a channel without the record."""
    text = read_file(state_path(s, "notes.json"))
    try:
        history = json.loads(text) if text else []
    except ValueError:
        return []
    ok = lambda h: isinstance(h, dict) and channel.is_semver(str(h.get("version", ""))) and \
        isinstance(h.get("date"), str) and isinstance(h.get("text"), str)
    return [h for h in history if ok(h)] if isinstance(history, list) else []


def with_release_notes(s):
    """The channel's history with this release first (its --notes, today's
    date in UTC), newest first: what NAME.notes.json holds once it is live."""
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    history = [h for h in notes_history(s) if h["version"] != s.version]
    history.append({"version": s.version, "date": today, "text": s.notes or ""})
    history.sort(key=functools.cmp_to_key(lambda a, b: channel.compare_semver(b["version"], a["version"])))
    return history


def notes_of(history, version, kept):
    """The entry's "notes" and "notes_before" for a build of `version`: the
    notes of the last `kept` releases up to it (those that have any), and
    the newest release left out, if one is. {} when there is nothing."""
    mine = [h for h in history if channel.compare_semver(h["version"], version) <= 0]
    out = {}
    listed = [{"version": h["version"], "date": h["date"], "text": h["text"]} for h in mine[:kept] if h["text"]]
    if listed:
        out["notes"] = listed
    if len(mine) > kept:
        out["notes_before"] = mine[kept]["version"]
    return out


def envelope_size(s, builds, previous, signatures):
    """About how large the envelope over `builds` will be: its payload in
    base64 and room for `signatures` signatures (a bound from above)."""
    data, _, _ = payload(s, with_mirrors(builds, s.mirrors) if s.mirrors else builds, previous)
    return 4 * ((len(data) + 2) // 3) + 300 + 400 * signatures


def fit_notes(s, builds, names, previous, signatures):
    """`builds` with the notes of its entries `names` trimmed, oldest first,
    until the envelope fits the clients' cap (channel.MANIFEST_CAP); each
    trimmed entry's "notes_before" says what it no longer lists, so that a
    copy further behind sees its notes as partial. Refused, in one line,
    when even the newest note alone does not fit. Returns (builds, the
    lines that say what was left out)."""
    lines = []
    while envelope_size(s, builds, previous, signatures) > channel.MANIFEST_CAP:
        longest = [n for n in names if len(builds[n].get("notes", [])) > 1]
        if not longest:
            raise Refused("--notes: the manifest would be about %d bytes with them, over the clients' cap of %d; "
                          "shorten the notes" % (envelope_size(s, builds, previous, signatures), channel.MANIFEST_CAP))
        for n in longest:
            entry = dict(builds[n])
            dropped = entry["notes"][-1]
            entry["notes"] = entry["notes"][:-1]
            entry["notes_before"] = dropped["version"]
            builds = dict(builds, **{n: entry})
        lines.append("notes    %s left out of the manifest, to fit the clients' cap of %d bytes"
                     % (dropped["version"], channel.MANIFEST_CAP))
    return builds, lines


def put_live(s, phase, data, state, signed_under, signers, given=()):
    """Serves the envelope `data`, with the publisher's `state` ({what:
    text}, as this publisher's step made it) and its record written first:
    last.json, and the set (`signed_under`: PEM texts, threshold) that it
    is checked under from now on; any pending manifest gone. It is
    appended to the channel's log first, its checkpoint signed with
    `signers` (private key files), beside the holders' signature lines
    `given`, and cosigned by the witnesses. Returns the log's lines."""
    logged = log.kept_lines(s) + log.append(s, phase, data, signers, given)
    for what, text in sorted(state.items()):
        phase.put(state_path(s, what), data=text.encode())
    pems, needed = signed_under
    phase.put(state_path(s, "last-keys.pem"), data="".join(pems).encode())
    phase.put(state_path(s, "last-threshold"), data=b"%d\n" % needed)
    for what in ("pending.json", "pending-state.json", "pending-checkpoint.json"):
        if os.path.lexists(state_path(s, what)):
            phase.remove(state_path(s, what))
    phase.put(state_path(s, "last.json"), data=data, mode=0o644)
    phase.commit(s.manifest, data)
    return logged


def signing_set(s, state):
    """Who must sign a step, as the publisher's record says: the keys the
    current builds pin, to their threshold; for a channel's first release,
    the set its own builds will pin (its `state`). (PEM texts,
    threshold.)"""
    pinned = pinned_pems(s)
    if pinned:
        return pinned, stored_threshold(s) or 1
    if state.get("keys.pem"):
        needed = state.get("threshold", "").strip()
        return split_pems(state["keys.pem"]), int(needed) if needed.isdigit() else 1
    return (release_pems(s) if s.key else []), 1


def with_mirrors(builds, mirrors):
    """`builds` with each entry, and each of its patches, listing the copy
    of its file under each of `mirrors`: a file served at "../PATH" from the
    manifest is at MIRROR/PATH there. An entry at any other address keeps
    no mirror: where a copy of it lies is not known."""
    def listed(e, at="url"):
        e = {k: v for k, v in e.items() if k != "mirrors"}
        if isinstance(e.get(at), str) and e[at].startswith("../"):
            e["mirrors"] = [m + "/" + e[at][3:] for m in mirrors]
        return e
    out = {}
    for name, entry in builds.items():
        entry = listed(entry)
        if "patches" in entry:
            entry["patches"] = [listed(p) for p in entry["patches"]]
        if isinstance(entry.get("tree"), dict):
            # A folder's files lie under its "blobs", their patches each at its own address.
            entry["tree"] = listed(entry["tree"], "blobs")
            entry["tree"]["files"] = [dict(f, patches=[listed(p) for p in f["patches"]]) if "patches" in f else f
                                      for f in entry["tree"].get("files", [])]
        out[name] = entry
    return out


def sign_step(s, work, phase, builds, previous, state):
    """Signs the next manifest over `builds` with --key, under the set the
    copies pin now (signing_set). It goes live at once, with `state`, where
    that set needs one signature; otherwise it is kept pending
    (NAME.pending.json: the envelope alone) beside this publisher's record
    of the step (NAME.pending-state.json: the payload's digest and
    `state`), until other holders --cosign it. Returns its lines."""
    if s.mirrors:
        builds = with_mirrors(builds, s.mirrors)
    data, serial, expires = payload(s, builds, previous)
    env = channel.envelope(data, [s.key])
    pems, needed = signing_set(s, state)
    lines = ["manifest %s" % s.manifest, "serial   %d" % serial, "expires  %s" % expires]
    if needed <= 1:
        return lines + put_live(s, phase, envelope_of(env), state, (pems, needed), [s.key])
    digest = hashlib.sha256(data).hexdigest()
    record = {"payload_sha256": digest, "state": state}
    phase.put(state_path(s, "pending-state.json"), data=json.dumps(record, sort_keys=True, indent=1).encode() + b"\n")
    phase.commit(state_path(s, "pending.json"), envelope_of(env))
    return ["pending  %s" % state_path(s, "pending.json")] + lines[1:] + [
        "pending  payload sha256 %s" % digest,
        "pending  signed by 1 of the %d distinct pinned keys it needs: nothing served changed; each other holder "
        "reviews it (tools/publish --channel %s --out %s --cosign) and signs what they reviewed (--cosign --key "
        "THEIRS.pem --expect %s)" % (needed, s.channel, s.out, digest)]


def rollout_of(s, now=None):
    """The "rollout" that this step gives each entry it signs: one percent,
    or a schedule from `now` (default: this moment) on; None to leave each
    as it is. A halt is percent 0, in place of any schedule."""
    if s.rollout_steps is not None:
        start = now or datetime.datetime.now(datetime.timezone.utc)
        return {"start": channel.utc(start), "steps": [list(step) for step in s.rollout_steps]}
    if s.rollout is not None:
        return {"percent": s.rollout}
    return None


def rollout_line(s, rollout):
    if rollout is None:
        return []
    if "steps" in rollout:
        return ["rollout  from %s: %s (each copy by its own clock; 0%% before the first step)"
                % (rollout["start"], ", ".join("%d%% at %d h" % (p, h) for h, p in rollout["steps"]))]
    return ["rollout  %d%%%s" % (rollout["percent"], " (halted: no copy starts on it)" if s.halt else "")]


def refresh(s, work, phase):
    """The current manifest signed again, its rollout changed if asked."""
    previous = last_manifest(s, work)
    check_not_stranding(s, previous, None)
    builds = previous["builds"]
    rollout = rollout_of(s)
    if rollout is not None:
        builds = {name: dict(entry, rollout=rollout) for name, entry in builds.items()}
    return sign_step(s, work, phase, builds, previous, {}) + rollout_line(s, rollout)


def stored_cmake_args(s):
    """The --cmake-arg list the channel's last release of this tree was
    built with (NAME.cmake-args), or []."""
    text = read_file(state_path(s, "cmake-args"))
    try:
        args = json.loads(text) if text else []
    except ValueError:
        return []
    return [a for a in args if isinstance(a, str)] if isinstance(args, list) else []


def listed_mirrors(previous):
    """The mirrors (base addresses of copies of www/) that the current
    manifest's entries list, as --mirror gave them: an entry at "../PATH"
    lists MIRROR/PATH. [] when none does."""
    for _, entry in sorted((previous or {}).get("builds", {}).items()):
        url, listed = entry.get("url"), entry.get("mirrors")
        if isinstance(entry.get("tree"), dict):
            url, listed = entry["tree"].get("blobs"), entry["tree"].get("mirrors")
        if not isinstance(url, str) or not url.startswith("../") or not isinstance(listed, list):
            continue
        tail = "/" + url[len("../"):]
        bases = [m[:-len(tail)] for m in listed if isinstance(m, str) and m.endswith(tail)]
        if bases:
            return bases
    return []


def kept_settings(s, previous):
    """`s` with what the last release carried where this one gives
    nothing anew: its --cmake-arg list (builds of this tree) and the
    mirrors its manifest lists; and the lines that say what was kept."""
    kept = []
    if s.base_url is None and stored_base_url(s):
        kept.append("kept     --base-url %s, the channel's" % stored_base_url(s))
    if not s.files and not s.trees and not s.cmake_args and stored_cmake_args(s):
        s = dataclasses.replace(s, cmake_args=stored_cmake_args(s))
        kept += ["kept     --cmake-arg=%s, as the last release was built" % a for a in s.cmake_args]
    if not s.mirrors and listed_mirrors(previous):
        s = dataclasses.replace(s, mirrors=listed_mirrors(previous))
        kept += ["kept     --mirror %s, as the last manifest lists it" % m for m in s.mirrors]
    return s, kept


def needs_line(s, pems, threshold):
    """What the steps after this release need, when it changes the set of
    keys or the threshold that the copies pin: said once, here."""
    before = [key_of(p) for p in pinned_pems(s)]
    now = [key_of(p) for p in pems]
    if sorted(before) == sorted(now) and (stored_threshold(s) or 1) == threshold and before:
        return []
    if not before and threshold <= 1:
        return []
    lines = ["needs    from the next step on, every manifest (a release, --refresh, --halt, --roll-back-to) needs %d "
             "of the %d key(s) these builds pin (keyids %s)%s" % (
                 threshold, len(pems), ", ".join(k[:16] for k in now if k),
                 ": each stays pending until the other holders --cosign it" if threshold > 1 else "")]
    if before:
        lines.append("needs    this manifest is signed under the keys the copies pin now: a copy on these builds "
                     "keeps what it runs until the next step goes live (a --refresh will do)")
    return lines


def file_builds(s, work, pems, threshold, url, unnamed):
    """This release's one-file builds (this tree's, built now, or the
    embedder's --file) with their patches: ({os: entry}, a function that
    puts them where they are served through a phase and returns {os:
    served path})."""
    keys = pem_files(pems, work, "pinned")
    # With --build-dir, built again where the last release was: its
    # settings are forgotten first, so only this command's count, and
    # only what they change is compiled again.
    cmake = ["-DQUILLMARSH_CHANNEL_URL=" + url, "-DQUILLMARSH_CHANNEL_KEYS=" + ";".join(keys),
             "-DQUILLMARSH_CHANNEL_THRESHOLD=%d" % threshold]
    built = build.release_builds(s, work, lambda _: cmake)
    for target_os in unnamed:
        path = os.path.join(s.out, "www", layout.build_path(s.version, target_os, s.program))
        if not served.same_bytes(built[target_os], path):
            raise Refused(other_bytes(s, path))
    gzipped = {target_os: served.compress(path, work) for target_os, path in built.items()}
    made = patches.release_patches(s, work, built, gzipped)
    entries = {}
    for target_os, path in built.items():
        with open(path, "rb") as f:
            data = f.read()
        # Relative to the manifest, so that one signed file serves every mirror.
        entries[target_os] = channel.entry(s.version, "../" + layout.build_path(s.version, target_os, s.program),
                                           data)
        if made.get(target_os):
            entries[target_os]["patches"] = [e for _, _, e in made[target_os]]

    def write(phase):
        where = served.lay_out(phase, s.out, s.version, built, gzipped, s.program)
        # Patches are zstd already: served as they are, with no .gz.
        for patch_file, dst, _ in [p for target_os in sorted(made) for p in made[target_os]]:
            phase.put(dst, src=patch_file, mode=0o644)
        return where
    return entries, write


def tree_builds(s, work, scanned, listings):
    """This release's folder builds (tree.py), their blobs and patches made:
    ({os: entry}, a function that puts them where they are served through
    a phase and returns {os: the listing's served path}, the lines that
    say what was made)."""
    made = tree.prepare(s, work, scanned, listings)
    entries = {target_os: {"version": s.version, "tree": listed} for target_os, listed in made.trees.items()}
    return entries, lambda phase: tree.write(phase, s, made), made.lines


def release(s, work, phase):
    """Builds s.version as channel builds (or reads its folders, --tree),
    then writes them, their patches, the publisher's state and, last, the
    manifest that names them. What the last release's builds and manifest
    carried (its keys, threshold, base URL, --cmake-arg and --mirror) is
    kept unless given anew, and said so."""
    scanned = tree.scan_all(s) if s.trees else {}
    previous = last_manifest(s, work)
    s, kept = kept_settings(s, previous)
    base_url = s.base_url or stored_base_url(s) or DEFAULT_BASE_URL
    listings = tree.listing_files(scanned, work)
    unnamed = check_not_stranding(s, previous, base_url, s.files or listings)
    url = base_url + "/channel/" + s.channel
    pems = release_pems(s)
    threshold = s.threshold or stored_threshold(s) or 1
    if threshold > len(pems):
        raise Refused("--threshold %d: the builds would pin only %d distinct key(s) (--key, --next-key, --pin)"
                      % (threshold, len(pems)))
    if (stored_threshold(s) or 1) > 1 and not s.next_key and not s.pins and pinned_pems(s):
        kept.append("kept     the %d key(s) the channel's builds pin%s" % (
            len(pems), ", and their threshold %d" % threshold if s.threshold is None else ""))
    programs = s.files or {target_os: t.source(t.exe) for target_os, t in scanned.items()}
    checked = check_files(s, url, pems, threshold, programs) if programs else []
    if scanned:
        entries, write, made_lines = tree_builds(s, work, scanned, listings)
    else:
        (entries, write), made_lines = file_builds(s, work, pems, threshold, url, unnamed), []
    builds = dict(previous["builds"]) if previous else {}
    rollout = rollout_of(s)
    history = with_release_notes(s)
    for target_os, entry in sorted(entries.items()):
        if rollout is not None:
            entry["rollout"] = rollout
        entry.update(notes_of(history, s.version, max(MIN_NOTES_KEPT, s.patches)))
        if s.critical:
            entry["critical"] = True
        builds[layout.build_name(target_os, s.program)] = entry
    builds, notes_lines = fit_notes(s, builds, [layout.build_name(o, s.program) for o in entries], previous,
                                    signing_set(s, {"keys.pem": "".join(pems), "threshold": "%d\n" % threshold})[1])

    # Everything is built: the builds go in place first, the manifest that
    # names them (or the pending one) last.
    build.step("writing %s" % s.out)
    where = write(phase)
    state = {"keys.pem": "".join(pems), "base-url": base_url + "\n", "threshold": "%d\n" % threshold}
    if not s.files and not s.trees:
        state["cmake-args"] = json.dumps(s.cmake_args) + "\n"
    state["notes.json"] = json.dumps(history, indent=1, ensure_ascii=False) + "\n"
    needs = needs_line(s, pems, threshold)
    lines = sign_step(s, work, phase, builds, previous, state)
    said = (["notes    %d bytes, signed into the entries" % len(s.notes.encode())] if s.notes else []) + \
        (["critical marked critical"] if s.critical else [])
    return checked + kept + made_lines + ["channel  %s" % url] + lines + needs + rollout_line(s, rollout) + \
        said + notes_lines + \
        ["served   %s" % path for _, path in sorted(where.items())]


def check_way_back(s, previous):
    """Refuses a way back that would serve what was withdrawn, or that
    names as --from a version never published: V must not be withdrawn,
    and each W must have a build in DIR/www for a build the channel names,
    as every version a release served has."""
    for w in withdrawn(s):
        if channel.compare_semver(s.roll_back_to, w) == 0:
            raise Refused("--roll-back-to %s: %s was withdrawn (rolled back from), and a way back to it would serve "
                          "it again; roll back to an older version, or publish a newer one" % (s.roll_back_to, w))
    names = sorted(previous["builds"])
    systems = [o for o in layout.OS_NAMES if layout.build_name(o, s.program) in names]
    for w in s.withdraw:
        if not any(os.path.isfile(os.path.join(s.out, "www", layout.build_path(w, o, s.program))) for o in systems):
            raise Refused("--from %s: that version was never published in %s (no build of %s for %s), so no copy "
                          "runs it to come back from" % (w, s.out, w, ", ".join(names) or "any system"))


def roll_back(s, work, phase):
    """Makes the earlier release V (s.roll_back_to) current again under the
    next serial: V's builds from the tree, named with "downgrade": {"from":
    [W, ...]} so that the copies on each W take them although they are
    older, with patches from W to V; each W is withdrawn."""
    previous = last_manifest(s, work)
    if previous is None:
        raise Refused("--roll-back-to %s: nothing is published in %s to roll back" % (s.roll_back_to, s.manifest))
    check_not_stranding(s, previous, None)
    check_way_back(s, previous)
    builds = dict(previous["builds"])
    lines = []
    found = False
    for name, entry in sorted(previous["builds"].items()):
        target_os = next((o for o in layout.OS_NAMES if layout.build_name(o, s.program) == name), None)
        current = str(entry.get("version", ""))
        path = os.path.join(s.out, "www", layout.build_path(s.roll_back_to, target_os, s.program)) \
            if target_os else ""
        if not path or not os.path.isfile(path):
            lines.append("kept     %s at %s: no build of %s was published for it" % (name, current, s.roll_back_to))
            continue
        found = True
        if channel.is_semver(current) and channel.compare_semver(current, s.roll_back_to) <= 0 and \
                not entry.get("downgrade"):
            raise Refused("--roll-back-to %s: the channel names %s for %s, not a newer version to come back from"
                          % (s.roll_back_to, current, name))
        with open(path, "rb") as f:
            data = f.read()
        new = channel.entry(s.roll_back_to, "../" + layout.build_path(s.roll_back_to, target_os, s.program), data)
        new["downgrade"] = {"from": list(s.withdraw)}
        if s.rollout is not None:
            new["rollout"] = {"percent": s.rollout}
        made = []
        gz_size = os.path.getsize(served.compress(path, work)) if s.patches else 0
        for w in s.withdraw if s.patches else []:
            old = os.path.join(s.out, "www", layout.build_path(w, target_os, s.program))
            if not os.path.isfile(old):
                continue
            notes = []
            stem = layout.patch_path(s.roll_back_to, target_os, w, s.program).replace("/", "-")
            best = patches.best_patch(s, old, path, stem, work, target_os, notes)
            if best is None:
                continue
            fmt, tmp = best
            size = os.path.getsize(tmp)
            if size >= patches.PATCH_WORTH * gz_size:
                lines.append("patch    %s -> %s %s: %d bytes, left out, not under %d%% of the .gz (%d bytes)"
                             % (w, s.roll_back_to, target_os, size, patches.PATCH_WORTH * 100, gz_size))
                continue
            served_at = layout.patch_path(s.roll_back_to, target_os, w, s.program, fmt)
            made.append((tmp, os.path.join(s.out, "www", served_at),
                         patches.patch_entry(old, fmt, tmp, "../" + served_at)))
            lines.append("patch    %s -> %s %s: %d bytes, %s" % (w, s.roll_back_to, target_os, size, fmt))
        if made:
            new["patches"] = [e for _, _, e in made]
        builds[name] = new
        for tmp, dst, _ in made:
            phase.put(dst, src=tmp, mode=0o644)
        lines.append("way back %s: %s from %s" % (name, s.roll_back_to, ", ".join(s.withdraw)))
    if not found:
        raise Refused("--roll-back-to %s: that version was never published in %s" % (s.roll_back_to, s.out))
    state = {"withdrawn": "".join(v + "\n" for v in sorted(set(withdrawn(s)) | set(s.withdraw)))}
    return lines + sign_step(s, work, phase, builds, previous, state) + rollout_line(s, rollout_of(s))
