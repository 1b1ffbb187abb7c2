#!/usr/bin/env python3
"""Probation and rollback against the real program: a channel build of
1.0.0 (probation 10 s) meets a signed release 1.1.0 that is broken, and
puts its own build back; or one that is sound, and keeps it.

Each case runs a copy of the build whose proxy is a fixture of its own
(the channel host is updates.invalid), serving a manifest naming 1.1.0 at
/build, the case's release. A broken release must be rolled back within
the probation: the old bytes and mode back, nothing beside the file, the
child collected, one line "[rollback] 1.1.0", the checker going on, and
that release never fetched again. A herd of 20 copies meets a release that
dies at start, and each fetches it once and is back on its own build.

Usage: probation_test.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...]
"""
import concurrent.futures
import datetime
import json
import os
import shutil
import signal
import sys
import tempfile
import time

from e2e_lib import (UPDATE, Run, banner, build_channel_program, check, copy_program, listing, restart_line,
                     start_fixture, stop_fixture, summary, test_line, update_arguments)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import channel  # noqa: E402
import layout  # noqa: E402

OLD, NEW, LATER = "1.0.0", "1.1.0", "1.2.0"
PROBATION = 10
BUILD_NAME = layout.build_name(layout.host_os())
ROLLBACK = "[rollback] " + NEW

# name: the release's bytes (None: the sound build of 1.1.0).
BROKEN = {
    "exits at once": b"#!/bin/sh\nexit 3\n",
    "dies by a signal": b"#!/bin/sh\nkill -KILL $$\n",
    "hangs before its first cycle": b"#!/bin/sh\nexec sleep 600\n",
    "prints a banner and dies after 3 s": b"#!/bin/sh\necho '1.1.0 , Hello World'\nsleep 3\nexit 1\n",
    "cannot be started at all": b"not a program, and no interpreter line\n",
}


def signed_manifest(key, serial, version, url, data):
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
    payload = channel.manifest(layout.PROGRAM, serial, expires, {BUILD_NAME: channel.entry(version, url, data)})
    return json.dumps(channel.envelope(payload, [key])).encode()


def fetches(log_path, path):
    try:
        with open(log_path) as f:
            return sum(1 for l in f if json.loads(l)["path"] == path)
    except OSError:
        return 0


def serve_release(d, key, release):
    """A fixture in folder `d` (made here) serving, as the channel's host,
    a manifest that names `release` as 1.1.0 at /build. Returns (fixture
    process, its request log, the environment a copy runs with)."""
    os.makedirs(os.path.join(d, "www"))
    with open(os.path.join(d, "payload"), "wb") as f:
        f.write(release)
    with open(os.path.join(d, "mode"), "w") as f:
        f.write("files/stable.json")
    with open(os.path.join(d, "www", "stable.json"), "wb") as f:
        f.write(signed_manifest(key, 1, NEW, "build", release))
    log = os.path.join(d, "requests.log")
    fixture, port = start_fixture(os.path.join(d, "payload"), mode_file=os.path.join(d, "mode"),
                                  root=os.path.join(d, "www"), log=log)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}
    env["http_proxy"] = "http://127.0.0.1:%d" % port
    return fixture, log, env


def run_case(work, program, key, release, later, name):
    d = os.path.join(work, name.replace(" ", "-"))
    fixture, log, env = serve_release(d, key, release)
    exe = os.path.join(d, layout.PROGRAM)
    copy_program(program, exe, 0o755)
    old_bytes = open(exe, "rb").read()
    r = Run(name, "./" + layout.PROGRAM, exe, d, env)
    try:
        if name == "sound":
            ok = r.wait_for(test_line(NEW), 1, timeout=40)
            check(ok, "%s: the new build runs its first cycle: %r" % (name, r.text()))
            time.sleep(PROBATION + 2)  # past the probation
            check(ROLLBACK not in r.text(), "%s: no rollback: %r" % (name, r.text()))
            check(open(exe, "rb").read() == release, "%s: the new build stays" % name)
            children = r.children()
            check(len(children) == 1, "%s: one child, running: %r" % (name, children))
            # Its later end is no rollback.
            for pid in children:
                os.kill(pid, signal.SIGKILL)
            time.sleep(6)
            check(ROLLBACK not in r.text() and open(exe, "rb").read() == release,
                  "%s: a later end of the child is no rollback: %r" % (name, r.text()[-4:]))
            check(r.text().count(test_line(OLD)) == 1, "%s: the old process's checker ended: %r" % (name, r.text()))
            print("%-40s kept past its probation" % name, flush=True)
            return
        if name == "killed during probation":
            check(r.wait_for(restart_line("./" + layout.PROGRAM), 1, timeout=30), "%s: restarted" % name)
            time.sleep(1)
            r.stop()  # the old process and its child, mid-probation
            check(open(exe, "rb").read() in (old_bytes, release), "%s: one whole build at the path" % name)
            check(listing(d) == sorted(["www", "mode", "payload", "requests.log", layout.PROGRAM]),
                  "%s: nothing beside the file: %r" % (name, listing(d)))
            print("%-40s one whole build left" % name, flush=True)
            return
        ok = r.wait_for(ROLLBACK, 1, timeout=PROBATION + 25)
        check(ok, "%s: rolled back within its probation: %r" % (name, r.text()))
        at = r.text().index(ROLLBACK) if ok else 0
        check(r.wait_for(test_line(OLD), r.text()[:at].count(test_line(OLD)) + 2, timeout=20),
              "%s: the checker goes on after the rollback: %r" % (name, r.text()))
        out = r.text()
        check(out[:6] == banner(OLD) + [test_line(OLD), UPDATE, restart_line("./" + layout.PROGRAM)],
              "%s: banner, one cycle, the update and the restart: %r" % (name, out))
        check(out.count(ROLLBACK) == 1 and out.count(UPDATE) == 1,
              "%s: one rollback line and no other attempt at it: %r" % (name, out))
        check(open(exe, "rb").read() == old_bytes, "%s: the old bytes are back" % name)
        check(os.stat(exe).st_mode & 0o7777 == 0o755, "%s: the mode is kept" % name)
        check(listing(d) == sorted(["www", "mode", "payload", "requests.log", layout.PROGRAM]),
              "%s: nothing beside the file: %r" % (name, listing(d)))
        check(r.children() == [], "%s: the child was collected: %r" % (name, r.children()))
        check(fetches(log, "/build") == 1, "%s: the broken release is fetched once: %d" % (name, fetches(log, "/build")))
        if later is not None:
            # A later release with another sha256 is taken as usual, and kept.
            shutil.copyfile(later, os.path.join(d, "www", "later"))
            with open(later, "rb") as f:
                later_bytes = f.read()
            with open(os.path.join(d, "www", "stable.json"), "wb") as f:
                f.write(signed_manifest(key, 2, LATER, "files/later", later_bytes))
            ok = r.wait_for(test_line(LATER), 1, timeout=40)
            check(ok, "%s: the later release is reached: %r" % (name, r.text()[-6:]))
            time.sleep(PROBATION)
            check(r.text().count(ROLLBACK) == 1 and open(exe, "rb").read() == later_bytes,
                  "%s: the later release is kept past its probation" % name)
        print("%-40s rolled back, %d cycles" % (name, out.count(test_line(OLD))), flush=True)
    finally:
        r.stop()
        stop_fixture(fixture)


HERD = 20


def run_herd(work, program, key):
    """HERD copies, started together, meet one release that dies at start:
    every copy is back on its own build, each having fetched it once."""
    d = os.path.join(work, "herd")
    fixture, log, env = serve_release(d, key, BROKEN["exits at once"])
    old_bytes = open(program, "rb").read()
    runs = []
    try:
        for i in range(HERD):
            cd = os.path.join(d, "copy-%02d" % i)
            os.makedirs(cd)
            copy_program(program, os.path.join(cd, layout.PROGRAM), 0o755)
            runs.append((cd, Run("herd %d" % i, "./" + layout.PROGRAM, os.path.join(cd, layout.PROGRAM), cd, env)))
        back = [r.wait_for(ROLLBACK, 1, timeout=PROBATION + 40) for _, r in runs]
        check(all(back), "every copy of the herd rolled back: %d of %d" % (sum(back), HERD))
        for cd, r in runs:
            check(open(os.path.join(cd, layout.PROGRAM), "rb").read() == old_bytes and
                  listing(cd) == [layout.PROGRAM], "%s: its own build back, nothing beside it" % cd)
        check(fetches(log, "/build") == HERD, "the broken release fetched once per copy: %d" % fetches(log, "/build"))
        print("%-40s all %d back on their own build" % ("herd", HERD), flush=True)
    finally:
        for _, r in runs:
            r.stop()
        stop_fixture(fixture)


def main():
    args = update_arguments().parse_args()
    work = tempfile.mkdtemp(prefix="qm-probation-")
    try:
        key, pub = os.path.join(work, "a.pem"), os.path.join(work, "a.pub.pem")
        channel.generate_key(key, pub)
        url = "http://updates.invalid/update"
        extra = list(args.cmake_arg) + ["-DQUILLMARSH_PROBATION_SECONDS=%d" % PROBATION]
        builds = {}
        for version in (OLD, NEW, LATER):
            builds[version] = build_channel_program(args.source, os.path.join(work, "build-" + version), version,
                                                    url, [pub], extra=extra)
        sound = open(builds[NEW], "rb").read()
        cases = [(BROKEN[n], builds[LATER] if n == "exits at once" else None, n) for n in BROKEN]
        cases += [(sound, None, "sound"), (BROKEN["hangs before its first cycle"], None, "killed during probation")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases) + 1) as pool:
            jobs = [pool.submit(run_case, work, builds[OLD], key, release, later, name)
                    for release, later, name in cases]
            jobs.append(pool.submit(run_herd, work, builds[OLD], key))
            for job in jobs:
                job.result()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("probation")


if __name__ == "__main__":
    sys.exit(main())
