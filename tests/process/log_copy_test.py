#!/usr/bin/env python3
"""A channel copy with its log on (QUILLMARSH_CHANNEL_LOG, two pinned
witnesses, both needed), against nginx, the real publisher and two
tools/witness run by the test on 127.0.0.1:

- a manifest signed with the channel's key but not the log's entry at its
  log_index is refused: the copy reads the log, and never fetches the
  build it names (the server's log);
- a checkpoint without the witnesses' cosignatures is refused the same
  way; once the cosigned one is back, the copy takes the logged release
  (1.1.0) and restarts into it, and its state holds that checkpoint;
- a holder of the key publishes 1.2.0 from a copy of the publisher's
  folder, logged and witnessed: the copy takes it (fetches the build), its
  state's checkpoint is the one served, and `tools/publish --audit` of that
  log names the entry the publisher never wrote;
- shown the publisher's own log again (smaller than the one it took)
  beside a new manifest signed with the key, the copy refuses it, fetches
  nothing, and says so once on standard error.

Usage: log_copy_test.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...]
"""
import base64
import datetime
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (STATE_HOME, Run, Serve, Witness, banner, build_channel_program, check,  # noqa: E402
                     copy_program, free_port, no_proxy_env, summary, test_line, update_arguments)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import channel  # noqa: E402
import layout  # noqa: E402

OLD, NEW, SPLIT = "1.0.0", "1.1.0", "1.2.0"
ORIGIN = "quillmarsh.log/%s/stable" % layout.PROGRAM
OS = layout.host_os()
BUILD = layout.build_name(OS)
ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + (62).to_bytes(2, "little")


class Host:
    """The channel's host: one folder's www/ served by nginx on the port the
    copies were built with; another folder's served in its place on demand."""

    def __init__(self, source, port):
        self.source, self.port, self.server, self.seen = source, port, None, []

    def serve(self, www):
        self.stop()
        self.server = Serve(self.source, www, self.port)
        check(self.server.ready.wait(20) and self.server.proc.poll() is None,
              "tools/serve did not start: %r" % self.server.log)

    def stop(self):
        if self.server is not None:
            self.server.stop()
            self.seen += self.server.log
            self.server = None

    def requests(self, path):
        lines = self.seen + (self.server.log if self.server is not None else [])
        return sum(1 for line in lines if '"GET %s HTTP/1.1"' % path in line)


def publish(source, out, key, *flags):
    return subprocess.run([sys.executable, os.path.join(source, "tools", "publish"), "--channel", "stable.json",
                           "--out", out, "--program", layout.PROGRAM, "--patches", "0", "--key", key] + list(flags),
                          capture_output=True, text=True, timeout=180)


def checkpoint_of(out):
    """(size, root bytes) of the checkpoint served from `out`."""
    with open(os.path.join(out, "www", "log", "checkpoint")) as f:
        lines = f.read().split("\n")
    return int(lines[1]), base64.b64decode(lines[2])


def state_log():
    """The log checkpoint in the one copy's state file: (origin, size, root)."""
    files = glob.glob(os.path.join(STATE_HOME, layout.PROGRAM, "*.json"))
    if not check(len(files) == 1, "one state file: %r" % files):
        return None
    with open(files[0]) as f:
        log = json.load(f).get("log", {})
    return log.get("origin"), log.get("size"), bytes.fromhex(log.get("root", ""))


def wait_until(cond, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


def main():
    args = update_arguments().parse_args()
    work = tempfile.mkdtemp(prefix="qm-logcopy-")
    os.chmod(work, 0o755)
    witnesses, host, run = [], None, None
    try:
        key, pub = os.path.join(work, "k.pem"), os.path.join(work, "k.pub.pem")
        channel.generate_key(key, pub)
        witnesses = [Witness(args.source, work, name, ORIGIN, pub) for name in ("w1", "w2")]
        port = free_port()
        base = "http://127.0.0.1:%d" % port
        url = base + "/channel/stable.json"
        log_args = ["-DQUILLMARSH_CHANNEL_LOG=ON",
                    "-DQUILLMARSH_LOG_WITNESSES=" + ";".join(w.pub for w in witnesses),
                    "-DQUILLMARSH_LOG_WITNESS_THRESHOLD=2"]
        builds = {}

        def build(version):
            builds[version] = build_channel_program(args.source, os.path.join(work, "build-" + version), version,
                                                    url, [pub], extra=list(args.cmake_arg) + log_args, strip=True)
        threads = [threading.Thread(target=build, args=(v,)) for v in (OLD, NEW)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if not check(set(builds) == {OLD, NEW}, "both copies build"):
            return summary("log copy")
        out = os.path.join(work, "out")
        witnessed = []
        for w in witnesses:
            witnessed += ["--witness", "%s=%s" % (w.url, w.pub)]
        p = publish(args.source, out, key, "--version", OLD, "--file", "%s=%s" % (OS, builds[OLD]),
                    "--base-url", base, *witnessed)
        check(p.returncode == 0, "%s is published, logged and witnessed: %s" % (OLD, p.stderr))

        # A manifest signed with the channel's key, naming NEW, whose
        # log_index is the log's one entry: OLD's, not it.
        manifest_path = os.path.join(out, "www", "channel", "stable.json")
        with open(manifest_path, "rb") as f:
            logged = f.read()
        os.makedirs(os.path.join(out, "www", "forged"))
        with open(builds[NEW], "rb") as f:
            new_bytes = f.read()
        with open(os.path.join(out, "www", "forged", BUILD), "wb") as f:
            f.write(new_bytes)
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
        payload = channel.manifest(layout.PROGRAM, 1000, expires,
                                   {BUILD: channel.entry(NEW, base + "/forged/" + BUILD, new_bytes)}, log_index=0)
        with open(manifest_path, "wb") as f:
            f.write(channel.envelope_bytes(channel.envelope(payload, [key])))
        host = Host(args.source, port)
        host.serve(os.path.join(out, "www"))

        exe = os.path.join(work, "copy", layout.PROGRAM)
        os.makedirs(os.path.dirname(exe))
        copy_program(builds[OLD], exe, 0o755)
        run = Run("copy", "./" + layout.PROGRAM, exe, os.path.dirname(exe), no_proxy_env())
        check(run.wait_for(test_line(OLD), 3, timeout=60), "the copy checks three times: %r" % run.text())
        check(host.requests("/log/checkpoint") >= 2, "the copy reads the log's checkpoint: %r" % host.server.log)
        check(host.requests("/forged/" + BUILD) == 0, "the manifest in no log: its build is never fetched")
        shutil.rmtree(os.path.join(out, "www", "forged"))

        # NEW, logged; served first with a checkpoint that has lost its
        # witnesses' lines (the channel's signature kept).
        host.stop()
        with open(manifest_path, "wb") as f:
            f.write(logged)
        p = publish(args.source, out, key, "--version", NEW, "--file", "%s=%s" % (OS, builds[NEW]),
                    "--base-url", base, *witnessed)
        check(p.returncode == 0, "%s is published, logged and witnessed: %s" % (NEW, p.stderr))
        checkpoint = os.path.join(out, "www", "log", "checkpoint")
        with open(checkpoint) as f:
            cosigned = f.read()
        note, _, lines = cosigned.rpartition("\n\n")
        check(sum(1 for l in lines.splitlines() if "quillmarsh-witness/" in l) == 2,
              "the served checkpoint carries two cosignatures: %r" % cosigned)
        with open(checkpoint, "w") as f:
            f.write(note + "\n\n" + "".join(l + "\n" for l in lines.splitlines() if "quillmarsh-witness/" not in l))
        new_path = "/" + layout.build_path(NEW, OS)
        host.serve(os.path.join(out, "www"))
        checks = run.text().count(test_line(OLD))
        check(run.wait_for(test_line(OLD), checks + 2, timeout=60), "the copy checks twice more: %r" % run.text())
        check(host.requests(new_path) == 0, "a checkpoint without the witnesses' cosignatures: nothing fetched")
        with open(checkpoint, "w") as f:
            f.write(cosigned)
        took = run.wait_for(test_line(NEW), 1, timeout=60)
        check(took and banner(NEW)[0] in run.text(), "the copy takes the logged %s: %r" % (NEW, run.text()))
        check(host.requests(new_path) >= 1 and host.requests("/log/tile/0/000.p/2") >= 1,
              "the logged build is fetched, its entry proved from the log's tile")
        size, root = checkpoint_of(out)
        check(state_log() == (ORIGIN, size, root) and size == 2,
              "the copy's state keeps the checkpoint it took: %r, served (%d, %s)" % (state_log(), size, root.hex()))

        # The split view: 1.2.0 from a copy of the publisher's folder,
        # logged and witnessed (the witnesses saw size 2; 3 extends it).
        host.stop()
        evil = os.path.join(work, "evil")
        shutil.copytree(out, evil, symlinks=True)
        split_build = os.path.join(work, "split-" + SPLIT)
        with open(split_build, "wb") as f:
            f.write(ELF + os.urandom(2048))
        p = publish(args.source, evil, key, "--version", SPLIT, "--file", "%s=%s" % (OS, split_build),
                    "--base-url", base, *witnessed)
        check(p.returncode == 0, "the key holder's %s is published and witnessed: %s" % (SPLIT, p.stderr))
        host.serve(os.path.join(evil, "www"))
        split_path = "/" + layout.build_path(SPLIT, OS)
        check(wait_until(lambda: host.requests(split_path) >= 1, 60),
              "the copy takes the split view's %s (fetches its build)" % SPLIT)
        size, root = checkpoint_of(evil)
        check(wait_until(lambda: state_log() == (ORIGIN, size, root), 10) and size == 3,
              "the copy's state holds the split view's checkpoint: %r, served (%d, %s)"
              % (state_log(), size, root.hex()))
        audit = subprocess.run([sys.executable, os.path.join(args.source, "tools", "publish"), "--channel",
                                "stable.json", "--out", out, "--audit"], capture_output=True, text=True, timeout=60)
        check(audit.returncode == 1 and "audit    entry %d never written by this publisher" % (size - 1) in audit.stdout
              and "%s %s" % (BUILD, SPLIT) in audit.stdout,
              "the audit of what the copy was shown names entry %d: %r %r" % (size - 1, audit.stdout, audit.stderr))

        # A host whose log was rolled back to the publisher's own, 2
        # entries, below the 3 taken, beside the split view's manifest.
        host.stop()
        rolled = os.path.join(work, "rolled")
        shutil.copytree(os.path.join(evil, "www"), rolled, symlinks=True)
        shutil.rmtree(os.path.join(rolled, "log"))
        shutil.copytree(os.path.join(out, "www", "log"), os.path.join(rolled, "log"), symlinks=True)
        # Beside it a new manifest signed with the key (the one in force
        # would only be answered 304), for a build at an address of its own.
        os.makedirs(os.path.join(rolled, "forged"))
        shutil.copyfile(split_build, os.path.join(rolled, "forged", BUILD))
        with open(split_build, "rb") as f:
            payload = channel.manifest(layout.PROGRAM, 2000, expires,
                                       {BUILD: channel.entry("1.3.0", base + "/forged/" + BUILD, f.read())},
                                       log_index=1)
        with open(os.path.join(rolled, "channel", "stable.json"), "wb") as f:
            f.write(channel.envelope_bytes(channel.envelope(payload, [key])))
        host.serve(rolled)
        fetched = host.requests(new_path) + host.requests(split_path) + host.requests("/forged/" + BUILD)
        before = len(run.lines)
        check(wait_until(lambda: sum(1 for _, l in run.lines[before:] if l.startswith("[test]")) >= 3, 60),
              "the copy checks three times against the smaller log: %r" % run.text()[before:])
        check(host.requests(new_path) + host.requests(split_path) + host.requests("/forged/" + BUILD) == fetched,
              "nothing fetched beside the smaller log")
        check(state_log() == (ORIGIN, size, root), "the state keeps the larger checkpoint: %r" % (state_log(),))
    finally:
        if run is not None:
            run.stop()
            said = [l for l in run.stderr.decode(errors="replace").splitlines() if "the channel's log:" in l]
            check(len(said) == 1 and "shrank from 3 to 2" in said[0],
                  "the smaller log is said once, named: %r" % said)
        if host is not None:
            host.stop()
        for w in witnesses:
            w.stop()
        shutil.rmtree(work, ignore_errors=True)
    return summary("log copy")


if __name__ == "__main__":
    sys.exit(main())
