#!/usr/bin/env python3
"""tools/publish --tree: a folder published as one build, with small
folders this test writes (a copy of /bin/true as the program), so that
nothing is compiled:

- two releases, the second with one file changed, one added and one
  removed, a symbolic link, a link to a folder and an empty folder kept:
  each signed manifest (checked with Python's cryptography package alone,
  tests/checks/dsse_check.py) lists exactly what its folder holds, sorted,
  and no url, sha256 or size of its own;
- each file's bytes served once at www/blobs/SHA256 with a .gz that
  decodes to them; the blobs of unchanged files not written again (the
  same inode and mtime); the changed file patched from its bytes in the
  release before, the patch giving its new bytes;
- refusals, each one line, exit 2, and the output folder as it was: a
  special file, a link leading outside (absolute, climbing, or through
  another link), a name that is not UTF-8, an --exe outside the folder,
  missing, reached through a link, a link, a folder or not executable, and
  a folder build over a channel's one-file build;
- SIGKILL in the write phase, mid-way through a blob: the manifest as it
  was, and the next publish removes what was left.

Usage: tree_publish_test.py --source DIR
"""
import argparse
import glob
import gzip
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import check, summary  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import channel  # noqa: E402

DSSE_CHECK = os.path.join(os.path.dirname(HERE), "checks", "dsse_check.py")
ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + (62).to_bytes(2, "little")
# What publish reads as the program's own executable.
PROGRAM = shutil.which("true") or "/bin/true"


class Channel:
    """A channel of folder builds of the program "app", signed by one key."""

    def __init__(self, source, work, name):
        self.source, self.work = source, work
        self.out = os.path.join(work, name)
        self.key, self.pub = os.path.join(work, name + ".pem"), os.path.join(work, name + ".pub.pem")
        channel.generate_key(self.key, self.pub)
        self.manifest_path = os.path.join(self.out, "www", "channel", "stable.json")

    def command(self, *flags):
        return [sys.executable, os.path.join(self.source, "tools", "publish"), "--channel", "stable.json", "--out",
                self.out, "--key", self.key, "--program", "app"] + list(flags)

    def publish(self, *flags):
        p = subprocess.run(self.command(*flags), capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def release(self, version, folder, *flags):
        code, out, err = self.publish("--version", version, "--tree", "linux=" + folder, "--exe", "bin/app", *flags)
        check(code == 0, "release %s: %s%s" % (version, out, err))
        return out

    def payload(self):
        """The served manifest's payload, as a verifier of its own reads it."""
        p = subprocess.run([sys.executable, DSSE_CHECK, self.manifest_path, self.pub], capture_output=True,
                           text=True)
        if not check(p.returncode == 0, "the manifest verifies under the channel's key: %s" % p.stderr):
            return {"builds": {}}
        return json.loads(p.stdout)["payload"]


def write_files(top, files):
    """Writes {path: bytes} under `top`, each with the mode 0644 (0755 for
    bin/)."""
    for path, data in files.items():
        full = os.path.join(top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, 0o755 if path.startswith("bin/") else 0o644)


def first_folder(work):
    """1.0.0's folder: bin/app (a real program), a library with a link to
    it, a link to a folder, two text files, one of them twice, and an
    empty folder."""
    top = os.path.join(work, "app-1.0.0")
    with open(PROGRAM, "rb") as f:
        program = f.read()
    write_files(top, {"bin/app": program, "lib/libdata.so.1": os.urandom(32 << 10) * 2,
                      "share/a.txt": b"a text\n", "share/b.txt": b"b text\n", "share/doc/a-again.txt": b"a text\n"})
    os.symlink("libdata.so.1", os.path.join(top, "lib", "libdata.so"))
    os.symlink("../lib", os.path.join(top, "share", "lib"))
    os.makedirs(os.path.join(top, "var", "cache"))
    return top


def second_folder(work, first):
    """1.1.0's: the library changed in a few bytes, share/b.txt gone,
    share/c.txt new; the rest as it was."""
    top = os.path.join(work, "app-1.1.0")
    shutil.copytree(first, top, symlinks=True)
    lib = os.path.join(top, "lib", "libdata.so.1")
    with open(lib, "r+b") as f:
        f.seek(1000)
        f.write(b"changed")
    os.unlink(os.path.join(top, "share", "b.txt"))
    write_files(top, {"share/c.txt": b"c text\n"})
    return top


def held(top):
    """What a folder holds, read here: (files {path: (size, sha256,
    executable)}, links {path: target}, empty folders)."""
    files, links, dirs = {}, {}, []
    for d, subdirs, names in os.walk(top):
        rel = os.path.relpath(d, top).replace(os.sep, "/")
        rel = "" if rel == "." else rel + "/"
        for n in list(subdirs) + names:
            full = os.path.join(d, n)
            if os.path.islink(full):
                links[rel + n] = os.readlink(full)
            elif os.path.isfile(full):
                with open(full, "rb") as f:
                    data = f.read()
                files[rel + n] = (len(data), hashlib.sha256(data).hexdigest(), os.access(full, os.X_OK))
            elif not os.listdir(full):
                dirs.append(rel + n)
    return files, links, sorted(dirs)


def check_listed(c, version, folder):
    """The manifest's entry names `version` and lists what `folder` holds,
    each list sorted by path; each file's bytes are at its blob. Returns
    the entry's tree."""
    entry = c.payload()["builds"].get("app-linux", {})
    tree = entry.get("tree", {})
    check(entry.get("version") == version and not {"url", "sha256", "size"} & set(entry),
          "%s: the entry names the version, and no url, sha256 or size of its own: %r" % (version, sorted(entry)))
    files, links, dirs = held(folder)
    got_files = [(f["path"], (f["size"], f["sha256"], f["exec"])) for f in tree.get("files", [])]
    got_links = [(l["path"], l["target"]) for l in tree.get("links", [])]
    check(got_files == sorted(files.items()), "%s: the files listed are the folder's, sorted: %r, not %r"
          % (version, got_files, sorted(files.items())))
    check(got_links == sorted(links.items()), "%s: the links listed are the folder's: %r" % (version, got_links))
    check(tree.get("dirs") == dirs, "%s: the empty folders listed are the folder's: %r" % (version, tree.get("dirs")))
    check(tree.get("exe") == "bin/app" and tree.get("blobs") == "../blobs/",
          "%s: the program and where the blobs lie: %r %r" % (version, tree.get("exe"), tree.get("blobs")))
    for path, (size, digest, _) in files.items():
        blob = os.path.join(c.out, "www", "blobs", digest)
        with open(os.path.join(folder, path), "rb") as f, open(blob, "rb") as b, gzip.open(blob + ".gz") as g:
            data = f.read()
            check(b.read() == data and g.read() == data, "%s: %s's blob and its .gz hold its bytes" % (version, path))
    return tree


def blob_stats(out):
    return {n: (os.stat(p).st_ino, os.stat(p).st_mtime_ns) for p in glob.glob(os.path.join(out, "www", "blobs", "*"))
            for n in [os.path.basename(p)]}


def two_releases(source, work):
    c = Channel(source, work, "two")
    first = first_folder(work)
    c.release("1.0.0", first)
    tree = check_listed(c, "1.0.0", first)
    names = set(blob_stats(c.out))
    check(len(names) == 2 * 4, "1.0.0: four distinct files (a.txt held twice), each blob with its .gz: %r"
          % sorted(names))
    before = blob_stats(c.out)
    second = second_folder(work, first)
    out = c.release("1.1.0", second)
    tree = check_listed(c, "1.1.0", second)
    after = blob_stats(c.out)
    check(all(after.get(n) == st for n, st in before.items()),
          "1.1.0: every blob of 1.0.0 is as it was (inode, mtime): not written again")
    new = sorted(set(after) - set(before))
    lib = next((f for f in tree.get("files", []) if f["path"] == "lib/libdata.so.1"), {})
    c_txt = next((f for f in tree.get("files", []) if f["path"] == "share/c.txt"), {})
    patch_names = [n for n in new if ".from-" in n]
    check(sorted(n for n in new if ".from-" not in n) == sorted(
        [lib.get("sha256"), lib.get("sha256") + ".gz", c_txt.get("sha256"), c_txt.get("sha256") + ".gz"]) and
          len(patch_names) == 1 and "blobs    2 written, 2 served already" in out,
          "1.1.0: the changed and the added file's blobs written, and one patch: %r %r" % (new, out))
    old_lib = held(first)[0]["lib/libdata.so.1"][1]
    patched = [f["path"] for f in tree.get("files", []) if f.get("patches")]
    patch = (lib.get("patches") or [{}])[0]
    check(patched == ["lib/libdata.so.1"] and patch.get("from") == old_lib and
          patch.get("url") == "../blobs/%s.from-%s.zst" % (lib.get("sha256"), old_lib),
          "1.1.0: the changed file alone has a patch, from its 1.0.0 bytes: %r %r" % (patched, patch))
    if patch_names:
        patch_file = os.path.join(c.out, "www", "blobs", patch_names[0])
        p = subprocess.run(["zstd", "-q", "-d", "--long=31", "--patch-from=" + os.path.join(
            c.out, "www", "blobs", old_lib), "-c", patch_file], capture_output=True)
        with open(patch_file, "rb") as f:
            data = f.read()
        check(p.returncode == 0 and hashlib.sha256(p.stdout).hexdigest() == lib.get("sha256") and
              hashlib.sha256(data).hexdigest() == patch.get("sha256") and len(data) == patch.get("size"),
              "1.1.0: the patch gives the new library from the old, and is the one listed")
    with open(os.path.join(c.out, "www", "1.1.0", "app-linux.tree.json")) as f:
        check(json.load(f)["files"] == [{k: v for k, v in e.items() if k != "patches"} for e in tree["files"]],
              "1.1.0: its listing is kept beside the release, for the next one's patches")
    print("two folder releases: listed exactly, unchanged blobs kept, the changed file patched", flush=True)
    return c, second


def snapshot(top):
    """Every path under `top` with what it holds: a file's bytes' digest,
    mode and mtime, a link's target, a folder as a folder."""
    got = {}
    for d, subdirs, names in os.walk(top):
        for n in subdirs + names:
            p = os.path.join(d, n)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                got[p] = ("link", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                got[p] = ("folder",)
            else:
                with open(p, "rb") as f:
                    got[p] = (hashlib.sha256(f.read()).hexdigest(), st.st_mode, st.st_mtime_ns)
    return got


def refusals(c, base, work):
    """Each case: a copy of `base` changed by `make`, published as 1.2.0
    with --exe; one line, exit 2, the output folder as it was."""
    def fifo(top):
        os.mkfifo(os.path.join(top, "share", "pipe"))

    def sock(top):
        s = socket.socket(socket.AF_UNIX)
        s.bind(os.path.join(top, "share", "sock"))
        s.close()

    def link(path, target):
        return lambda top: os.symlink(target, os.path.join(top, path))

    def not_utf8(top):
        with open(os.path.join(os.fsencode(top), b"share", b"\xff.txt"), "wb") as f:
            f.write(b"x")

    def chmod(path, mode):
        return lambda top: os.chmod(os.path.join(top, path), mode)

    def nothing(top):
        pass

    cases = [
        ("a named pipe", fifo, "bin/app", "share/pipe is a named pipe"),
        ("a socket", sock, "bin/app", "share/sock is a socket"),
        ("a link to an absolute path", link("share/passwd", "/etc/passwd"), "bin/app",
         "the link share/passwd -> /etc/passwd leads outside"),
        ("a link climbing out", link("share/up", "../../x"), "bin/app", "the link share/up -> ../../x leads outside"),
        # share/lib -> ../lib is inside; through it, one more .. is outside,
        # though share/lib/.. read as written would be share/.
        ("a link out through another link", link("share/out", "lib/../.."), "bin/app",
         "the link share/out -> lib/../.. leads outside"),
        ("a loop of links", lambda top: (link("lib/x", "y")(top), link("lib/y", "x")(top)), "bin/app",
         "the link lib/x -> y leads outside"),
        ("a name that is not UTF-8", not_utf8, "bin/app", "is not UTF-8"),
        ("--exe with ..", nothing, "../app-1.0.0/bin/app", "--exe '../app-1.0.0/bin/app': a path inside the folder"),
        ("--exe absolute", nothing, PROGRAM, "--exe %r: a path inside the folder" % PROGRAM),
        ("--exe missing", nothing, "bin/other", "--exe bin/other: no such file"),
        ("--exe through a link", link("binlink", "bin"), "binlink/app", "binlink in"),
        ("--exe a link", link("bin/app2", "app"), "bin/app2", "a symbolic link in"),
        ("--exe a folder", nothing, "share", "a folder in"),
        ("--exe not executable", chmod("bin/app", 0o644), "bin/app", "--exe bin/app: not executable"),
    ]
    before = snapshot(c.out)
    for i, (what, make, exe, words) in enumerate(cases):
        top = os.path.join(work, "refused-%d" % i)
        shutil.copytree(base, top, symlinks=True)
        make(top)
        code, out, err = c.publish("--version", "1.2.0", "--tree", "linux=" + top, "--exe", exe)
        lines = err.strip().splitlines()
        check(code == 2 and len(lines) == 1 and lines[0].startswith("publish: refused: ") and words in lines[0]
              and not out, "%s: refused in one line naming %r: %d %r %r" % (what, words, code, out, err))
        check(snapshot(c.out) == before, "%s: the output folder is as it was" % what)
    # A channel whose copies run a one-file build: a folder in its place
    # would be refused by every one of them.
    one = Channel(c.source, work, "one-file")
    build = os.path.join(work, "app-linux")
    with open(build, "wb") as f:
        f.write(ELF + os.urandom(2048))
    code, _, err = one.publish("--version", "1.0.0", "--file", "linux=" + build, "--patches", "0")
    check(code == 0, "a one-file release: %s" % err)
    before = snapshot(one.out)
    code, out, err = one.publish("--version", "1.1.0", "--tree", "linux=" + base, "--exe", "bin/app")
    check(code == 2 and "the channel names a one-file build for linux" in err and len(err.strip().splitlines()) == 1,
          "a folder build over a one-file build: refused in one line: %d %r" % (code, err))
    check(snapshot(one.out) == before, "a folder build over a one-file build: the output folder is as it was")
    print("refusals: special files, links leading out, names, --exe, a one-file channel; nothing written",
          flush=True)


def killed(c, base, work):
    """SIGKILL while a blob is half written: the next publish removes it,
    and publishes."""
    top = os.path.join(work, "app-killed")
    shutil.copytree(base, top, symlinks=True)
    with open(os.path.join(top, "lib", "big.bin"), "wb") as f:
        f.write(os.urandom(4096))
        f.truncate(64 << 20)
    payload = c.payload()
    # Its own temporary folder, which a killed publish cannot remove.
    tmp = os.path.join(work, "killed-tmp")
    os.mkdir(tmp)
    p = subprocess.Popen(c.command("--version", "1.2.0", "--tree", "linux=" + top, "--exe", "bin/app",
                                   "--patches", "0"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, TMPDIR=tmp))
    caught = False
    end = time.monotonic() + 60
    while time.monotonic() < end and p.poll() is None and not caught:
        if glob.glob(os.path.join(c.out, "www", "blobs", "*.publish-tmp")):
            p.send_signal(signal.SIGKILL)
            caught = True
        time.sleep(0.001)
    p.communicate(timeout=60)
    if not check(caught, "killed: the publish was caught writing a blob"):
        return
    check(c.payload() == payload, "killed: the manifest is as it was")
    code, out, err = c.publish("--version", "1.2.0", "--tree", "linux=" + top, "--exe", "bin/app", "--patches", "0")
    left = [n for n in glob.glob(os.path.join(c.out, "**"), recursive=True)
            if n.endswith((".publish-tmp", ".publish-old", os.path.join("publisher", "unfinished")))]
    check(code == 0 and "removed the" in err and not left,
          "killed: the next publish removes what was left, and publishes: %d %r %r" % (code, err, left))
    check_listed(c, "1.2.0", top)
    print("SIGKILL writing a blob: the next publish removes what was left", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qm-tree-publish-")
    try:
        c, second = two_releases(a.source, work)
        refusals(c, second, work)
        killed(c, second, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("tree publish")


if __name__ == "__main__":
    sys.exit(main())
