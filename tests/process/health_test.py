#!/usr/bin/env python3
"""A rollout that halts itself, against real processes, nginx and the
real publisher: copies of a channel build at different paths meet a
release rolled out to 20%. The copies inside try it on probation and
report how that ended (GET .../channel/health/<version>/<outcome>);
tools/publish --watch reads nginx's access log.

- A release that dies at start: the copies inside roll it back and report;
  the watcher, with --min-reports 3, halts it (the next serial, 0%), and
  no copy outside the first share ever fetches it.
- A healthy release: its copies report ok, and the watcher halts nothing
  until it is ended (Ctrl+C).

Which copies are inside is worked out here from their buckets (SHA-256
over the machine's id, the copy's path and the version), and the paths
are chosen so that a known number is.

Usage: health_test.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (UPDATE, Run, Serve, build_channel_program, check, copy_program, free_port,  # noqa: E402
                     holds, no_proxy_env, summary, update_arguments)
from rollout_test import bucket  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import channel  # noqa: E402
import layout  # noqa: E402

OLD, NEW = "1.0.0", "1.1.0"
PERCENT = 20
ROLLBACK = "[rollback] " + NEW


class Keys:
    """The channel's key and address, the same for each release the test
    publishes, so that one build of OLD follows every one of them."""

    def __init__(self, args, work):
        self.args, self.work = args, work
        self.key, self.pub = os.path.join(work, "k.pem"), os.path.join(work, "k.pub.pem")
        channel.generate_key(self.key, self.pub)
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        self.url = self.base + "/channel/stable.json"

    def program(self, version):
        return build_channel_program(self.args.source, os.path.join(self.work, "build-" + version), version,
                                     self.url, [self.pub], extra=self.args.cmake_arg, strip=True)


class Channel:
    """One release on nginx, its publisher's folder, and its copies."""

    def __init__(self, args, keys, work, name):
        self.args, self.dir = args, os.path.join(work, name)
        os.makedirs(self.dir)
        os.chmod(work, 0o755)
        os.chmod(self.dir, 0o755)
        self.out = os.path.join(self.dir, "out")
        self.key, self.pub, self.port, self.base = keys.key, keys.pub, keys.port, keys.base
        self.log = os.path.join(self.dir, "access.log")
        self.server = None
        self.watcher = None
        self.runs = {}

    def publish(self, *flags):
        return subprocess.run([os.path.join(self.args.source, "tools", "publish"), "--channel", "stable.json",
                               "--key", self.key, "--out", self.out] + list(flags), capture_output=True, text=True)

    def release(self, build):
        p = self.publish("--version", NEW, "--program", layout.PROGRAM, "--file", "%s=%s" % (layout.host_os(), build),
                         "--base-url", self.base, "--rollout", str(PERCENT), "--patches", "0")
        check(p.returncode == 0, "%s: the release is published: %s" % (self.dir, p.stderr))
        self.server = Serve(self.args.source, os.path.join(self.out, "www"), self.port,
                            ["--access-log", self.log])
        check(self.server.ready.wait(20) and self.server.proc.poll() is None,
              "tools/serve did not start: %r" % self.server.log)

    def watch(self):
        self.watcher = subprocess.Popen([os.path.join(self.args.source, "tools", "publish"), "--channel", "stable.json",
                                         "--key", self.key, "--out", self.out, "--watch", self.log,
                                         # Every copy here reports from 127.0.0.1.
                                         "--min-reports", "3", "--count-every-report"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def copies(self, old, inside, outside):
        """Starts `inside` copies whose bucket for NEW is under PERCENT, and
        `outside` copies whose bucket is not. Returns {index: inside}."""
        chosen = {}
        for k in range(1000):
            if len(chosen) == inside + outside:
                break
            exe = os.path.join(self.dir, "copies", "at path %03d" % k, layout.PROGRAM)
            is_in = bucket(exe, NEW) < PERCENT
            if sum(1 for v in chosen.values() if v[1] == is_in) < (inside if is_in else outside):
                chosen[k] = (exe, is_in)
        check(len(chosen) == inside + outside, "paths for %d copies inside and %d outside" % (inside, outside))
        env = no_proxy_env()
        for k, (exe, _) in chosen.items():
            os.makedirs(os.path.dirname(exe))
            copy_program(old, exe, 0o755)
            self.runs[k] = (exe, Run("copy %d" % k, "./" + layout.PROGRAM, exe, os.path.dirname(exe), env))
        return {k: is_in for k, (_, is_in) in chosen.items()}

    def requests(self, path):
        return sum(1 for line in self.server.log if '"GET %s HTTP/1.1"' % path in line)

    def reports(self, outcome):
        return self.requests("/channel/health/%s/%s" % (NEW, outcome))

    def manifest(self):
        return channel.read_verified(os.path.join(self.out, "www", "channel", "stable.json"), [self.pub],
                                     layout.PROGRAM)

    def stop(self):
        for _, r in self.runs.values():
            r.stop()
        if self.watcher and self.watcher.poll() is None:
            self.watcher.kill()
            self.watcher.wait()
        if self.server:
            self.server.stop()


def wait_until(what, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.1)
    return what()


def dies_at_start(work):
    """An x86-64 executable of this system that exits 3 at once: what a
    release that crashes at start looks like to its parent."""
    src, exe = os.path.join(work, "dies.cpp"), os.path.join(work, "dies")
    with open(src, "w") as f:
        f.write("int main() { return 3; }\n")
    subprocess.run([os.environ.get("CXX", "c++"), "-O1", "-o", exe, src], check=True)
    return exe


def broken_release(args, keys, old, work):
    c = Channel(args, keys, work, "broken")
    try:
        c.release(dies_at_start(work))
        build_path = "/" + layout.build_path(NEW, layout.host_os())
        c.watch()
        inside = c.copies(old, 6, 24)
        try:
            out, err = c.watcher.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            c.watcher.kill()
            out, err = c.watcher.communicate()
        check(c.watcher.returncode == 0 and "halting  %s" % NEW in out and "halted   serial 2 verified" in out,
              "the watcher halts the release and exits 0: %r %r" % (out, err))
        check(err == "", "the watcher writes nothing on stderr: %r" % err)
        m = c.manifest()
        entry = m["builds"][layout.build_name(layout.host_os())]
        check(m["serial"] == 2 and entry.get("rollout") == {"percent": 0} and entry["version"] == NEW,
              "the halt is the next serial at 0%%: %r" % m)
        # A few more checks of every copy, under the halt.
        time.sleep(4)
        tried = {k for k, (_, r) in c.runs.items() if UPDATE in r.text()}
        check(tried and tried <= {k for k, v in inside.items() if v},
              "only copies inside the first share try the release: %r, inside %r" %
              (sorted(tried), sorted(k for k, v in inside.items() if v)))
        check(c.requests(build_path) == len(tried),
              "the build is fetched once by each copy that tried it, by no other: %d fetches, %d copies" %
              (c.requests(build_path), len(tried)))
        check(c.reports("rolled-back") == len(tried) >= 3 and c.reports("ok") == 0,
              "each copy that tried it reports rolled-back, once: %d reports, %d copies" %
              (c.reports("rolled-back"), len(tried)))
        old_bytes = open(old, "rb").read()
        for k in tried:
            exe, r = c.runs[k]
            check(ROLLBACK in r.text() and holds(exe, old_bytes), "copy %d rolled back to its own bytes" % k)
        print("broken release: %d of %d copies inside, %d tried it, halted after %s" %
              (sum(inside.values()), len(inside), len(tried),
               [l for l in out.splitlines() if l.startswith("reports")][-1:]), flush=True)
    finally:
        c.stop()


def healthy_release(args, keys, old, work):
    c = Channel(args, keys, work, "healthy")
    try:
        new = keys.program(NEW)
        c.release(new)
        c.watch()
        inside = c.copies(old, 4, 6)
        n_in = sum(inside.values())
        reported = wait_until(lambda: c.reports("ok") >= n_in, 60)
        check(reported, "each copy inside reports ok: %d of %d" % (c.reports("ok"), n_in))
        time.sleep(1.5)  # the watcher has read them
        check(c.watcher.poll() is None, "the watcher halts nothing")
        c.watcher.send_signal(signal.SIGINT)
        out, err = c.watcher.communicate(timeout=20)
        check(c.watcher.returncode == 0 and "reports  %s: %d ok, 0 rolled back" % (NEW, n_in) in out and
              "ended: %s not halted" % NEW in out and "Traceback" not in out + err,
              "Ctrl+C ends the watcher cleanly, the release not halted: %r %r" % (out, err))
        m = c.manifest()
        check(m["serial"] == 1 and m["builds"][layout.build_name(layout.host_os())].get("rollout") ==
              {"percent": PERCENT}, "the healthy release stays at %d%%: %r" % (PERCENT, m))
        new_bytes = open(new, "rb").read()
        for k, is_in in inside.items():
            exe, r = c.runs[k]
            with open(exe, "rb") as f:
                took = f.read() == new_bytes
            check(took == is_in and c.reports("rolled-back") == 0,
                  "copy %d %s the release" % (k, "took" if is_in else "never took"))
        print("healthy release: %d of %d copies took it and reported ok; not halted" % (n_in, len(inside)),
              flush=True)
    finally:
        c.stop()


def main():
    args = update_arguments().parse_args()
    work = tempfile.mkdtemp(prefix="qm-health-")
    try:
        keys = Keys(args, work)
        old = keys.program(OLD)
        broken_release(args, keys, old, work)
        healthy_release(args, keys, old, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("health")


if __name__ == "__main__":
    sys.exit(main())
