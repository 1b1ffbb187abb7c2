"""Pinned releases: a release NEW laid out for serving and the build of OLD
pinned to its bytes (--version --previous), or an embedder's builds laid
out with their pins printed (--program --file without --channel)."""
import os

import layout
from publishing import build, files, served
from publishing.settings import EMBEDDER_PINS, Refused


def check_unpublished(s):
    """Refuses a version already served with other bytes: the builds pinned
    to its bytes could never update if they changed. (An embedder's file of
    the same bytes is laid out again.)"""
    for target_os in s.systems:
        path = os.path.join(s.out, "www", layout.build_path(s.version, target_os, s.program))
        if os.path.exists(path) and not (s.files and served.same_bytes(s.files[target_os], path)):
            raise Refused("--version %s: %s is published already, and the builds pinned to its bytes could "
                          "never update if they changed; publish a new version" % (s.version, path))


def publish(s, work, phase):
    """Builds, then writes through `phase`; returns the lines to print."""
    check_unpublished(s)
    built = build.release_builds(s, work, lambda _: [])
    pins = {}
    for target_os, path in built.items():
        digest, size = files.digest_and_size(path)
        pins[target_os] = (digest, size, s.base_url + "/" + layout.build_path(
            "latest" if s.latest else s.version, target_os, s.program))
    old = None
    if s.mode != EMBEDDER_PINS:
        target_os = s.systems[0]
        digest, size, url = pins[target_os]
        old = build.build_pinned_previous(s, work, target_os, built[target_os], digest, size, url)
    gzipped = {target_os: served.compress(path, work) for target_os, path in built.items()}

    # Everything is built: only now is the output folder touched.
    build.step("writing %s" % s.out)
    where = served.lay_out(phase, s.out, s.version, built, gzipped, s.program)
    pinned = None
    if old is not None:
        pinned = os.path.join(s.out, layout.pinned_name(s.previous))
        phase.put(pinned, src=old, mode=0o755)
        phase.commit(os.path.join(s.out, "www", "LATEST"), (s.version + "\n").encode())
    else:
        phase.done()

    lines = []
    for target_os in s.systems:
        digest, size, url = pins[target_os]
        if len(s.systems) > 1:
            lines.append("os       %s" % target_os)
        lines += ["digest   %s" % digest, "size     %d" % size, "url      %s" % url,
                  "served   %s" % where[target_os]]
    if pinned is not None:
        lines.append("previous %s" % pinned)
    return lines
