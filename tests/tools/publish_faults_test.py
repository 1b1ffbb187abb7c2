#!/usr/bin/env python3
"""tools/publish when things go wrong around it, with an embedder's files
(--program --file), so that nothing is compiled:
- two publishes into one --out at once: each waits its turn for the lock,
  and the manifest names every release that reported success;
- a full disk in the write phase (a small tmpfs, in a mount namespace of
  its own): the disk and the file being written are named, nothing is
  left in www/, and the rerun on a larger disk succeeds;
- SIGTERM in the write phase: nothing is left, and the rerun succeeds;
- SIGKILL in the write phase: the next publish removes what it left, and
  succeeds;
- the temporary folder removed on each of those ways out;
- a channel published before whose served manifest is gone: refused, not
  started again at serial 1;
- a served manifest other than the one publish last wrote (its own older
  one put back after a halt, another key's): refused; --restore signs from
  its record;
- after a rotation, a manifest of the key rotated away, in the served
  folder or in the record too: refused;
- a --file that is not an x86-64 executable of the system named: refused.

Usage: publish_faults_test.py --source DIR
"""
import argparse
import datetime
import fcntl
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import check, summary

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import channel  # noqa: E402


# The publishes' own temporary folder, so that what they leave there is
# theirs alone, whatever else runs beside the test.
TMP = tempfile.mkdtemp(prefix="qm-publish-faults-tmp-")


def publish(source, out, key, version, files, stderr=subprocess.PIPE, extra=()):
    args = [sys.executable, os.path.join(source, "tools", "publish"), "--channel", "stable.json", "--key", key,
            "--version", version, "--program", "app", "--out", out, "--patches", "0"] + list(extra)
    for f in files:
        args += ["--file", f]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=stderr, text=True, env=dict(os.environ, TMPDIR=TMP))


def builds_named(out, public):
    m = channel.read_verified(os.path.join(out, "www", "channel", "stable.json"), [public], "app")
    return m["serial"], {name: e["version"] for name, e in m["builds"].items()}


def leftovers(out):
    """What a publish must never leave: partial files, old copies, a journal."""
    return [p for p in glob.glob(os.path.join(out, "**"), recursive=True)
            if p.endswith((".publish-tmp", ".publish-old")) or p.endswith(os.path.join("publisher", "unfinished"))]


def temp_folders():
    return set(glob.glob(os.path.join(TMP, "quillmarsh-publish-*")))


# The start of an x86-64 executable's header, for each system: what
# publish reads to know a build is the system's.
ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + (62).to_bytes(2, "little")
MACHO = b"\xcf\xfa\xed\xfe" + (0x01000007).to_bytes(4, "little")


def random_file(path, size, header=ELF):
    """A Linux build of `size` bytes, unlike any other: an ELF header, then
    random bytes, then zeros, so that it takes as long to write as any, and
    little to gzip."""
    with open(path, "wb") as f:
        f.write(header + os.urandom(4096))
        f.truncate(size)
    return path


def in_write_phase(out, proc, deadline=60):
    """Stops `proc` (SIGSTOP) once a file it writes into www/ is half there
    (its .publish-tmp): the write phase, mid-way. False if it ended first."""
    end = time.monotonic() + deadline
    while time.monotonic() < end and proc.poll() is None:
        if glob.glob(os.path.join(out, "www", "*", "*.publish-tmp")):
            proc.send_signal(signal.SIGSTOP)
            return True
        time.sleep(0.001)
    return False


def concurrent(source, work, key, public):
    """Two publishes into one folder at once. The test holds the folder's
    lock while both start, so that both meet it whatever the machine's
    speed; then lets go, and each must run whole, one after the other."""
    out = os.path.join(work, "two")
    os.makedirs(os.path.join(out, "publisher"))
    lock = os.open(os.path.join(out, "publisher", "lock"), os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(lock, fcntl.LOCK_EX)
    linux = random_file(os.path.join(work, "app-linux"), 8 << 20)
    darwin = random_file(os.path.join(work, "app-darwin"), 8 << 20, MACHO)
    logs = [os.path.join(work, "two-%d.err" % i) for i in range(2)]
    runs = []
    for f, log in zip(["linux=" + linux, "darwin=" + darwin], logs):
        with open(log, "w") as err:
            runs.append(publish(source, out, key, "1.0.0", [f], stderr=err))
    end = time.monotonic() + 60
    while time.monotonic() < end and not all("waiting for the other publish" in open(l).read() for l in logs):
        time.sleep(0.01)
    check(all("waiting for the other publish" in open(l).read() for l in logs),
          "both publishes wait for the lock held: %r" % [open(l).read() for l in logs])
    os.close(lock)
    outs = [r.communicate(timeout=300)[0] for r in runs]
    errs = [open(l).read() for l in logs]
    check(all(r.returncode == 0 for r in runs), "both publishes succeed: %r" % errs)
    serial, named = builds_named(out, public)
    check(named == {"app-linux": "1.0.0", "app-darwin": "1.0.0"} and serial == 2,
          "the manifest names both releases, at serial 2: %r, %r" % (serial, named))
    serials = sorted(int(l.split()[1]) for o in outs for l in o.splitlines() if l.startswith("serial"))
    check(serials == [1, 2], "each reported its own serial: %r" % serials)
    print("two publishes at once: each waited its turn, the manifest names both", flush=True)


def interrupted(source, work, key, public, how):
    out = os.path.join(work, "killed-" + how)
    first = random_file(os.path.join(work, "first-" + how), 1 << 20)
    p = publish(source, out, key, "1.0.0", ["linux=" + first])
    p.communicate(timeout=120)
    check(p.returncode == 0, "%s: the first release publishes" % how)
    big = random_file(os.path.join(work, "big-" + how), 48 << 20)
    p = publish(source, out, key, "1.1.0", ["linux=" + big])
    if not check(in_write_phase(out, p), "%s: the publish was caught in its write phase" % how):
        p.kill()
        p.communicate()
        return
    p.send_signal(signal.SIGTERM if how == "SIGTERM" else signal.SIGKILL)
    p.send_signal(signal.SIGCONT)
    _, err = p.communicate(timeout=120)
    if how == "SIGTERM":
        check(p.returncode == 130 and "interrupted" in err and not leftovers(out),
              "SIGTERM: exit 130, nothing left beside: %d %r %r" % (p.returncode, err, leftovers(out)))
        check(not os.path.exists(os.path.join(out, "www", "1.1.0")), "SIGTERM: 1.1.0's folder is removed")
        check(not temp_folders(), "SIGTERM: its temporary folder is removed")
    else:
        for d in temp_folders():  # a killed process cleans nothing
            shutil.rmtree(d)
    check(builds_named(out, public) == (1, {"app-linux": "1.0.0"}), "%s: the manifest is as it was" % how)
    p = publish(source, out, key, "1.1.0", ["linux=" + big])
    _, err = p.communicate(timeout=300)
    check(p.returncode == 0, "%s: the rerun of 1.1.0 succeeds: %r" % (how, err))
    if how == "SIGKILL":
        check("removed the" in err, "SIGKILL: the rerun says it removed what was left: %r" % err)
    check(builds_named(out, public) == (2, {"app-linux": "1.1.0"}) and not leftovers(out),
          "%s: the rerun is published whole: %r" % (how, leftovers(out)))
    print("%s in the write phase: nothing left, and the rerun publishes" % how, flush=True)


# Runs inside a mount namespace of its own: a tmpfs too small for the
# release, then the same folder on a larger one.
FULL_DISK = r'''
set -u
out="$1"; shift
mkdir -p "$out" && mount -t tmpfs -o size=32m tmpfs "$out" || exit 77
"$@" --version 1.0.0 --file linux="$SMALL"; echo "first=$?"
"$@" --version 1.1.0 --file linux="$BIG" 2>"$out.err"; echo "full=$?"
echo "left=$(find "$out" -name '*.publish-*' -o -path '*/publisher/unfinished' | wc -l)"
echo "www=$(ls "$out/www" | tr '\n' ' ')"
mount -o remount,size=200m "$out"
"$@" --version 1.1.0 --file linux="$BIG"; echo "rerun=$?"
cp "$out/www/channel/stable.json" "$out.manifest"
'''


def full_disk(source, work, key, public):
    out = os.path.join(work, "full")
    env = dict(os.environ, SMALL=random_file(os.path.join(work, "small"), 1 << 20),
               BIG=random_file(os.path.join(work, "big-full"), 40 << 20), TMPDIR=TMP)
    cmd = [sys.executable, os.path.join(source, "tools", "publish"), "--channel", "stable.json", "--key", key,
           "--program", "app", "--out", out, "--patches", "0"]
    p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", FULL_DISK, "sh", out] + cmd,
                       capture_output=True, text=True, env=env, timeout=300)
    got = dict(l.split("=", 1) for l in p.stdout.splitlines() if "=" in l)
    if not check(p.returncode != 77 and "first" in got,
                 "a tmpfs in a mount namespace (unshare -m, as root): %r" % (p.stdout + p.stderr)):
        return
    err = open(out + ".err").read()
    check(got.get("first") == "0" and got.get("full") == "1" and "No space left on device" in err,
          "on a full disk the publish fails naming it: %r %r" % (got, err))
    # The build it was writing when the disk filled, by its path.
    named = os.path.join(out, "www", "1.1.0", "app-linux")
    check("publish: %s: No space left on device;" % named in err,
          "the full disk's message names the file, %s: %r" % (named, err))
    check(got.get("left") == "0" and got.get("www", "").split() == ["1.0.0", "channel", "log"],
          "the full disk's publish leaves nothing in www/: %r" % got)
    check(got.get("rerun") == "0", "on a larger disk the rerun succeeds: %r" % got)
    m = channel.read_verified(out + ".manifest", [public], "app")
    check(m["serial"] == 2 and m["builds"]["app-linux"]["version"] == "1.1.0", "the rerun is in the manifest")
    check(not temp_folders(), "the failed publish removed its temporary folder")
    print("a full disk in the write phase: named, nothing left, and the rerun publishes", flush=True)


def manifest_gone(source, work, key, public):
    """A channel published here before whose served manifest is gone is
    refused in one line, with nothing written: starting again at serial 1
    would strand every copy past it."""
    out = os.path.join(work, "gone")
    first = random_file(os.path.join(work, "gone-first"), 1 << 16)
    p = publish(source, out, key, "1.0.0", ["linux=" + first])
    p.communicate(timeout=120)
    manifest = os.path.join(out, "www", "channel", "stable.json")
    os.rename(manifest, manifest + ".away")
    before = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
    p = publish(source, out, key, "1.1.0", ["linux=" + random_file(os.path.join(work, "gone-next"), 1 << 16)])
    got, err = p.communicate(timeout=120)
    after = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
    lines = err.strip().splitlines()
    check(p.returncode == 2 and len(lines) == 1 and "is missing" in lines[0] and not got,
          "a missing manifest is refused in one line: exit %d, %r %r" % (p.returncode, got, err))
    check(before == after, "nothing is written: %r" % sorted(set(after) ^ set(before)))
    print("a channel whose manifest is gone: refused, nothing written", flush=True)


def refresh(source, out, key, *extra):
    return subprocess.run([sys.executable, os.path.join(source, "tools", "publish"), "--channel", "stable.json",
                           "--key", key, "--out", out, "--refresh", "--program", "app"] + list(extra),
                          capture_output=True, text=True, env=dict(os.environ, TMPDIR=TMP))


def snapshot(top):
    got = {}
    for d, _, names in os.walk(top):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                got[os.path.relpath(os.path.join(d, n), top)] = f.read()
    return got


def only_its_own(source, work, key, public):
    """The publisher signs again only the manifest it last wrote: its own
    older manifest put back after a halt, or one signed by another key, is
    refused in one line with nothing written, by a refresh and by a new
    release; --restore signs from its record instead."""
    out = os.path.join(work, "record")
    p = publish(source, out, key, "1.0.0", ["linux=" + random_file(os.path.join(work, "rec-1"), 1 << 16)])
    p.communicate(timeout=120)
    manifest = os.path.join(out, "www", "channel", "stable.json")
    with open(manifest, "rb") as f:
        before_halt = f.read()
    halted = refresh(source, out, key, "--halt")
    check(halted.returncode == 0, "the halt: %r" % halted.stderr)
    other_key, other_pub = os.path.join(work, "other.pem"), os.path.join(work, "other.pub.pem")
    channel.generate_key(other_key, other_pub)
    payload = channel.manifest("app", 9, datetime.datetime(2099, 1, 1, tzinfo=datetime.timezone.utc),
                               {"app-linux": channel.entry("6.6.6", "../6.6.6/app-linux", b"theirs")})
    theirs = channel.envelope_bytes(channel.envelope(payload, [other_key]))
    for what, data in (("the publisher's own, from before the halt", before_halt), ("another key's", theirs)):
        with open(manifest, "wb") as f:
            f.write(data)
        before = snapshot(out)
        for how, p in (("a refresh", refresh(source, out, key)),
                       ("a new release", publish(source, out, key, "1.1.0",
                                                 ["linux=" + random_file(os.path.join(work, "rec-2"), 1 << 16)]))):
            if isinstance(p, subprocess.Popen):
                got, err = p.communicate(timeout=120)
                code = p.returncode
            else:
                got, err, code = p.stdout, p.stderr, p.returncode
            lines = err.strip().splitlines()
            check(code == 2 and len(lines) == 1 and "not the manifest this publisher last wrote" in lines[0]
                  and not got, "%s of %s manifest is refused in one line: %d %r %r" % (how, what, code, got, err))
            check(snapshot(out) == before, "%s of %s manifest writes nothing" % (how, what))
    restored = refresh(source, out, key, "--restore")
    check(restored.returncode == 0, "--restore signs from the record: %r" % restored.stderr)
    m = channel.read_verified(manifest, [public], "app")
    check(m["serial"] == 3 and m["builds"]["app-linux"].get("rollout") == {"percent": 0},
          "the restored manifest follows the halt, at serial 3: %r" % m)
    print("only the manifest it last wrote is signed again; --restore signs from its record", flush=True)


def rotated_away(source, work):
    """After a rotation from a leaked key L to N, a manifest signed with L
    (naming the thief's build) is never signed again with N: refused in one
    line, with nothing written, whether it is put in the served folder
    alone or in the publisher's record as well, since the keys trusted are
    those the current builds pin (N), not every key recorded."""
    out = os.path.join(work, "rotated")
    leaked, leaked_pub = os.path.join(work, "leaked.pem"), os.path.join(work, "leaked.pub.pem")
    new, new_pub = os.path.join(work, "new.pem"), os.path.join(work, "new.pub.pem")
    channel.generate_key(leaked, leaked_pub)
    channel.generate_key(new, new_pub)
    p = publish(source, out, leaked, "1.0.0", ["linux=" + random_file(os.path.join(work, "rot-1"), 1 << 16)],
                extra=["--next-key", new])
    p.communicate(timeout=120)
    p = publish(source, out, new, "1.1.0", ["linux=" + random_file(os.path.join(work, "rot-2"), 1 << 16)])
    _, err = p.communicate(timeout=120)
    check(p.returncode == 0, "the release signed with the next key: %r" % err)
    payload = channel.manifest("app", 9, datetime.datetime(2099, 1, 1, tzinfo=datetime.timezone.utc),
                               {"app-linux": channel.entry("6.6.6", "../6.6.6/app-linux", b"theirs")})
    theirs = channel.envelope_bytes(channel.envelope(payload, [leaked]))
    manifest = os.path.join(out, "www", "channel", "stable.json")
    for where in (["www"], ["www", "record"]):
        with open(manifest, "wb") as f:
            f.write(theirs)
        if "record" in where:
            with open(os.path.join(out, "publisher", "stable.last.json"), "wb") as f:
                f.write(theirs)
        before = snapshot(out)
        # --restore from the publisher's own record is its way back; only a
        # record of the thief's is refused there too.
        for flags in ([], ["--restore"]) if "record" in where else ([],):
            got = refresh(source, out, new, *flags)
            lines = got.stderr.strip().splitlines()
            check(got.returncode == 2 and len(lines) == 1 and not got.stdout,
                  "the leaked key's manifest (in %s) refreshed%s: refused in one line: %d %r"
                  % (" and ".join(where), " from the record" if flags else "", got.returncode, got.stderr))
            check(snapshot(out) == before, "the leaked key's manifest (in %s): nothing written" % " and ".join(where))
    check("no signature on it verifies under a key the channel's builds pin" in got.stderr,
          "the record signed by the key rotated away is refused for its key: %r" % got.stderr)
    print("a manifest of a key rotated away: never signed again", flush=True)


def files_of_their_system(source, work, key):
    """A --file that is not an x86-64 executable of the system it is given
    for is refused in one line, before anything is written."""
    text = os.path.join(work, "notes.txt")
    with open(text, "w") as f:
        f.write("not a program\n")
    elf = random_file(os.path.join(work, "an-elf"), 1 << 16)
    macho = random_file(os.path.join(work, "a-macho"), 1 << 16, MACHO)
    cases = [("a text file", "linux=" + text, False), ("/etc/hostname", "linux=/etc/hostname", False),
             ("a Linux ELF given as darwin", "darwin=" + elf, False), ("a Mach-O given as linux", "linux=" + macho, False),
             ("a Mach-O given as darwin", "darwin=" + macho, True), ("an ELF given as linux", "linux=" + elf, True)]
    for what, given, ok in cases:
        if given.endswith("/etc/hostname") and not os.path.isfile("/etc/hostname"):
            continue
        out = os.path.join(work, "system-" + what.replace(" ", "-").replace("/", ""))
        p = publish(source, out, key, "1.0.0", [given])
        got, err = p.communicate(timeout=120)
        if ok:
            check(p.returncode == 0, "%s is published: %r" % (what, err))
        else:
            lines = err.strip().splitlines()
            check(p.returncode == 2 and len(lines) == 1 and "is not a" in lines[0] and not os.path.exists(out),
                  "%s is refused in one line, with nothing written: %d %r" % (what, p.returncode, err))
    print("a --file of another system, or no program at all: refused", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qm-publish-faults-")
    try:
        key, public = os.path.join(work, "key.pem"), os.path.join(work, "key.pub.pem")
        channel.generate_key(key, public)
        concurrent(a.source, work, key, public)
        interrupted(a.source, work, key, public, "SIGTERM")
        interrupted(a.source, work, key, public, "SIGKILL")
        full_disk(a.source, work, key, public)
        manifest_gone(a.source, work, key, public)
        only_its_own(a.source, work, key, public)
        rotated_away(a.source, work)
        files_of_their_system(a.source, work, key)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(TMP, ignore_errors=True)
    return summary("publish faults")


if __name__ == "__main__":
    sys.exit(main())
