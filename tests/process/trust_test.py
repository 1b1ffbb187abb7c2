#!/usr/bin/env python3
"""Trust beyond one key and one process, with real programs and the real
publisher. Every build here pins three keys, A, B and C, and needs two of
them on each manifest; the holders of A and B keep their private keys in
folders of their own, and publish (tools/publish --program quillmarsh
--file, each build's stamp checked) into one output folder, served by the
fixture.

- The ceremony: a release signed by A alone stays pending, is refused when
  put live, and changes nothing served; B reviews it (--cosign), and
  --cosign --expect with the digest reviewed, then A's signature on the
  log's checkpoint that logs it, put it live; the copy takes it.
- The publisher's record: an embedder build that pins another key, or that
  carries another version, is refused in one line with nothing written.
- The way back: a herd of 10 copies on 1.3.0 moves to 1.2.0 through the
  signed directive, by patch; copies on 1.2.0 and on 1.4.0-beta.1 are
  untouched; 1.3.1 then reaches the herd and the 1.2.0 copy; publishing
  1.3.0 again, or anything not newer, is refused.
- Raising the threshold: a one-key channel whose second release pins A, B
  and C, two needed, is signed by A alone and says what later steps need;
  its third release, a refresh and a halt each go live after one cosign,
  and the copy pinning the new set takes each; a fourth release without
  --mirror keeps the third's and says so.
- Restarts ($XDG_STATE_HOME in the test's folder): a copy that accepted
  serial 7 refuses a valid serial 6 naming a newer build after a restart;
  a release rolled back before a restart is never fetched after it; a
  state file that is garbage, empty, oversized, a link, or in a folder
  that cannot be made leaves the program running and updating to a later
  good release; the state file's mode is 0600, and nothing lies beside
  the executable.

Usage: trust_test.py --source DIR [--cmake-arg ARG ...]
"""
import argparse
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (UPDATE, Run, banner, channel, check, copy_program, cores, fetches, holds, layout, listing,
                     checkpoint_digest, payload_digest, start_fixture, stop_fixture, stripped, summary, test_line, tree_digests)

BASE = "http://updates.invalid/files"
URL = BASE + "/channel/stable.json"
NAME = layout.build_name(layout.host_os())
HERD = 10
ROLLBACK = "[rollback]"


START = time.monotonic()


def say(msg):
    print("%5.1fs %s" % (time.monotonic() - START, msg), flush=True)


class Builds:
    """Channel builds of one tree at several versions, made one after the
    other in one build folder, so that each after the first compiles only
    what its version changes."""

    def __init__(self, source, work, extra):
        self.source, self.dir, self.extra = source, os.path.join(work, "build"), list(extra)
        self.out = os.path.join(work, "builds")
        os.makedirs(self.out)

    def make(self, version, keys, threshold, tag=""):
        subprocess.run(["cmake", "-S", self.source, "-B", self.dir, "-DBUILD_TESTING=OFF",
                        "-DQUILLMARSH_VERSION=" + version, "-DQUILLMARSH_TARGET_VERSION=" + version,
                        "-DQUILLMARSH_CHANNEL_URL=" + URL, "-DQUILLMARSH_CHANNEL_KEYS=" + ";".join(keys),
                        "-DQUILLMARSH_CHANNEL_THRESHOLD=%d" % threshold, "-DQUILLMARSH_CHANNEL_SECONDS=5"]
                       + self.extra, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", self.dir, "--target", "quillmarsh", "-j", str(cores())], check=True,
                       stdout=subprocess.DEVNULL)
        dst = os.path.join(self.out, version + tag)
        shutil.copyfile(os.path.join(self.dir, "quillmarsh"), dst)
        os.chmod(dst, 0o755)
        # Stripped, a twentieth of the size to copy, fetch, hash and patch;
        # its stamp and keys are data, and stay.
        return stripped(dst, self.extra)


class Channel:
    """The output folder the holders publish into, served by the fixture."""

    def __init__(self, source, work, pubs, name):
        self.source, self.out, self.pubs = source, os.path.join(work, name, "out"), pubs
        os.makedirs(os.path.join(self.out, "www"))
        self.log = os.path.join(work, name, "requests.log")
        payload = os.path.join(work, name, "payload")
        with open(payload, "wb") as f:
            f.write(b"unused")
        self.fixture, port = start_fixture(payload, root=os.path.join(self.out, "www"), log=self.log)
        self.env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}
        self.env["http_proxy"] = "http://127.0.0.1:%d" % port

    def publish(self, key, *args):
        """tools/publish as a holder runs it: (exit status, stdout, stderr)."""
        cmd = [sys.executable, os.path.join(self.source, "tools", "publish"), "--channel", "stable.json",
               "--out", self.out, "--program", layout.PROGRAM] + (["--key", key] if key else []) + list(args)
        p = subprocess.run(cmd, capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr

    def release(self, holders, *args):
        """A step signed by the first holder, then reviewed and cosigned by
        the second: live. Returns the publish's output."""
        code, out, err = self.publish(holders[0], *args)
        check(code == 0 and "pending" in out, "%s by one holder is pending: %d %s%s" % (args, code, out, err))
        self.cosign(holders[1], out, args, holders[0])
        return out

    def cosign(self, holder, begun, what, first):
        """`holder` reviews what is pending, and signs it if it is the
        payload the step printed (`begun`, its output); then `first`, who
        began the step, signs the log's checkpoint that logs it: live."""
        digest = payload_digest(begun)
        code, review, err = self.publish(None, "--cosign")
        check(code == 0 and payload_digest(review) == digest,
              "%s: the review names the payload begun: %d %s%s" % (what, code, review, err))
        code, got, err = self.publish(holder, "--cosign", "--expect", digest or "")
        check(code == 0 and checkpoint_digest(got), "%s cosigned: its checkpoint pending: %d %s%s"
              % (what, code, got, err))
        code, got, err = self.publish(first, "--cosign", "--expect", checkpoint_digest(got) or "")
        check(code == 0 and "live" in got, "%s's checkpoint cosigned: live: %d %s%s" % (what, code, got, err))

    def served(self):
        return tree_digests(os.path.join(self.out, "www"))

    def manifest(self):
        with open(os.path.join(self.out, "www", "channel", "stable.json")) as f:
            return json.loads(channel.base64.b64decode(json.load(f)["payload"]))

    def stop(self):
        stop_fixture(self.fixture)


def pending_lines(out):
    return [l for l in out.splitlines() if l.startswith("pending ")]


def one_line_refusal(result, words):
    code, out, err = result
    lines = err.strip().splitlines()
    return code == 2 and not out and len(lines) == 1 and lines[0].startswith("publish: refused:") and words in lines[0]


def start_copy(work, name, build, env, state_home=None):
    d = os.path.join(work, "copies", name)
    os.makedirs(d)
    exe = os.path.join(d, layout.PROGRAM)
    copy_program(build, exe, 0o755)
    if state_home is not None:
        env = dict(env, XDG_STATE_HOME=state_home)
    return d, Run(name, "./" + layout.PROGRAM, exe, d, env)


def state_file(state_home, exe):
    return os.path.join(state_home, "quillmarsh", hashlib.sha256(os.path.realpath(exe).encode()).hexdigest() + ".json")


def other_key_build(build, pinned, other, work):
    """A copy of `build` whose stamp's keys name `other` where it pinned
    `pinned`: what a build pinning another key looks like to publish
    (which reads the file, and never runs it). P-256 public keys' PEM texts
    have one length."""
    with open(build, "rb") as f:
        data = f.read()
    was, now = open(pinned, "rb").read(), open(other, "rb").read()
    check(len(was) == len(now) and data.count(was) == 1, "the build holds its pinned key's PEM text once")
    path = os.path.join(work, "builds", "other-key")
    with open(path, "wb") as f:
        f.write(data.replace(was, now))
    os.chmod(path, 0o755)
    return path


def ceremony(ch, builds, holders, work):
    say("the ceremony: two holders, neither with the other's key")
    code, out, err = ch.publish(holders["A"], "--version", "1.2.0", "--file", "linux=" + builds["1.2.0"],
                                "--pin", holders["B.pub"], "--pin", holders["C.pub"], "--threshold", "2",
                                "--base-url", BASE)
    check(code == 0 and "pending" in out and "check    linux: version 1.2.0, 3 pinned key(s), threshold 2" in out,
          "the first release by A is pending, its build's stamp checked: %d %s%s" % (code, out, err))
    check(not os.path.exists(os.path.join(ch.out, "www", "channel")), "nothing is served before B signs")
    check(one_line_refusal(ch.publish(None, "--go-live"), "signed by 1 of the 2"),
          "a pending manifest with one signature is refused when put live")
    ch.cosign(holders["B"], out, "1.2.0", holders["A"])
    d, copy = start_copy(work, "ceremony", builds["1.2.0"], ch.env)
    check(copy.wait_for(test_line("1.2.0"), 1, timeout=30), "the copy runs 1.2.0")
    code, out, err = ch.publish(holders["A"], "--version", "1.3.0", "--file", "linux=" + builds["1.3.0"],
                                "--patches", "0")
    check(code == 0 and "pending" in out, "1.3.0 by A is pending: %d %s%s" % (code, out, err))
    begun = out
    before = ch.served()
    before_mf = ch.manifest()
    check(one_line_refusal(ch.publish(None, "--go-live"), "signed by 1 of the 2"), "put live with one: refused")
    check(one_line_refusal(ch.publish(holders["A"], "--cosign", "--expect", payload_digest(begun) or "0" * 64),
                           "signed the pending manifest already"), "A cannot sign twice")
    # Two more cycles of the copy's: at least one fetches the manifest (one
    # each channel period of 5 s, spread by up to 10%, at the next cycle).
    copy.wait_for(test_line("1.2.0"), copy.text().count(test_line("1.2.0")) + 2, timeout=20)
    check(ch.served() == before and ch.manifest() == before_mf and UPDATE not in copy.text(),
          "nothing served changed, and the copy took nothing")
    ch.cosign(holders["B"], begun, "1.3.0", holders["A"])
    check(copy.wait_for(test_line("1.3.0"), 1, timeout=40), "the 2-of-3 copy took 1.3.0: %r" % copy.text()[-6:])
    copy.stop()


def record(ch, builds):
    say("the publisher's record: builds that would strand the copies")
    before = ch.served()
    for what, args, words in (
            ("a build that pins another key", ["--version", "1.3.1", "--file", "linux=" + builds["other-key"]],
             "pins"),
            ("a build of another version", ["--version", "1.3.1", "--file", "linux=" + builds["1.2.0"]],
             "is version 1.2.0, not --version 1.3.1")):
        result = ch.publish(ch.pubs["A"], *args)
        check(one_line_refusal(result, words), "%s is refused in one line: %r" % (what, result))
        check(ch.served() == before, "%s: nothing written" % what)
        check(not os.path.exists(os.path.join(ch.out, "publisher", "stable.pending.json")),
              "%s: nothing pending" % what)


def way_back(ch, builds, holders, work):
    say("the way back: a herd on 1.3.0 goes back to 1.2.0 by patch")
    ch.release([holders["A"], holders["B"]], "--version", "1.2.0", "--file", "linux=" + builds["1.2.0"],
               "--pin", holders["B.pub"], "--pin", holders["C.pub"], "--threshold", "2", "--base-url", BASE)
    ch.release([holders["A"], holders["B"]], "--version", "1.3.0", "--file", "linux=" + builds["1.3.0"],
               "--patches", "0")
    herd = [start_copy(work, "herd-%02d" % i, builds["1.3.0"], ch.env) for i in range(HERD)]
    for _, r in herd:
        check(r.wait_for(test_line("1.3.0"), 1, timeout=30), "%s runs 1.3.0" % r.name)
    out = ch.release([holders["A"], holders["B"]], "--roll-back-to", "1.2.0", "--from", "1.3.0")
    check("way back %s: 1.2.0 from 1.3.0" % NAME in out and "patch    1.3.0 -> 1.2.0" in out,
          "the way back, with its patch: %s" % out)
    entry = ch.manifest()["builds"][NAME]
    check(entry["version"] == "1.2.0" and entry["downgrade"] == {"from": ["1.3.0"]} and entry.get("patches"),
          "the entry names 1.2.0, the way back from 1.3.0, and its patch: %r" % entry)
    quiet = [start_copy(work, "on-1.2.0", builds["1.2.0"], ch.env),
             start_copy(work, "on-1.4.0-beta.1", builds["1.4.0-beta.1"], ch.env)]
    for d, r in herd:
        check(r.wait_for(test_line("1.2.0"), 1, timeout=60) and ROLLBACK not in r.text(),
              "%s went back to 1.2.0, and kept it: %r" % (r.name, r.text()[-4:]))
        check(holds(os.path.join(d, layout.PROGRAM), open(builds["1.2.0"], "rb").read()),
              "%s: its file holds 1.2.0" % r.name)
    patch = "/files/" + entry["patches"][0]["url"].replace("../", "", 1)
    check(fetches(ch.log, patch) == HERD and fetches(ch.log, "/files/" + layout.build_path("1.2.0", layout.host_os()))
          == 0, "the herd came back by patch, %d of %d, fetching no whole build" % (fetches(ch.log, patch), HERD))
    for (d, r), version in zip(quiet, ("1.2.0", "1.4.0-beta.1")):
        check(r.wait_for(test_line(version), 2, timeout=30) and UPDATE not in r.text(),
              "%s is untouched by the way back: %r" % (r.name, r.text()[-3:]))

    say("then 1.3.1 reaches them")
    for what, version in (("1.3.0 again", "1.3.0"), ("a version not newer than 1.3.0", "1.2.5")):
        result = ch.publish(holders["A"], "--version", version, "--file", "linux=" + builds["1.3.0"])
        check(one_line_refusal(result, "withdrawn"), "%s is refused: %r" % (what, result))
    ch.release([holders["A"], holders["B"]], "--version", "1.3.1", "--file", "linux=" + builds["1.3.1"],
               "--patches", "0")
    for _, r in herd + quiet[:1]:
        check(r.wait_for(test_line("1.3.1"), 1, timeout=60), "%s reached 1.3.1: %r" % (r.name, r.text()[-3:]))
    beta = quiet[1][1]
    check(UPDATE not in beta.text(), "the 1.4.0-beta.1 copy keeps its newer build: %r" % beta.text()[-3:])
    for _, r in herd + quiet:
        r.stop()


def stampless_build(work):
    """A Linux x86-64 program that carries no quillmarsh build stamp: the
    one-key channel's first release, which no copy here runs."""
    path = os.path.join(work, "builds", "stampless")
    shutil.copyfile(os.path.realpath(shutil.which("true")), path)
    os.chmod(path, 0o755)
    return path


def remembered_serial(state_home, exe, serial, timeout=30):
    """Waits until the copy at `exe` has accepted `serial` (its state file
    says so); True once it has."""
    path = state_file(state_home, exe)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path) as f:
                if json.load(f).get("serial", 0) >= serial:
                    return True
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    return False


def raised_threshold(ch, builds, holders, work):
    """A one-key channel moved to 2-of-3 at its second release: every step
    after it goes live after one cosign, and the copy pinning the new set
    takes each; a release without --mirror keeps the last one's."""
    say("a one-key channel moved to 2-of-3")
    code, out, err = ch.publish(holders["A"], "--version", "1.0.0", "--file", "linux=" + stampless_build(work),
                                "--base-url", BASE, "--patches", "0")
    check(code == 0 and not pending_lines(out),
          "1.0.0, one key: live at once: %d %s%s" % (code, out, err))
    code, out, err = ch.publish(holders["A"], "--version", "1.2.0", "--file", "linux=" + builds["1.2.0"],
                                "--pin", holders["B.pub"], "--pin", holders["C.pub"], "--threshold", "2",
                                "--patches", "0")
    check(code == 0 and not pending_lines(out) and
          "needs    from the next step on, every manifest (a release, --refresh, --halt, --roll-back-to) needs 2 of "
          "the 3 key(s)" in out,
          "1.2.0, raising the set: live under A alone, saying what later steps need: %d %s%s" % (code, out, err))
    mf = os.path.join(ch.out, "www", "channel", "stable.json")
    check(channel.read_verified(mf, [holders["A.pub"]], layout.PROGRAM, 1)["serial"] == 2,
          "1.2.0's manifest is signed under the set the copies pinned: A")
    state = os.path.join(work, "raised-state")
    d, copy = start_copy(work, "raised", builds["1.2.0"], ch.env, state)
    exe = os.path.join(d, layout.PROGRAM)
    # Serial 2 carries one signature: a copy on the new builds keeps what
    # it runs until the next step, which carries two.
    check(copy.wait_for(test_line("1.2.0"), 1, timeout=30), "the copy pinning A, B and C runs 1.2.0")
    mirror = "http://127.0.0.1:1/unused-mirror"
    ch.release([holders["A"], holders["B"]], "--version", "1.3.0", "--file", "linux=" + builds["1.3.0"],
               "--patches", "0", "--mirror", mirror)
    check(copy.wait_for(test_line("1.3.0"), 1, timeout=60) and remembered_serial(state, exe, 3),
          "the copy took 1.3.0, serial 3: %r" % copy.text()[-4:])
    for serial, args, cosigner in ((4, ["--refresh"], "B"), (5, ["--refresh", "--halt"], "C")):
        ch.release([holders["A"], holders[cosigner]], *args)
        check(remembered_serial(state, exe, serial), "the copy took %s, serial %d" % (" ".join(args), serial))
    check(ch.manifest()["builds"][NAME].get("rollout") == {"percent": 0}, "the channel is halted")
    out = ch.release([holders["A"], holders["B"]], "--version", "1.3.1", "--file", "linux=" + builds["1.3.1"],
                     "--patches", "0")
    entry = ch.manifest()["builds"][NAME]
    check("kept     --mirror %s, as the last manifest lists it" % mirror in out and
          entry.get("mirrors") == [mirror + "/" + entry["url"][len("../"):]],
          "1.3.1 without --mirror keeps the last release's, and says so: %s %r" % (out, entry))
    check(copy.wait_for(test_line("1.3.1"), 1, timeout=60), "the copy took 1.3.1: %r" % copy.text()[-4:])
    copy.stop()


class Served:
    """A server of manifests made here, signed by A and B, for copies
    restarted over a state of their own; the builds it names are `dies`
    (a release that ends before its health point) and `good` (1.3.0)."""

    def __init__(self, d, builds, holders):
        self.d, self.www, self.log = d, os.path.join(d, "www"), os.path.join(d, "requests.log")
        os.makedirs(os.path.join(d, "copies"))
        os.makedirs(os.path.join(self.www, "channel"))
        payload = os.path.join(d, "payload")
        with open(payload, "wb") as f:
            f.write(b"unused")
        self.fixture, port = start_fixture(payload, root=self.www, log=self.log)
        self.env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}
        self.env["http_proxy"] = "http://127.0.0.1:%d" % port
        self.signers = [holders["A"], holders["B"]]
        self.dies, self.good = os.path.join(self.www, "dies"), os.path.join(self.www, "good")
        with open(self.dies, "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        shutil.copyfile(builds["1.3.0"], self.good)

    def serve(self, serial, version, path):
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
        with open(path, "rb") as f:
            entry = channel.entry(version, "../" + os.path.basename(path), f.read())
        data = channel.envelope_bytes(channel.envelope(channel.manifest(layout.PROGRAM, serial, expires,
                                                                        {NAME: entry}), self.signers))
        tmp = os.path.join(self.www, "channel", "stable.json.tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(self.www, "channel", "stable.json"))

    def restart(self, name, cd, state):
        return Run(name, "./" + layout.PROGRAM, os.path.join(cd, layout.PROGRAM), cd,
                   dict(self.env, XDG_STATE_HOME=state))

    def stop(self):
        stop_fixture(self.fixture)


def replayed_serial(srv, builds):
    """Serial 7 accepted; after a restart, a valid serial 6 naming a newer
    build is refused."""
    state = os.path.join(srv.d, "state")
    srv.serve(7, "1.2.0", srv.good)
    cd, r = start_copy(srv.d, "serial", builds["1.2.0"], srv.env, state)
    # Its first cycle accepts serial 7 and writes it; the second says so.
    check(r.wait_for(test_line("1.2.0"), 2, timeout=30), "the copy accepted serial 7")
    r.stop()
    path = state_file(state, os.path.join(cd, layout.PROGRAM))
    check(os.path.isfile(path) and os.stat(path).st_mode & 0o777 == 0o600,
          "the state file %s is there, mode 0600" % path)
    check(listing(cd) == [layout.PROGRAM], "nothing beside the executable: %r" % listing(cd))
    srv.serve(6, "1.3.0", srv.good)
    r = srv.restart("serial, restarted", cd, state)
    check(r.wait_for(test_line("1.2.0"), 3, timeout=30) and UPDATE not in r.text(),
          "after a restart, serial 6 is refused and the copy keeps running on its build: %r" % r.text()[-3:])
    r.stop()


def remembered_rollback(srv, builds):
    """A release rolled back before a restart is never fetched after it."""
    state = os.path.join(srv.d, "state")
    srv.serve(8, "1.3.0", srv.dies)
    cd, r = start_copy(srv.d, "rolled-back", builds["1.2.0"], srv.env, state)
    check(r.wait_for(ROLLBACK + " 1.3.0", 1, timeout=60), "the dying release is rolled back: %r" % r.text()[-4:])
    r.stop()
    fetched = fetches(srv.log, "/files/dies")
    r = srv.restart("rolled back, restarted", cd, state)
    check(r.wait_for(test_line("1.2.0"), 3, timeout=30) and UPDATE not in r.text() and
          fetches(srv.log, "/files/dies") == fetched,
          "after a restart, the release rolled back is not fetched again: %d fetches, %r"
          % (fetches(srv.log, "/files/dies") - fetched, r.text()[-3:]))
    r.stop()


def unusable_states(srv, builds):
    """A state that cannot be used: the program runs, says nothing of it,
    and updates to a later good release."""
    srv.serve(9, "1.3.0", srv.good)
    runs = []
    for i, case in enumerate(["garbage", "empty", "oversized", "a link", "a folder that cannot be made"]):
        home = os.path.join(srv.d, "state-%d" % i)
        cd = os.path.join(srv.d, "copies", "bad-%d" % i)
        os.makedirs(cd)
        exe = os.path.join(cd, layout.PROGRAM)
        copy_program(builds["1.2.0"], exe, 0o755)
        path = state_file(home, exe)
        os.makedirs(os.path.dirname(path), mode=0o700)
        if case == "garbage":
            open(path, "wb").write(b"\x00{not json")
        elif case == "empty":
            open(path, "wb").close()
        elif case == "oversized":
            open(path, "wb").write(b" " * (1 << 20))
        elif case == "a link":
            os.symlink("/etc/passwd", path)
        else:
            shutil.rmtree(home)
            open(home, "w").write("a file where the folder should be\n")
        runs.append((case, cd, srv.restart("state " + case, cd, home), path))
    for case, cd, r, path in runs:
        check(r.wait_for(test_line("1.3.0"), 2, timeout=60),
              "a state file that is %s: the program still updates: %r" % (case, r.text()[-4:]))
        check(r.text()[:3] == banner("1.2.0"), "%s: the console says nothing of it" % case)
        check(listing(cd) == [layout.PROGRAM], "%s: nothing beside the executable: %r" % (case, listing(cd)))
        if case == "a link":
            check(not os.path.islink(path), "the link was replaced, not followed")
        r.stop()


def restarts(builds, holders, work):
    """Copies restarted over a state of their own: each case with a server
    of its own, side by side."""
    say("restarts: a copy's state outlives it")
    servers = []
    try:
        threads = []
        for part in (replayed_serial, remembered_rollback, unusable_states):
            servers.append(Served(os.path.join(work, "restarts-" + part.__name__), builds, holders))
            threads.append(threading.Thread(target=part, args=(servers[-1], builds)))
            threads[-1].start()
        for t in threads:
            t.join()
    finally:
        for srv in servers:
            srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--cmake-arg", action="append", default=[])
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qm-trust-")
    os.makedirs(os.path.join(work, "copies"))
    ch = back = raised = None
    try:
        holders = {}
        for name in "ABCD":
            folder = os.path.join(work, "holder-" + name)
            os.makedirs(folder, mode=0o700)
            holders[name] = os.path.join(folder, name + ".pem")
            holders[name + ".pub"] = os.path.join(work, name + ".pub.pem")  # public halves are shared
            channel.generate_key(holders[name], holders[name + ".pub"])
        pins = [holders[k + ".pub"] for k in "ABC"]
        b = Builds(a.source, work, a.cmake_arg)
        builds = {v: b.make(v, pins, 2) for v in ("1.2.0", "1.3.0", "1.3.1", "1.4.0-beta.1")}
        builds["other-key"] = other_key_build(builds["1.3.1"], holders["C.pub"], holders["D.pub"], work)
        # Each part has a channel and a server of its own, and they run side
        # by side: most of each is waiting on the copies' cycles.
        say("built")
        ch = Channel(a.source, work, holders, "ceremony")
        back = Channel(a.source, work, holders, "way-back")
        raised = Channel(a.source, work, holders, "raised")

        def ceremony_and_record():
            ceremony(ch, builds, holders, work)
            record(ch, builds)

        parts = [threading.Thread(target=f, args=args) for f, args in (
            (ceremony_and_record, ()), (way_back, (back, builds, holders, work)), (restarts, (builds, holders, work)),
            (raised_threshold, (raised, builds, holders, work)))]
        for t in parts:
            t.start()
        for t in parts:
            t.join()
    finally:
        for c in (ch, back, raised):
            if c:
                c.stop()
        shutil.rmtree(work, ignore_errors=True)
    return summary("trust")


if __name__ == "__main__":
    sys.exit(main())
