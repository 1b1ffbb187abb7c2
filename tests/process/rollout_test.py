#!/usr/bin/env python3
"""A staged rollout against real processes: copies of a channel build of
1.0.0 at different paths meet a release 1.1.0 rolled out to 0%, then 50%,
then 100%. At 0% none takes it; at 50% exactly the copies whose bucket
(SHA-256 over the machine's id, the copy's absolute path and the version,
worked out here independently) is under 50 do; a copy left out stays out
after a restart; at 100% every copy takes it.

Usage: rollout_test.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...]
"""
import datetime
import hashlib
import json
import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (UPDATE, Run, build_channel_program, check, copy_program, holds, start_fixture,
                     stop_fixture, summary, test_line, update_arguments)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import channel  # noqa: E402
import layout  # noqa: E402

OLD, NEW = "1.0.0", "1.1.0"
COPIES = 24
BUILD_NAME = layout.build_name(layout.host_os())


def machine_id():
    """The machine's id as the program reads it on Linux; its host name
    where it has none."""
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            with open(path) as f:
                text = f.read(128).rstrip("\n\r ")
            if text:
                return text
        except OSError:
            pass
    return socket.gethostname()


def bucket_of(identity, version):
    digest = hashlib.sha256((identity + "\n" + version).encode()).digest()
    return int.from_bytes(digest[:8], "big") % 100


def bucket(exe, version):
    return bucket_of(machine_id() + "\n" + os.path.realpath(exe), version)


def check_vectors(source):
    """This test's buckets are the library's: tests/vectors/rollout.json."""
    with open(os.path.join(source, "tests", "vectors", "rollout.json")) as f:
        for c in json.load(f)["cases"]:
            identity = (c["machine_id"] or c["host_name"]) + "\n" + c["path"]
            check(identity == c["identity"] and bucket_of(identity, c["version"]) == c["bucket"],
                  "the rollout vector %r" % c)


def write_manifest(www, key, serial, percent, data):
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
    entry = dict(channel.entry(NEW, "build", data), rollout={"percent": percent})
    payload = channel.manifest(layout.PROGRAM, serial, expires, {BUILD_NAME: entry})
    tmp = os.path.join(www, "stable.json.tmp")
    with open(tmp, "w") as f:
        json.dump(channel.envelope(payload, [key]), f)
    os.replace(tmp, os.path.join(www, "stable.json"))


def main():
    args = update_arguments().parse_args()
    check_vectors(args.source)
    work = tempfile.mkdtemp(prefix="qm-rollout-")
    fixture = None
    runs = {}
    try:
        key, pub = os.path.join(work, "a.pem"), os.path.join(work, "a.pub.pem")
        channel.generate_key(key, pub)
        url = "http://updates.invalid/update"
        old = build_channel_program(args.source, os.path.join(work, "build-old"), OLD, url, [pub],
                                    extra=args.cmake_arg, strip=True)
        new = build_channel_program(args.source, os.path.join(work, "build-new"), NEW, url, [pub],
                                    extra=args.cmake_arg, strip=True)
        new_bytes = open(new, "rb").read()
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(work, "mode"), "w") as f:
            f.write("files/stable.json")
        write_manifest(www, key, 1, 0, new_bytes)
        fixture, port = start_fixture(new, mode_file=os.path.join(work, "mode"), root=www)
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}
        env["http_proxy"] = "http://127.0.0.1:%d" % port

        def start(i):
            d = os.path.join(work, "copies", "at path %02d" % i)
            exe = os.path.join(d, layout.PROGRAM)
            runs[i] = Run("copy %d" % i, "./" + layout.PROGRAM, exe, d, env)
            return exe

        exes = {}
        for i in range(COPIES):
            d = os.path.join(work, "copies", "at path %02d" % i)
            os.makedirs(d)
            copy_program(old, os.path.join(d, layout.PROGRAM), 0o755)
            exes[i] = start(i)

        def updated(i):
            return UPDATE in runs[i].text()

        def settle(cycles=2):
            """Waits until every copy has checked `cycles` more times, or has
            taken the release (its checker then ends)."""
            want = {i: runs[i].text().count(test_line(OLD)) + cycles for i in runs if not updated(i)}
            deadline = time.monotonic() + 40
            while time.monotonic() < deadline and not all(
                    updated(i) or runs[i].text().count(test_line(OLD)) >= n for i, n in want.items()):
                time.sleep(0.1)
            time.sleep(0.5)

        settle()
        check(not any(updated(i) for i in runs), "at 0%% no copy takes the release: %r" %
              [i for i in runs if updated(i)])

        inside = {i for i in exes if bucket(exes[i], NEW) < 50}
        write_manifest(www, key, 2, 50, new_bytes)
        settle()
        got = {i for i in runs if updated(i)}
        check(got == inside, "at 50%% exactly the copies whose bucket is under 50 take it: %r, not %r" %
              (sorted(got), sorted(inside)))
        check(0 < len(inside) < COPIES, "a share of the %d copies is in: %d" % (COPIES, len(inside)))

        # A copy left out decides the same way after a restart.
        out = sorted(set(exes) - inside)
        if out:
            runs[out[0]].stop()
            start(out[0])
            settle()
            check(not updated(out[0]), "copy %d, left out, stays out after a restart" % out[0])

        write_manifest(www, key, 3, 100, new_bytes)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not all(test_line(NEW) in runs[i].text() for i in exes):
            time.sleep(0.1)
        check(all(updated(i) for i in runs), "at 100%% every copy takes it: %r" %
              [i for i in runs if not updated(i)])
        for i, exe in exes.items():
            check(holds(exe, new_bytes), "copy %d holds 1.1.0" % i)
        print("rollout: %d copies, %d in at 50%%, all at 100%%" % (COPIES, len(inside)), flush=True)
    finally:
        for r in runs.values():
            r.stop()
        if fixture:
            stop_fixture(fixture)
        shutil.rmtree(work, ignore_errors=True)
    return summary("rollout")


if __name__ == "__main__":
    sys.exit(main())
