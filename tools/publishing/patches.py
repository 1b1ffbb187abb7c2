"""A channel release's patches: for each system that applies them, from
each of the last few releases published under DIR/www, a zstd patch made
with the zstd command and checked to decode to the new build exactly."""
import concurrent.futures
import functools
import hashlib
import os
import subprocess

import channel
import layout
from publishing.settings import Refused

# What a patch frame may decode to: the copies refuse a larger one.
PATCH_FRAME = 2 * 1024 * 1024
# A patch is published only when it is smaller than this share of the .gz.
PATCH_WORTH = 0.6
# The systems whose builds apply patches; the others always fetch whole.
APPLIES_PATCHES = ("linux",)


def zstd(args, what):
    """Runs the zstd command; its chatter is shown only when it fails."""
    try:
        p = subprocess.run(["zstd"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except FileNotFoundError:
        raise Refused("patches need the zstd command: install zstd, or give --patches 0")
    if p.returncode != 0:
        raise Refused("%s: zstd failed: %s" % (what, p.stderr.decode(errors="replace").strip()[-300:]))
    return p.stdout


def make_patch(old, new, dst, work, jobs):
    """Writes `dst`, a patch from `old` to `new`: zstd frames of at most
    PATCH_FRAME bytes of output each, each against the whole old build, so
    that a copy decodes it in bounded memory; refuses unless `zstd -d
    --patch-from` gives `new` from it exactly."""
    size = os.path.getsize(new)
    if size <= PATCH_FRAME:
        frames = [zstd(["-q", "-19", "--patch-from=" + old, "-c", new], dst)]
    else:
        # The frames are independent: made side by side, `jobs` at a time.
        chunks = []
        with open(new, "rb") as src:
            for i in range(0, size, PATCH_FRAME):
                chunks.append(os.path.join(work, "patch-chunk-%d" % (i // PATCH_FRAME)))
                with open(chunks[-1], "wb") as c:
                    c.write(src.read(PATCH_FRAME))
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            frames = list(pool.map(lambda c: zstd(["-q", "-19", "--patch-from=" + old, "-c", c], dst), chunks))
        for c in chunks:
            os.unlink(c)
    with open(dst, "wb") as out:
        for frame in frames:
            out.write(frame)
    decoded = zstd(["-q", "-d", "--patch-from=" + old, "-c", dst], dst)
    with open(new, "rb") as f:
        if decoded != f.read():
            raise Refused("%s does not decode to %s" % (dst, new))


def published_before(out, version, target_os, program, count):
    """The last `count` releases under OUT/www before `version` that have a
    build for `target_os`, newest first, as (version, served path)."""
    www = os.path.join(out, "www")
    found = []
    for v in os.listdir(www) if os.path.isdir(www) else []:
        path = os.path.join(www, layout.build_path(v, target_os, program)) if channel.is_semver(v) else ""
        if path and os.path.isfile(path) and channel.compare_semver(v, version) < 0:
            found.append((v, path))
    found.sort(key=functools.cmp_to_key(lambda x, y: channel.compare_semver(x[0], y[0])), reverse=True)
    return found[:count]


def release_patches(s, work, built, gzipped):
    """The patches worth publishing to this release, made in `work`: for
    each system, {os: [(made file, where it is served, its entry)]}. A
    patch is worth it when it is under PATCH_WORTH of the build's .gz
    (`gzipped`, {os: path})."""
    patches = {}
    for target_os, new in sorted(built.items()):
        if s.patches and target_os not in APPLIES_PATCHES:
            print("patch    none for %s: its builds apply no patches" % target_os, flush=True)
            continue
        gz_size = os.path.getsize(gzipped[target_os])
        for old_version, old in published_before(s.out, s.version, target_os, s.program, s.patches):
            name = layout.patch_path(s.version, target_os, old_version, s.program)
            tmp = os.path.join(work, name.replace("/", "-"))
            make_patch(old, new, tmp, work, s.jobs)
            size = os.path.getsize(tmp)
            worth = size < PATCH_WORTH * gz_size
            print("patch    %s -> %s %s: %d bytes, %.1f%% of the .gz (%d bytes)%s"
                  % (old_version, s.version, target_os, size, 100.0 * size / gz_size, gz_size,
                     "" if worth else "; left out, not under %d%%" % (PATCH_WORTH * 100)), flush=True)
            if not worth:
                continue
            with open(old, "rb") as f:
                old_sha = hashlib.sha256(f.read()).hexdigest()
            with open(tmp, "rb") as f:
                data = f.read()
            entry = {"from": old_sha, "url": "../" + name, "sha256": hashlib.sha256(data).hexdigest(),
                     "size": len(data)}
            patches.setdefault(target_os, []).append((tmp, os.path.join(s.out, "www", name), entry))
    return patches
