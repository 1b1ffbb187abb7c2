"""How tools/publish writes into its output folder: under a lock, each file
durably, and as one phase that either completes or leaves the folder as it
was.

Every file goes in the same way: written beside its place, flushed to
disk, renamed over it, and the folder flushed. A phase keeps a journal,
DIR/publisher/unfinished, of what it creates and what it replaces (the old
file kept as a hard link beside it), so that a failure, an interrupt or a
crash in the middle is undone: at once when the process can, otherwise by
the next publish into DIR. The phase ends with its commit: one file (the
manifest, or LATEST) whose new digest the journal names, so that a crash
just after it is not undone by mistake.
"""
import contextlib
import errno
import fcntl
import hashlib
import os
import re
import shutil
import signal
import sys

from publishing.settings import Refused

TMP = ".publish-tmp"
OLD = ".publish-old"

# What a publish may write into DIR, and nothing else: anything under
# www/ (what is served) but in www/blobs/, where only the files of folder
# builds lie, each named by its digest (SHA256, its .gz, and patches
# SHA256.from-SHA256.zst or .bsdiff); the pinned previous build beside it
# (quillmarsh-VERSION), and in publisher/ a channel's records, each
# NAME.WHAT for a WHAT of this set; and in www/log/ the channel's log
# alone: its checkpoint, its tiles and entry bundles by their tlog-tiles
# names (a level or "entries", the index in groups of three digits, a
# partial tile's width from 1 to 255). Every path is checked against it
# (WritePhase.put, remove), so that no name read from anywhere can steer a
# write elsewhere.
RECORDS = ("keys.pem", "threshold", "base-url", "withdrawn", "cmake-args", "last.json", "last-keys.pem",
           "last-threshold", "pending.json", "pending-state.json", "pending-checkpoint.json", "log-origin",
           "log-leaves", "log-prepared", "witnesses", "notes.json")
PINNED_RE = re.compile(r"^quillmarsh-[0-9A-Za-z._+-]+$")
BLOB_RE = re.compile(r"^[0-9a-f]{64}(?:\.gz|\.from-[0-9a-f]{64}\.(?:zst|bsdiff))?$")
LOG_RE = re.compile(r"^(?:checkpoint|tile/(?:[0-9]|[1-5][0-9]|6[0-3]|entries)/(?:x[0-9]{3}/)*[0-9]{3}"
                    r"(?:\.p/(?:[1-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5]))?)$")
RECORD_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*\.(?:%s)$" % "|".join(re.escape(r) for r in RECORDS))


def check_written(out, dst):
    """Refuses, in one line, a path that is not one a publish into `out`
    writes: one with a '.' or '..' segment, or outside the fixed set
    above. Returns it, absolute."""
    parts = dst.split(os.sep)
    rel = os.path.relpath(dst, out).split(os.sep) if os.path.isabs(dst) else []
    if "." in parts or ".." in parts or not rel or rel[0] == "..":
        fits = False
    elif rel[0] == "www":
        fits = len(rel) > 1 and (rel[1] != "blobs" or (len(rel) == 3 and BLOB_RE.match(rel[2]) is not None)) and \
            (rel[1] != "log" or LOG_RE.match("/".join(rel[2:])) is not None)
    elif rel[0] == "publisher":
        fits = len(rel) == 2 and RECORD_RE.match(rel[1]) is not None
    else:
        fits = len(rel) == 1 and PINNED_RE.match(rel[0]) is not None
    if not fits or rel[-1].endswith((TMP, OLD)):
        raise Refused("%r is not a file a publish writes into %s (only www/, folder builds' files named by their "
                      "digest in www/blobs/, the log's own names in www/log/, the pinned build and the channels' records in publisher/): nothing is "
                      "written" % (dst, out))
    return os.path.abspath(dst)


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    except OSError as e:
        raise named(e, path)
    finally:
        os.close(fd)


def named(e, path):
    """`e`, an OSError, naming `path` where the call that failed (a write,
    a flush: a full disk) named no file, so that the one line publish
    prints says which."""
    if e.filename is None:
        e.filename = path
    return e


def make_dirs(path):
    """Makes `path` and its missing parents, each parent flushed, so that
    the new folder outlives a crash as the files in it do."""
    missing = []
    d = os.path.abspath(path)
    while not os.path.isdir(d):
        missing.append(d)
        d = os.path.dirname(d)
    for d in reversed(missing):
        try:
            os.mkdir(d, 0o755)
        except FileExistsError:
            pass
        fsync_dir(os.path.dirname(d))


def write_durably(dst, data=None, src=None, mode=0o644, mtime_ns=None):
    """Makes `dst` hold `data` (bytes), or a copy of the file `src`: written
    beside it, flushed, given `mode` (and `mtime_ns`), renamed over it, and
    its folder flushed. On failure `dst` is as it was and nothing is left
    beside it; the OSError says why (a full disk is ENOSPC), and names
    `dst` where the failed call names no file."""
    make_dirs(os.path.dirname(dst))
    tmp = dst + TMP
    try:
        with open(tmp, "wb") as f:
            if src is not None:
                with open(src, "rb") as s:
                    shutil.copyfileobj(s, f, 1 << 20)
            else:
                f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        if mtime_ns is not None:
            os.utime(tmp, ns=(mtime_ns, mtime_ns))
        os.replace(tmp, dst)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(e, OSError):
            raise named(e, dst)
        raise
    fsync_dir(os.path.dirname(dst))


def digest_and_size(path):
    """The SHA-256 (hex) and the length of the file at `path`, read in
    blocks."""
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
            size += len(block)
    return h.hexdigest(), size


class Lock:
    """DIR/publisher/lock, held for the whole of one publish, so that two
    publishes into DIR run one after the other and each builds on what the
    other wrote. A second one waits, and says so once. A DIR that the lock
    itself made is removed again by release(kept=False), when nothing else
    was written there."""

    def __init__(self, out):
        self.out = out
        self.path = os.path.join(out, "publisher", "lock")
        self.fd = None
        self.made = []

    def __enter__(self):
        d = os.path.dirname(self.path)
        while not os.path.isdir(d):
            self.made.append(d)
            d = os.path.dirname(d)
        said = False
        while True:
            make_dirs(os.path.dirname(self.path))
            self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if not said:
                    print("publish: waiting for the other publish into %s to end" % self.out, file=sys.stderr,
                          flush=True)
                    said = True
                fcntl.flock(self.fd, fcntl.LOCK_EX)
            # The holder before may have removed the file (release): then
            # this lock is on nothing, and is taken again.
            with contextlib.suppress(FileNotFoundError):
                if os.stat(self.path).st_ino == os.fstat(self.fd).st_ino:
                    return self
            os.close(self.fd)

    def __exit__(self, *exc):
        os.close(self.fd)
        return False

    def release(self, kept):
        """Unless `kept`, removes the lock and the folders it made, when
        they hold nothing else."""
        if kept or not self.made:
            return
        with contextlib.suppress(OSError):
            os.unlink(self.path)
            for d in self.made:
                os.rmdir(d)


class WritePhase:
    """The files one publish writes into DIR. Use as a context: put() each
    file, then commit() the last; leaving it any other way (an exception,
    Ctrl+C, SIGTERM) removes what it created and puts back what it
    replaced. Call recover() under the lock before anything else reads
    DIR."""

    def __init__(self, out):
        self.out = out
        self.journal = os.path.join(out, "publisher", "unfinished")
        self.created = []
        self.replaced = []
        self.committed = False

    def _log(self, line):
        try:
            with open(self.journal, "a") as f:
                f.write(line + "\n")
                f.flush()
                os.fsync(f.fileno())
        except OSError as e:
            raise named(e, self.journal)

    def __enter__(self):
        write_durably(self.journal, b"")
        return self

    def put(self, dst, data=None, src=None, mode=0o644, mtime_ns=None):
        """Writes `dst` durably (as write_durably), journalled first;
        refuses a path outside what a publish writes (check_written)."""
        dst = check_written(self.out, dst)
        if os.path.lexists(dst) and dst not in self.created and dst not in self.replaced:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(dst + OLD)
            os.link(dst, dst + OLD)
            self._log("old " + dst)
            self.replaced.append(dst)
        elif dst not in self.created and dst not in self.replaced:
            self._log("new " + dst)
            self.created.append(dst)
        write_durably(dst, data=data, src=src, mode=mode, mtime_ns=mtime_ns)

    def remove(self, dst):
        """Removes `dst`, kept aside until the phase is whole."""
        dst = check_written(self.out, dst)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(dst + OLD)
        os.link(dst, dst + OLD)
        self._log("old " + dst)
        self.replaced.append(dst)
        os.unlink(dst)
        fsync_dir(os.path.dirname(dst))

    def commit(self, dst, data):
        """Writes the phase's last file, which makes it whole."""
        self._log("commit %s %s" % (hashlib.sha256(data).hexdigest(), os.path.abspath(dst)))
        self.put(dst, data=data)
        self.committed = True

    def done(self):
        """Makes the phase whole with what it has put: for a phase whose
        last file no one reads as its commit."""
        self.committed = True

    def __exit__(self, kind, value, tb):
        # Undone or finished, without a second Ctrl+C in the middle.
        held = [signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGTERM)]
        try:
            finish(self.journal, undo=not self.committed)
        finally:
            signal.signal(signal.SIGINT, held[0])
            signal.signal(signal.SIGTERM, held[1])
        return False


def finish(journal, undo):
    """Ends the phase `journal` records: undone (what it created removed,
    what it replaced put back) or kept (the old copies dropped); then the
    journal itself. Returns how many files it removed or put back."""
    try:
        with open(journal) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return 0
    undone = 0
    touched = set()
    for line in reversed(lines):
        kind, _, path = line.partition(" ")
        if kind == "commit":
            continue
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path + TMP)
            undone += 1
        if kind == "new" and undo:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
                undone += 1
        elif kind == "old" and undo and os.path.lexists(path + OLD):
            os.replace(path + OLD, path)
            undone += 1
        elif kind == "old":
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path + OLD)
        touched.add(os.path.dirname(path))
    # Folders the phase made and left empty go too, up to DIR.
    out = os.path.dirname(os.path.dirname(journal))
    for d in sorted(touched, key=len, reverse=True):
        while undo and d.startswith(out + os.sep) and os.path.isdir(d):
            try:
                os.rmdir(d)
            except OSError as e:
                if e.errno in (errno.ENOTEMPTY, errno.EEXIST, errno.EBUSY):
                    break
                raise
            d = os.path.dirname(d)
    for d in touched:
        if os.path.isdir(d):
            fsync_dir(d)
    os.unlink(journal)
    fsync_dir(os.path.dirname(journal))
    return undone


def recover(out):
    """Finishes what an earlier publish into `out` left unfinished (killed,
    or the machine stopped): undone, unless its commit had been written.
    Returns how many files it undid."""
    journal = os.path.join(out, "publisher", "unfinished")
    try:
        with open(journal) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return 0
    committed = False
    for line in lines:
        kind, _, rest = line.partition(" ")
        if kind == "commit":
            digest, _, path = rest.partition(" ")
            committed = os.path.isfile(path) and digest_and_size(path)[0] == digest
    return finish(journal, undo=not committed)
