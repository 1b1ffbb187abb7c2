"""A release's builds as a static server serves them: DIR/www/V/NAME-OS,
with NAME-OS.gz beside it for servers that send a precompressed file to
clients that accept gzip."""
import gzip
import hashlib
import os
import subprocess

import layout
from publishing import files
from publishing.settings import Refused


def compress(src, work):
    """`src` compressed once with `gzip -9 -n` (no name and no time inside,
    so that the same build gives the same bytes; 0.3-0.5% smaller than
    zlib's level 9 on our builds), into the work folder; refuses unless it
    decodes to exactly `src`. Returns its path. A failure to write says why,
    as gzip said it (a full disk is a full disk)."""
    gz_path = os.path.join(work, hashlib.sha256(os.path.abspath(src).encode()).hexdigest()[:16] + ".gz")
    with open(gz_path, "wb") as out:
        p = subprocess.run(["gzip", "-9", "-n", "-c", src], stdout=out, stderr=subprocess.PIPE)
        out.flush()
    if p.returncode != 0:
        raise Refused("gzip -9 %s into %s failed: %s" % (src, work, p.stderr.decode(errors="replace").strip()))
    with open(src, "rb") as a, gzip.open(gz_path, "rb") as b:
        while True:
            x, y = a.read(1 << 20), b.read(1 << 20)
            if x != y:
                raise Refused("the gzip of %s does not decode to it" % src)
            if not x:
                break
    return gz_path


def same_bytes(x, y):
    return files.digest_and_size(x) == files.digest_and_size(y)


def lay_out(phase, out, version, built, gzipped, program):
    """Puts each build where it is served, OUT/www/VERSION/PROGRAM-OS, with
    its .gz (`gzipped`, {os: path}) beside it and given the build's mtime,
    so that a server treats the two codings as one file; returns {os:
    served path}."""
    served = {}
    for target_os, path in sorted(built.items()):
        dst = os.path.join(out, "www", layout.build_path(version, target_os, program))
        phase.put(dst, src=path, mode=0o755)
        mtime = os.stat(dst).st_mtime_ns
        phase.put(dst + ".gz", src=gzipped[target_os], mode=0o644, mtime_ns=mtime)
        served[target_os] = dst
    return served
