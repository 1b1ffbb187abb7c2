#!/usr/bin/env python3
"""tools/publish's rollout schedule and its watcher, with an embedder's
files (--program --file), so that nothing is compiled:

- --rollout-steps writes a signed schedule from the moment of signing, on
  a release and on --refresh; --halt replaces it with 0%; schedules that
  do not rise, and flags that do not go with it, are refused;
- the watcher's refusals: one line each, exit 2, nothing written;
- a log that grows with lines of every kind (unreadable ones, other
  traffic, reports of another version, channel, method or with a query,
  and lines cut in two by the writer): only the channel's own reports of
  its current release count, the unreadable lines are counted, and the
  release is halted exactly when the reports first pass the bounds;
- a log rotated under the watcher is read from its start again;
- 200 ok reports from one address beside 10 rolled-back ones from ten
  addresses: halted, each address counted once per version and outcome;
  with --count-every-report, 4.8% rolled back, not halted.

Usage: watch_test.py --source DIR
"""
import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import check, summary  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import channel  # noqa: E402

ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + (62).to_bytes(2, "little")
BASE = "http://127.0.0.1:8080/bucket"
PREFIX = "/bucket/channel/health/"


ADDRESSES = iter(range(1, 1 << 16))


def line(path, method="GET", status=404, address=None):
    """A combined-format line, from `address`, else from a client address
    of its own (all of one length, so that a line cut in two joins with
    another's end)."""
    address = address or "2001:db8::%04x" % next(ADDRESSES)
    return '%s - - [24/Dec/2026:10:00:00 +0000] "%s %s HTTP/1.1" %d 153 "-" "-"\n' % (address, method, path, status)


class Channel:
    def __init__(self, source, work):
        self.source, self.work = source, work
        self.out = os.path.join(work, "out")
        self.key, self.pub = os.path.join(work, "k.pem"), os.path.join(work, "k.pub.pem")
        channel.generate_key(self.key, self.pub)
        self.build = os.path.join(work, "app-linux")
        with open(self.build, "wb") as f:
            f.write(ELF + os.urandom(4096))

    def argv(self, *flags):
        return [sys.executable, os.path.join(self.source, "tools", "publish"), "--channel", "stable.json",
                "--out", self.out] + list(flags)

    def publish(self, *flags):
        return subprocess.run(self.argv(*flags), capture_output=True, text=True)

    def release(self, version, *flags):
        p = self.publish("--key", self.key, "--version", version, "--program", "app", "--file",
                         "linux=" + self.build, "--base-url", BASE, "--patches", "0", *flags)
        check(p.returncode == 0, "release %s %r: %s" % (version, flags, p.stderr))
        return p

    def manifest(self):
        return channel.read_verified(os.path.join(self.out, "www", "channel", "stable.json"), [self.pub], "app")

    def rollout(self):
        return self.manifest()["builds"]["app-linux"].get("rollout")

    def listing(self):
        return sorted((d, f, os.path.getsize(os.path.join(d, f))) for d, _, fs in os.walk(self.out) for f in fs)


def near_now(text):
    when = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    return abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) < 120


def schedules(c):
    c.release("1.0.0", "--rollout-steps", "0:5,24:25,72:100")
    r = c.rollout()
    check(r is not None and r.get("steps") == [[0, 5], [24, 25], [72, 100]] and near_now(r.get("start", "")) and
          "percent" not in r, "a release's schedule, from the signing on: %r" % r)
    p = c.publish("--key", c.key, "--program", "app", "--refresh", "--rollout-steps", "0:50,6:100")
    r = c.rollout()
    check(p.returncode == 0 and r.get("steps") == [[0, 50], [6, 100]] and near_now(r["start"]) and
          "from %s: 50%% at 0 h, 100%% at 6 h" % r["start"] in p.stdout,
          "--refresh --rollout-steps replaces the schedule: %r %r" % (r, p.stdout))
    p = c.publish("--key", c.key, "--program", "app", "--refresh", "--halt")
    check(p.returncode == 0 and c.rollout() == {"percent": 0}, "a halt replaces a schedule with 0%%: %r %s" %
          (c.rollout(), p.stderr))
    before = c.listing()
    for what, flags in [("hours that fall", ["--refresh", "--rollout-steps", "24:5,0:25"]),
                        ("percents that fall", ["--refresh", "--rollout-steps", "0:25,24:5"]),
                        ("the same hour twice", ["--refresh", "--rollout-steps", "0:5,0:25"]),
                        ("a percent over 100", ["--refresh", "--rollout-steps", "0:5,24:101"]),
                        ("not HOURS:PERCENT", ["--refresh", "--rollout-steps", "0-5"]),
                        ("a fraction", ["--refresh", "--rollout-steps", "0.5:5"]),
                        ("past ten years", ["--refresh", "--rollout-steps", "87601:5"]),
                        ("0% for ever", ["--refresh", "--rollout-steps", "0:0"]),
                        ("0% for ever, from a later hour", ["--refresh", "--rollout-steps", "24:0"]),
                        ("0% for ever, on a release", ["--version", "9.0.0", "--file", "linux=" + c.build,
                                                       "--rollout-steps", "0:0"]),
                        ("beside --rollout", ["--refresh", "--rollout-steps", "0:5", "--rollout", "5"]),
                        ("beside --halt", ["--refresh", "--rollout-steps", "0:5", "--halt"]),
                        ("with --cosign", ["--cosign", "--rollout-steps", "0:5"])]:
        p = c.publish("--key", c.key, "--program", "app", *flags)
        lines = p.stderr.strip().splitlines()
        check(p.returncode == 2 and len(lines) == 1 and lines[0].startswith("publish: refused: --rollout-steps"),
              "%s: refused in one line: %r" % (what, p.stderr))
    check(c.listing() == before, "the refusals wrote nothing")


def refusals(c, log):
    os.makedirs(os.path.join(c.work, "fresh"))
    fresh = Channel(c.source, os.path.join(c.work, "fresh"))
    before = c.listing()
    cases = [
        ("no --key", c.argv("--watch", log), "--watch needs --key"),
        ("no such log", c.argv("--key", c.key, "--watch", log + ".missing"), "not a readable file"),
        ("a folder for a log", c.argv("--key", c.key, "--watch", c.work), "not a readable file"),
        ("no reports at all", c.argv("--key", c.key, "--watch", log, "--min-reports", "0"), "--min-reports 0"),
        ("every report rolled back", c.argv("--key", c.key, "--watch", log, "--max-rolled-back", "100"),
         "--max-rolled-back 100"),
        ("a public key", c.argv("--key", c.pub, "--watch", log), "a public key cannot sign"),
        ("with --version", c.argv("--key", c.key, "--watch", log, "--version", "2.0.0"), "not with --version"),
        ("with --refresh", c.argv("--key", c.key, "--watch", log, "--refresh"), "not with --refresh"),
        ("with --rollout", c.argv("--key", c.key, "--watch", log, "--rollout", "5"), "not with --rollout"),
        ("--min-reports alone", c.argv("--key", c.key, "--min-reports", "3"), "go with --watch"),
        ("no channel", [sys.executable, os.path.join(c.source, "tools", "publish"), "--out", c.out, "--watch", log],
         "go with --channel"),
        ("no manifest", fresh.argv("--key", fresh.key, "--watch", log), "no release to watch"),
        ("a halted release", c.argv("--key", c.key, "--program", "app", "--watch", log), "halted already"),
    ]
    os.makedirs(fresh.out)
    for what, argv, said in cases:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        lines = p.stderr.strip().splitlines()
        check(p.returncode == 2 and len(lines) == 1 and lines[0].startswith("publish: refused:") and said in lines[0]
              and "Traceback" not in p.stdout + p.stderr,
              "%s: refused in one line naming %r: %r %r" % (what, said, p.stdout, p.stderr))
    check(c.listing() == before, "the refusals wrote nothing")


def wait_for(f, text, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open(f) as g:
            if text in g.read():
                return True
        time.sleep(0.05)
    return False


def watcher(c, log, name, *flags):
    """`tools/publish --watch LOG` started, its output to a file of the
    test's: (the process, that file)."""
    out = os.path.join(c.work, name + ".out")
    with open(out, "w") as o:
        w = subprocess.Popen(c.argv("--key", c.key, "--program", "app", "--watch", log, *flags), stdout=o,
                             stderr=subprocess.STDOUT, text=True)
    return w, out


def ended(w):
    """Kills the watcher `w` where the test did not see it end."""
    if w.poll() is None:
        w.kill()
        w.wait()


def growing_log(c, log):
    """The release at 20%, a log that grows under the watcher: it halts at
    the report that first passes 25% of at least 4."""
    c.release("1.1.0", "--rollout", "20")
    with open(log, "w") as f:
        f.write(line(PREFIX + "1.1.0/ok"))
        f.write("garbage that is no request line\n")
        f.write(line(PREFIX + "1.1.0/rolled-back?x=1"))       # a query: not a copy's
        f.write(line(PREFIX + "1.1.0/rolled-back", "HEAD"))   # not a GET
        f.write(line(PREFIX + "1.0.0/rolled-back"))           # another version
        f.write(line("/other/channel/health/1.1.0/rolled-back"))  # another channel
        f.write(line(PREFIX + "1.1.0/crashed"))               # no outcome we know
        f.write(line(PREFIX + "1.1.0/ok"))
        f.write("\x00\xff binary \x01\n")
        f.write(line("/bucket/1.1.0/app-linux", status=200))   # other traffic
    w, out = watcher(c, log, "watch", "--min-reports", "4", "--max-rolled-back", "25")
    try:
        check(wait_for(out, "reports  1.1.0: 2 ok, 0 rolled back (0.0% rolled back), 2 unreadable line(s) skipped"),
              "the watcher counts two reports and two unreadable lines: %r" % open(out).read())
        with open(log, "a") as f:
            f.write(line(PREFIX + "1.1.0/rolled-back"))  # 1 of 3: under 4 reports
            f.write(line(PREFIX + "1.1.0/ok")[:30])      # cut by the writer: waits for its end
        check(wait_for(out, "reports  1.1.0: 2 ok, 1 rolled back"), "a report more: %r" % open(out).read())
        time.sleep(0.5)
        check(w.poll() is None, "1 rolled back of 3 reports: not halted")
        with open(log, "a") as f:
            f.write(line(PREFIX + "1.1.0/ok")[30:])  # 1 of 4: 25%, not over it
        check(wait_for(out, "reports  1.1.0: 3 ok, 1 rolled back"), "the cut line, whole: %r" % open(out).read())
        time.sleep(0.5)
        check(w.poll() is None, "1 rolled back of 4 reports (25%): not halted")
        # Rotated: the new file is read from its start.
        os.rename(log, log + ".1")
        with open(log, "w") as f:
            f.write(line(PREFIX + "1.1.0/rolled-back"))
        w.wait(timeout=30)
    finally:
        ended(w)
    text = open(out).read()
    check(w.returncode == 0 and "halting  1.1.0: 2 of 5 reports rolled back, over 25%" in text and
          "halted   serial 5 verified as a client reads it: every entry at 0%" in text and "Traceback" not in text,
          "the watcher halts once the rotated log's report passes the bounds: %r" % text)
    m = c.manifest()
    check(m["serial"] == 5 and c.rollout() == {"percent": 0}, "the halt is the next serial at 0%%: %r" % m)


def drowned(c):
    """The review's fixture: 200 ok reports from one address beside 10
    rolled-back ones from ten addresses. Counted per report, that is 4.8%
    and no halt (--count-every-report, for a fleet behind one address);
    counted by address, as by default, 1 ok and 10 rolled back: halted."""
    c.release("1.2.0")
    serial = c.manifest()["serial"]
    log = os.path.join(c.work, "drowned.log")
    with open(log, "w") as f:
        for i in range(200):
            f.write(line(PREFIX + "1.2.0/ok", address="198.51.100.7"))
            if i % 20 == 0:
                f.write(line(PREFIX + "1.2.0/rolled-back", address="203.0.113.%d" % (i // 20 + 1)))
    w, out = watcher(c, log, "drowned-every", "--count-every-report")
    try:
        # The counts line comes from the pass that read the whole log, and
        # that same pass decides the halt: after it, nothing more is read.
        check(wait_for(out, "reports  1.2.0: 200 ok, 10 rolled back (4.8% rolled back)"),
              "--count-every-report counts all 210 reports: %r" % open(out).read())
        w.terminate()
        w.wait(timeout=30)
    finally:
        ended(w)
    text = open(out).read()
    check(w.returncode == 0 and "every report counted" in text and "halting" not in text and
          "1.2.0 not halted" in text, "--count-every-report: 4.8%% rolled back, not halted: %r" % text)
    check(c.manifest()["serial"] == serial, "--count-every-report signed nothing")

    w, out = watcher(c, log, "drowned")
    try:
        w.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass  # not halted: the check below says so
    finally:
        ended(w)
    text = open(out).read()
    check(w.returncode == 0 and "each client address counted once per outcome" in text and
          "reports  1.2.0: 1 ok, 10 rolled back" in text and "halting  1.2.0: 10 of 11 reports rolled back" in text
          and "halted   serial %d verified" % (serial + 1) in text,
          "200 ok reports from one address count once, and the 10 rolled back halt the release: %r" % text)
    check(c.manifest()["serial"] == serial + 1 and c.rollout() == {"percent": 0},
          "the halt is the next serial at 0%%: %r" % c.manifest())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qm-watch-")
    try:
        c = Channel(args.source, work)
        log = os.path.join(work, "access.log")
        open(log, "w").close()
        schedules(c)
        refusals(c, log)
        growing_log(c, log)
        drowned(c)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("watch")


if __name__ == "__main__":
    sys.exit(main())
