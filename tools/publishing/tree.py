"""Folder builds (--tree OS=DIR --exe REL): a folder published as one
build, such as an .app bundle or bin/ beside lib/ and share/.

Its manifest entry holds, beside "version" (and "rollout"), a "tree":

    {"exe": REL, "blobs": "../blobs/",
     "files": [{"path": P, "size": N, "sha256": H, "exec": true|false,
                "patches": [...]}, ...],
     "links": [{"path": P, "target": T}, ...],
     "dirs": [P, ...]}

every file, every symbolic link and every empty folder of DIR, each list
sorted by path (relative, '/'-separated, UTF-8). A file's bytes are served
at BLOBS + its sha256, relative to the manifest: www/blobs/SHA256 with its
.gz beside it, once for every path and release that holds them, so that a
file unchanged between releases is neither written again nor fetched. A
changed file lists patches, as a one-file build does, from the file at the
same path in each of the last releases, served at
www/blobs/NEW.from-OLD.zst (or .bsdiff). Each release's listing (the tree
without patches) is kept at www/VERSION/PROGRAM-OS.tree.json, where later
releases find it.

The entry has no "url", "sha256" or "size" of its own: a copy that knows
only one-file builds needs all three for its build's entry, and so refuses
the manifest instead of taking a folder for a file."""
import dataclasses
import json
import os
import re
import shutil
import stat
from typing import Dict, Tuple

import layout
from publishing import files, patches, served
from publishing.settings import Refused

BLOBS = "blobs"
LISTING_SUFFIX = ".tree.json"
# Links followed, one after another, before a target counts as a loop.
MAX_LINK_HOPS = 40
SHA256_RE = re.compile(r"^[0-9a-f]{64}$")
# The kinds of file a folder build refuses, as its refusal names them.
SPECIAL = ((stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
           (stat.S_ISBLK, "a block device"))


@dataclasses.dataclass(frozen=True)
class Tree:
    """A folder as it was read: what its listing holds."""
    root: str                                   # absolute
    exe: str                                    # --exe, inside root
    files: Tuple[Tuple[str, int, str, bool], ...]   # (path, size, sha256, executable), by path
    links: Tuple[Tuple[str, str], ...]          # (path, target), by path
    dirs: Tuple[str, ...]                       # the empty folders, by path

    def source(self, path):
        """Where the listed `path` lies on this system."""
        return os.path.join(self.root, *path.split("/"))


def text(flag, where, name):
    """`name` (as the system gave it) when it is UTF-8, which a manifest
    can carry; refused otherwise."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise Refused("%s: %r under %s is not UTF-8, which a manifest cannot name" % (flag, name, where))
    return name


def escapes(link, target, kinds, links):
    """True when the link at `link` (a path inside the folder) whose target
    is `target` leads outside the folder: an absolute target, or one that
    climbs above the folder, following the folder's own links on the way
    (a loop counts as leaving). A part of the way that does not exist is
    read as written."""
    if target.startswith("/"):
        return True
    at = link.split("/")[:-1]
    todo = target.split("/")
    hops = 0
    while todo:
        part = todo.pop(0)
        if part in ("", "."):
            continue
        if part == "..":
            if not at:
                return True
            at.pop()
            continue
        at.append(part)
        here = "/".join(at)
        if kinds.get(here) == "link":
            hops += 1
            if hops > MAX_LINK_HOPS or links[here].startswith("/"):
                return True
            at.pop()
            todo = links[here].split("/") + todo
    return False


def scan(os_name, root, exe):
    """Reads the folder `root` as a Tree; refuses, in one line, a special
    file, a name that is not UTF-8, a link that leads outside the folder,
    and an --exe that is missing, reached through a link, or not an
    executable regular file."""
    flag = "--tree %s=%s" % (os_name, root)
    if not os.path.isdir(root):
        raise Refused("%s: not a folder" % flag)
    found_files, links, dirs, kinds = [], {}, [], {}
    pending = [("", root)]
    while pending:
        rel, folder = pending.pop()
        names = sorted(os.listdir(folder))
        if not names and rel:
            dirs.append(rel)
        for name in names:
            path = (rel + "/" if rel else "") + text(flag, rel or ".", name)
            where = os.path.join(folder, name)
            st = os.lstat(where)
            if stat.S_ISLNK(st.st_mode):
                kinds[path] = "link"
                links[path] = text(flag, rel or ".", os.readlink(where))
            elif stat.S_ISDIR(st.st_mode):
                kinds[path] = "dir"
                pending.append((path, where))
            elif stat.S_ISREG(st.st_mode):
                kinds[path] = "file"
                digest, size = files.digest_and_size(where)
                found_files.append((path, size, digest, bool(st.st_mode & 0o111)))
            else:
                what = next((w for test, w in SPECIAL if test(st.st_mode)), "not a file, folder or link")
                raise Refused("%s: %s is %s; a folder build holds files, folders and symbolic links only"
                              % (flag, path, what))
    for path, target in sorted(links.items()):
        if escapes(path, target, kinds, links):
            raise Refused("%s: the link %s -> %s leads outside the folder; a link must stay inside it"
                          % (flag, path, target))
    parts = exe.split("/")
    through = next((p for p in ("/".join(parts[:i]) for i in range(1, len(parts))) if kinds.get(p) == "link"), None)
    if through is not None:
        raise Refused("--exe %s: %s in %s is a symbolic link; give the path that holds the program itself"
                      % (exe, through, root))
    kind = kinds.get(exe)
    if kind != "file":
        raise Refused("--exe %s: %s" % (exe, "no such file in %s" % root if kind is None else
                                        "a %s in %s, not a regular file" % (
                                            "symbolic link" if kind == "link" else "folder", root)))
    if not next(f for f in found_files if f[0] == exe)[3]:
        raise Refused("--exe %s: not executable in %s (chmod +x it)" % (exe, root))
    return Tree(root=os.path.abspath(root), exe=exe, files=tuple(sorted(found_files)),
                links=tuple(sorted(links.items())), dirs=tuple(sorted(dirs)))


def scan_all(s):
    """{os: Tree} for each --tree."""
    return {target_os: scan(target_os, root, s.exe[target_os]) for target_os, root in sorted(s.trees.items())}


def listing(tree):
    """The folder as its entry lists it, without where its bytes lie or
    its patches."""
    return {"exe": tree.exe,
            "files": [{"path": p, "size": n, "sha256": h, "exec": x} for p, n, h, x in tree.files],
            "links": [{"path": p, "target": t} for p, t in tree.links],
            "dirs": list(tree.dirs)}


def listing_bytes(tree):
    """The listing as it is kept beside the release: the same folder gives
    the same bytes."""
    return json.dumps(listing(tree), sort_keys=True, separators=(",", ":")).encode() + b"\n"


def listing_path(out, version, target_os, program):
    """OUT/www/VERSION/PROGRAM-OS.tree.json: where a release's listing is kept."""
    return os.path.join(out, "www", layout.build_path(version, target_os, program) + LISTING_SUFFIX)


def blob_path(out, name):
    """OUT/www/blobs/NAME: a file's bytes by their digest, or a patch."""
    return os.path.join(out, "www", BLOBS, name)


def listing_files(scanned, work):
    """{os: file in `work` holding its listing}, as it would be served."""
    out = {}
    for target_os, tree in sorted(scanned.items()):
        out[target_os] = os.path.join(work, "listing-%s%s" % (target_os, LISTING_SUFFIX))
        with open(out[target_os], "wb") as f:
            f.write(listing_bytes(tree))
    return out


def served_already(path, digest):
    """True when the blob at `path` is on the server with the bytes of
    `digest`, its .gz beside it with its mtime."""
    try:
        gz_mtime = os.stat(path + ".gz").st_mtime_ns
    except FileNotFoundError:
        return False
    return os.path.isfile(path) and os.stat(path).st_mtime_ns == gz_mtime and files.digest_and_size(path)[0] == digest


@dataclasses.dataclass
class Prepared:
    """What a folder release writes, made in the work folder: the blobs
    not served yet, the patches, the listings, and each system's "tree"."""
    blobs: list = dataclasses.field(default_factory=list)     # (copy, its .gz, served path)
    patches: list = dataclasses.field(default_factory=list)   # (made file, served path)
    listings: Dict[str, str] = dataclasses.field(default_factory=dict)  # {os: file in work}
    trees: Dict[str, dict] = dataclasses.field(default_factory=dict)    # {os: the entry's "tree"}
    lines: list = dataclasses.field(default_factory=list)


def copied(tree, path, digest, work):
    """A copy in `work` of the file at `path` of `tree`, checked to have
    the bytes that were listed: what is served is what was listed."""
    copy = os.path.join(work, "blob-" + digest)
    if not os.path.exists(copy):
        shutil.copyfile(tree.source(path), copy)
        if files.digest_and_size(copy)[0] != digest:
            os.unlink(copy)
            raise Refused("--tree %s: %s changed while it was published; publish again" % (tree.root, path))
    return copy


def prepare(s, work, scanned, listings):
    """Everything a folder release writes, made in `work` before anything
    is written: each distinct file's blob and .gz unless served already,
    and for each changed file the patches worth listing from the same path
    in the last s.patches folder releases, under the rules of one-file
    builds (patches.py): a format the old release's program applies, the
    smallest kept, listed only under PATCH_WORTH of the file's .gz."""
    made = Prepared(listings=dict(listings))
    # The bytes each digest is read from from now on: the served blob, or
    # a checked copy.
    source = {}
    gz_size = {}
    for target_os, tree in sorted(scanned.items()):
        for path, _, digest, _ in tree.files:
            if digest in source:
                continue
            served_path = blob_path(s.out, digest)
            if served_already(served_path, digest):
                source[digest] = served_path
                gz_size[digest] = os.path.getsize(served_path + ".gz")
                continue
            source[digest] = copied(tree, path, digest, work)
            gz = served.compress(source[digest], work)
            gz_size[digest] = os.path.getsize(gz)
            made.blobs.append((source[digest], gz, served_path))
    made.lines.append("blobs    %d written, %d served already" % (len(made.blobs), len(source) - len(made.blobs)))
    patched = {}
    for target_os, tree in sorted(scanned.items()):
        entries = {f["path"]: f for f in listing(tree)["files"]}
        for old_version, old_listing in patches.published_before(s.out, s.version, target_os, s.program, s.patches,
                                                                  LISTING_SUFFIX):
            old_files, old_exe = read_listing(old_listing)
            exe_blob = blob_path(s.out, old_exe) if old_exe else ""
            applied = patches.formats_applied(exe_blob, target_os) if os.path.isfile(exe_blob) else ()
            if not applied:
                made.lines.append("patch    none %s -> %s %s: that release's program applies no patches"
                                  % (old_version, s.version, target_os))
                continue
            for path, _, digest, _ in tree.files:
                was = old_files.get(path)
                if was is None or was == digest or not os.path.isfile(blob_path(s.out, was)):
                    continue
                if (was, digest) not in patched:
                    patched[(was, digest)] = file_patch(s, work, made, source[digest], gz_size[digest], was, digest,
                                                        target_os, applied, "%s %s %s -> %s" % (
                                                            target_os, path, old_version, s.version))
                if patched[(was, digest)] is not None:
                    entries[path].setdefault("patches", []).append(patched[(was, digest)])
        made.trees[target_os] = dict(listing(tree), blobs="../%s/" % BLOBS,
                                     files=[entries[p] for p, _, _, _ in tree.files])
    return made


def file_patch(s, work, made, new, gz, was, digest, target_os, applied, what):
    """The entry of the patch from the blob `was` to `new` (of `digest`),
    its file added to `made` unless served already with its bytes; None
    when none is worth listing."""
    old = blob_path(s.out, was)
    notes = []
    best = patches.best_patch(s, old, new, "patch-%s-from-%s" % (digest, was), work, target_os, notes, applied)
    if best is None:
        return None
    fmt, tmp = best
    size = os.path.getsize(tmp)
    worth = size < patches.PATCH_WORTH * gz
    made.lines.append("patch    %s: %d bytes, %.1f%% of the .gz (%d bytes), %s%s%s" % (
        what, size, 100.0 * size / max(gz, 1), gz, fmt, " (%s)" % "; ".join(notes) if notes else "",
        "" if worth else "; left out, not under %d%%" % (patches.PATCH_WORTH * 100)))
    if not worth:
        return None
    name = "%s.from-%s%s" % (digest, was, layout.PATCH_SUFFIX[fmt])
    dst = blob_path(s.out, name)
    if not (os.path.isfile(dst) and served.same_bytes(tmp, dst)):
        made.patches.append((tmp, dst))
    return patches.patch_entry(old, fmt, tmp, "../%s/%s" % (BLOBS, name))


def read_listing(path):
    """An earlier release's listing: ({path: sha256} of its files, its
    program's sha256 or None), what of it is well formed. It is only a
    source of patches, each checked to give the new file."""
    try:
        with open(path, "rb") as f:
            got = json.loads(f.read())
    except (OSError, ValueError):
        got = None
    got = got if isinstance(got, dict) else {}
    digests = {}
    for f in got.get("files") if isinstance(got.get("files"), list) else []:
        if isinstance(f, dict) and isinstance(f.get("path"), str) and isinstance(f.get("sha256"), str) and \
                SHA256_RE.match(f["sha256"]):
            digests[f["path"]] = f["sha256"]
    exe = got.get("exe")
    return digests, digests.get(exe) if isinstance(exe, str) else None


def write(phase, s, made):
    """Puts the blobs (each with its .gz, given the blob's mtime), the
    patches and the listings where they are served; returns the listings'
    served paths."""
    for copy, gz, dst in made.blobs:
        phase.put(dst, src=copy, mode=0o644)
        phase.put(dst + ".gz", src=gz, mode=0o644, mtime_ns=os.stat(dst).st_mtime_ns)
    for tmp, dst in made.patches:
        phase.put(dst, src=tmp, mode=0o644)
    where = {}
    for target_os, src in sorted(made.listings.items()):
        where[target_os] = listing_path(s.out, s.version, target_os, s.program)
        phase.put(where[target_os], src=src, mode=0o644)
    return where
