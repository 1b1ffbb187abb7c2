#!/usr/bin/env python3
"""Fault tables, with the real program against a real loopback server.

Every case starts an old build pinned to this tree's build and asserts: the
path holds one whole build (the old one, executable, or the new one
complete); nothing appears beside it while the process lives; the cycle goes
on every five seconds; memory stays bounded. SIGKILL cases assert that at
most one leftover remains, and that the next attempt removes it.

Usage: faults_test.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...]
                      [--seed N] [--peak-rss-limit-kib N] [--portable]
"""
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (SPAWN_LOCK, UPDATE, Run, banner, build_program, check, copy_program, failing_transcript,
                     free_port, holds, layout, listing, restart_line, start_fixture, stop_fixture, summary, test_line,
                     update_arguments)

OLD = "0.0.0-fault.old"
PROGRAM = layout.PROGRAM
PEAK_RSS_LIMIT_KIB = [64 * 1024]  # set from the command line; 0: not checked
PORTABLE = [False]  # a build without Linux's own facilities: staged files have names
CYCLE_MIN_GAP = 4.5  # seconds; the cycle is five, measured on a busy machine
LINUX = sys.platform.startswith("linux")
LOCK = threading.Lock()
SERVER_LANES = 2


def say(msg):
    with LOCK:
        print(msg, flush=True)


def watch_listing(d, stop, extras):
    """Collects every name other than the program seen in `d` until `stop`."""
    while not stop.is_set():
        try:
            for n in os.listdir(d):
                if n != PROGRAM:
                    extras.add(n)
        except OSError:
            pass
        time.sleep(0.01)


def failing_case(name, run, d, old_bytes, mode, attempts=2, timeout=60, watch=True, listing_dir=None,
                 file_path=None):
    """Waits for `attempts` failed attempts and checks that nothing changed."""
    listing_dir = listing_dir or d
    file_path = file_path or os.path.join(d, PROGRAM)
    stop, extras = threading.Event(), set()
    watcher = None
    if watch and LINUX:
        watcher = threading.Thread(target=watch_listing, args=(listing_dir, stop, extras), daemon=True)
        watcher.start()
    try:
        ok = run.wait_for(UPDATE, attempts, timeout=timeout)
        # Let the last attempt run its course for a moment, then look.
        time.sleep(0.5)
        stop.set()
        if watcher:
            watcher.join()
        out = run.text()
        check(ok, "%s: %d attempts in %ds: %r" % (name, attempts, timeout, out))
        check(out == failing_transcript(OLD, len(out)), "%s: only test and update lines: %r" % (name, out))
        t = run.times(test_line(OLD))
        gaps = [b - a for a, b in zip(t, t[1:])]
        # Each line is timed as it is read, which a busy machine may delay
        # but never bring forward: the k-th comes k cycles after the start
        # at the soonest, however late the one before it was read.
        check(t and all(at >= (k + 1) * CYCLE_MIN_GAP for k, at in enumerate(t)),
              "%s: cycles five seconds apart: first %.2f, gaps %r" % (name, t[0] if t else -1, gaps))
        check(run.proc.poll() is None, "%s: process alive" % name)
        with open(file_path, "rb") as f:
            check(f.read() == old_bytes, "%s: the old build is still at the path" % name)
        st = os.stat(file_path)
        check(st.st_mode & 0o7777 == mode, "%s: mode %o kept (%o)" % (name, mode, st.st_mode & 0o7777))
        left = [n for n in listing(listing_dir) if n != PROGRAM]
        if PORTABLE[0]:
            # An attempt still under way has its named staged build beside.
            left = [n for n in left if not n.startswith(".%s.new-%d-" % (PROGRAM, run.proc.pid))]
        check(not left, "%s: nothing beside the file: %r" % (name, left))
        if PORTABLE[0]:
            # No unnamed files: the staged build has a name of its own while
            # it streams, and is gone once the attempt failed.
            odd = sorted(n for n in extras if not re.match(r"^\.%s\.new-[0-9]+-[0-9]+$" % PROGRAM, n))
            check(not odd, "%s: only the staged build appeared beside the file: %r" % (name, odd))
        else:
            check(not extras, "%s: nothing appeared beside the file while it ran: %r" % (name, sorted(extras)))
        peak = run.peak_rss_kib()
        limit = PEAK_RSS_LIMIT_KIB[0]
        check(0 < peak and (limit == 0 or peak <= limit), "%s: peak RSS %d KiB within %d" % (name, peak, limit))
        check(run.stderr == b"", "%s: nothing on standard error" % name)
        say("%-22s %d attempts, peak RSS %5d KiB" % (name, len(t), peak))
    finally:
        stop.set()
        run.stop()


def place(work, case, old, mode=0o755):
    d = os.path.join(work, case.replace(" ", "-"))
    os.makedirs(d)
    exe = os.path.join(d, PROGRAM)
    copy_program(old, exe, mode)
    return d, exe


def env():
    return {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}


def server_fault_cases():
    """One table: what a server can do wrong, each answered by a retry."""
    return [
        ("connection refused", None),
        ("reset mid-body", "reset"),
        ("truncated body", "truncated"),
        ("endless body", "endless"),
        ("endless chunked body", "endless-chunked"),
        ("gzip bomb", "gzip-bomb"),
        ("gzip never ends", "gzip-endless"),
        ("redirect loop", "loop"),
        ("eleven redirects", "hops/11"),
        ("error page", "status/404"),
        ("stall", "stall/120"),
        ("trickle", "paced/40"),
    ]


def server_faults(work, old, old_bytes, payload, port, cases, lane):
    """Runs `cases` one after the other against a fixture on `port`, which
    the build `old` is pinned to; the fixture starts with the first case
    that needs one."""
    mode_file = os.path.join(work, "server-mode-%d" % lane)
    fixture = None
    try:
        for name, mode in cases:
            if mode is not None and fixture is None:
                fixture, _ = start_fixture(payload, port=port, mode_file=mode_file)
            if mode is not None:
                with open(mode_file, "w") as f:
                    f.write(mode)
            d, exe = place(work, "server " + name, old)
            r = Run(name, "./" + PROGRAM, exe, d, env())
            failing_case(name, r, d, old_bytes, 0o755, timeout=90)
    finally:
        if fixture:
            stop_fixture(fixture)


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


def fs_faults(work, old, old_bytes, new_bytes):
    """One table: what the file system can do wrong."""
    is_root = os.geteuid() == 0

    # The directory cannot be written, so no new file can be made beside:
    # the copy does not try, and says so once.
    d, exe = place(work, "fs unwritable", old)
    os.chmod(d, 0o555)
    r = Run("unwritable directory", "./" + PROGRAM, exe, d, env(), preexec_fn=as_nobody if is_root else None)
    try:
        name = "unwritable directory"
        check(r.wait_for(test_line(OLD), 2, timeout=30), "%s: two cycles: %r" % (name, r.text()))
        time.sleep(0.5)
        check(r.proc.poll() is None, "%s: process alive" % name)
        r.stop()
        check(r.text() == banner(OLD) + [test_line(OLD)] * (len(r.text()) - 3),
              "%s: no attempt, only test lines: %r" % (name, r.text()))
        real = os.path.realpath(d)
        line = "%s: cannot update %s/%s: this user cannot write its folder %s\n" % (PROGRAM, real, PROGRAM, real)
        check(r.stderr.decode(errors="replace") == line, "%s: once on standard error %r: %r" % (name, line, r.stderr))
        check(open(exe, "rb").read() == old_bytes and listing(d) == [PROGRAM],
              "%s: the file as it was, nothing beside: %r" % (name, listing(d)))
        say("%-22s left alone: %s" % (name, line.strip()))
    finally:
        r.stop()
    os.chmod(d, 0o755)

    # The disk fills up midway: a small tmpfs in a private mount namespace.
    size_kib = (len(old_bytes) + len(new_bytes) // 2) // 1024
    mnt = os.path.join(work, "fs-tmpfs")
    os.makedirs(mnt)
    probe = None
    if is_root and shutil.which("unshare"):
        with SPAWN_LOCK:
            probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe is None or probe.returncode != 0:
        say("SKIP disk full: needs root and unshare -m (%s)" % ("not root" if not is_root else
                                                            probe.stderr.decode().strip() if probe else "no unshare"))
    else:
        script = 'mount -t tmpfs -o size=%dk tmpfs "$1" && cp "$2" "$1/%s" && cd "$1" && exec ./%s' % (
            size_kib, PROGRAM, PROGRAM)
        r = Run("disk full", "./" + PROGRAM, None, work, env(),
                argv=["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", mnt, old])
        # Seen from inside the program's own mount namespace.
        inside = "/proc/%d/cwd" % r.proc.pid
        if check(r.wait_for(banner(OLD)[2], 1, timeout=10), "disk full: the program started: %r" % r.text()):
            failing_case("disk full", r, inside, old_bytes, 0o755, listing_dir=inside,
                         file_path=os.path.join(inside, PROGRAM))
        else:
            r.stop()

    # The path turns into a directory while the program runs.
    d, exe = place(work, "fs directory", old)
    r = Run("path is a directory", "./" + PROGRAM, exe, d, env())
    r.wait_for(banner(OLD)[2], 1, timeout=10)
    os.unlink(exe)
    os.mkdir(exe)
    with open(os.path.join(exe, "inside"), "w") as f:
        f.write("keep")
    try:
        check(r.wait_for(UPDATE, 2, timeout=30), "path is a directory: two attempts: %r" % r.text())
        check(r.text() == failing_transcript(OLD, len(r.text())),
              "path is a directory: only test and update lines: %r" % r.text())
        check(os.path.isdir(exe) and listing(exe) == ["inside"], "path is a directory: the directory is kept")
        check(listing(d) == [PROGRAM], "path is a directory: nothing beside: %r" % listing(d))
        say("%-22s %d attempts" % ("path is a directory", len(r.times(UPDATE))))
    finally:
        r.stop()

    # A dangling symbolic link: the build is written where it points, with
    # 0666 less the umask, so it cannot be started; the checker ends anyway.
    d, real = place(work, "fs dangling", old)
    os.makedirs(os.path.join(d, "real"))
    real = os.path.join(d, "real", PROGRAM)
    os.rename(os.path.join(d, PROGRAM), real)
    link = os.path.join(d, PROGRAM)
    os.symlink("real/" + PROGRAM, link)
    r = Run("dangling link", "./" + PROGRAM, link, d, env(), preexec_fn=lambda: os.umask(0o022))
    r.wait_for(banner(OLD)[2], 1, timeout=10)
    os.unlink(real)
    try:
        r.wait_for(restart_line("./" + PROGRAM), 1, timeout=30)
        time.sleep(6)  # a further cycle would have begun by now
        check(r.text() == banner(OLD) + [test_line(OLD), UPDATE, restart_line("./" + PROGRAM)],
              "dangling link: one update, a restart that fails silently, then nothing: %r" % r.text())
        check(os.path.islink(link), "dangling link: the link is kept")
        check(os.path.exists(real) and open(real, "rb").read() == new_bytes, "dangling link: the new build, whole")
        check(os.path.exists(real) and os.stat(real).st_mode & 0o7777 == 0o644,
              "dangling link: created with 0666 less the umask")
        check(r.proc.poll() is None and not r.children(), "dangling link: alive, and no child runs")
        say("%-22s written, start failed silently" % "dangling link")
    finally:
        r.stop()


def sigkill(work, old, old_bytes, new_bytes, rounds=3, width=6, seed=None):
    """SIGKILL at random moments of the download and of the replace."""
    seed = seed if seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    say("SIGKILL seed %d" % seed)
    landed = {"old": 0, "new": 0}
    lock = threading.Lock()

    def one(i):
        d, exe = place(work, "kill-%d" % i, old)
        r = Run("kill %d" % i, "./" + PROGRAM, exe, d, env())
        try:
            r.wait_for(banner(OLD)[2], 1, timeout=10)
            # The download starts five seconds after the banner and takes about one.
            delay = rng.uniform(4.9, 6.8)
            time.sleep(max(0.0, delay - (time.monotonic() - r.start)))
        finally:
            r.stop()
        data = open(exe, "rb").read()
        which = "old" if data == old_bytes else "new" if data == new_bytes else None
        left = [n for n in listing(d) if n != PROGRAM]
        name = "SIGKILL at %.2fs" % delay
        check(which is not None, "%s: the path holds neither whole build (%d bytes)" % (name, len(data)))
        check(os.stat(exe).st_mode & 0o7777 == 0o755, "%s: mode kept" % name)
        check(len(left) <= 1, "%s: at most one leftover: %r" % (name, left))
        if which == "new":
            check(not left, "%s: a replaced build leaves nothing beside: %r" % (name, left))
        if which == "old":
            # The next attempt cleans up, and this time gets through.
            r = Run("again %d" % i, "./" + PROGRAM, exe, d, env())
            try:
                check(r.wait_for(restart_line("./" + PROGRAM), 1, timeout=30),
                      "%s: the next run updates: %r" % (name, r.text()))
                time.sleep(0.3)
                check(listing(d) == [PROGRAM], "%s: the next attempt removed what was left: %r" % (name, listing(d)))
                check(open(exe, "rb").read() == new_bytes, "%s: then holds the new build" % name)
            finally:
                r.stop()
        if which:
            with lock:
                landed[which] += 1

    for round_ in range(rounds):
        with concurrent.futures.ThreadPoolExecutor(max_workers=width) as pool:
            list(pool.map(one, range(round_ * width, (round_ + 1) * width)))
    say("SIGKILL: %d kills before the replace, %d after" % (landed["old"], landed["new"]))


def killed_while_staging(work, old, old_bytes, new_bytes):
    """A build without unnamed files killed while its download streams into
    its named staged file, then started again: that file is gone by the
    first cycle of the new start (its sweep), which goes on to update."""
    name = "SIGKILL while staging"
    d, exe = place(work, "kill-staging", old)
    r = Run(name, "./" + PROGRAM, exe, d, env())
    again = None
    try:
        prefix = ".%s.new-%d-" % (PROGRAM, r.proc.pid)
        deadline = time.monotonic() + 20
        staged = []
        while not staged and time.monotonic() < deadline:
            staged = [n for n in listing(d) if n.startswith(prefix)]
            time.sleep(0.01)
        if not check(staged, "%s: the download staged a named file: %r" % (name, r.text())):
            return
        r.stop()
        check(listing(d) == sorted(staged + [PROGRAM]) and open(exe, "rb").read() == old_bytes,
              "%s: the old build and the dead process's staged file: %r" % (name, listing(d)))
        again = Run(name + ", again", "./" + PROGRAM, exe, d, env())
        check(again.wait_for(test_line(OLD), 1, timeout=15) and not any(n in listing(d) for n in staged),
              "%s: started again, the staged file is swept by its first cycle: %r" % (name, listing(d)))
        check(again.wait_for(restart_line("./" + PROGRAM), 1, timeout=30) and holds(exe, new_bytes),
              "%s: then it updates: %r" % (name, again.text()))
        time.sleep(0.3)
        check(listing(d) == [PROGRAM], "%s: nothing beside after its first cycle: %r" % (name, listing(d)))
        say("%-22s swept by the next start" % name)
    finally:
        r.stop()
        if again is not None:
            again.stop()


def child_files(run, want, timeout=10):
    """(children of `run`, whether the one child's executable holds `want`),
    read again until there is one child whose file can be read, or
    `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        kids = run.children()
        if len(kids) == 1:
            try:
                with open("/proc/%d/exe" % kids[0], "rb") as f:
                    return kids, f.read() == want
            except OSError:
                pass  # gone since it was listed
        if time.monotonic() >= deadline:
            return kids, False
        time.sleep(0.05)


def many_copies(work, old, new_bytes, new_version, rounds=3, width=8):
    """Several processes started from one file at the same moment, as from
    several terminals, all updating in the same cycle: each must restart
    into the new build, however the others' replaces fall around its own."""
    for round_ in range(rounds):
        d, exe = place(work, "copies-%d" % round_, old)
        runs = [Run("copy %d.%d" % (round_, i), "./" + PROGRAM, exe, d, env()) for i in range(width)]
        try:
            restarted = 0
            for r in runs:
                name = r.name
                if not check(r.wait_for(restart_line("./" + PROGRAM), 1, timeout=40),
                             "%s: restart line: %r" % (name, r.text())):
                    continue
                check(r.text().count(restart_line("./" + PROGRAM)) == 1, "%s: one restart line" % name)
                # The child's banner and its first report, from the new build.
                if not check(r.wait_for(test_line(new_version), 1, timeout=20),
                             "%s: the restarted process runs the new build: %r" % (name, r.text())):
                    continue
                # A helper of the probation (its watcher) may still be ending
                # beside the release: the children are read until they are
                # one process whose file can be read.
                kids, runs_new = child_files(r, new_bytes)
                check(len(kids) == 1, "%s: one child: %r" % (name, kids))
                check(runs_new, "%s: the child runs the whole new build" % name)
                restarted += 1
            with open(exe, "rb") as f:
                check(f.read() == new_bytes, "copies round %d: the file holds the new build" % round_)
            check(os.stat(exe).st_mode & 0o7777 == 0o755, "copies round %d: mode kept" % round_)
            check(listing(d) == [PROGRAM], "copies round %d: nothing beside: %r" % (round_, listing(d)))
            say("copies round %d: %d of %d restarted into the new build" % (round_, restarted, width))
        finally:
            for r in runs:
                r.stop()



def main():
    ap = update_arguments()
    ap.add_argument("--seed", type=int)
    ap.add_argument("--peak-rss-limit-kib", type=int, default=PEAK_RSS_LIMIT_KIB[0])
    ap.add_argument("--portable", action="store_true")
    args = ap.parse_args()
    PORTABLE[0] = args.portable
    PEAK_RSS_LIMIT_KIB[0] = args.peak_rss_limit_kib

    new_bytes = open(args.new, "rb").read()
    digest = hashlib.sha256(new_bytes).hexdigest()
    work = tempfile.mkdtemp(prefix="qm-faults-")
    os.chmod(work, 0o755)  # the unwritable-directory case runs as another user
    payload = os.path.join(work, "payload")
    shutil.copyfile(args.new, payload)
    port_a, port_b = [free_port() for _ in range(SERVER_LANES)], free_port()
    fixture_b = None
    try:
        # The server table runs in lanes side by side, each with a fixture
        # and an old build of its own (pinned to that fixture's port, with a
        # short stall limit); the other tables share one more build.
        say("building %d old builds pinned to %s" % (SERVER_LANES + 1, digest))
        with concurrent.futures.ThreadPoolExecutor(max_workers=SERVER_LANES + 1) as pool:
            fa = [pool.submit(build_program, args.source, os.path.join(work, "build-a%d" % i), OLD,
                              args.new_version, digest, len(new_bytes), "http://127.0.0.1:%d/update" % port_a[i],
                              args.cmake_arg + ["-DQUILLMARSH_STALL_SECONDS=2"], strip=True)
                  for i in range(SERVER_LANES)]
            fb = pool.submit(build_program, args.source, os.path.join(work, "build-b"), OLD, args.new_version,
                             digest, len(new_bytes), "http://127.0.0.1:%d/trickle" % port_b, args.cmake_arg,
                             strip=True)
            old_a, old_b = [f.result() for f in fa], fb.result()
        old_bytes_b = open(old_b, "rb").read()
        fixture_b, _ = start_fixture(payload, port=port_b)

        cases = server_fault_cases()
        with concurrent.futures.ThreadPoolExecutor(max_workers=SERVER_LANES + 3) as pool:
            jobs = [pool.submit(server_faults, work, old_a[i], open(old_a[i], "rb").read(), payload, port_a[i],
                                cases[i::SERVER_LANES], i) for i in range(SERVER_LANES)]
            jobs += [pool.submit(fs_faults, work, old_b, old_bytes_b, new_bytes),
                     pool.submit(sigkill, work, old_b, old_bytes_b, new_bytes, seed=args.seed),
                     pool.submit(many_copies, work, old_b, new_bytes, args.new_version)]
            if PORTABLE[0]:
                jobs.append(pool.submit(killed_while_staging, work, old_b, old_bytes_b, new_bytes))
            for j in jobs:
                j.result()
    finally:
        if fixture_b:
            stop_fixture(fixture_b)
        for root, dirs, _ in os.walk(work):
            for n in dirs:
                try:
                    os.chmod(os.path.join(root, n), 0o755)
                except OSError:
                    pass
        shutil.rmtree(work, ignore_errors=True)

    return summary("fault")


if __name__ == "__main__":
    sys.exit(main())
