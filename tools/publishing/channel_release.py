"""Releases into a signed channel (--channel --version) and the channel's
manifest signed again (--channel --refresh).

The publisher's own state of a channel lies beside what is served, never
in it: DIR/publisher/NAME.keys.pem, the public keys that the channel's
published builds pin; DIR/publisher/NAME.base-url, where they fetch it
from; and DIR/publisher/NAME.last.json, the envelope it last wrote, which
the served manifest must be before anything of it is signed again. Nothing of the manifest already served is signed again unless it
verifies as a client would check it, under --key, --next-key or a key those
builds pin: the served folder may have been written by anyone who can
write there."""
import datetime
import os

import channel
import layout
from publishing import build, patches, served
from publishing.settings import DEFAULT_BASE_URL, REFRESH, Refused


def state_path(s, what):
    return os.path.join(s.out, "publisher", "%s.%s" % (s.channel[:-len(".json")], what))


def stored_base_url(s):
    """The base URL the channel's published builds follow, or None."""
    try:
        with open(state_path(s, "base-url")) as f:
            return f.read().strip() or None
    except OSError:
        return None


def split_pems(text):
    """The PEM blocks of `text`, each with its own end line."""
    end = "-----END PUBLIC KEY-----"
    return [b.strip() + "\n" + end + "\n" for b in text.split(end) if "-----BEGIN PUBLIC KEY-----" in b]


def pinned_pems(s):
    """The public keys, as PEM text, that the channel's builds pin."""
    path = state_path(s, "keys.pem")
    if not os.path.isfile(path):
        return []
    with open(path) as f:
        return split_pems(f.read())


def key_files(s, work):
    """The public halves of --key and --next-key, as files in `work`: what
    this release's builds pin."""
    paths = []
    for i, k in enumerate([s.key] + ([s.next_key] if s.next_key else [])):
        path = os.path.join(work, "key-%d.pub.pem" % i)
        with open(path, "w") as f:
            f.write(channel.public_pem(k))
        paths.append(path)
    return paths


def trusted_keys(s, work):
    """Public key files that may have signed the channel's last manifest:
    the signing key, the next key, and every key a published build pins."""
    paths = key_files(s, work)
    for i, pem in enumerate(pinned_pems(s)):
        path = os.path.join(work, "trusted-%d.pub.pem" % i)
        with open(path, "w") as f:
            f.write(pem)
        paths.append(path)
    return paths


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def last_manifest(s, work):
    """The payload of the channel's current manifest, or None for a new
    channel. Only what this publisher wrote is signed again: the served
    manifest must be, byte for byte, the envelope it last wrote
    (DIR/publisher/NAME.last.json), unless --restore says to sign from that
    record instead. A channel published here before whose manifest is gone
    is refused: starting again at serial 1 would leave every copy out there,
    past that serial, where it is."""
    record = state_path(s, "last.json")
    recorded = read_file(record)
    served = read_file(s.manifest)
    source = s.manifest
    if s.restore:
        if recorded is None:
            raise Refused("--restore: there is no record %s of a manifest this publisher wrote" % record)
        source = record
    elif recorded is not None and served != recorded:
        raise Refused("%s is %s, not the manifest this publisher last wrote (its record is %s); nothing of it is "
                      "signed again; if the record is right, give --restore to sign from it"
                      % (s.manifest, "missing" if served is None else "another", record))
    elif served is None:
        state = [p for p in (state_path(s, "keys.pem"), state_path(s, "base-url")) if os.path.exists(p)]
        if state:
            raise Refused("%s is missing, though this channel was published here before (%s); put the served "
                          "manifest back, and publish again" % (s.manifest, state[0]))
        return None
    try:
        return channel.read_verified(source, trusted_keys(s, work), s.program)
    except channel.ChannelError as e:
        raise Refused("%s: %s; nothing of it is signed again" % (source, e))


def check_not_stranding(s, previous, base_url):
    """Refuses, before anything is built, what would leave the copies
    already out there unable to update: a release older than the one they
    run, a published version's bytes changed, a key their builds do not pin,
    or another base URL. Returns the systems whose build of this version is
    on the server but named by no manifest (a publish that never
    finished): published only if the new build's bytes are the same."""
    pinned = pinned_pems(s)
    if pinned and split_pems(channel.public_pem(s.key))[0] not in pinned:
        raise Refused("--key %r: no build of this channel pins it, so every copy out there would refuse what it "
                      "signs; add it with --next-key in a release signed by a pinned key first" % s.key)
    stored = stored_base_url(s)
    if s.mode != REFRESH and stored and base_url != stored and not s.move_channel:
        raise Refused("--base-url %s: the copies out there follow %s/channel/%s and would never see this "
                      "release; give --move-channel to move the channel (docs/channels.md)"
                      % (base_url, stored, s.channel))
    if s.mode == REFRESH:
        return []
    unnamed = []
    for target_os in s.systems:
        entry = (previous or {}).get("builds", {}).get(layout.build_name(target_os, s.program))
        if entry and channel.is_semver(str(entry.get("version", ""))) and \
                channel.compare_semver(s.version, entry["version"]) < 0:
            raise Refused("--version %s: the channel names %s for %s, and every copy running it would refuse an "
                          "older version as a rollback; publish a newer version, or halt the rollout "
                          "(--refresh --halt)" % (s.version, entry["version"], target_os))
        path = os.path.join(s.out, "www", layout.build_path(s.version, target_os, s.program))
        if not os.path.exists(path) or (s.files and served.same_bytes(s.files[target_os], path)):
            continue
        if entry and entry.get("version") == s.version:
            raise Refused("--version %s: %s is published already, and copies pinned to its bytes could never "
                          "update if they changed; publish a new version" % (s.version, path))
        if s.files:
            raise Refused(other_bytes(s, path))
        unnamed.append(target_os)
    return unnamed


def other_bytes(s, path):
    return ("--version %s: %s is on the server with other bytes, though no manifest names it; remove it, or "
            "publish a new version" % (s.version, path))


def sign(s, builds, previous):
    """The envelope of the next manifest over `builds`, signed with --key:
    (its bytes, serial, expiry)."""
    serial = (previous["serial"] if previous else 0) + 1
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=s.valid_days)
    payload = channel.manifest(s.program, serial, expires, builds)
    try:
        data = channel.envelope_bytes(channel.envelope(payload, [s.key]))
    except channel.ChannelError as e:
        raise Refused(str(e))
    return data, serial, channel.utc(expires)


def rollout_line(s):
    if s.rollout is None:
        return []
    return ["rollout  %d%%%s" % (s.rollout, " (halted: no copy starts on it)" if s.halt else "")]


def refresh(s, work, phase):
    """The current manifest signed again, its rollout changed if asked."""
    previous = last_manifest(s, work)
    check_not_stranding(s, previous, None)
    builds = previous["builds"]
    if s.rollout is not None:
        builds = {name: dict(entry, rollout={"percent": s.rollout}) for name, entry in builds.items()}
    data, serial, expires = sign(s, builds, previous)
    phase.put(state_path(s, "last.json"), data=data, mode=0o644)
    phase.commit(s.manifest, data)
    return ["manifest %s" % s.manifest, "serial   %d" % serial, "expires  %s" % expires] + rollout_line(s)


def release(s, work, phase):
    """Builds s.version as channel builds, then writes them, their patches,
    the publisher's state and, last, the manifest that names them."""
    previous = last_manifest(s, work)
    base_url = s.base_url or stored_base_url(s) or DEFAULT_BASE_URL
    unnamed = check_not_stranding(s, previous, base_url)
    url = base_url + "/channel/" + s.channel
    keys = key_files(s, work)
    # With --build-dir, built again where the last release was: its
    # settings are forgotten first, so only this command's count, and
    # only what they change is compiled again.
    cmake = ["-DQUILLMARSH_CHANNEL_URL=" + url, "-DQUILLMARSH_CHANNEL_KEYS=" + ";".join(keys)]
    built = build.release_builds(s, work, lambda _: cmake)
    for target_os in unnamed:
        path = os.path.join(s.out, "www", layout.build_path(s.version, target_os, s.program))
        if not served.same_bytes(built[target_os], path):
            raise Refused(other_bytes(s, path))
    gzipped = {target_os: served.compress(path, work) for target_os, path in built.items()}
    made = patches.release_patches(s, work, built, gzipped)
    builds = dict(previous["builds"]) if previous else {}
    for target_os, path in built.items():
        with open(path, "rb") as f:
            data = f.read()
        name = layout.build_name(target_os, s.program)
        # Relative to the manifest, so that one signed file serves every mirror.
        builds[name] = channel.entry(s.version, "../" + layout.build_path(s.version, target_os, s.program), data)
        if s.rollout is not None:
            builds[name]["rollout"] = {"percent": s.rollout}
        if made.get(target_os):
            builds[name]["patches"] = [e for _, _, e in made[target_os]]
    envelope, serial, expires = sign(s, builds, previous)

    # Everything is built and signed: the builds go in place first, the
    # manifest that names them last.
    build.step("writing %s" % s.out)
    where = served.lay_out(phase, s.out, s.version, built, gzipped, s.program)
    # Patches are zstd already: served as they are, with no .gz.
    for patch_file, dst, _ in [p for target_os in sorted(made) for p in made[target_os]]:
        phase.put(dst, src=patch_file, mode=0o644)
    known = pinned_pems(s)
    for k in keys:
        with open(k) as f:
            pem = split_pems(f.read())[0]
        if pem not in known:
            known.append(pem)
    phase.put(state_path(s, "keys.pem"), data="".join(known).encode())
    phase.put(state_path(s, "base-url"), data=(base_url + "\n").encode())
    phase.put(state_path(s, "last.json"), data=envelope)
    phase.commit(s.manifest, envelope)

    lines = ["channel  %s" % url, "manifest %s" % s.manifest, "serial   %d" % serial, "expires  %s" % expires]
    lines += rollout_line(s)
    lines += ["served   %s" % path for _, path in sorted(where.items())]
    return lines
