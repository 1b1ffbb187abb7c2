"""What one run of tools/publish is asked to do: its flags, checked once,
before anything is read from the output folder or built, into a Settings
that nothing changes afterwards. Every refusal is a Refused, whose text is
the one line publish prints."""
import dataclasses
import os
import re
import shutil
import sys
from typing import Dict, List, Optional, Tuple

import channel
import layout
from layout import PROGRAM

DEFAULT_BASE_URL = "http://localhost:10080"
VERSION_RE = re.compile(r"^[0-9A-Za-z._+-]+$")
HOST_RE = r"(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*|\[[0-9A-Fa-f:.]+\])"
# A host, an optional port, and an optional path (a bucket's, say) in the
# characters an update address may hold.
BASE_URL_RE = re.compile(r"^(https?)://" + HOST_RE + r"(?::([0-9]{1,5}))?((?:/[A-Za-z0-9._~%!$&'()*+,;=:@-]+)*)/?$")
CHANNEL_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*\.json$")
PROGRAM_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")
# How many older releases a channel release gets patches from, unless told.
DEFAULT_PATCHES = 3

# The modes, as the flags choose them.
PINNED = "pinned"            # --version --previous: a release and the build pinned to it
EMBEDDER_PINS = "embedder"   # --program --file, no --channel: an embedder's builds laid out, pins printed
RELEASE = "release"          # --channel --version: a release into the signed channel
REFRESH = "refresh"          # --channel --refresh: the manifest signed again
ROLL_BACK = "roll-back"      # --channel --roll-back-to V --from W: an earlier release made current again
COSIGN = "cosign"            # --channel --cosign: another holder's signature on the pending manifest
GO_LIVE = "go-live"          # --channel --go-live: the pending manifest served, once signed enough
WATCH = "watch"              # --channel --watch LOG: the copies' health reports counted, the release halted
AUDIT = "audit"              # --channel --audit [--watch]: the served log compared with what this publisher wrote
# The most steps a rollout's schedule may have, and its latest hour (ten
# years): what the copies read.
MAX_ROLLOUT_STEPS = 64
MAX_ROLLOUT_HOURS = 10 * 365 * 24
# How a release's patches are listed (--patch-format).
PATCH_FORMATS = ("smallest", "zstd", "bsdiff")


# The longest notes a release may have (--notes), in bytes of UTF-8.
NOTES_CAP = 64 * 1024


class Refused(Exception):
    """A request that publish will not carry out; nothing was written."""


@dataclasses.dataclass(frozen=True)
class Settings:
    mode: str
    out: str                      # absolute
    version: Optional[str]
    previous: Optional[str]
    systems: List[str]            # the builds' systems; empty for a refresh
    base_url: Optional[str]       # without a trailing slash; None: the channel's own, else DEFAULT_BASE_URL
    latest: bool
    cmake_args: List[str]
    jobs: int
    program: str
    files: Dict[str, str]         # an embedder's builds, {os: absolute path}; empty: build this tree
    channel: Optional[str]        # NAME.json
    key: Optional[str]
    next_key: Optional[str]
    valid_days: int
    rollout: Optional[int]        # a percent; None: leave it as it is (or rollout_steps)
    halt: bool
    patches: int
    build_dir: Optional[str]      # absolute
    move_channel: bool
    restore: bool                 # sign from the publisher's record, not the served manifest
    pins: List[str] = dataclasses.field(default_factory=list)  # other holders' public keys the builds pin
    threshold: Optional[int] = None   # signatures the builds need; None: the channel's, else 1
    roll_back_to: Optional[str] = None
    withdraw: List[str] = dataclasses.field(default_factory=list)  # --from: the versions rolled back from
    mirrors: List[str] = dataclasses.field(default_factory=list)  # --mirror: copies of www/, no trailing slash
    # --rollout-steps: [[hours, percent], ...], both rising, from the signing
    # on; None: no schedule asked for.
    rollout_steps: Optional[List[List[int]]] = None
    watch_log: Optional[str] = None   # --watch: the access log read, absolute
    min_reports: int = 10
    max_rolled_back: float = 5.0
    count_every_report: bool = False  # --watch: each report, not each address once per version and outcome
    patch_format: str = "smallest"  # --patch-format: smallest, zstd or bsdiff
    # --cosign --expect: the SHA-256 (hex) of the payload reviewed, the only
    # one signed; None: --cosign reviews, and signs nothing.
    expect: Optional[str] = None
    trees: Dict[str, str] = dataclasses.field(default_factory=dict)  # --tree: folder builds, {os: absolute path}
    # --exe: {os: the path, inside its --tree, of the program that runs the updater}
    exe: Dict[str, str] = dataclasses.field(default_factory=dict)
    # --witness URL=PUBLIC.pem: the log's witnesses, [(address, absolute key path)]; empty: the channel's kept ones
    witnesses: List[Tuple[str, str]] = dataclasses.field(default_factory=list)
    witness_threshold: Optional[int] = None   # cosignatures the copies need; None: the kept one, else every witness
    audit_url: Optional[str] = None   # --audit: the base URL whose log/ is read; None: the channel's
    audit_every: Optional[float] = None   # --audit --watch: seconds between two reads; None: once
    # --notes: the release's notes (UTF-8, at most NOTES_CAP bytes); None: none.
    notes: Optional[str] = None
    critical: bool = False        # --critical: the release is marked critical

    @property
    def manifest(self):
        return os.path.join(self.out, "www", "channel", self.channel) if self.channel else None


def default_jobs():
    """Compilers at once: $JOBS (as make passes it), else the processors
    this process may use."""
    if os.environ.get("JOBS", "").isdigit() and int(os.environ["JOBS"]) > 0:
        return int(os.environ["JOBS"])
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 2


def check_version(flag, v):
    if not VERSION_RE.match(v) or ".." in v or v in (".",):
        raise Refused("%s %r: a version uses only [0-9A-Za-z._+-], without '..'" % (flag, v))


def check_base_url(url, https=False, flag="--base-url"):
    m = BASE_URL_RE.match(url)
    if not m or (m.group(1) == "https" and not https):
        raise Refused("%s %r: must be %s://host[:port][/path], with no query or fragment"
                      % (flag, url, "http[s]" if https else "http"))
    if "/." in (m.group(3) or "") + "/":
        raise Refused("%s %r: no path segment may begin with '.'" % (flag, url))
    if m.group(2) is not None and not 1 <= int(m.group(2)) <= 65535:
        raise Refused("%s %r: port out of range" % (flag, url))


def check_out(flag, path):
    """Refuses an output folder that could not be made: one that is a file,
    or lies under one."""
    d = os.path.abspath(path)
    while True:
        if os.path.exists(d):
            if not os.path.isdir(d):
                raise Refused("%s %r: %s is a file, not a folder" % (flag, path, d))
            if not os.access(d, os.W_OK | os.X_OK):
                raise Refused("%s %r: %s is not writable" % (flag, path, d))
            return
        parent = os.path.dirname(d)
        if parent == d:
            return
        d = parent


def check_os(flag, os_name):
    try:
        layout.check_os(os_name)
    except layout.UnknownOS as e:
        raise Refused("%s %r: %s" % (flag, os_name, e))


def check_key(flag, path):
    if not os.path.isfile(path):
        raise Refused("%s %r: no such file" % (flag, path))
    try:
        channel.check_p256(path)
    except channel.ChannelError as e:
        raise Refused("%s %r: %s" % (flag, path, e))


# What a build for each system must be: its executable format and machine.
FORMATS = {"linux": "a Linux x86-64 executable (ELF)", "linux-arm64": "a Linux aarch64 executable (ELF)",
           "darwin": "a macOS x86-64 executable (Mach-O)"}
# ELF's e_machine of each Linux build.
ELF_MACHINES = {62: "linux", 183: "linux-arm64"}


def executable_system(path):
    """The system `path` is an executable for, from its header: "linux"
    for a 64-bit little-endian ELF for x86-64, "linux-arm64" for one for
    aarch64, "darwin" for a 64-bit Mach-O for x86-64 (or a universal one
    holding it); None for anything else."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:4] == b"\x7fELF" and len(head) >= 20 and head[4] == 2 and head[5] == 1:
        return ELF_MACHINES.get(int.from_bytes(head[18:20], "little"))
    if head[:4] == b"\xcf\xfa\xed\xfe" and len(head) >= 8:
        return "darwin" if int.from_bytes(head[4:8], "little") == 0x01000007 else None
    if head[:4] == b"\xca\xfe\xba\xbe" and len(head) >= 8:
        count = int.from_bytes(head[4:8], "big")
        archs = [int.from_bytes(head[8 + 20 * i:12 + 20 * i], "big") for i in range(min(count, 32))]
        return "darwin" if 0x01000007 in archs else None
    return None


def os_pairs(option, given, form):
    """`option`'s values OS=PATH, as (value, os, path), each system known
    and named once; refused, saying `form`, where one is not OS=PATH."""
    pairs, seen = [], set()
    for g in given:
        os_name, sep, path = g.partition("=")
        if not sep or not path:
            raise Refused("%s %r: give %s" % (option, g, form))
        check_os(option, os_name)
        if os_name in seen:
            raise Refused("%s names %s twice" % (option, os_name))
        seen.add(os_name)
        pairs.append((g, os_name, path))
    return pairs


def parse_files(given):
    """--file OS=PATH, each: {os: absolute path}, each checked to be an
    executable of the system it is given for."""
    files = {}
    for g, os_name, path in os_pairs("--file", given, "OS=PATH, such as linux=build/myapp"):
        if not os.path.isfile(path):
            raise Refused("--file %r: %s is not a file" % (g, path))
        got = executable_system(path)
        if got != os_name:
            raise Refused("--file %r: %s is not %s%s" % (g, path, FORMATS[os_name],
                                                         "; it is " + FORMATS[got] if got else ""))
        files[os_name] = os.path.abspath(path)
    return files


def parse_trees(a):
    """--tree OS=DIR, each: {os: absolute path}. What the folders hold is
    read when the release is made (tree.py)."""
    if a.exe and not a.tree:
        raise Refused("--exe goes with --tree: the program's path inside the folder")
    if not a.tree:
        return {}
    if a.file:
        raise Refused("--tree and --file do not go together: a system's build is a folder or a file")
    if a.channel is None or a.refresh or a.cosign or a.go_live or a.roll_back_to or a.watch:
        raise Refused("--tree goes with --channel and --version: a folder build is published into a signed channel")
    if not a.exe:
        raise Refused("--tree needs --exe: the path inside the folder of the program that runs the updater")
    trees = {}
    for g, os_name, path in os_pairs("--tree", a.tree, "OS=DIR, such as linux=dist/myapp"):
        if not os.path.isdir(path):
            raise Refused("--tree %r: %s is not a folder" % (g, path))
        trees[os_name] = os.path.abspath(path)
    return trees


def parse_exes(given, trees):
    """--exe REL (every folder's) or OS=REL (once per --tree): {os: REL},
    each a path inside the folder, not absolute and without an empty, '.'
    or '..' segment."""
    if not trees:
        return {}
    exes = {}
    for g in given:
        os_name, sep, rel = g.partition("=")
        if not sep or os_name not in layout.OS_NAMES:
            os_name, rel = None, g
        if rel.startswith("/") or any(p in ("", ".", "..") for p in rel.split("/")):
            raise Refused("--exe %r: a path inside the folder, such as bin/app, without '.' or '..' segments and not "
                          "absolute" % g)
        for o in [os_name] if os_name else sorted(trees):
            if o in exes:
                raise Refused("--exe names %s's program twice" % o)
            if o not in trees:
                raise Refused("--exe %r: no --tree %s=DIR to find it in" % (g, o))
            exes[o] = rel
    missing = sorted(set(trees) - set(exes))
    if missing:
        raise Refused("--exe names no program for --tree %s=..." % missing[0])
    return exes


def host_systems():
    try:
        return [layout.host_os()]
    except layout.UnknownOS as e:
        raise Refused("%s; give --os" % e)


def split_joined(argv):
    """`--cmake-arg -DNAME=V`, as the docs write it: argparse takes a value
    that begins with '-' only when joined to its flag with '='."""
    out = []
    i = 0
    while i < len(argv):
        if argv[i] == "--cmake-arg" and i + 1 < len(argv):
            out.append("--cmake-arg=" + argv[i + 1])
            i += 2
        else:
            out.append(argv[i])
            i += 1
    return out


def parser():
    ap = layout.ArgumentParser(
        prog="tools/publish",
        description="Build a release and the pinned build that updates to it (--version and --previous), or a "
                    "release into a signed channel (--channel, --key and --version; or --refresh). --out is "
                    "always required.")
    ap.add_argument("--version", help="the new version (required, but for --refresh)")
    ap.add_argument("--previous", help="pinned builds, required: the version that updates to it")
    ap.add_argument("--out", required=True, help="required: the output folder; its www/ is what is served")
    ap.add_argument("--os", default=None,
                    help="the system the builds are for (default: this one); with --channel, a list: linux,linux-arm64,darwin")
    ap.add_argument("--base-url", default=None,
                    help="http[s]://host[:port][/path] where www/ is served (default: the channel's, as its last "
                         "release was published, else %s)" % DEFAULT_BASE_URL)
    ap.add_argument("--move-channel", action="store_true",
                    help="with --channel: publish under another --base-url than the channel's last release; "
                         "the copies out there follow only the old one, so serve the new manifest there too "
                         "(docs/channels.md) (default: off)")
    ap.add_argument("--latest", action="store_true",
                    help="pinned builds: pin the previous build to /latest/quillmarsh-<os> (a redirect) instead "
                         "(default: off)")
    ap.add_argument("--cmake-arg", action="append", default=[],
                    help="an extra argument for every build, such as -DNAME=V; may be given again (default: none)")
    ap.add_argument("-j", "--jobs", type=int, default=None,
                    help="compilers at once (default: $JOBS, else the processors this process may use)")
    ap.add_argument("--program", help="the embedder's program name, for its builds' names (PROGRAM-OS) and its "
                                      "manifest's \"program\": required with --file; with --refresh, the "
                                      "channel's program (default there: quillmarsh)")
    ap.add_argument("--file", action="append", default=[], metavar="OS=PATH",
                    help="an embedder's own build for OS, built already: laid out, compressed and (with --channel) "
                         "signed as this tree's are, nothing built; may be given once per system (default: build "
                         "this tree)")
    ap.add_argument("--tree", action="append", default=[], metavar="OS=DIR",
                    help="with --channel, --program and --exe: the folder DIR (an .app bundle, bin/ beside lib/) "
                         "published as OS's build, every file, link and empty folder of it listed in the manifest "
                         "and each file's bytes served once by their digest; may be given once per system "
                         "(default: none)")
    ap.add_argument("--exe", action="append", default=[], metavar="[OS=]REL",
                    help="with --tree, required: the path inside the folder of the program that runs the updater, "
                         "such as bin/app; OS=REL for one system's folder alone (darwin=Contents/MacOS/app), once "
                         "per system")
    ap.add_argument("--channel", help="publish into this signed channel, a file name such as stable.json")
    ap.add_argument("--key", help="with --channel, required: the channel's private key, which signs the manifest")
    ap.add_argument("--next-key", help="with --channel: a key the builds pin beside --key, to rotate to later "
                                       "(default: none)")
    ap.add_argument("--valid-days", type=int, default=7, help="days until the manifest expires (default 7)")
    ap.add_argument("--refresh", action="store_true",
                    help="with --channel: sign the current manifest again, building nothing (default: off)")
    ap.add_argument("--rollout", type=int, default=None, metavar="N",
                    help="with --channel: let only N%% of the copies take this release (a new one), or, with "
                         "--refresh, change every entry's share to N%%; raising it keeps every copy already in "
                         "(default: 100, every copy)")
    ap.add_argument("--rollout-steps", metavar="H:P,...",
                    help="with --channel, on a release or --refresh: a schedule instead of one percent, "
                         "such as 0:5,24:25,72:100: P%% of the copies from H hours after this signing, the hours "
                         "and percents both rising, the last above 0%%, 0%% before the first; each copy reads it by "
                         "its own clock (default: none)")
    ap.add_argument("--witness", action="append", default=[], metavar="URL=PUBLIC.pem",
                    help="with --channel, on a step that serves a manifest: a witness of the channel's log (its "
                         "add-checkpoint address, and its public key, which each cosignature must verify under); "
                         "repeat for each; kept for later steps (default: the channel's, else none)")
    ap.add_argument("--witness-threshold", type=int, default=None, metavar="N",
                    help="with --witness: how many of the witnesses must cosign each checkpoint, as the copies "
                         "need (default: the channel's, else every witness)")
    ap.add_argument("--audit", action="store_true",
                    help="with --channel and --out: read the served log (BASE/log/, over HTTP, from --base-url or "
                         "the channel's) as a copy does and name each entry this publisher never wrote; exit 1 if "
                         "any; with --watch, again as the checkpoint grows (default: off)")
    ap.add_argument("--audit-every", type=float, default=None, metavar="SECONDS",
                    help="with --audit --watch: seconds between two reads of the checkpoint (default 60)")
    ap.add_argument("--watch", metavar="LOG", nargs="?", const="",
                    help="with --channel and --key: read the server's access log LOG (nginx's combined format) as "
                         "it grows, count the copies' reports of how the current release's probation ended, and "
                         "halt the release (as --refresh --halt) once too many roll it back; Ctrl+C ends it "
                         "(default: off)")
    ap.add_argument("--min-reports", type=int, default=None, metavar="N",
                    help="with --watch: halt only once at least N reports came (default 10)")
    ap.add_argument("--max-rolled-back", type=float, default=None, metavar="PERCENT",
                    help="with --watch: halt once more than PERCENT%% of the reports are rolled-back (default 5)")
    ap.add_argument("--count-every-report", action="store_true",
                    help="with --watch: count every report, not each client address once per version and outcome; "
                         "for a fleet behind one address (a test on one machine, copies behind one NAT), at the "
                         "cost that one client can then outnumber the rest (default: off)")
    ap.add_argument("--halt", action="store_true",
                    help="with --channel --refresh: --rollout 0, no copy starts on the release any more; those "
                         "that took it keep it (default: off)")
    ap.add_argument("--patches", type=int, default=None, metavar="N",
                    help="with --channel: patches to this release from each of the last N releases published "
                         "under --out, for copies that run one of them; 0 for none (default: %d)" % DEFAULT_PATCHES)
    ap.add_argument("--patch-format", choices=PATCH_FORMATS, default=None,
                    help="with --channel: list each patch in this format: smallest (each old build's patch in "
                         "whichever of zstd and bsdiff it applies is smaller), zstd or bsdiff (default: smallest)")
    ap.add_argument("--restore", action="store_true",
                    help="with --channel: sign from the record of the manifest this publisher last wrote "
                         "(DIR/publisher/NAME.last.json) instead of the served one, which is missing or is not what "
                         "it wrote (default: off)")
    ap.add_argument("--pin", action="append", default=[], metavar="PUBLIC.pem",
                    help="with --channel and --version: another holder's public key for the builds to pin beside "
                         "--key's, so that manifests can be signed by several holders; may be given again "
                         "(default: none)")
    ap.add_argument("--threshold", type=int, default=None, metavar="K",
                    help="with --channel and --version: how many distinct pinned keys must sign each manifest "
                         "the builds accept, from 1 to their number; above 1, every manifest waits in "
                         "DIR/publisher/ until enough holders --cosign it (default: the channel's, else 1)")
    ap.add_argument("--cosign", action="store_true",
                    help="with --channel: show the channel's pending manifest beside the served one, and its "
                         "payload's sha256, signing nothing; with --key and --expect, add --key's signature to "
                         "it, checked first as a client would; served once it carries the threshold (default: off)")
    ap.add_argument("--expect", metavar="SHA256",
                    help="with --cosign and --key: sign only a pending payload of this SHA-256 (hex), the one "
                         "reviewed; any other is refused (default: none, sign nothing)")
    ap.add_argument("--go-live", action="store_true",
                    help="with --channel: serve the pending manifest, refused unless it carries the threshold "
                         "(default: off)")
    ap.add_argument("--roll-back-to", metavar="V",
                    help="with --channel and --key: make the earlier release V current again, as a signed way "
                         "back for the copies on each --from version, which is withdrawn (default: off)")
    ap.add_argument("--from", dest="from_versions", action="append", default=[], metavar="W",
                    help="with --roll-back-to: a version, newer than V, whose copies go back to V; may be given "
                         "again")
    ap.add_argument("--mirror", action="append", default=[], metavar="URL",
                    help="with --channel, repeatable: the base address of a copy of the output's www/ (a bucket "
                         "path on an object store, say); every entry and patch of the manifest signed now lists "
                         "its file's copy there as a mirror. Without it, entries keep the mirrors they had")
    ap.add_argument("--notes", metavar="FILE",
                    help="with --channel --version: the release's notes (UTF-8 text or Markdown, at most 64 KiB), "
                         "signed into its entries; the entries keep the notes of the channel's last releases")
    ap.add_argument("--critical", action="store_true",
                    help="with --channel --version: marks the release critical (a fix to install at once)")
    ap.add_argument("--build-dir", help="keep the build folders here, one per system, and build "
                                        "in them again next time, so that a later release recompiles only what "
                                        "its settings change (default: a temporary folder)")
    return ap


def parse(argv):
    """The Settings that `argv` (without the program's name) asks for.
    Raises Refused; leaves argparse's own SystemExit (--help, a flag it does
    not know) to the caller."""
    a = parser().parse_args(split_joined(argv))
    files = parse_files(a.file)
    trees = parse_trees(a)
    if a.program is not None and not PROGRAM_RE.match(a.program):
        raise Refused("--program %r: a name such as myapp, of [A-Za-z0-9._-]" % a.program)
    if files and not a.program:
        raise Refused("--file needs --program: the embedder's program name")
    if trees and not a.program:
        raise Refused("--tree needs --program: the embedder's program name")
    if a.program and not files and not trees and not (a.refresh or a.cosign or a.go_live or a.roll_back_to or a.watch
                                                      or a.audit):
        raise Refused("--program goes with --file (an embedder's builds), or with a step of its channel (--refresh, --cosign, --go-live, --roll-back-to, --watch)")
    if (a.notes is not None or a.critical) and (a.channel is None or a.version is None or a.refresh or a.cosign
                                                or a.go_live or a.roll_back_to is not None or a.watch is not None):
        raise Refused("--notes and --critical go with a release into a channel (--channel --version)")
    if a.patches is not None and not 0 <= a.patches <= 20:
        raise Refused("--patches %d: from 0 to 20" % a.patches)
    if a.jobs is not None and a.jobs < 1:
        raise Refused("--jobs %d: at least 1" % a.jobs)
    if a.os is not None and not a.os:
        raise Refused("--os '': name a system, one of %s" % ", ".join(layout.OS_NAMES))
    common = dict(out=os.path.abspath(a.out), latest=a.latest, cmake_args=list(a.cmake_arg),
                  jobs=a.jobs or default_jobs(), program=a.program or PROGRAM, files=files, trees=trees,
                  exe=parse_exes(a.exe, trees),
                  valid_days=a.valid_days, halt=a.halt, move_channel=a.move_channel, restore=a.restore,
                  build_dir=os.path.abspath(a.build_dir) if a.build_dir else None,
                  mirrors=[m.rstrip("/") for m in a.mirror])
    for m in a.mirror:
        check_base_url(m, https=True, flag="--mirror")
    if a.mirror and (a.channel is None or a.cosign or a.go_live):
        raise Refused("--mirror goes with --channel, on a step that signs a new manifest (not --cosign or --go-live)")
    if (a.min_reports is not None or a.max_rolled_back is not None or a.count_every_report) and a.watch is None:
        raise Refused("--min-reports, --max-rolled-back and --count-every-report go with --watch")
    if a.channel is not None:
        return channel_settings(a, files, common)
    if a.key or a.next_key or a.refresh or a.rollout is not None or a.halt or a.patches is not None or a.restore \
            or a.patch_format is not None \
            or a.pin or a.threshold is not None or a.cosign or a.go_live or a.roll_back_to or a.from_versions \
            or a.rollout_steps is not None or a.watch is not None or a.expect is not None or a.witness \
            or a.witness_threshold is not None or a.audit:
        raise Refused("--key, --next-key, --pin, --threshold, --refresh, --rollout, --rollout-steps, --halt, "
                      "--patches, --patch-format, --restore, --cosign, --expect, --go-live, --roll-back-to, "
                      "--watch, --witness, --witness-threshold and --audit go with --channel")
    if a.version is None:
        raise Refused("--version is required")
    return pinned_settings(a, files, common)


def pinned_settings(a, files, common):
    if files:
        if a.previous is not None or a.latest:
            raise Refused("--previous and --latest build this tree's program; with --file, pin the "
                          "printed digest, size and url in your own builds")
        systems = sorted(files)
    else:
        if a.previous is None:
            raise Refused("--previous is required without --channel")
        systems = [a.os] if a.os else host_systems()
        check_version("--previous", a.previous)
        if a.version == a.previous:
            raise Refused("--version and --previous are both %r: the previous build would never update" % a.version)
    for s in systems:
        check_os("--os", s)
    check_version("--version", a.version)
    base_url = a.base_url if a.base_url is not None else DEFAULT_BASE_URL
    check_base_url(base_url)
    check_out("--out", a.out)
    return Settings(mode=EMBEDDER_PINS if files else PINNED, version=a.version, previous=a.previous,
                    systems=systems, base_url=base_url.rstrip("/"), channel=None, key=None, next_key=None,
                    rollout=None, patches=0, **common)


def channel_settings(a, files, common):
    if not CHANNEL_RE.match(a.channel):
        raise Refused("--channel %r: a file name such as stable.json" % a.channel)
    check_out("--out", a.out)
    steps = [f for f, on in (("--refresh", a.refresh), ("--cosign", a.cosign), ("--go-live", a.go_live),
                             ("--roll-back-to", a.roll_back_to is not None)) if on]
    if len(steps) > 1:
        raise Refused("%s and %s do not go together: one step at a time" % (steps[0], steps[1]))
    if a.from_versions and a.roll_back_to is None:
        raise Refused("--from goes with --roll-back-to")
    if a.expect is not None and not a.cosign:
        raise Refused("--expect goes with --cosign: the payload's sha256 that the holder reviewed")
    if a.expect is not None and not re.fullmatch(r"[0-9A-Fa-f]{64}", a.expect):
        raise Refused("--expect %r: the payload's SHA-256, 64 hex digits, as --cosign prints it" % a.expect)
    if (a.pin or a.threshold is not None) and (steps or a.version is None):
        raise Refused("--pin and --threshold go with --version: they are compiled into a release's builds")
    for pin in a.pin:
        check_key("--pin", pin)
    if a.threshold is not None and a.threshold < 1:
        raise Refused("--threshold %d: at least 1" % a.threshold)
    if a.audit:
        return audit_settings(a, steps, common)
    if a.audit_every is not None:
        raise Refused("--audit-every goes with --audit --watch")
    if a.watch == "":
        raise Refused("--watch needs LOG, the server's access log (or goes with --audit)")
    if a.watch is not None:
        return watch_settings(a, steps, common)
    rollout_steps = parse_rollout_steps(a.rollout_steps) if a.rollout_steps is not None else None
    if rollout_steps is not None and (a.rollout is not None or a.halt):
        raise Refused("--rollout-steps is the rollout: no --rollout or --halt beside it")
    if rollout_steps is not None and (a.cosign or a.go_live or a.roll_back_to is not None):
        raise Refused("--rollout-steps goes with a release (--version) or --refresh")
    common = dict(common, rollout_steps=rollout_steps)
    if (a.witness or a.witness_threshold is not None) and (a.cosign or a.go_live):
        raise Refused("--witness and --witness-threshold go with a step that signs a new manifest: --cosign and "
                      "--go-live ask the channel's kept witnesses")
    if a.go_live:
        if a.key or a.version or a.rollout is not None or a.halt or a.next_key:
            raise Refused("--go-live signs nothing and builds nothing: no --key, --version, --rollout or --halt")
        return Settings(mode=GO_LIVE, version=None, systems=[], base_url=None, channel=a.channel, key=None,
                        next_key=None, rollout=None, patches=0, previous=None, **common)
    if a.cosign and a.key is None and a.expect is not None:
        raise Refused("--cosign --expect signs: give --key, the private key that signs it")
    if a.cosign and a.key is None:
        check_cosign_flags(a)
        return Settings(mode=COSIGN, version=None, systems=[], base_url=None, channel=a.channel, key=None,
                        next_key=None, rollout=None, patches=0, previous=None, **common)
    if a.key is None:
        raise Refused("--channel needs --key, the private key that signs it")
    check_key("--key", a.key)
    if channel.is_public(a.key):
        raise Refused("--key %r: a public key cannot sign" % a.key)
    if a.previous is not None or a.latest:
        raise Refused("--previous and --latest are for pinned builds, not for --channel")
    rollout = a.rollout
    if a.halt:
        if not a.refresh or a.rollout not in (None, 0):
            raise Refused("--halt goes with --refresh, and is --rollout 0")
        rollout = 0
    if rollout is not None and not 0 <= rollout <= 100:
        raise Refused("--rollout %d: a percent from 0 to 100" % rollout)
    if not 1 <= a.valid_days <= 3650:
        raise Refused("--valid-days %d: from 1 to 3650" % a.valid_days)
    manifest = os.path.join(os.path.abspath(a.out), "www", "channel", a.channel)
    patches = DEFAULT_PATCHES if a.patches is None else a.patches
    base = dict(channel=a.channel, key=a.key, next_key=a.next_key, rollout=rollout, patches=patches,
                previous=None, patch_format=a.patch_format or "smallest", **common, **parse_witnesses(a))
    if a.cosign:
        check_cosign_flags(a)
        return Settings(mode=COSIGN, version=None, systems=[], base_url=None, expect=(a.expect or "").lower() or None,
                        **base)
    if a.roll_back_to is not None:
        if a.version or a.next_key or a.halt:
            raise Refused("--roll-back-to builds nothing: no --version, --next-key or --halt")
        if not channel.is_semver(a.roll_back_to):
            raise Refused("--roll-back-to %r: a channel's versions are Semantic Versioning 2.0.0 versions"
                          % a.roll_back_to)
        if not a.from_versions:
            raise Refused("--roll-back-to needs --from W: the version, newer than %s, whose copies go back"
                          % a.roll_back_to)
        for w in a.from_versions:
            if not channel.is_semver(w):
                raise Refused("--from %r: a Semantic Versioning 2.0.0 version" % w)
            if channel.compare_semver(w, a.roll_back_to) <= 0:
                raise Refused("--from %s is not newer than --roll-back-to %s: a way back goes to an older version"
                              % (w, a.roll_back_to))
        check_patch_commands(patches, a.patch_format)
        return Settings(mode=ROLL_BACK, version=a.roll_back_to, systems=[], base_url=None,
                        roll_back_to=a.roll_back_to, withdraw=sorted(set(a.from_versions)), **base)
    if a.refresh:
        if a.version is not None or a.next_key is not None:
            raise Refused("--refresh builds nothing: no --version or --next-key")
        if not os.path.isfile(manifest) and not a.restore:
            raise Refused("--refresh: no %s to refresh" % manifest)
        return Settings(mode=REFRESH, version=None, systems=[], base_url=None, **base)
    if a.version is None:
        raise Refused("--channel needs --version (or --refresh)")
    if not channel.is_semver(a.version):
        raise Refused("--version %r: a channel's versions are Semantic Versioning 2.0.0 versions" % a.version)
    if a.next_key is not None:
        check_key("--next-key", a.next_key)
    check_patch_commands(patches, a.patch_format)
    if a.base_url is not None:
        check_base_url(a.base_url, https=True)
    if files or a.tree:
        if a.os or a.build_dir:
            raise Refused("--os and --build-dir are for this tree's builds; with --file or --tree, they say which "
                          "systems")
        systems = sorted(files or common["trees"])
    else:
        systems = a.os.split(",") if a.os else host_systems()
        for s in systems:
            check_os("--os", s)
        if len(set(systems)) != len(systems):
            raise Refused("--os %r names a system twice" % a.os)
    return Settings(mode=RELEASE, version=a.version, systems=systems,
                    base_url=a.base_url.rstrip("/") if a.base_url is not None else None,
                    pins=[os.path.abspath(p) for p in a.pin], threshold=a.threshold,
                    notes=read_notes(a.notes) if a.notes is not None else None, critical=a.critical, **base)


def read_notes(path):
    """--notes FILE: its text, UTF-8 of at most NOTES_CAP bytes; Refused,
    in one line, for anything else."""
    try:
        with open(path, "rb") as f:
            data = f.read(NOTES_CAP + 1)
    except OSError as e:
        raise Refused("--notes %r: cannot read it: %s" % (path, e.strerror))
    if len(data) > NOTES_CAP:
        raise Refused("--notes %r: over %d bytes; a release's notes are at most 64 KiB" % (path, NOTES_CAP))
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Refused("--notes %r: not UTF-8 (byte %d)" % (path, e.start))


def parse_witnesses(a):
    """--witness URL=PUBLIC.pem (split at the last '='), each checked:
    [(address, absolute key path)]; with --witness-threshold."""
    listed = []
    for given in a.witness:
        url, sep, key = given.rpartition("=")
        if not sep or not url:
            raise Refused("--witness %r: URL=PUBLIC.pem, the witness's address and its public key" % given)
        check_base_url(url, https=True, flag="--witness")
        check_key("--witness %s=" % url, key)
        if any(u == url.rstrip("/") for u, _ in listed):
            raise Refused("--witness %s is given twice" % url)
        listed.append((url.rstrip("/"), os.path.abspath(key)))
    keys = [channel.keyid(k) for _, k in listed]
    if len(set(keys)) != len(keys):
        raise Refused("--witness: two witnesses have one key, and would count as one")
    if a.witness_threshold is not None and not 1 <= a.witness_threshold <= max(len(listed), 1) and listed:
        raise Refused("--witness-threshold %d: from 1 to the %d witness(es) given" % (a.witness_threshold, len(listed)))
    if a.witness_threshold is not None and a.witness_threshold < 1:
        raise Refused("--witness-threshold %d: at least 1" % a.witness_threshold)
    return dict(witnesses=listed, witness_threshold=a.witness_threshold)


def audit_settings(a, steps, common):
    """--audit [--watch]: reads, writes nothing; no key, no step."""
    others = [f for f, on in (("--version", a.version), (steps[0] if steps else "", steps), ("--key", a.key),
                              ("--witness", a.witness), ("--rollout", a.rollout is not None), ("--file", a.file),
                              ("--halt", a.halt), ("--next-key", a.next_key), ("--pin", a.pin)) if on]
    if others:
        raise Refused("--audit reads the served log and signs nothing: not with %s" % others[0])
    if a.watch:
        raise Refused("--audit --watch takes no LOG: it watches the log's checkpoint")
    if a.base_url is not None:
        check_base_url(a.base_url, https=True)
    every = a.audit_every if a.audit_every is not None else 60.0
    if a.audit_every is not None and (a.watch is None or not 0 < every <= 86400):
        raise Refused("--audit-every %g: with --audit --watch, from over 0 to 86400 seconds" % a.audit_every)
    return Settings(mode=AUDIT, version=None, systems=[], base_url=None, channel=a.channel, key=None, next_key=None,
                    rollout=None, patches=0, previous=None,
                    audit_url=a.base_url.rstrip("/") if a.base_url is not None else None,
                    audit_every=every if a.watch is not None else None, **common)


def check_cosign_flags(a):
    if a.version or a.rollout is not None or a.halt or a.next_key or a.restore:
        raise Refused("--cosign adds a signature to what is pending, as it is: no --version, --rollout, --halt, "
                      "--next-key or --restore")


def check_patch_commands(patches, patch_format):
    """Patches need the zstd command, and bsdiff's the bsdiff command; where
    the smallest is asked for, bsdiff's are left out without it."""
    if not patches:
        return
    if patch_format != "bsdiff" and shutil.which("zstd") is None:
        raise Refused("patches need the zstd command: install zstd, or give --patches 0")
    if patch_format == "bsdiff" and (shutil.which("bsdiff") is None or shutil.which("bspatch") is None):
        raise Refused("--patch-format bsdiff needs the bsdiff and bspatch commands: install bsdiff")


def parse_rollout_steps(text):
    """--rollout-steps "H:P,H:P,...": [[H, P], ...], the hours (from 0 to
    MAX_ROLLOUT_HOURS) and percents (0 to 100) both rising, the last above
    0."""
    steps = []
    for part in text.split(","):
        m = re.match(r"^\s*([0-9]{1,6}):([0-9]{1,3})\s*$", part)
        if not m:
            raise Refused("--rollout-steps %r: steps such as 0:5,24:25,72:100, each HOURS:PERCENT in whole numbers"
                          % text)
        hours, percent = int(m.group(1)), int(m.group(2))
        if hours > MAX_ROLLOUT_HOURS or percent > 100:
            raise Refused("--rollout-steps %r: hours from 0 to %d, percents from 0 to 100"
                          % (text, MAX_ROLLOUT_HOURS))
        if steps and (hours <= steps[-1][0] or percent <= steps[-1][1]):
            raise Refused("--rollout-steps %r: each step's hours and percent must be above the last's" % text)
        steps.append([hours, percent])
    if len(steps) > MAX_ROLLOUT_STEPS:
        raise Refused("--rollout-steps %r: at most %d steps" % (text, MAX_ROLLOUT_STEPS))
    if steps[-1][1] == 0:
        raise Refused("--rollout-steps %r: no step is above 0%%, so no copy would ever take the release; a release "
                      "held back is --rollout 0 (or --refresh --halt)" % text)
    return steps


def watch_settings(a, steps, common):
    """--watch LOG: only --key, --out, --program and the watcher's own
    bounds go with it."""
    others = [f for f, on in (("--version", a.version), (steps[0] if steps else "", steps),
                              ("--rollout", a.rollout is not None), ("--rollout-steps", a.rollout_steps is not None),
                              ("--halt", a.halt), ("--next-key", a.next_key), ("--pin", a.pin),
                              ("--threshold", a.threshold is not None), ("--patches", a.patches is not None),
                              ("--patch-format", a.patch_format is not None),
                              ("--restore", a.restore), ("--mirror", a.mirror), ("--file", a.file),
                              ("--os", a.os), ("--base-url", a.base_url)) if on]
    if others:
        raise Refused("--watch watches the release the channel names now, and halts it as --refresh --halt does: "
                      "not with %s" % others[0])
    if a.key is None:
        raise Refused("--watch needs --key, the private key that signs the halt")
    check_key("--key", a.key)
    if channel.is_public(a.key):
        raise Refused("--key %r: a public key cannot sign" % a.key)
    log = os.path.abspath(a.watch)
    if not os.path.isfile(log) or not os.access(log, os.R_OK):
        raise Refused("--watch %r: not a readable file (the server's access log)" % a.watch)
    min_reports = 10 if a.min_reports is None else a.min_reports
    if not 1 <= min_reports <= 10 ** 9:
        raise Refused("--min-reports %d: at least 1" % min_reports)
    max_rolled_back = 5.0 if a.max_rolled_back is None else a.max_rolled_back
    if not 0 <= max_rolled_back < 100:
        raise Refused("--max-rolled-back %g: a percent from 0 to under 100" % a.max_rolled_back)
    manifest = os.path.join(os.path.abspath(a.out), "www", "channel", a.channel)
    if not os.path.isfile(manifest):
        raise Refused("--watch: no %s, so no release to watch" % manifest)
    return Settings(mode=WATCH, version=None, systems=[], base_url=None, channel=a.channel, key=a.key,
                    next_key=None, rollout=0, patches=0, previous=None, watch_log=log, min_reports=min_reports,
                    max_rolled_back=max_rolled_back, count_every_report=a.count_every_report,
                    **dict(common, halt=True))


def refuse(message):
    """The one line of a refusal; publish exits 2 after it."""
    print("publish: refused: %s" % message, file=sys.stderr)
    return 2
