#!/usr/bin/env python3
"""A signed channel end to end, through tools/keygen, tools/publish and
nginx (tools/serve): an alpha.1 channel build stays quiet while it is up to
date (its fetches answered 304), updates to alpha.2 once that is published,
and the running alpha.2 then reaches alpha.3, published later, with no build
remade; alpha.2 arrives through the patch from alpha.1's bytes, not the
build; alpha.3, published without --cmake-arg, is built with alpha.2's.
Every manifest publish writes is checked by an independent DSSE verifier
(tests/checks/dsse_check.py, Python's cryptography); --refresh re-signs. A
manifest in the served folder that the channel's keys did not sign, or that
was altered, is never signed again: --refresh and a new release
refuse it, changing nothing.

Usage: channel_publish_test.py --source DIR [--core-from OS=DIR]

--core-from: the release core built for OS in DIR (tests/fixtures/
release_core.py), which publish links instead of compiling its own.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (UPDATE, Run, Serve, banner, check, free_port, layout, listing, restart_line, summary,
                     test_line)

VERSIONS = ["0.0.0-alpha.1", "0.0.0-alpha.2", "0.0.0-alpha.3"]
HERE = os.path.dirname(os.path.abspath(__file__))


def crypto_python():
    """An interpreter with Python's cryptography package: this one, or Debian's."""
    for py in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(py) and subprocess.run([py, "-c", "import cryptography"],
                                                 capture_output=True).returncode == 0:
            return py
    return None


def dsse_check(manifest, public):
    py = crypto_python()
    if not check(py is not None, "no python3 with the cryptography package (python3-cryptography)"):
        return None
    p = subprocess.run([py, os.path.join(os.path.dirname(HERE), "checks", "dsse_check.py"), manifest, public], capture_output=True, text=True)
    if not check(p.returncode == 0, "the manifest does not verify independently: %s" % p.stderr):
        return None
    import json
    return json.loads(p.stdout)["payload"]


def snapshot(top):
    """Every file under `top` with its mode and digest."""
    got = {}
    for d, _, names in os.walk(top):
        for n in names:
            path = os.path.join(d, n)
            with open(path, "rb") as f:
                got[os.path.relpath(path, top)] = (os.stat(path).st_mode, hashlib.sha256(f.read()).hexdigest())
    return got


def tampered_envelopes(manifest, other_key):
    """(what, envelope bytes): the served manifest made unsigned, signed by
    a key no build pins, or altered by one byte; each points this build's
    entry at another host, as whoever could write the folder would."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
    import channel
    with open(manifest, "rb") as f:
        env = json.loads(f.read())
    body = json.loads(base64.b64decode(env["payload"]))
    for entry in body["builds"].values():
        entry["url"] = "http://elsewhere.invalid/build"
    evil = json.dumps(body, sort_keys=True, separators=(",", ":")).encode()
    unsigned = dict(env, payload=base64.b64encode(evil).decode(), signatures=[])
    raw = bytearray(base64.b64decode(env["payload"]))
    raw[len(raw) // 2] ^= 0x01
    altered = dict(env, payload=base64.b64encode(bytes(raw)).decode())
    return [("unsigned", json.dumps(unsigned).encode()),
            ("signed by another key", json.dumps(channel.envelope(evil, [other_key])).encode()),
            ("altered by one byte", json.dumps(altered).encode())]


def run(cmd, what, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    check(p.returncode == 0, "%s: exit %d: %s" % (what, p.returncode, (p.stdout + p.stderr)[-3000:]))
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--core-from", action="append", default=[], metavar="OS=DIR")
    a = ap.parse_args()
    tools = os.path.join(a.source, "tools")
    host = layout.host_os()
    core = dict(c.split("=", 1) for c in a.core_from)
    work = tempfile.mkdtemp(prefix="qm-channel-publish-")
    server = r = None
    try:
        run([os.path.join(tools, "keygen"), os.path.join(work, "release")], "keygen release")
        run([os.path.join(tools, "keygen"), os.path.join(work, "next")], "keygen next")
        key, pub = os.path.join(work, "release.pem"), os.path.join(work, "release.pub.pem")
        check(os.stat(key).st_mode & 0o777 == 0o600, "the private key is mode 0600")
        again = subprocess.run([os.path.join(tools, "keygen"), os.path.join(work, "release")], capture_output=True)
        check(again.returncode != 0 and open(key).read().startswith("-----BEGIN PRIVATE KEY-----"),
              "keygen never overwrites a key")

        out = os.path.join(work, "rel")
        port = free_port()
        base = "http://127.0.0.1:%d" % port
        manifest = os.path.join(out, "www", "channel", "stable.json")

        def publish(*args):
            return subprocess.run([os.path.join(tools, "publish"), "--channel", "stable.json", "--key", key,
                                   "--out", out] + list(args), capture_output=True, text=True)

        # Refusals first: nothing is built, nothing written.
        for what, args in [("refresh of nothing", ["--refresh"]),
                           ("a version that is not SemVer", ["--version", "1.0", "--os", host]),
                           ("a public key to sign with", ["--key", pub, "--version", "1.0.0"]),
                           ("an unknown system", ["--version", "1.0.0", "--os", "plan9"]),
                           ("patches from too many releases", ["--version", "1.0.0", "--patches", "21"]),
                           ("a mirror that is not http", ["--version", "1.0.0", "--mirror", "ftp://m.example/x"]),
                           ("a channel name with a slash", ["--version", "1.0.0"])]:
            args = list(args)
            if what == "a channel name with a slash":
                p = subprocess.run([os.path.join(tools, "publish"), "--channel", "../x.json", "--key", key,
                                    "--out", out] + args, capture_output=True, text=True)
            else:
                p = publish(*args)
            check(p.returncode == 2 and "refused" in p.stderr, "publish refuses %s: %s" % (what, p.stderr))
        check(not os.path.exists(out), "a refused publish writes nothing")

        # The builds' own settings, and the shared release core they link
        # where there is one: kept together by a release that gives none.
        settings = ["-DQUILLMARSH_CHANNEL_SECONDS=5"] + (
            ["-DQUILLMARSH_CORE_FROM=" + core[host]] if host in core else [])

        def release(version, *extra, cmake=True):
            # One build folder for all three: later releases compile only
            # what their settings change. A release without --cmake-arg
            # keeps the last one's, and says so.
            p = publish("--version", version, "--os", host, "--base-url", base, "--build-dir",
                        os.path.join(work, "builds"),
                        *(["--cmake-arg=" + c for c in settings if cmake] + list(extra)))
            check(p.returncode == 0, "publish %s: %s" % (version, p.stderr[-3000:]))
            kept = [l for l in p.stdout.splitlines() if l.startswith("kept     --cmake-arg")]
            check(kept == ([] if cmake else ["kept     --cmake-arg=%s, as the last release was built" % c
                                             for c in settings]),
                  "publish %s says which --cmake-arg it kept: %r" % (version, kept))
            for line in p.stdout.splitlines():
                if line.startswith("patch "):
                    print(line, flush=True)
            body = dsse_check(manifest, pub)
            serial = VERSIONS.index(version) + 1
            if body:
                entry = body["builds"].get(layout.build_name(host), {})
                check(body["serial"] == serial and entry.get("version") == version,
                      "publish %s: serial %d naming it: %r" % (version, serial, body))
                check(entry.get("url") == "../" + layout.build_path(version, host),
                      "publish %s: the entry's address is relative to the manifest: %r" % (version, entry))
            return os.path.join(out, "www", layout.build_path(version, host))

        first = release(VERSIONS[0])
        server = Serve(a.source, os.path.join(out, "www"), port)
        check(server.ready.wait(20) and server.proc.poll() is None, "tools/serve did not start: %r" % server.log)

        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir)
        exe = os.path.join(run_dir, "quillmarsh")
        shutil.copy2(first, exe)
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}
        r = Run("channel", "./quillmarsh", exe, run_dir, env)
        # Up to date: test lines only, and the fetches after the first are 304s.
        check(r.wait_for(test_line(VERSIONS[0]), 3, timeout=30), "alpha.1 cycles: %r" % r.text())
        check(r.text() == banner(VERSIONS[0]) + [test_line(VERSIONS[0])] * 3, "alpha.1 is quiet: %r" % r.text())
        fetches = re.compile(r'"GET /channel/stable.json HTTP/1.1" (\d+) (\d+) ')
        codes = [m.group(1) for m in map(fetches.search, server.log) if m]
        check(codes[:1] == ["200"] and len(codes) >= 2 and set(codes[1:]) == {"304"},
              "the manifest is fetched whole once, then answered 304: %r" % codes)

        release(VERSIONS[1], "--next-key", os.path.join(work, "next.pem"))
        check(r.wait_for(test_line(VERSIONS[1]), 2, timeout=40), "alpha.1 reaches alpha.2: %r" % r.text())
        # Through the patch from alpha.1's bytes, in the format listed (the
        # smaller): fetched, and the build not.
        listed = (dsse_check(manifest, pub) or {}).get("builds", {}).get(layout.build_name(host), {})
        fmt = (listed.get("patches") or [{}])[0].get("format", "zstd")
        patch = layout.patch_path(VERSIONS[1], host, VERSIONS[0], fmt=fmt)
        got = [m.group(1) for m in map(re.compile(r'"GET /(\S+) HTTP/1.1" 200 ').search, server.log) if m]
        check(got.count(patch) == 1 and layout.build_path(VERSIONS[1], host) not in got,
              "alpha.2 came through its patch, not the build: %r" % got)
        check(open(exe, "rb").read() == open(os.path.join(out, "www", layout.build_path(VERSIONS[1], host)),
                                             "rb").read(), "the patched file is alpha.2, byte for byte")
        check(not os.path.exists(os.path.join(out, "www", patch + ".gz")), "a patch has no .gz beside it")
        # alpha.3 without --cmake-arg: built with alpha.2's, so that it
        # fetches the manifest each 5 s as they do (the checks below wait
        # on that).
        release(VERSIONS[2], cmake=False)
        # alpha.3 lists a patch from each release before it.
        body = dsse_check(manifest, pub)
        if body:
            patches = body["builds"][layout.build_name(host)].get("patches", [])
            olds = {hashlib.sha256(open(os.path.join(out, "www", layout.build_path(v, host)), "rb").read())
                    .hexdigest(): v for v in VERSIONS[:2]}
            check(sorted(olds.get(p["from"], "?") for p in patches) == VERSIONS[:2] and
                  all(p["url"] == "../" + layout.patch_path(VERSIONS[2], host, olds[p["from"]],
                                                            fmt=p.get("format", "zstd")) for p in patches),
                  "alpha.3 lists a patch from alpha.1 and one from alpha.2: %r" % patches)
        check(r.wait_for(test_line(VERSIONS[2]), 2, timeout=40), "the running alpha.2 reaches alpha.3: %r" % r.text())

        # The whole transcript: each build's banner and cycles, one update
        # and one restart line between them.
        out_lines = r.text()
        restart = restart_line("./quillmarsh")
        parts, part = [], []
        for line in out_lines:
            if line == restart:
                parts.append(part)
                part = []
            else:
                part.append(line)
        parts.append(part)
        check(len(parts) == 3, "two restarts: %r" % out_lines)
        for i, p in enumerate(parts[:3]):
            v = VERSIONS[i]
            tail = [UPDATE] if i < 2 else []
            cycles = len(p) - 3 - len(tail)
            check(p == banner(v) + [test_line(v)] * cycles + tail and cycles >= 1,
                  "%s: banner, test lines%s: %r" % (v, ", one update line" if tail else "", p))
        check(open(exe, "rb").read() == open(os.path.join(out, "www", layout.build_path(VERSIONS[2], host)),
                                             "rb").read(), "the file holds alpha.3")
        check(listing(run_dir) == ["quillmarsh"], "nothing beside the file: %r" % listing(run_dir))

        # A refresh signs the same builds again, later and with the next serial.
        before = dsse_check(manifest, pub)
        p = publish("--refresh", "--valid-days", "30")
        check(p.returncode == 0, "refresh: %s" % p.stderr)
        after = dsse_check(manifest, pub)
        if before and after:
            check(after["serial"] == before["serial"] + 1 and after["builds"] == before["builds"]
                  and after["expires"] > before["expires"], "refresh: %r after %r" % (after, before))
        time.sleep(6)
        check(r.text()[-1] == test_line(VERSIONS[2]) and r.text().count(UPDATE) == 2,
              "alpha.3 stays quiet after the refresh: %r" % r.text()[-4:])

        # Whoever can write the served folder cannot get a manifest signed:
        # each tampered one is refused, by a refresh and by a new release,
        # in one line, before anything is built or written.
        run([os.path.join(tools, "keygen"), os.path.join(work, "other")], "keygen other")
        with open(manifest, "rb") as f:
            genuine = f.read()
        for what, data in tampered_envelopes(manifest, os.path.join(work, "other.pem")):
            with open(manifest, "wb") as f:
                f.write(data)
            before = snapshot(out)
            for how, args in [("--refresh", ["--refresh"]),
                              ("a new release", ["--version", "0.0.0-alpha.4", "--os", host, "--base-url", base])]:
                p = publish(*args)
                lines = p.stderr.strip().splitlines()
                check(p.returncode == 2 and len(lines) == 1 and "refused" in lines[0] and "==>" not in p.stdout,
                      "%s of a manifest %s is refused in one line: exit %d, %r" % (how, what, p.returncode,
                                                                                 p.stdout + p.stderr))
                check(snapshot(out) == before, "%s of a manifest %s changes nothing under --out" % (how, what))
        with open(manifest, "wb") as f:
            f.write(genuine)
        # The next key was pinned by alpha.2, but alpha.3, the current
        # build, pins only the release key: what the next key signed now
        # would strand every copy on alpha.3.
        before_next = snapshot(out)
        p = publish("--refresh", "--key", os.path.join(work, "next.pem"))
        check(p.returncode == 2 and "no current build of this channel pins it" in p.stderr and
              snapshot(out) == before_next,
              "a refresh signed with a key the current builds no longer pin is refused: %s" % p.stderr)
        p = publish("--refresh")
        check(p.returncode == 0, "a refresh signed with the release key: %s" % p.stderr)
        before = dsse_check(manifest, pub)
        # A staged rollout changed without building, then halted.
        for args, percent in ((["--rollout", "25"], 25), (["--halt"], 0)):
            p = publish("--refresh", *args)
            check(p.returncode == 0, "refresh %s: %s" % (" ".join(args), p.stderr))
            after = dsse_check(manifest, pub)
            if before and after:
                check(after["serial"] == before["serial"] + 1 and
                      all(e.get("rollout") == {"percent": percent} for e in after["builds"].values()),
                      "refresh %s re-signs every entry at %d%%: %r" % (" ".join(args), percent, after))
            before = after
        p = publish("--refresh", "--rollout", "101")
        check(p.returncode == 2 and "refused" in p.stderr, "a rollout over 100%% is refused: %r" % p.stderr)

        # Mirrors: each entry and patch lists its file's copy under each
        # mirror, and a later refresh without --mirror keeps them.
        mirrors = ["https://bucket.example/quillmarsh/", "http://127.0.0.1:1/m"]
        for args in (["--mirror", mirrors[0], "--mirror", mirrors[1]], []):
            p = publish("--refresh", *args)
            check(p.returncode == 0, "refresh %s: %s" % (" ".join(args), p.stderr))
            after = dsse_check(manifest, pub)
            if not after:
                continue
            listed = [e for e in after["builds"].values()]
            listed += [q for e in listed for q in e.get("patches", [])]
            check(len(listed) >= 3 and all(
                e.get("mirrors") == [m.rstrip("/") + "/" + e["url"][len("../"):] for m in mirrors] for e in listed),
                "refresh %s: every entry and patch lists its mirrors: %r" % (" ".join(args), listed))

        # Four mistakes that would strand every copy out there, each refused
        # in one line before anything is built, with --out unchanged.
        before = snapshot(out)
        other = os.path.join(work, "other.pem")
        for what, args in [
                ("an older version than the channel's", ["--version", "0.0.0-alpha.1.5", "--os", host,
                                                         "--base-url", base]),
                ("a published version again", ["--version", VERSIONS[2], "--os", host, "--base-url", base]),
                ("a key no build pins", ["--version", "0.0.0-alpha.4", "--os", host, "--base-url", base,
                                         "--key", other]),
                ("a refresh with a key no build pins", ["--refresh", "--key", other]),
                ("another base URL", ["--version", "0.0.0-alpha.4", "--os", host,
                                      "--base-url", "http://127.0.0.1:%d" % free_port()])]:
            p = publish(*args)
            lines = p.stderr.strip().splitlines()
            check(p.returncode == 2 and len(lines) == 1 and "refused" in lines[0] and "==>" not in p.stdout,
                  "publish refuses %s in one line, building nothing: %r" % (what, p.stdout + p.stderr))
            check(snapshot(out) == before, "publish refusing %s changes nothing under --out" % what)
        print("the four stranding mistakes refused", flush=True)
    finally:
        if r:
            r.stop()
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return summary("channel publishing")


if __name__ == "__main__":
    sys.exit(main())
