#!/usr/bin/env python3
"""Signing by several holders in tools/publish, with an embedder's files
(--program --file), so that nothing is compiled. A channel's builds pin A,
B and C and need two; holder A plants what they can in the pending file,
holder B co-signs:

- a pending file carrying a "state" whose names climb out of
  DIR/publisher/ (into www/, and out of DIR): after B's --cosign --expect,
  neither file exists; the manifest is served as its payload says, and one
  whose payload is not the step begun here is refused;
- a compressed copy of A's key beside A's signature doubled: --go-live is
  refused and nothing served changes (the tools know a key by its point);
- --cosign without --expect signs nothing and names each version and
  sha256 beside the live one's, and the payload's digest; another digest
  is refused in one line; a step begun again after review: the reviewed
  digest is refused;
- the paths a publish may write, as one table.

Usage: cosign_test.py --source DIR
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import check, checkpoint_digest, payload_digest, summary, tree_digests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import channel  # noqa: E402
from publishing import files, tlog  # noqa: E402
from publishing.settings import Refused  # noqa: E402

ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + (62).to_bytes(2, "little")


class Holders:
    """Keys A, B and C, and a publish into one output folder as each runs it."""

    def __init__(self, source, work):
        self.source, self.work = source, work
        self.keys = {}
        for name in "ABC":
            self.keys[name] = os.path.join(work, name + ".pem")
            self.keys[name + ".pub"] = os.path.join(work, name + ".pub.pem")
            channel.generate_key(self.keys[name], self.keys[name + ".pub"])

    def build(self, version):
        """A Linux build of its own bytes (no build stamp)."""
        path = os.path.join(self.work, "app-" + version)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(ELF + os.urandom(4096))
        return path

    def publish(self, out, holder, *args):
        cmd = [sys.executable, os.path.join(self.source, "tools", "publish"), "--channel", "stable.json",
               "--out", out, "--program", "app"] + (["--key", self.keys[holder]] if holder else []) + list(args)
        return subprocess.run(cmd, capture_output=True, text=True)

    def begin(self, out, version):
        """A release of `version` by A: pending. Returns its payload's digest."""
        p = self.publish(out, "A", "--version", version, "--file", "linux=" + self.build(version), "--patches", "0")
        check(p.returncode == 0, "%s begun by A: %s" % (version, p.stderr))
        return payload_digest(p.stdout)

    def channel(self, name):
        """A channel at 1.0.0, pinning A, B and C, two needed, live; and
        1.1.0 begun by A. Returns (its folder, 1.1.0's payload digest)."""
        out = os.path.join(self.work, name)
        p = self.publish(out, "A", "--version", "1.0.0", "--file", "linux=" + self.build("1.0.0"), "--pin",
                         self.keys["B.pub"], "--pin", self.keys["C.pub"], "--threshold", "2", "--patches", "0")
        digest = payload_digest(p.stdout)
        check(p.returncode == 0 and digest, "%s: 1.0.0 begun: %s%s" % (name, p.stdout, p.stderr))
        p = self.publish(out, "B", "--cosign", "--expect", digest or "")
        self.sign_checkpoint(out, p, "A", "%s: 1.0.0 cosigned by B" % name)
        return out, self.begin(out, "1.1.0")

    def sign_checkpoint(self, out, p, holder, what):
        """After `p`, the cosign that gave the manifest its threshold, the
        log's checkpoint is signed by `holder` as well, and served.
        Returns the second publish."""
        digest = checkpoint_digest(p.stdout)
        check(p.returncode == 0 and digest and "\nlive " not in "\n" + p.stdout,
              "%s: the manifest waits for its log's checkpoint: %s%s" % (what, p.stdout, p.stderr))
        q = self.publish(out, holder, "--cosign", "--expect", digest or "")
        check(q.returncode == 0 and "served" in q.stdout, "%s: the checkpoint signed by %s too: served: %s%s"
              % (what, holder, q.stdout, q.stderr))
        return q

    def served(self, out):
        """The served manifest's payload, once it verifies under A, B and C, two needed."""
        return channel.read_verified(os.path.join(out, "www", "channel", "stable.json"),
                                     [self.keys[k + ".pub"] for k in "ABC"], "app", 2)


def one_line_refusal(p, words):
    lines = p.stderr.strip().splitlines()
    return p.returncode == 2 and not p.stdout and len(lines) == 1 and lines[0].startswith("publish: refused:") and \
        words in lines[0]


def pending_path(out):
    return os.path.join(out, "publisher", "stable.pending.json")


def edit_pending(out, change):
    with open(pending_path(out)) as f:
        env = json.load(f)
    change(env)
    with open(pending_path(out), "w") as f:
        json.dump(env, f)


def planted_state(h):
    """The pending file, as holder A may write it: a "state" whose names
    climb out of publisher/, and keys and a threshold of their own."""
    out, digest = h.channel("planted")
    into_www, out_of_dir = os.path.join(out, "www", "PWNED"), os.path.join(h.work, "PWNED")
    plant = {"x/../../www/PWNED": "planted\n", "x/../../../PWNED": "planted\n"}

    def planted(env):
        env.update(state=plant, keys=[open(h.keys["A.pub"]).read()], threshold=1)
    edit_pending(out, planted)
    p = h.publish(out, "B", "--cosign", "--expect", digest)
    check(p.returncode == 0 and "ignored" in p.stdout,
          "the genuine payload beside a planted state: cosigned, the rest ignored: %s%s" % (p.stdout, p.stderr))
    h.sign_checkpoint(out, p, "A", "the genuine payload beside a planted state")
    check(not os.path.lexists(into_www) and not os.path.lexists(out_of_dir),
          "the planted state wrote nothing: %s %s" % (os.path.lexists(into_www), os.path.lexists(out_of_dir)))
    served = h.served(out)
    check(served["builds"]["app-linux"]["version"] == "1.1.0" and served["serial"] == 2,
          "the payload alone went live: %r" % served)
    check(sorted(os.listdir(os.path.join(out, "publisher"))) ==
          ["lock", "stable.base-url", "stable.keys.pem", "stable.last-keys.pem", "stable.last-threshold",
           "stable.last.json", "stable.log-leaves", "stable.log-origin", "stable.notes.json", "stable.threshold"],
          "publisher/ holds the record's own names alone: %r" % sorted(os.listdir(os.path.join(out, "publisher"))))

    # A payload A wrote in place of the step's, with the same planted state:
    # signed by A, but not what the step began; refused, nothing written.
    digest = h.begin(out, "1.2.0")
    theirs = channel.manifest("app", 3, channel.datetime.datetime(2099, 1, 1, tzinfo=channel.datetime.timezone.utc),
                              {"app-linux": channel.entry("1.2.0", "http://elsewhere.invalid/x", b"theirs")})
    env = dict(channel.envelope(theirs, [h.keys["A"]]), state=plant)
    with open(pending_path(out), "w") as f:
        json.dump(env, f)
    before = tree_digests(out)
    other = hashlib.sha256(theirs).hexdigest()
    for who, args in (("B --cosign --expect (its digest)", ["--cosign", "--expect", other]),
                      ("B --cosign --expect (the step's digest)", ["--cosign", "--expect", digest]),
                      ("--go-live", ["--go-live"])):
        p = h.publish(out, None if who == "--go-live" else "B", *args)
        check(one_line_refusal(p, "") and tree_digests(out) == before,
              "a payload that is not the step begun here, %s: refused in one line, nothing written: %d %s"
              % (who, p.returncode, p.stderr))
    # The review's own shape: the envelope as text beside what was believed.
    with open(pending_path(out), "w") as f:
        json.dump({"envelope": json.dumps(env), "state": plant, "keys": [], "threshold": 1, "serial": 3,
                   "program": "app"}, f)
    before = tree_digests(out)
    p = h.publish(out, "B", "--cosign", "--expect", other)
    check(one_line_refusal(p, "not a DSSE envelope") and tree_digests(out) == before,
          "a pending file of the old shape, planted: refused in one line, nothing written: %s" % p.stderr)
    check(not os.path.lexists(into_www) and not os.path.lexists(out_of_dir), "still nothing planted")
    print("a planted state: nothing written outside the record; the payload alone decides", flush=True)


def doubled_signature(h):
    """A compressed copy of A's key beside A's signature doubled."""
    out, _ = h.channel("doubled")
    compressed = os.path.join(h.work, "A.compressed.pub.pem")
    subprocess.run(["openssl", "ec", "-pubin", "-in", h.keys["A.pub"], "-conv_form", "compressed", "-pubout",
                    "-out", compressed], check=True, capture_output=True)
    der = channel.openssl(["pkey", "-pubin", "-in", compressed, "-outform", "DER"])
    check(len(der) == 59 and channel.keyid(compressed) == channel.keyid(h.keys["A.pub"]),
          "one key in two encodings has one keyid: %d bytes" % len(der))

    def doubled(env):
        sig = dict(env["signatures"][0], keyid=hashlib.sha256(der).hexdigest())
        env["signatures"].append(sig)
        env.update(keys=[open(h.keys["A.pub"]).read(), open(compressed).read()], threshold=2)
    edit_pending(out, doubled)
    before = tree_digests(os.path.join(out, "www"))
    p = h.publish(out, None, "--go-live")
    check(one_line_refusal(p, "signed by 1 of the 2"),
          "--go-live of A's signature twice, under a compressed copy of A's key: refused: %d %s"
          % (p.returncode, p.stderr))
    check(tree_digests(os.path.join(out, "www")) == before, "nothing served changed")
    check(h.served(out)["serial"] == 1, "the channel still serves 1.0.0")
    print("a key in two encodings, its signature doubled: counted once", flush=True)


def review(h):
    """--cosign without --expect, with another digest, and after the step
    was begun again."""
    out, digest = h.channel("review")
    check(digest is not None, "the step that begins a pending manifest prints its payload's digest")
    before = tree_digests(out)
    sha = {v: hashlib.sha256(open(h.build(v), "rb").read()).hexdigest() for v in ("1.0.0", "1.1.0")}
    for holder in (None, "B"):
        p = h.publish(out, holder, "--cosign")
        lines = p.stdout.splitlines()
        check(p.returncode == 0 and tree_digests(out) == before,
              "--cosign %s without --expect: exit 0, nothing signed or written: %d %s"
              % ("--key B" if holder else "", p.returncode, p.stderr))
        check("review   app-linux version   1.1.0  (live: 1.0.0)" in lines and
              "review   app-linux sha256    %s  (live: %s)" % (sha["1.1.0"], sha["1.0.0"]) in lines and
              "pending  payload sha256 %s" % digest in lines and
              any(l.startswith("review   the builds pin 3 key(s), 2 needed") for l in lines),
              "the review names each version and sha256 beside the live one's, the keys the builds pin, and the "
              "digest: %s" % p.stdout)
    p = h.publish(out, "B", "--cosign", "--expect", "0" * 64)
    check(one_line_refusal(p, "nothing is signed") and tree_digests(out) == before,
          "--cosign --expect another digest: refused in one line, nothing written: %s" % p.stderr)

    # A begins the step again, as 6.6.6 with another file: the digest B
    # reviewed is refused, and the review shows what is pending now.
    again = h.begin(out, "6.6.6")
    check(again and again != digest, "the step begun again has another digest")
    before = tree_digests(out)
    p = h.publish(out, "B", "--cosign", "--expect", digest)
    check(one_line_refusal(p, "not the one reviewed") and tree_digests(out) == before,
          "the reviewed digest, after the step was begun again: refused in one line, nothing written: %s" % p.stderr)
    check(h.served(out)["builds"]["app-linux"]["version"] == "1.0.0", "the channel still serves 1.0.0")
    p = h.publish(out, None, "--cosign")
    check(p.returncode == 0 and "review   app-linux version   6.6.6  (live: 1.0.0)" in p.stdout.splitlines(),
          "the review shows 6.6.6: %s" % p.stdout)
    print("--cosign reviews, and signs only the payload reviewed", flush=True)


def checkpoint_round(h):
    """The log's checkpoint of a manifest that carries the threshold: its
    own round, its body never taken from the pending record."""
    out, digest = h.channel("round")
    p = h.publish(out, "B", "--cosign", "--expect", digest)
    round_digest = checkpoint_digest(p.stdout)
    check(p.returncode == 0 and round_digest, "1.1.0 cosigned by B: its checkpoint pending: %s%s"
          % (p.stdout, p.stderr))
    before = tree_digests(out)
    check(one_line_refusal(h.publish(out, None, "--go-live"), "the pending checkpoint is signed by 1 of the 2"),
          "--go-live of a checkpoint signed by one: refused")
    check(one_line_refusal(h.publish(out, "B", "--cosign", "--expect", round_digest or ""),
                           "signed the pending checkpoint already"), "B cannot sign the checkpoint twice")
    check(one_line_refusal(h.publish(out, "A", "--cosign", "--expect", digest), "not the one reviewed"),
          "A's --expect of the payload's digest, in the checkpoint's round: refused")
    record = os.path.join(out, "publisher", "stable.pending-checkpoint.json")
    kept = open(record).read()
    forged = json.loads(kept)
    forged["body"] = tlog.checkpoint_body(tlog.parse_checkpoint(forged["body"])[0], 2, b"\1" * 32)
    with open(record, "w") as f:
        json.dump(forged, f)
    check(one_line_refusal(h.publish(out, None, "--cosign"), "not the one this publisher's log gives"),
          "a pending checkpoint of another root, planted: refused in one line")
    with open(record, "w") as f:
        f.write(kept)
    check(tree_digests(out) == before, "nothing written by the refusals")
    p = h.publish(out, None, "--cosign")
    check(p.returncode == 0 and checkpoint_digest(p.stdout) == round_digest and "2 entries" in p.stdout,
          "the review shows the checkpoint of 2 entries, its digest: %s" % p.stdout)
    p = h.publish(out, "A", "--cosign", "--expect", round_digest or "")
    check(p.returncode == 0 and "served" in p.stdout, "A signs the checkpoint: served: %s%s" % (p.stdout, p.stderr))
    with open(os.path.join(out, "www", "log", "checkpoint")) as f:
        body, lines = tlog.parse_note(f.read())
    pems = [open(h.keys[k + ".pub"]).read() for k in "ABC"]
    check(len(tlog.log_signers(body, tlog.parse_checkpoint(body)[0], lines, pems)) == 2 and
          tlog.parse_checkpoint(body)[1] == 2 and h.served(out)["serial"] == 2,
          "the served checkpoint of 2 entries carries A's and B's signatures: %r" % body)
    print("the log's checkpoint of a 2-of-3 manifest: a round of its own, its body computed again", flush=True)


def written_paths(work):
    """What a publish into DIR may write, as one table."""
    out = os.path.join(work, "dir")
    cases = [(os.path.join(out, "www", "1.0.0", "app-linux"), True),
             (os.path.join(out, "www", "channel", "stable.json"), True),
             (os.path.join(out, "quillmarsh-1.0.0"), True),
             (os.path.join(out, "publisher", "stable.keys.pem"), True),
             (os.path.join(out, "publisher", "beta.1.pending-state.json"), True),
             (os.path.join(out, "publisher", "stable.x", "..", "..", "www", "PWNED"), False),
             (os.path.join(out, "publisher", "stable.x/../../../PWNED"), False),
             (os.path.join(out, "www", ".", "x"), False),
             (os.path.join(out, "publisher", "stable.state"), False),
             (os.path.join(out, "publisher", "unfinished"), False),
             (os.path.join(out, "publisher", "stable.keys.pem.publish-old"), False),
             (os.path.join(out, "elsewhere"), False),
             (os.path.join(out, "www"), False),
             (os.path.join(work, "PWNED"), False),
             ("www/x", False),
             (os.path.join(out, "www", "log", "checkpoint"), True),
             (os.path.join(out, "www", "log", "tile", "0", "x001", "002.p", "5"), True),
             (os.path.join(out, "www", "log", "tile", "entries", "000"), True),
             (os.path.join(out, "publisher", "stable.log-leaves"), True),
             (os.path.join(out, "www", "log", "tile", "0", "000.p", "0"), False),
             (os.path.join(out, "www", "log", "tile", "64", "000"), False),
             (os.path.join(out, "www", "log", "tile", "0", "1"), False),
             (os.path.join(out, "www", "log", "PWNED"), False)]
    for path, ok in cases:
        try:
            files.check_written(out, path)
            got = True
        except Refused:
            got = False
        check(got == ok, "%s: %s" % (path, "written" if ok else "refused"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qm-cosign-")
    try:
        h = Holders(a.source, work)
        written_paths(work)
        planted_state(h)
        doubled_signature(h)
        review(h)
        checkpoint_round(h)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("co-signing")


if __name__ == "__main__":
    sys.exit(main())
