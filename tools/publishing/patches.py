"""A channel release's patches: from each of the last few releases
published under DIR/www, in each format the old build applies, a zstd
patch made with the zstd command and a bsdiff one made with the bsdiff
command, each checked to give the new build exactly; the smaller is
listed."""
import concurrent.futures
import functools
import hashlib
import os
import shutil
import subprocess

import channel
import layout
from publishing.settings import Refused

# What a patch frame may decode to: the copies refuse a larger one.
PATCH_FRAME = 2 * 1024 * 1024
# A patch is published only when it is smaller than this share of the .gz.
PATCH_WORTH = 0.6
# bsdiff takes about 9 times a build's size in memory, and time that grows
# faster than the size (3 s at 8 MiB here, 12 s at 16): larger builds get
# zstd's patches alone.
BSDIFF_MAX_BUILD = 8 * 1024 * 1024
# What a build that links the library says it applies, in its bytes
# (src/updater/transfer/patch_zstd.cpp, patch_bsdiff.cpp).
FORMAT_MARKS = {"zstd": b"quillmarsh-patch-format:zstd;", "bsdiff": b"quillmarsh-patch-format:bsdiff;"}
# What a build from before those marks applies, by its system: zstd on
# Linux, nothing elsewhere.
UNMARKED_FORMATS = {"linux": ("zstd",)}


def formats_applied(path, target_os):
    """The patch formats that the build at `path` applies, in the order
    they are tried."""
    with open(path, "rb") as f:
        data = f.read()
    marked = tuple(fmt for fmt, mark in FORMAT_MARKS.items() if mark in data)
    return marked or UNMARKED_FORMATS.get(target_os, ())


def zstd(args, what):
    """Runs the zstd command; its chatter is shown only when it fails."""
    try:
        p = subprocess.run(["zstd"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except FileNotFoundError:
        raise Refused("patches need the zstd command: install zstd, or give --patches 0")
    if p.returncode != 0:
        raise Refused("%s: zstd failed: %s" % (what, p.stderr.decode(errors="replace").strip()[-300:]))
    return p.stdout


def make_bsdiff_patch(old, new, dst):
    """Writes `dst`, bsdiff's patch from `old` to `new`; refuses unless
    bspatch gives `new` from it exactly."""
    p = subprocess.run(["bsdiff", old, new, dst], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise Refused("%s: bsdiff failed: %s" % (dst, p.stderr.decode(errors="replace").strip()[-300:]))
    check = dst + ".check"
    p = subprocess.run(["bspatch", old, check, dst], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        with open(new, "rb") as f, open(check, "rb") as g:
            same = p.returncode == 0 and f.read() == g.read()
    except OSError:
        same = False
    finally:
        if os.path.exists(check):
            os.unlink(check)
    if not same:
        raise Refused("%s does not give %s with bspatch" % (dst, new))


def best_patch(s, old, new, stem, work, target_os, lines, applied=None):
    """The patch from `old` to `new` to list, as (format, file made in
    `work`), or None when the old build applies none: each format it
    applies (`applied`, else what `old`'s own bytes say; all of them, or
    only s.patch_format), the smallest kept. Says what it made in
    `lines`."""
    if applied is None:
        applied = formats_applied(old, target_os)
    formats = [f for f in applied if s.patch_format in ("smallest", f)]
    made = []
    for fmt in formats:
        if fmt == "bsdiff":
            if max(os.path.getsize(old), os.path.getsize(new)) > BSDIFF_MAX_BUILD:
                lines.append("no bsdiff: a build over %d MiB" % (BSDIFF_MAX_BUILD >> 20))
                continue
            if shutil.which("bsdiff") is None or shutil.which("bspatch") is None:
                lines.append("no bsdiff: no bsdiff command")
                continue
        dst = os.path.join(work, stem + layout.PATCH_SUFFIX[fmt])
        if fmt == "zstd":
            make_patch(old, new, dst, work, s.jobs)
        else:
            make_bsdiff_patch(old, new, dst)
        made.append((os.path.getsize(dst), fmt, dst))
    if not made:
        return None
    if len(made) > 1:
        lines.append(", ".join("%s %d bytes" % (fmt, size) for size, fmt, _ in made))
    _, fmt, dst = min(made)
    return fmt, dst


def patch_entry(old, fmt, path, url):
    """The manifest's entry of the patch at `path` from the build `old`."""
    with open(old, "rb") as f:
        old_sha = hashlib.sha256(f.read()).hexdigest()
    with open(path, "rb") as f:
        data = f.read()
    entry = {"from": old_sha, "url": url, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
    # An entry without "format" is zstd's: that is how every copy reads
    # it, those built to know no other format included.
    if fmt != "zstd":
        entry["format"] = fmt
    return entry


# Up to this size of the old build, zstd's strongest level: under half a
# second here for a build of 1 MiB. Above it -19 slows sharply (12 s for
# one 2 MiB frame against a 2 MiB build, and 732 s for a 128 MiB build's
# frames on 4 cores), so larger builds are matched over long distances at
# level 1 instead, in a thousandth of the time: 0.9 s for 32 MiB, 12 s for
# 128 MiB on 4 cores (bench/patch), their patches within 2% of -19's.
STRONG_MAX_BUILD = 1024 * 1024


def frame_args(old_size):
    """zstd's settings for a frame against an old build of `old_size`
    bytes: -19 for a small one; long-distance matching for a large one,
    its hash table sized to the old build (a build of 2^N bytes: 2^(N-5)
    entries, from 2^20 up)."""
    if old_size <= STRONG_MAX_BUILD:
        return ["-19"]
    hash_log = max(20, min(27, (old_size - 1).bit_length() - 5))
    return ["-1", "--long=31", "--zstd=ldmHashLog=%d,ldmHashRateLog=7" % hash_log]


def make_patch(old, new, dst, work, jobs):
    """Writes `dst`, a patch from `old` to `new`: zstd frames of at most
    PATCH_FRAME bytes of output each, each against the whole old build, so
    that a copy decodes it in bounded memory; refuses unless `zstd -d
    --patch-from` gives `new` from it exactly."""
    size = os.path.getsize(new)
    level = frame_args(os.path.getsize(old))
    if size <= PATCH_FRAME:
        frames = [zstd(["-q"] + level + ["--patch-from=" + old, "-c", new], dst)]
    else:
        # The frames are independent: made side by side, `jobs` at a time.
        chunks = []
        with open(new, "rb") as src:
            for i in range(0, size, PATCH_FRAME):
                chunks.append(os.path.join(work, "patch-chunk-%d" % (i // PATCH_FRAME)))
                with open(chunks[-1], "wb") as c:
                    c.write(src.read(PATCH_FRAME))
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            frames = list(pool.map(lambda c: zstd(["-q"] + level + ["--patch-from=" + old, "-c", c], dst), chunks))
        for c in chunks:
            os.unlink(c)
    with open(dst, "wb") as out:
        for frame in frames:
            out.write(frame)
    decoded = zstd(["-q", "-d", "--long=31", "--patch-from=" + old, "-c", dst], dst)
    with open(new, "rb") as f:
        if decoded != f.read():
            raise Refused("%s does not decode to %s" % (dst, new))


def published_before(out, version, target_os, program, count, suffix=""):
    """The last `count` releases under OUT/www before `version` that have a
    build for `target_os` (a file at its build's path with `suffix` added:
    a folder build's listing), newest first, as (version, served path)."""
    www = os.path.join(out, "www")
    found = []
    for v in os.listdir(www) if os.path.isdir(www) else []:
        path = os.path.join(www, layout.build_path(v, target_os, program) + suffix) if channel.is_semver(v) else ""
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
        gz_size = os.path.getsize(gzipped[target_os])
        for old_version, old in published_before(s.out, s.version, target_os, s.program, s.patches):
            notes = []
            stem = layout.patch_path(s.version, target_os, old_version, s.program).replace("/", "-")
            best = best_patch(s, old, new, stem, work, target_os, notes)
            if best is None:
                print("patch    none %s -> %s %s: that build applies no patches%s"
                      % (old_version, s.version, target_os,
                         " of --patch-format " + s.patch_format if s.patch_format != "smallest" else ""), flush=True)
                continue
            fmt, tmp = best
            size = os.path.getsize(tmp)
            worth = size < PATCH_WORTH * gz_size
            print("patch    %s -> %s %s: %d bytes, %.1f%% of the .gz (%d bytes), %s%s%s"
                  % (old_version, s.version, target_os, size, 100.0 * size / gz_size, gz_size, fmt,
                     " (%s)" % "; ".join(notes) if notes else "",
                     "" if worth else "; left out, not under %d%%" % (PATCH_WORTH * 100)), flush=True)
            if not worth:
                continue
            name = layout.patch_path(s.version, target_os, old_version, s.program, fmt)
            patches.setdefault(target_os, []).append(
                (tmp, os.path.join(s.out, "www", name), patch_entry(old, fmt, tmp, "../" + name)))
    return patches
