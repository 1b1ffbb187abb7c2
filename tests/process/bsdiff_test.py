#!/usr/bin/env python3
"""bsdiff's patches end to end, through tools/publish and tools/serve: a
channel build of 1.0.0 updates to 1.1.0 through the bsdiff patch that
tools/publish --patch-format bsdiff lists, and nginx's log shows the patch
and not the build. One manifest holds, beside it, what goes wrong, each
for a copy of its own whose bytes are that patch's `from` (1.0.0's with a
few bytes after its end, which the loader never reads):

- a patch with one byte flipped on the server, its entry pinning the
  bytes as they were;
- a patch made from another base (1.1.0's own bytes), its digest pinned;
- a patch whose control triple reads outside the old build, its digest
  pinned;
- and a copy whose bytes match no `from` at all.

Each of those fetches its patch, if any, then the whole build in the
same attempt; every copy ends holding 1.1.0, byte for byte, with nothing
beside it.

Usage: bsdiff_test.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...]
"""
import bz2
import datetime
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (Run, Serve, build_channel_program, check, copy_program, free_port, holds,  # noqa: E402
                     listing, no_proxy_env, summary, test_line, update_arguments)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import channel  # noqa: E402
import layout  # noqa: E402

OLD, NEW = "1.0.0", "1.1.0"
NAME = layout.build_name(layout.host_os())


def number(v):
    """bsdiff's 8-byte number: little-endian, sign and magnitude."""
    return (abs(v) | (1 << 63 if v < 0 else 0)).to_bytes(8, "little")


def reaching_outside(old, new):
    """A BSDIFF40 patch whose second triple reads 100 bytes from 50 before
    the old build's end; its extra bytes are the rest of `new`."""
    control = b"".join(number(v) for v in (0, 0, len(old) - 50, 100, len(new) - 100, 0))
    blocks = [bz2.compress(b) for b in (control, bytes(100), new[100:])]
    return b"BSDIFF40" + number(len(blocks[0])) + number(len(blocks[1])) + number(len(new)) + b"".join(blocks)


def bsdiff(old, new, work, name):
    paths = [os.path.join(work, name + x) for x in (".old", ".new", ".patch")]
    for p, data in zip(paths, (old, new)):
        with open(p, "wb") as f:
            f.write(data)
    subprocess.run(["bsdiff"] + paths, check=True)
    with open(paths[2], "rb") as f:
        return f.read()


def main():
    args = update_arguments().parse_args()
    work = tempfile.mkdtemp(prefix="qm-bsdiff-")
    serve, runs = None, []
    try:
        os.chmod(work, 0o755)
        key, pub = os.path.join(work, "k.pem"), os.path.join(work, "k.pub.pem")
        channel.generate_key(key, pub)
        port = free_port()
        base = "http://127.0.0.1:%d" % port
        builds = {v: build_channel_program(args.source, os.path.join(work, "build-" + v), v,
                                           base + "/channel/stable.json", [pub], extra=args.cmake_arg, strip=True)
                  for v in (OLD, NEW)}
        out = os.path.join(work, "out")
        www = os.path.join(out, "www")
        publish = [os.path.join(args.source, "tools", "publish"), "--channel", "stable.json", "--key", key,
                   "--out", out, "--program", layout.PROGRAM, "--base-url", base]
        for v in (OLD, NEW):
            p = subprocess.run(publish + ["--version", v, "--file", "%s=%s" % (layout.host_os(), builds[v]),
                                          "--patch-format", "bsdiff"], capture_output=True, text=True)
            check(p.returncode == 0, "%s is published: %s" % (v, p.stderr))
        check(re.search(r"patch    %s -> %s %s: \d+ bytes, .*bsdiff" % (OLD, NEW, layout.host_os()), p.stdout),
              "publish says it made bsdiff's patch: %r" % p.stdout)
        manifest_path = os.path.join(www, "channel", "stable.json")
        payload = channel.read_verified(manifest_path, [pub], layout.PROGRAM)
        entry = payload["builds"][NAME]
        old_bytes, new_bytes = (open(builds[v], "rb").read() for v in (OLD, NEW))
        listed = entry.get("patches", [])
        check(len(listed) == 1 and listed[0].get("format") == "bsdiff" and
              listed[0]["from"] == hashlib.sha256(old_bytes).hexdigest() and listed[0]["url"].endswith(".bsdiff"),
              "1.1.0 lists bsdiff's patch from 1.0.0: %r" % listed)
        patch_a = "/" + listed[0]["url"][len("../"):]

        # The copies that meet a fault, each on 1.0.0 with bytes after its
        # end of its own, and the patch each meets.
        def variant(i):
            return old_bytes + b"\0" * i

        good_b = bsdiff(variant(1), new_bytes, work, "b")
        faults = {
            "flipped": (variant(1), good_b, good_b[:len(good_b) // 2] + bytes([good_b[len(good_b) // 2] ^ 0x20]) +
                        good_b[len(good_b) // 2 + 1:]),
            "another base": (variant(2), bsdiff(new_bytes, new_bytes, work, "c"), None),
            "outside the old build": (variant(3), reaching_outside(variant(3), new_bytes), None),
        }
        served = {}
        for what, (copy_bytes, pinned, on_server) in faults.items():
            rel = "%s/%s.from-%s.bsdiff" % (NEW, NAME, what.replace(" ", "-"))
            with open(os.path.join(www, rel), "wb") as f:
                f.write(on_server or pinned)
            served[what] = "/" + rel
            entry["patches"].append({"from": hashlib.sha256(copy_bytes).hexdigest(), "url": "../" + rel,
                                     "sha256": hashlib.sha256(pinned).hexdigest(), "size": len(pinned),
                                     "format": "bsdiff"})
        payload["serial"] += 1
        expires = datetime.datetime.strptime(payload["expires"], "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc)
        channel.write_envelope(manifest_path, channel.envelope(
            channel.manifest(layout.PROGRAM, payload["serial"], expires, payload["builds"]), [key]))

        serve = Serve(args.source, www, port)
        check(serve.ready.wait(20) and serve.proc.poll() is None, "tools/serve did not start: %r" % serve.log)
        copies = {"the patch": old_bytes, "a from that matches nothing": variant(9)}
        copies.update({what: f[0] for what, f in faults.items()})
        env = no_proxy_env()
        for what, data in copies.items():
            d = os.path.join(work, "copy " + what)
            os.makedirs(d)
            exe = os.path.join(d, layout.PROGRAM)
            with open(os.path.join(work, "copy.bin"), "wb") as f:
                f.write(data)
            copy_program(os.path.join(work, "copy.bin"), exe, 0o755)
            runs.append((what, d, exe, Run(what, "./" + layout.PROGRAM, exe, d, env)))
        for what, d, exe, r in runs:
            check(r.wait_for(test_line(NEW), 1, timeout=60), "%s: the copy reaches %s: %r" % (what, NEW, r.text()))
            check(holds(os.path.join(d, layout.PROGRAM), new_bytes), "%s: the file is %s, byte for byte" % (what, NEW))
            check(listing(d) == [layout.PROGRAM], "%s: nothing beside the file: %r" % (what, listing(d)))
        got = [m.group(1) for m in map(re.compile(r'"GET (\S+) HTTP/1.1" 200 ').search, serve.log) if m]
        build = "/" + layout.build_path(NEW, layout.host_os())
        check(got.count(patch_a) == 1, "the copy on 1.0.0 fetched bsdiff's patch once: %r" % got)
        for what, path in served.items():
            check(got.count(path) == 1, "%s: its patch was fetched once: %r" % (what, got))
        check(got.count(build) == len(faults) + 1,
              "the build was fetched by each copy that met a fault, %d, and by no other: %r" % (len(faults) + 1, got))
        print("a copy updated through bsdiff's patch of %d bytes (the build %d); %d faults fell back to the build"
              % (listed[0]["size"], len(new_bytes), len(faults) + 1), flush=True)
    finally:
        for _, _, _, r in runs:
            r.stop()
        if serve:
            serve.stop()
        shutil.rmtree(work, ignore_errors=True)
    return summary("bsdiff")


if __name__ == "__main__":
    sys.exit(main())
