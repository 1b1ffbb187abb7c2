#!/usr/bin/env python3
"""tools/publish and tools/serve together: a published pair of release
builds updates itself through nginx, with gzip coding on and through the
/latest redirect; a published macOS pair is what a Mac runs, as far as its
Mach-O files show; and publish refuses bad arguments without writing
anything. Each case (--case) is a test of its own, so that they run side by
side.

Usage: publish_test.py --source DIR --case refusals|darwin|nginx [--core-from OS=DIR ...]

--core-from: the release core built for OS in DIR (tests/fixtures/
release_core.py), which publish links instead of compiling its own.
"""
import argparse
import concurrent.futures
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import Run, Serve, check, check_update_transcript, free_port, layout, listing, restart_line, summary

OLD, NEW = "0.0.0-pub.1", "0.0.0-pub.2"
HERD = 20  # copies that update at once from one server
HOST_OS = layout.host_os()
NAME = layout.build_name(HOST_OS)
PATH = layout.build_path(NEW, HOST_OS)
PREVIOUS = layout.pinned_name(OLD)


def publish(source, *args):
    return subprocess.run([os.path.join(source, "tools", "publish")] + list(args), capture_output=True, text=True)


def core_args(core, target_os):
    """publish's --cmake-arg that links the shared release core for
    `target_os`, where there is one."""
    return ["--cmake-arg=-DQUILLMARSH_CORE_FROM=" + core[target_os]] if target_os in core else []


def refusals(source, work, core):
    digest = "ab" * 32
    # A release's notes: UTF-8 of at most 64 KiB, and only for a channel's
    # release; a key that signs, so that only the notes are refused.
    sys.path.insert(0, os.path.join(source, "tools"))
    import channel
    key = os.path.join(work, "notes-key.pem")
    channel.generate_key(key, os.path.join(work, "notes-key.pub.pem"))
    notes = {"latin1": b"caf\xe9\n", "long": b"x" * (64 * 1024 + 1), "fine": b"Fixes.\n"}
    for name, data in notes.items():
        with open(os.path.join(work, "notes-" + name), "wb") as f:
            f.write(data)
    release = ["--channel", "n.json", "--key", key, "--version", "2.0.0", "--program", "app",
               "--file", "linux=/bin/true", "--notes"]
    cases = [
        ("notes not UTF-8", release + [os.path.join(work, "notes-latin1")]),
        ("notes over 64 KiB", release + [os.path.join(work, "notes-long")]),
        ("notes missing", release + [os.path.join(work, "notes-none")]),
        ("notes on pinned builds", ["--version", NEW, "--previous", OLD, "--notes", os.path.join(work, "notes-fine")]),
        ("critical on a refresh", ["--channel", "n.json", "--key", key, "--refresh", "--critical"]),
        ("same version", ["--version", NEW, "--previous", NEW]),
        ("slash in version", ["--version", "1/2", "--previous", OLD]),
        ("dot-dot in version", ["--version", NEW, "--previous", "1..2"]),
        ("only dot-dot", ["--version", "..", "--previous", OLD]),
        ("space in version", ["--version", "1 2", "--previous", OLD]),
        ("empty version", ["--version", "", "--previous", OLD]),
        ("https base", ["--version", NEW, "--previous", OLD, "--base-url", "https://localhost"]),
        ("base with a dot segment", ["--version", NEW, "--previous", OLD, "--base-url", "http://localhost/a/../x"]),
        ("base with query", ["--version", NEW, "--previous", OLD, "--base-url", "http://localhost?x"]),
        ("base without host", ["--version", NEW, "--previous", OLD, "--base-url", "http://"]),
        ("base port too big", ["--version", NEW, "--previous", OLD, "--base-url", "http://localhost:70000"]),
        # A new build that would update itself for ever (its target set apart
        # from its version, with a pin so that it configures at all).
        ("new build updates itself", ["--version", NEW, "--previous", OLD,
                                      "--cmake-arg=-DQUILLMARSH_TARGET_VERSION=9.9.9",
                                      "--cmake-arg=-DQUILLMARSH_TARGET_SHA256=" + digest,
                                      "--cmake-arg=-DQUILLMARSH_TARGET_SIZE=1"] + core_args(core, HOST_OS)),
    ]

    def one(case):
        what, args = case
        out = os.path.join(work, "refused-" + re.sub(r"\W", "_", what))
        os.makedirs(out)
        with open(os.path.join(out, "keep"), "w") as f:
            f.write("keep")
        p = publish(source, *(args + ["--out", out]))
        check(p.returncode != 0, "%s: publish exited 0" % what)
        check("refused" in p.stderr, "%s: no refusal on stderr: %r" % (what, p.stderr[-500:]))
        check(what[:5] not in ("notes", "criti") or (p.returncode == 2 and len(p.stderr.splitlines()) == 1),
              "%s: one line, exit 2: %d %r" % (what, p.returncode, p.stderr[-300:]))
        check(listing(out) == ["keep"], "%s: wrote into the output folder: %r" % (what, listing(out)))

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(one, cases))
    print("refusals checked: %d" % len(cases), flush=True)


def release_check(*args):
    p = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "checks", "release_check.py")]
                       + list(args), capture_output=True, text=True)
    print(p.stdout, end="", flush=True)
    check(p.returncode == 0, "release_check %s: %s" % (" ".join(args), p.stdout + p.stderr))


def gz_beside_builds(top):
    """Each served build under `top`/www has its .gz beside it, compressed
    once: it decodes to the build and carries the build's mtime."""
    for dirpath, _, files in os.walk(os.path.join(top, "www")):
        for f in files:
            if f.startswith(layout.PROGRAM + "-") and not f.endswith(".gz"):
                b = os.path.join(dirpath, f)
                ok = os.path.exists(b + ".gz")
                check(ok and gzip.open(b + ".gz").read() == open(b, "rb").read(),
                      "%s.gz decodes to the build" % b)
                check(ok and os.stat(b + ".gz").st_mtime_ns == os.stat(b).st_mtime_ns,
                      "%s.gz has the build's mtime" % b)


def darwin(source, work, core):
    """The macOS pair, published under a path (as in an object store's
    bucket), is what a Mac runs, as far as its Mach-O files show."""
    darwin_dir = os.path.join(work, "darwin")
    p = publish(source, "--os", "darwin", "--version", NEW, "--previous", OLD, "--out", darwin_dir,
                "--base-url", "http://127.0.0.1:%d/bucket/releases/" % free_port(), *core_args(core, "darwin"))
    if check(p.returncode == 0, "darwin: publish --os darwin failed: %s" % p.stderr[-2000:]):
        served = os.path.join(darwin_dir, "www", layout.build_path(NEW, "darwin"))
        release_check("darwin", served, "--url-suffix", "/" + layout.build_path(NEW, "darwin"))
        release_check("darwin", os.path.join(darwin_dir, PREVIOUS),
                      "--url-suffix", "/bucket/releases/" + layout.build_path(NEW, "darwin"), "--pinned-to", served)
        gz_beside_builds(darwin_dir)


def through_nginx(source, work, core):
    """Publishes twice (versioned address, /latest address) and runs each old build."""
    ports = {}
    dirs = {"versioned": os.path.join(work, "versioned"), "latest": os.path.join(work, "latest")}
    for d in dirs.values():
        os.makedirs(d)
        os.chmod(d, 0o755)
    os.chmod(work, 0o755)
    servers = {}
    runs = []
    try:
        # A port per server, known before publish so the address can name it.
        for key in dirs:
            ports[key] = free_port()

        def pub(key):
            # One build folder for both: the second compiles only what its
            # address changes.
            extra = ["--latest"] if key == "latest" else []
            return publish(source, "--version", NEW, "--previous", OLD, "--out", dirs[key],
                           "--base-url", "http://127.0.0.1:%d" % ports[key], "--build-dir",
                           os.path.join(work, "builds"), *(extra + core_args(core, HOST_OS)))

        results = {key: pub(key) for key in dirs}
        # The same version again would change the bytes the pinned builds
        # out there wait for: refused in one line, before building.
        if results["versioned"].returncode == 0:
            before = sorted((d, f, os.path.getsize(os.path.join(d, f))) for d, _, fs in os.walk(dirs["versioned"])
                            for f in fs)
            again = pub("versioned")
            lines = again.stderr.strip().splitlines()
            check(again.returncode == 2 and len(lines) == 1 and "published already" in lines[0] and
                  "==>" not in again.stdout, "a published version is not published again: %r" % again.stderr)
            check(before == sorted((d, f, os.path.getsize(os.path.join(d, f)))
                                   for d, _, fs in os.walk(dirs["versioned"]) for f in fs),
                  "refusing to publish a version again changes nothing")
        # The Linux pair, checked from its files before it shows that it
        # updates itself.
        if sys.platform.startswith("linux") and results["versioned"].returncode == 0:
            served = os.path.join(dirs["versioned"], "www", PATH)
            release_check("linux", served, "--url-suffix", "/" + PATH)
            release_check("linux", os.path.join(dirs["versioned"], PREVIOUS),
                          "--url-suffix", "/" + PATH, "--pinned-to", served)
        for key, p in results.items():
            if not check(p.returncode == 0, "%s: publish failed: %s" % (key, p.stderr[-2000:])):
                return
            for field in ("digest", "size", "url", "served", "previous"):
                check(re.search(r"^%s +\S+$" % field, p.stdout, re.M), "%s: publish printed no %s" % (key, field))
        size = os.path.getsize(os.path.join(dirs["versioned"], "www", PATH))
        for d in dirs.values():
            gz_beside_builds(d)
        gz_size = os.path.getsize(os.path.join(dirs["versioned"], "www", PATH + ".gz"))

        # The versioned tree precompressed (gzip_static), the latest one plain (--no-gzip).
        for key, d in dirs.items():
            servers[key] = Serve(source, os.path.join(d, "www"), ports[key],
                                 flags=[] if key == "versioned" else ["--no-gzip"])
        for key, s in servers.items():
            check(s.ready.wait(20) and s.proc.poll() is None, "%s: tools/serve did not start: %r" % (key, s.log))

        # A client that accepts gzip gets the .gz as it lies on disk; any
        # other, the build.
        build_bytes = open(os.path.join(dirs["versioned"], "www", PATH), "rb").read()
        for accept, coding, body in (("gzip", "gzip", open(os.path.join(dirs["versioned"], "www", PATH + ".gz"),
                                                              "rb").read()),
                                     ("identity", None, build_bytes)):
            req = urllib.request.Request("http://127.0.0.1:%d/%s" % (ports["versioned"], PATH),
                                         headers={"Accept-Encoding": accept})
            with urllib.request.urlopen(req) as resp:
                got = resp.read()
                check(resp.headers.get("Content-Encoding") == coding and got == body,
                      "Accept-Encoding %s: %r, %d bytes" % (accept, dict(resp.headers), len(got)))

        # One copy per tree, and a herd of HERD more copies of the old build
        # on the precompressed tree, all started at once.
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}
        starts = [(key, d, key) for key, d in dirs.items()]
        starts += [("herd %d" % i, dirs["versioned"], "herd-%d" % i) for i in range(HERD)]
        for name, d, sub_dir in starts:
            run_dir = os.path.join(d, "run", sub_dir)
            os.makedirs(run_dir)
            exe = os.path.join(run_dir, "quillmarsh")
            shutil.copy2(os.path.join(d, PREVIOUS), exe)
            os.chmod(exe, 0o750)
        for name, d, sub_dir in starts:
            run_dir = os.path.join(d, "run", sub_dir)
            exe = os.path.join(run_dir, "quillmarsh")
            r = Run(name, "./quillmarsh", exe, run_dir, env)
            r.exe = exe
            r.served = os.path.join(d, "www", PATH)
            runs.append(r)
        for r in runs:
            check_update_transcript(r, OLD, NEW, "./quillmarsh")
            check(open(r.exe, "rb").read() == open(r.served, "rb").read(), "%s: file holds the new build" % r.name)
            check(os.stat(r.exe).st_mode & 0o7777 == 0o750, "%s: mode kept" % r.name)
            check(listing(os.path.dirname(r.exe)) == ["quillmarsh"], "%s: nothing beside the file" % r.name)
            check(r.text().count(restart_line("./quillmarsh")) == 1, "%s: one restart" % r.name)
            check(len(r.children()) == 1, "%s: one restarted copy runs: %r" % (r.name, r.children()))
    finally:
        for r in runs:
            r.stop()
        logs = {key: (s.stop(), s.log) for key, s in servers.items()}
    for key, (rc, log) in logs.items():
        check(rc == 0, "%s: tools/serve did not stop cleanly on Ctrl+C: %r" % (key, rc))
    # The access logs show how each update went: on the precompressed tree,
    # every copy got the .gz (its size exactly); on the plain one the build
    # itself, through the redirect.
    get = re.compile(r'"GET (\S+) HTTP/1.1" (\d+) (\d+) "-" "libcurl/')
    versioned = [get.search(l).groups() for l in logs["versioned"][1] if get.search(l)]
    builds = [int(n) for p, st, n in versioned if p == "/" + PATH and st == "200"]
    check(len(builds) == HERD + 1 and set(builds) == {gz_size},
          "versioned: %d downloads of the %d-byte .gz: %r" % (HERD + 1, gz_size, builds))
    latest = [get.search(l).groups() for l in logs["latest"][1] if get.search(l)]
    check(("/latest/" + NAME, "302") in [(p, st) for p, st, _ in latest]
          and [int(n) for p, st, n in latest if p == "/" + PATH and st == "200"] == [size],
          "latest: the plain build, through the redirect: %r" % logs["latest"][1])


CASES = {"refusals": refusals, "darwin": darwin, "nginx": through_nginx}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--core-from", action="append", default=[], metavar="OS=DIR")
    a = ap.parse_args()
    core = dict(c.split("=", 1) for c in a.core_from)
    work = tempfile.mkdtemp(prefix="qm-publish-test-")
    try:
        CASES[a.case](a.source, work, core)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("publish")


if __name__ == "__main__":
    sys.exit(main())
