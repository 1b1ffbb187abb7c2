"""The watcher (--watch LOG): reads a static host's access log as it grows,
counts the copies' reports of how the probation of the channel's current
release ended (GET <base path>/channel/health/<version>/ok or
/rolled-back), and halts that release, as --refresh --halt does, once
enough reports came and too many of them say rolled-back.

A report is a request line of the log: nginx's combined format (the
default), or the common format that it begins with, which object stores
and CDNs can export too. Lines that are neither are counted and skipped;
requests for anything but the channel's own health/ paths are other
traffic. Reports of another version count for nothing. Each client
address (the line's first field) counts once per version and outcome,
so that one client cannot outnumber the rest, unless every report is
counted (--count-every-report)."""
import os
import re
import time
import urllib.parse

import channel
from publishing import channel_release
from publishing.settings import Refused

# host ident user [time] "request" status bytes, then, in the combined
# format, "referer" "user agent".
QUOTED = r'"((?:[^"\\]|\\.)*)"'
# Fields that a format adds after those (tools/serve's bytes, say) are
# left as they are.
LINE_RE = re.compile(r'^(\S+) \S+ \S+ \[[^\]]*\] ' + QUOTED + r' ([0-9]{3}) (?:[0-9]+|-)'
                     r'(?: ' + QUOTED + ' ' + QUOTED + r'(?: \S+)*)?\s*$')
REQUEST_RE = re.compile(r"^([A-Z]+) (\S+) HTTP/[0-9.]+$")
OUTCOMES = ("ok", "rolled-back")
# How often the log is read again at its end, and the counts printed at most.
POLL_SECONDS = 0.2
PRINT_SECONDS = 1.0


class Counts:
    """The reports per version, and the lines that could not be read."""

    def __init__(self, prefix, every_report=False):
        self.prefix = prefix  # the path the reports lie under: /.../channel/health/
        self.reports = {}     # version: {"ok": n, "rolled-back": m}
        self.unreadable = 0
        self.every_report = every_report  # False: each address once per version and outcome
        self.seen = set()     # (version, outcome, address) counted already

    def line(self, text):
        m = LINE_RE.match(text)
        if not m:
            self.unreadable += 1
            return
        address, request = m.group(1), REQUEST_RE.match(m.group(2))
        if not request:
            # A request line that is no HTTP request ("-", a probe's bytes):
            # not a report, and not a fault of the log.
            return
        method, target = request.groups()
        if method != "GET" or not target.startswith(self.prefix):
            return
        parts = target[len(self.prefix):].split("/")
        if len(parts) != 2 or parts[1] not in OUTCOMES or not channel.is_semver(parts[0]):
            return
        if not self.every_report:
            if (parts[0], parts[1], address) in self.seen:
                return
            self.seen.add((parts[0], parts[1], address))
        per = self.reports.setdefault(parts[0], {"ok": 0, "rolled-back": 0})
        per[parts[1]] += 1

    def of(self, version):
        per = self.reports.get(version, {"ok": 0, "rolled-back": 0})
        return per["ok"], per["rolled-back"]


class Log:
    """An access log read as it grows: lines once they end; from the start
    again when the file is replaced (rotated) or cut short."""

    def __init__(self, path):
        self.path = path
        self.f = None
        self.ino = None
        self.rest = b""

    def lines(self):
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            st = None  # rotated away, not yet made again
        out = []
        if self.f is not None and st is not None and (st.st_ino != self.ino or st.st_size < self.f.tell()):
            # Replaced: what was written to the old file first, then the new
            # one from its start. Cut short: from its start.
            if st.st_ino != self.ino:
                out = self.read()
            self.f.close()
            self.f = None
        if self.f is None:
            if st is None:
                return out
            self.f = open(self.path, "rb")
            self.ino = os.fstat(self.f.fileno()).st_ino
            self.rest = b""
        return out + self.read()

    def read(self):
        *done, self.rest = (self.rest + self.f.read()).split(b"\n")
        return [d.decode("utf-8", "replace") for d in done]

    def close(self):
        if self.f is not None:
            self.f.close()


def current_release(s, work):
    """The version the channel's manifest rolls out now, checked as
    --refresh checks it: the newest any entry names. Refused when none
    names one, or every entry is halted."""
    manifest = channel_release.last_manifest(s, work)
    if manifest is None:
        raise Refused("--watch: no manifest of %s to watch" % s.channel)
    entries = [e for e in manifest.get("builds", {}).values() if channel.is_semver(str(e.get("version", "")))]
    if not entries:
        raise Refused("--watch: %s names no release" % s.manifest)
    newest = entries[0]["version"]
    for e in entries:
        if channel.compare_semver(e["version"], newest) > 0:
            newest = e["version"]
    if all((e.get("rollout") or {}).get("percent") == 0 for e in entries if e["version"] == newest):
        raise Refused("--watch: %s is halted already (rollout 0%%); nothing to watch" % newest)
    return newest, manifest["serial"]


def report_prefix(s):
    """The path under which the copies report: health/ beside the
    manifest, at the base address the channel's builds follow."""
    base = channel_release.stored_base_url(s)
    if base is None:
        raise Refused("--watch: %s holds no base address of the channel (%s); publish a release first"
                      % (os.path.dirname(channel_release.state_path(s, "base-url")),
                         channel_release.state_path(s, "base-url")))
    return urllib.parse.urlsplit(base).path.rstrip("/") + "/channel/health/"


def counts_line(version, ok, rolled_back, unreadable):
    total = ok + rolled_back
    share = " (%.1f%% rolled back)" % (100.0 * rolled_back / total) if total else ""
    skipped = ", %d unreadable line(s) skipped" % unreadable if unreadable else ""
    return "reports  %s: %d ok, %d rolled back%s%s" % (version, ok, rolled_back, share, skipped)


def watch(s, work, halt):
    """Watches until the release is halted (returns halt()'s status, 0 once
    halted and verified), or until Ctrl+C or SIGTERM (0). `halt` signs the
    halt under the publisher's lock, printing its lines."""
    version, serial = current_release(s, work)
    counts = Counts(report_prefix(s), s.count_every_report)
    log = Log(s.watch_log)
    print("watch    %s for %s's release %s (serial %d): halts it once at least %d report(s) came and over %g%% of "
          "them are rolled-back, %s" % (s.watch_log, s.channel, version, serial, s.min_reports, s.max_rolled_back,
                                        "every report counted" if s.count_every_report else
                                        "each client address counted once per outcome"),
          flush=True)
    printed = None
    last_print = 0.0
    seen = manifest_stamp(s)
    try:
        while True:
            if manifest_stamp(s) != seen:
                # Published over meanwhile: the release it names now is watched.
                seen = manifest_stamp(s)
                newer, serial = current_release(s, work)
                if newer != version:
                    version, printed = newer, None
                    print("release  %s (serial %d) is the channel's now: its reports are counted" % (version, serial),
                          flush=True)
            for text in log.lines():
                counts.line(text)
            ok, rolled_back = counts.of(version)
            now = (ok, rolled_back, counts.unreadable)
            if now != printed and (time.monotonic() - last_print >= PRINT_SECONDS or due(s, ok, rolled_back)):
                print(counts_line(version, *now), flush=True)
                printed, last_print = now, time.monotonic()
            if due(s, ok, rolled_back):
                print("halting  %s: %d of %d reports rolled back, over %g%%" %
                      (version, rolled_back, ok + rolled_back, s.max_rolled_back), flush=True)
                before = channel_release.last_manifest(s, work)["serial"]
                status = halt()
                if status == 0:
                    verify_halt(s, work, before)
                return status
            time.sleep(POLL_SECONDS)
    except KeyboardInterrupt:
        ok, rolled_back = counts.of(version)
        print("watch    ended: %s not halted; %s" % (version, counts_line(version, ok, rolled_back,
                                                                          counts.unreadable)[9:]), flush=True)
        return 0
    finally:
        log.close()


def manifest_stamp(s):
    try:
        st = os.stat(s.manifest)
        return st.st_ino, st.st_size, st.st_mtime_ns
    except FileNotFoundError:
        return None


def due(s, ok, rolled_back):
    total = ok + rolled_back
    return total >= s.min_reports and rolled_back * 100.0 > s.max_rolled_back * total


def verify_halt(s, work, serial):
    """What the halt put live, read back as a client reads it: the next
    serial, every entry at 0%. A halt that waits for more holders'
    signatures (a threshold above 1) is checked when it goes live."""
    if os.path.exists(channel_release.state_path(s, "pending.json")):
        print("halt     pending: it goes live once enough holders --cosign it", flush=True)
        return
    trusted = channel_release.pem_files(channel_release.pinned_pems(s), work, "halt")
    manifest = channel.read_verified(s.manifest, trusted, s.program, channel_release.stored_threshold(s) or 1)
    percents = sorted({(e.get("rollout") or {}).get("percent") for e in manifest["builds"].values()})
    if manifest["serial"] != serial + 1 or percents != [0]:
        raise channel.ChannelError("the halt reads back as serial %d with rollouts %r, not serial %d at 0%%"
                                   % (manifest["serial"], percents, serial + 1))
    print("halted   serial %d verified as a client reads it: every entry at 0%%" % manifest["serial"], flush=True)
