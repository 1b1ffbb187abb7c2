#!/usr/bin/env python3
"""A release channel against the real program: every manifest that must be
refused is, and the few that must be accepted are.

One build follows http://updates.invalid/update (its version 1.0.0, pinning
keys A and B). Each case runs a copy of it whose proxy is a fixture of its
own, serving that case's manifest at /update and this tree's build at
/build, so that the cases run side by side. A refused case must leave the
file untouched, write only the banner and test lines, keep the cycle going
and fetch nothing but the manifest; an accepted one updates and restarts.

A few cases are about the fetch rather than the manifest: an older signed
manifest forged under the real server's ETag, tags that must never be sent
back, and a server that trickles; they serve files of their own through a
fixture route.

Usage: channel_refusals.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...] --dir D
           (--prepare [--threshold] | --case vectors|manifests|threshold)

--prepare makes the keys and the builds in D, once; each --case then runs
its cases against them, each case group a test of its own: vectors
(tests/vectors/manifests.json), manifests (the cases only a running
process meets), threshold (tests/vectors/threshold.json, against a build
that pins three keys, two of which must sign; prepared with --threshold).
"""
import collections
import concurrent.futures
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (UPDATE, Run, banner, build_channel_program, check, copy_program, cores, restart_line,
                     start_fixture, stop_fixture, summary, test_line, update_arguments)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import channel  # noqa: E402
import layout  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION = "1.0.0"
PROGRAM = layout.PROGRAM
BUILD_NAME = layout.build_name(layout.host_os())
LOCK = threading.Lock()


def say(msg):
    with LOCK:
        print(msg, flush=True)


# served: what /update serves, bytes or a fixture route; files: what that
# route serves from the case's folder; then: served in place of it once the
# first fetch was answered; timeout: seconds for the case to show its result.
Case = collections.namedtuple("Case", "name served accepted then files timeout")
Case.__new__.__defaults__ = (None, None, 30)

# The fetches after the forged answer by which the real manifest must be in
# force: one in every twelve is unconditional.
FORGERY_FETCHES = 12
# The manifest fetch's deadline, and how late a cycle may come after it.
MANIFEST_DEADLINE = 60
CYCLE = 5
# The longest between two fetches of the manifest: the channel period (5 s,
# spread by up to 10%) is kept at the first cycle after it.
FETCH_EVERY = 2 * CYCLE


def vector_cases(keys_dir, work, new_path, vectors="manifests.json"):
    """The manifests of tests/vectors/VECTORS, which the library's own test
    opens too: each made by tests/fixtures/make_channel.py with the keys in
    `keys_dir`, its entry naming the build at /build, a newer version than
    this one."""
    out = os.path.join(work, "vectors-" + vectors)
    subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "fixtures", "make_channel.py"), "cases",
                    "--keys", keys_dir, "--vectors", os.path.join(os.path.dirname(HERE), "vectors", vectors),
                    "--url", "build", "--build", new_path, "--build-name", BUILD_NAME, "--out", out], check=True)
    with open(os.path.join(out, "index.json")) as f:
        index = json.load(f)
    cases = []
    for c in index:
        with open(os.path.join(out, c["file"]), "rb") as f:
            cases.append(Case(("%s: " % vectors if vectors != "manifests.json" else "") + c["name"], f.read(),
                              c["outcome"] == "accepted"))
    return cases


def manifest_cases(keys, new_bytes):
    """The cases only a running process meets: an older version or serial
    (refused by the channel, not by the manifest's own checks), answers
    the fetch must bound, and the 304s and tags of an up-to-date check."""
    future = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
    newer = {BUILD_NAME: channel.entry("1.1.0", "build", new_bytes)}

    def signed(payload, signers=("a",), payload_type=channel.PAYLOAD_TYPE):
        return json.dumps(channel.envelope(payload, [keys[k] for k in signers], payload_type)).encode()

    def payload(serial=1, expires=future, builds=None, program=PROGRAM, **extra):
        p = json.loads(channel.manifest(program, serial, expires, builds if builds is not None else newer))
        p.update(extra)
        return json.dumps(p).encode()

    up_to_date = signed(payload(builds={BUILD_NAME: channel.entry(VERSION, "build", new_bytes)}))
    # What the forger replays: older, validly signed, up to date.
    forged = signed(payload(serial=1, builds={BUILD_NAME: channel.entry(VERSION, "build", new_bytes)}))
    return [Case(*c) for c in [
        ("older version", signed(payload(builds={BUILD_NAME: channel.entry("0.9.0", "build", new_bytes)})),
         False, None),
        # Accepted first (up to date), then an older serial naming a newer build.
        ("older serial", signed(payload(serial=5, builds={BUILD_NAME: channel.entry(VERSION, "build", new_bytes)})),
         False, signed(payload(serial=4))),
        ("over 64 KiB", signed(payload(padding="x" * (64 * 1024))), False, None),
        ("endless", "endless", False, None),
        ("up to date, then 304s", up_to_date, False, None),
    ]] + [
        Case("forged ETag", "forged-etag", True,
             files={"forged.json": forged, "current.json": signed(payload(serial=2))},
             timeout=(FORGERY_FETCHES + 2) * FETCH_EVERY + 10),
        Case("ETag with a CR", "raw-tag-file/cr/stable.json", False, files={"stable.json": up_to_date}),
        Case("ETag over 256 bytes", "raw-tag-file/long/stable.json", False, files={"stable.json": up_to_date}),
        # Empty gzip blocks at just over 1 KiB/s: the average rate is kept,
        # the body never grows, so only the deadline ends the fetch.
        Case("trickled manifest", "gzip-trickle/1100", False, timeout=MANIFEST_DEADLINE + 2 * CYCLE + 10),
    ]


def requests(log_path):
    try:
        with open(log_path) as f:
            return [json.loads(l) for l in f]
    except OSError:
        return []


def run_case(work, program, program_bytes, new_path, new_bytes, new_version, case):
    name, served, accepted, then = case.name, case.served, case.accepted, case.then
    d = os.path.join(work, name.replace(" ", "-").replace(",", "").replace("'", ""))
    os.makedirs(os.path.join(d, "www"))
    exe = os.path.join(d, PROGRAM)
    copy_program(program, exe, 0o755)
    mode = os.path.join(d, "mode")
    with open(mode, "w") as f:
        f.write(served if isinstance(served, str) else "files/stable.json")
    files = dict(case.files or {})
    if not isinstance(served, str):
        files["stable.json"] = served
    for file_name, data in files.items():
        with open(os.path.join(d, "www", file_name), "wb") as f:
            f.write(data)
    payload = os.path.join(d, "payload")
    shutil.copyfile(new_path, payload)
    log = os.path.join(d, "requests.log")
    fixture, port = start_fixture(payload, mode_file=mode, root=os.path.join(d, "www"), log=log)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}
    env["http_proxy"] = "http://127.0.0.1:%d" % port
    r = Run(name, "./" + PROGRAM, exe, d, env)
    try:
        if accepted:
            ok = r.wait_for(restart_line("./" + PROGRAM), 1, timeout=case.timeout)
            check(ok, "%s: accepted, updated and restarted: %r" % (name, r.text()))
            got = requests(log)
            manifests = [g for g in got if g["path"] == "/update"]
            if name == "forged ETag":
                # Up to date under the forgery, then the real manifest
                # within a dozen fetches, whatever the 304s say.
                check(2 <= len(manifests) <= 1 + FORGERY_FETCHES and r.text().count(UPDATE) == 1,
                      "%s: the real manifest in force within %d fetches: %d, %r"
                      % (name, FORGERY_FETCHES, len(manifests), r.text()))
                conditional = [any(k == "If-None-Match" for k, _ in g["headers"]) for g in manifests]
                check(not conditional[0] and not conditional[-1] and all(conditional[1:-1]),
                      "%s: 304s until the unconditional fetch: %r" % (name, conditional))
            else:
                check(r.text()[:5] == banner(VERSION) + [test_line(VERSION), UPDATE],
                      "%s: one update: %r" % (name, r.text()))
            # The new build is the program's file once its first cycle, its
            # health point, has come.
            check(r.wait_for(test_line(new_version), 1, timeout=20),
                  "%s: the new build's first cycle: %r" % (name, r.text()))
            time.sleep(0.5)
            with open(exe, "rb") as f:
                check(f.read() == new_bytes, "%s: the file holds the new build" % name)
            say("%-36s accepted, updated after %d manifest fetches" % (name, len(manifests)))
            return
        if then is not None:
            # Swapped once the first fetch has been answered; the next comes
            # a cycle, five seconds, later.
            deadline = time.monotonic() + 30
            while not requests(log) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(2)
            with open(os.path.join(d, "www", "stable.json"), "wb") as f:
                f.write(then)
        # A held fetch holds its cycle: two cycles show the trickle's end.
        ok = r.wait_for(test_line(VERSION), 2 if name == "trickled manifest" else 3, timeout=case.timeout)
        time.sleep(0.3)
        out = r.text()
        if name == "trickled manifest":
            # The first fetch is held until its deadline; the next cycle
            # comes after it, and fetches again.
            first, second = r.times(test_line(VERSION))[:2]
            check(MANIFEST_DEADLINE - CYCLE <= second - first <= MANIFEST_DEADLINE + 2 * CYCLE,
                  "%s: the fetch ended at its deadline: cycles %.1f s apart" % (name, second - first))
        check(ok and out == banner(VERSION) + [test_line(VERSION)] * (len(out) - 3),
              "%s: only the banner and test lines: %r" % (name, out))
        check(r.proc.poll() is None, "%s: the process runs on" % name)
        with open(exe, "rb") as f:
            check(f.read() == program_bytes, "%s: the file is untouched" % name)
        check(sorted(os.listdir(d)) == sorted(["www", "mode", "payload", "requests.log", PROGRAM]),
              "%s: nothing beside the file: %r" % (name, os.listdir(d)))
        got = requests(log)
        paths = sorted(set(g["path"] for g in got))
        check(paths == ["/update"] and len(got) >= 2, "%s: only the manifest, fetched each cycle: %r" % (
            name, [(g["path"]) for g in got]))
        if name.startswith("ETag"):
            sent = [g["headers"] for g in got if any(k == "If-None-Match" for k, _ in g["headers"])]
            check(not sent, "%s: the tag is never sent back: %r" % (name, sent))
        if name.startswith("up to date"):
            conditional = [g for g in got[1:] if any(k == "If-None-Match" for k, _ in g["headers"])]
            check(len(conditional) == len(got) - 1,
                  "%s: every fetch after the first is conditional: %r" % (name, [g["headers"] for g in got]))
        say("%-36s no update, %d fetches, %d cycles" % (name, len(got), out.count(test_line(VERSION))))
    finally:
        r.stop()
        stop_fixture(fixture)



# Each case group: the build it runs against (in the prepared folder),
# and its cases.
BUILDS = {"vectors": "build", "manifests": "build", "threshold": "build-2-of-3"}


def prepare(args, d):
    """Keys a to d in `d`, and the builds the cases run, each stripped:
    one pinning keys a and b; with --threshold, one pinning a, b and d, two
    of which must sign."""
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for k in "abcd":
        channel.generate_key(os.path.join(d, k + ".pem"), os.path.join(d, k + ".pub.pem"))
    say("building %s following http://updates.invalid/update, pinning keys a and b" % VERSION)
    build_channel_program(args.source, os.path.join(d, "build"), VERSION, "http://updates.invalid/update",
                          [os.path.join(d, "a.pub.pem"), os.path.join(d, "b.pub.pem")], extra=args.cmake_arg,
                          strip=True)
    if args.threshold:
        say("building %s pinning keys a, b and d, two of which must sign" % VERSION)
        build_channel_program(args.source, os.path.join(d, "build-2-of-3"), VERSION, "http://updates.invalid/update",
                              [os.path.join(d, k + ".pub.pem") for k in "abd"],
                              extra=args.cmake_arg + ["-DQUILLMARSH_CHANNEL_THRESHOLD=2"], strip=True)
    say("prepared %s" % d)


def run_group(args, d, group):
    new_bytes = open(args.new, "rb").read()
    program = os.path.join(d, BUILDS[group], PROGRAM)
    if not check(os.path.exists(program), "%s: no build prepared at %s (--prepare first)" % (group, program)):
        return
    work = tempfile.mkdtemp(prefix="qm-channel-")
    try:
        if group == "manifests":
            cases = manifest_cases({k: os.path.join(d, k + ".pem") for k in "abcd"}, new_bytes)
        else:
            cases = vector_cases(d, work, args.new, "threshold.json" if group == "threshold" else "manifests.json")
        # Mostly waiting on the five-second cycle: the cases share it.
        program_bytes = open(program, "rb").read()
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(len(cases), cores())) as pool:
            for job in [pool.submit(run_case, work, program, program_bytes, args.new, new_bytes, args.new_version,
                                    c) for c in cases]:
                job.result()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = update_arguments()
    ap.add_argument("--dir", required=True, help="where --prepare keeps the keys and builds the cases share")
    ap.add_argument("--prepare", action="store_true")
    ap.add_argument("--threshold", action="store_true",
                    help="with --prepare, also the build that pins three keys, two of which must sign")
    ap.add_argument("--case", choices=sorted(BUILDS))
    args = ap.parse_args()
    if args.prepare == bool(args.case):
        ap.error("give --prepare or --case")
    if args.prepare:
        prepare(args, os.path.abspath(args.dir))
        return 0
    run_group(args, os.path.abspath(args.dir), args.case)
    return summary("channel refusal")


if __name__ == "__main__":
    sys.exit(main())
