#!/usr/bin/env python3
"""Probation and rollback against the real program: a channel build of
1.0.0 (probation 10 s) meets a signed release 1.1.0 that is broken, and
puts its own build back; or one that is sound, and keeps it.

Each case runs a copy of the build whose proxy is a fixture of its own
(the channel host is updates.invalid), serving a manifest naming 1.1.0 at
/build, the case's release. The release is started from its file staged
beside the program's and only renamed over it at its health point. A
broken release must be rolled back within the probation: the program's
file never touched, nothing beside it, the child collected, what it
started ended, one line "[rollback] 1.1.0", the checker going on, and that
release never fetched again; also on a disk with no room for another copy.
The old process ended 1 s into the probation (SIGKILL to it alone or to
its group, SIGHUP, SIGTERM or SIGINT to its group) leaves its own build at
the path, and the release it started ends too, within 2 s, with nothing left beside
the path: a sound one by itself, one that never speaks by the old
process's watcher, which removes its staged file. A copy in a
terminal through five updates is two processes, and Ctrl+C ends both. An entry that names the copy's own bytes
under a newer version is no update. A herd of 20 copies meets a release
that dies at start, and each fetches it once and is back on its own build.
The sound release and one that dies at start, under supervisord and runit
(service_managers.py), restart by exec and keep one supervised process.

Usage: probation_test.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...]
"""
import concurrent.futures
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (SPAWN_LOCK, UPDATE, Run, banner, build_channel_program, check, copy_program, dead, listing,
                     fetches, holds, in_session, processes, restart_line, serve_release, signed_manifest,
                     start_fixture, stop_fixture, summary, test_line, update_arguments)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import channel  # noqa: E402
import layout  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_managers  # noqa: E402

OLD, NEW, LATER = "1.0.0", "1.1.0", "1.2.0"
PROBATION = 10
BUILD_NAME = layout.build_name(layout.host_os())
ROLLBACK = "[rollback] " + NEW

# name: the release's bytes (None: the sound build of 1.1.0).
BROKEN = {
    "exits at once": b"#!/bin/sh\nexit 3\n",
    "dies by a signal": b"#!/bin/sh\nkill -KILL $$\n",
    "hangs before its first cycle": b"#!/bin/sh\nexec sleep 600\n",
    "prints a banner and dies after 3 s": b"#!/bin/sh\necho '1.1.0 , Hello World'\nsleep 3\nexit 1\n",
    "cannot be started at all": b"not a program, and no interpreter line\n",
    # Its daemon stays in its process group, and notes its id.
    "forks a daemon and exits": b"#!/bin/sh\nsleep 600 &\necho $! > daemon.pid\nexit 3\n",
}
DIES_AFTER_BANNER = BROKEN["prints a banner and dies after 3 s"]
NEVER_SPEAKS = BROKEN["hangs before its first cycle"]
# How the old process is ended 1 s into the probation (the OOM killer's
# end is SIGKILL to it alone).
KILLS = {
    "SIGKILL to the old process": lambda pid: os.kill(pid, signal.SIGKILL),
    "SIGKILL to its group": lambda pid: os.killpg(pid, signal.SIGKILL),
    "SIGHUP to its group": lambda pid: os.killpg(pid, signal.SIGHUP),
    "SIGTERM to its group": lambda pid: os.killpg(pid, signal.SIGTERM),
    "SIGINT to its group": lambda pid: os.killpg(pid, signal.SIGINT),
}
# How long a release may outlive a parent that ended before its commit.
ENDS_WITHIN = 2
STAGED = "." + layout.PROGRAM + ".new-"


def say(msg):
    print(msg, flush=True)


def beside(extra=()):
    """What a case's folder should hold: the fixture's files, the program."""
    return sorted(["www", "mode", "payload", "requests.log", layout.PROGRAM] + list(extra))


def run_case(work, program, key, release, later, name):
    d = os.path.join(work, name.replace(" ", "-"))
    fixture, log, env = serve_release(d, key, release)
    exe = os.path.join(d, layout.PROGRAM)
    copy_program(program, exe, 0o755)
    old_bytes = open(exe, "rb").read()
    r = Run(name, "./" + layout.PROGRAM, exe, d, env)
    try:
        if name == "sound":
            ok = r.wait_for(test_line(NEW), 1, timeout=40)
            check(ok, "%s: the new build runs its first cycle: %r" % (name, r.text()))
            time.sleep(PROBATION + 2)  # past the probation
            check(ROLLBACK not in r.text(), "%s: no rollback: %r" % (name, r.text()))
            check(open(exe, "rb").read() == release, "%s: the new build stays" % name)
            children = r.children()
            check(len(children) == 1, "%s: one child, running: %r" % (name, children))
            # Committed, it is back in the old process's group: the
            # terminal's interrupt reaches both, as before probation.
            groups = [g for pid, _, g in processes() if pid in children]
            check(groups == [r.proc.pid], "%s: the child in the old process's group %d: %r" % (
                name, r.proc.pid, groups))
            # Its later end is no rollback.
            for pid in children:
                os.kill(pid, signal.SIGKILL)
            time.sleep(6)
            check(ROLLBACK not in r.text() and open(exe, "rb").read() == release,
                  "%s: a later end of the child is no rollback: %r" % (name, r.text()[-4:]))
            check(r.text().count(test_line(OLD)) == 1, "%s: the old process's checker ended: %r" % (name, r.text()))
            check(r.children() == [], "%s: the ended release was collected: %r" % (name, r.children()))
            print("%-40s kept past its probation" % name, flush=True)
            return
        ok = r.wait_for(ROLLBACK, 1, timeout=PROBATION + 25)
        check(ok, "%s: rolled back within its probation: %r" % (name, r.text()))
        at = r.text().index(ROLLBACK) if ok else 0
        check(r.wait_for(test_line(OLD), r.text()[:at].count(test_line(OLD)) + 2, timeout=20),
              "%s: the checker goes on after the rollback: %r" % (name, r.text()))
        out = r.text()
        check(out[:6] == banner(OLD) + [test_line(OLD), UPDATE, restart_line("./" + layout.PROGRAM)],
              "%s: banner, one cycle, the update and the restart: %r" % (name, out))
        check(out.count(ROLLBACK) == 1 and out.count(UPDATE) == 1,
              "%s: one rollback line and no other attempt at it: %r" % (name, out))
        check(open(exe, "rb").read() == old_bytes, "%s: the old bytes are back" % name)
        check(os.stat(exe).st_mode & 0o7777 == 0o755, "%s: the mode is kept" % name)
        daemon = os.path.join(d, "daemon.pid")
        check(listing(d) == beside(["daemon.pid"] if os.path.exists(daemon) else []),
              "%s: nothing beside the file: %r" % (name, listing(d)))
        check(r.children() == [], "%s: the child was collected: %r" % (name, r.children()))
        if name == "forks a daemon and exits":
            pid = int(open(daemon).read())
            check(dead(pid), "%s: its daemon %d was ended with it" % (name, pid))
        check(fetches(log, "/build") == 1, "%s: the broken release is fetched once: %d" % (name, fetches(log, "/build")))
        if later is not None:
            # A later release with another sha256 is taken as usual, and kept.
            shutil.copyfile(later, os.path.join(d, "www", "later"))
            with open(later, "rb") as f:
                later_bytes = f.read()
            with open(os.path.join(d, "www", "stable.json"), "wb") as f:
                f.write(signed_manifest(key, 2, LATER, "files/later", later_bytes))
            ok = r.wait_for(test_line(LATER), 1, timeout=40)
            check(ok, "%s: the later release is reached: %r" % (name, r.text()[-6:]))
            time.sleep(PROBATION)
            check(r.text().count(ROLLBACK) == 1 and open(exe, "rb").read() == later_bytes,
                  "%s: the later release is kept past its probation" % name)
        print("%-40s rolled back, %d cycles" % (name, out.count(test_line(OLD))), flush=True)
    finally:
        r.stop()
        stop_fixture(fixture)


def staged_of(d, pid):
    """The staged files in `d` that process `pid` made."""
    return [n for n in listing(d) if n.startswith("%s%d-" % (STAGED, pid))]


# How often a case whose act must fall inside the probation is run again
# when, on a loaded machine, the probation ended first.
TRIES = 3


def run_killed(work, program, key, release, how):
    """The old process ended by `how` 1 s into the probation of `release`:
    the path still holds the old build, and the release ends too, within
    ENDS_WITHIN seconds, with what it started, and nothing is left beside
    the path: a sound release (a real build) ends by itself and removes its
    staged file; a script that never speaks is ended, and its staged file
    removed, by the watcher the old process left. Started again, the
    program then finds nothing to sweep. A kill that
    landed only after the commit (the old process had committed the
    release: the path holds the new build), or after a short-lived release
    was over, says nothing of this, and is made again on a fresh copy."""
    for attempt in range(1, TRIES + 1):
        if killed_once(work, program, key, release, how, attempt, attempt == TRIES):
            return


def killed_once(work, program, key, release, how, attempt, last):
    """One run of run_killed; False, having checked nothing, when the kill
    fell after the commit, or the release was over before the kill, and
    `last` is not set."""
    sound = release not in (DIES_AFTER_BANNER, NEVER_SPEAKS)
    kind = "sound release, " if sound else "silent release, " if release == NEVER_SPEAKS else ""
    name = kind + how
    d = os.path.join(work, "killed-" + name.replace(" ", "-").replace(",", "") + "-%d" % attempt)
    fixture, _, env = serve_release(d, key, release)
    exe = os.path.join(d, layout.PROGRAM)
    copy_program(program, exe, 0o755)
    old_bytes = open(exe, "rb").read()
    r = Run(name, "./" + layout.PROGRAM, exe, d, env)
    again = None
    release_pids = []
    try:
        check(r.wait_for(restart_line("./" + layout.PROGRAM), 1, timeout=30), "%s: restarted" % name)
        # Once the release is there (a loaded machine may take a while to
        # start it), a moment into its probation. A sound release is held
        # still (SIGSTOP) as soon as it is seen, until the old process has
        # been ended: on a loaded machine it could otherwise reach its
        # health point before the kill. Held, it hears of its parent's end
        # once it goes on, as a release the system had not scheduled would.
        held = []
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            release_pids = [pid for pid, _ in r.descendants()]
            if not sound and release_pids:
                time.sleep(0.5)
                release_pids = [pid for pid, _ in r.descendants()] or release_pids
                break
            held = [pid for pid in release_pids if is_release(pid)] if sound else []
            if held:
                for pid in held:
                    os.kill(pid, signal.SIGSTOP)
                break
            time.sleep(0.05)
        if held and not last and open(exe, "rb").read() == release:
            for pid in held:
                os.kill(pid, signal.SIGCONT)
            say("%-40s the release was committed before it was held on this machine; again" % name)
            return False
        # A release that lives for 3 s may be over before a loaded machine
        # saw it: nothing to end with its parent, which then says nothing.
        if not last and not release_pids:
            say("%-40s the release was over before it was seen on this machine; again" % name)
            return False
        check(release_pids, "%s: the release runs" % name)
        old_pid = r.proc.pid
        KILLS[how](old_pid)
        r.proc.wait()
        for pid in held:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass  # ended by the system's tie to its parent
        ended = time.monotonic()
        # A script that prints its banner sleeps 3 s in a child of its own,
        # which nothing ties to the old process.
        within = 3.5 if release == DIES_AFTER_BANNER else ENDS_WITHIN
        while time.monotonic() - ended < within and not (
                all(dead(pid) for pid in release_pids) and listing(d) == beside()):
            time.sleep(0.05)
        if not last and sound and open(exe, "rb").read() == release:
            say("%-40s the kill fell after the commit on this machine; again" % name)
            return False
        left = [pid for pid in release_pids if not dead(pid)]
        check(left == [], "%s: the release ended within %ss: %r alive" % (name, within, left))
        check(open(exe, "rb").read() == old_bytes, "%s: the path holds the old build" % name)
        check(listing(d) == beside(), "%s: nothing beside within %ss: %r" % (name, within, listing(d)))
        check(r.text().count(test_line(NEW)) == 0, "%s: the release never reached its first cycle: %r" % (
            name, r.text()))
        again = Run(name + ", again", "./" + layout.PROGRAM, exe, d, env)
        check(again.wait_for(banner(OLD)[2], 1, timeout=10) and again.text()[:3] == banner(OLD),
              "%s: started again, the old build runs: %r" % (name, again.text()))
        # Its sweep at its start, before its first cycle, leaves nothing
        # of the ended process's.
        check(again.wait_for(test_line(OLD), 1, timeout=15) and staged_of(d, old_pid) == [],
              "%s: started again, nothing of the ended process's after its first cycle: %r" % (name, listing(d)))
        say("%-40s the release ended with it, the old build at the path" % name)
        return True
    finally:
        r.stop()
        if again is not None:
            # Started again, the old build may have reached its first cycle
            # and started the release anew, in a group of its own.
            release_pids += [pid for pid, _ in again.descendants()]
            again.stop()
        # A release that failed to end with its parent would be in a group
        # of its own that r.stop no longer reaches: ended here, so that it
        # polls no later test's server.
        # Its group, and the process itself where it leads none.
        for pid in release_pids:
            for kill in (os.killpg, os.kill):
                try:
                    kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
        stop_fixture(fixture)


class Terminal:
    """The program as a terminal's foreground job: a session of its own on
    a pseudo-terminal, whose Ctrl+C is a real interrupt."""

    def __init__(self, exe, cwd, env):
        self.master, slave = os.openpty()

        def controlling():  # the new session takes the terminal
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        with SPAWN_LOCK:
            self.proc = subprocess.Popen(["./" + layout.PROGRAM], executable=exe, cwd=cwd, env=env, stdin=slave,
                                         stdout=slave, stderr=slave, start_new_session=True, preexec_fn=controlling)
        os.close(slave)
        self.out = b""
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            self.out += data

    def text(self):
        return self.out.decode(errors="replace").replace("\r\n", "\n").split("\n")

    def wait_for(self, line, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and line not in self.text():
            time.sleep(0.05)
        return line in self.text()

    def interrupt(self):
        os.write(self.master, b"\x03")


def is_release(pid):
    """Whether `pid` runs a restarted build (its arguments end in
    "-graceful"); False once it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[1:2] == [b"-graceful"]
    except OSError:
        return False


def run_terminal(work, program, key, release, when):
    """Ctrl+C in the terminal ends the program after a restart as before:
    during the probation (the old process, and the release, which ends
    itself, with the old build left at the path) and after the commit
    (both, the new build at the path). An interrupt meant for the
    probation that a loaded machine could send only after the release's
    first cycle is sent again on a fresh copy."""
    for attempt in range(1, TRIES + 1):
        if terminal_once(work, program, key, release, when, attempt, attempt == TRIES):
            return


def terminal_once(work, program, key, release, when, attempt, last):
    """One run of run_terminal; False, having checked nothing, when the
    probation ended before the interrupt and `last` is not set."""
    name = "Ctrl+C in a terminal " + when
    d = os.path.join(work, name.replace(" ", "-").replace("+", "") + "-%d" % attempt)
    fixture, _, env = serve_release(d, key, release)
    exe = os.path.join(d, layout.PROGRAM)
    copy_program(program, exe, 0o755)
    old_bytes = open(exe, "rb").read()
    t = Terminal(exe, d, env)
    pids = []
    try:
        check(t.wait_for(restart_line("./" + layout.PROGRAM), timeout=30), "%s: restarted: %r" % (name, t.text()))
        if when == "after the commit":
            check(t.wait_for(test_line(NEW), timeout=15), "%s: the new build's first cycle" % name)
            time.sleep(1)
        # Ctrl+C as soon as the release is there: a fixed wait, with a scan
        # of /proc after it on a loaded machine, could outlast the release's
        # way to its health point, and the interrupt would no longer fall
        # during the probation.
        # Beside the release, during its probation, runs the old process's
        # watcher, a fork of its own ("./quillmarsh" alone): it goes too.
        deadline = time.monotonic() + 10
        while True:
            pids = [t.proc.pid] + [pid for pid, ppid, _ in processes() if ppid == t.proc.pid]
            seen = any(is_release(p) for p in pids)
            if seen or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        # During the probation, the release is held still (SIGSTOP) until
        # the old process has ended, as killed_once holds it.
        held = [p for p in pids if is_release(p)] if when == "during the probation" else []
        for p in held:
            os.kill(p, signal.SIGSTOP)
        if when == "during the probation":
            if not last and test_line(NEW) in t.text():
                say("%-40s the release's first cycle came first on this machine; again" % name)
                return False
            check(test_line(NEW) not in t.text(), "%s: interrupted before the release's first cycle: %r" % (
                name, t.text()))
        t.interrupt()
        if held:
            try:
                t.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass  # checked below: every process must have ended
            for p in held:
                try:
                    os.kill(p, signal.SIGCONT)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not all(dead(p) for p in pids):
            time.sleep(0.05)
        check(seen and all(dead(p) for p in pids),
              "%s: both processes ended, and what else it started: %r" % (name, [(p, dead(p)) for p in pids]))
        want = release if when == "after the commit" else old_bytes
        check(open(exe, "rb").read() == want, "%s: the path holds the %s build" % (
            name, "new" if when == "after the commit" else "old"))
        say("%-40s both ended" % name)
        return True
    finally:
        for p in pids:
            try:
                os.killpg(p, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        t.proc.wait()
        os.close(t.master)
        stop_fixture(fixture)


UPDATES = 5


def session_processes(sid):
    """The live processes of session `sid`, its leader first."""
    return [pid for pid in [sid] + in_session(sid) if not dead(pid)]


def run_updates(work, builds, key, is_portable):
    """A copy in a terminal through UPDATES channel updates (the three
    builds in turn, each published under a newer version): at the end it is
    at most two processes, the one the user started and the current
    release, each named as argument zero, and none holds a replaced file
    but the first; Ctrl+C ends all of it."""
    name = "Ctrl+C after %d updates" % UPDATES
    d = os.path.join(work, "updates")
    order = [builds[NEW], builds[LATER], builds[OLD]] * 2
    steps = [open(order[i], "rb").read() for i in range(UPDATES)]
    fixture, _, env = serve_release(d, key, steps[0], version="2.0.1")
    exe = os.path.join(d, layout.PROGRAM)
    copy_program(builds[OLD], exe, 0o755)
    t = Terminal(exe, d, env)
    pids = []
    try:
        for i, data in enumerate(steps):
            if i > 0:
                with open(os.path.join(d, "www", "u%d" % i), "wb") as f:
                    f.write(data)
                with open(os.path.join(d, "www", "stable.json"), "wb") as f:
                    f.write(signed_manifest(key, i + 1, "2.0.%d" % (i + 1), "files/u%d" % i, data))
            if not check(holds(exe, data, timeout=60), "%s: update %d committed: %r" % (name, i + 1, t.text()[-6:])):
                return
        # The last release's predecessor ends just after the commit.
        deadline = time.monotonic() + 10
        while len(session_processes(t.proc.pid)) > 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        pids = session_processes(t.proc.pid)
        check(len(pids) == 2, "%s: the first process and the current release: %r" % (name, pids))
        for pid in pids:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    zero = f.read().split(b"\0")[0].decode()
                with open("/proc/%d/comm" % pid) as f:
                    comm = f.read().strip()
                held = os.readlink("/proc/%d/exe" % pid)
            except OSError as e:
                check(False, "%s: process %d: %s" % (name, pid, e))
                continue
            # A portable build, as macOS, cannot choose the name the system
            # took from the file it started: ps shows argument zero there.
            named = comm == layout.PROGRAM or (is_portable and pid != t.proc.pid)
            check(zero == "./" + layout.PROGRAM and named,
                  "%s: process %d named as argument zero: %r, %r" % (name, pid, zero, comm))
            replaced = held.endswith(" (deleted)")
            check(replaced == (pid == t.proc.pid), "%s: process %d holds %r" % (name, pid, held))
        t.interrupt()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and session_processes(t.proc.pid):
            time.sleep(0.05)
        check(session_processes(t.proc.pid) == [], "%s: all of it ended: %r" % (
            name, session_processes(t.proc.pid)))
        say("%-40s two processes, both ended" % name)
    finally:
        for p in session_processes(t.proc.pid):
            try:
                os.kill(p, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        t.proc.wait()
        os.close(t.master)
        stop_fixture(fixture)


def run_mislabelled(work, program, key):
    """An entry under a newer version whose bytes are this copy's own: no
    download, no restart, no pile of processes."""
    name = "its own bytes as 1.1.0"
    d = os.path.join(work, "mislabelled")
    fixture, log, env = serve_release(d, key, open(program, "rb").read())
    exe = os.path.join(d, layout.PROGRAM)
    copy_program(program, exe, 0o755)
    r = Run(name, "./" + layout.PROGRAM, exe, d, env)
    try:
        check(r.wait_for(test_line(OLD), 3, timeout=30), "%s: three cycles: %r" % (name, r.text()))
        check(r.text() == banner(OLD) + [test_line(OLD)] * (len(r.text()) - 3), "%s: only test lines: %r" % (
            name, r.text()))
        check(fetches(log, "/build") == 0 and r.children() == [], "%s: no fetch, no child: %d, %r" % (
            name, fetches(log, "/build"), r.children()))
        say("%-40s up to date" % name)
    finally:
        r.stop()
        stop_fixture(fixture)


def run_disk_full(work, program, key, new_build):
    """A rollback on a disk that holds the update but no third copy: the
    old build stays at the path and the line is true."""
    name = "rolled back on a full disk"
    if os.geteuid() != 0 or not shutil.which("unshare"):
        say("SKIP %s: needs root and unshare -m" % name)
        return
    with SPAWN_LOCK:
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        say("SKIP %s: unshare -m: %s" % (name, probe.stderr.decode().strip()))
        return
    old_size = os.path.getsize(program)
    # A release as large as a real one, dead at start.
    release = BROKEN["exits at once"] + b"#" * max(os.path.getsize(new_build) - len(BROKEN["exits at once"]), 0)
    d = os.path.join(work, "disk-full")
    fixture, log, env = serve_release(d, key, release)
    mnt = os.path.join(d, "mnt")
    os.makedirs(mnt)
    size_kib = (old_size + len(release) + old_size // 2) // 1024
    script = 'mount -t tmpfs -o size=%dk tmpfs "$1" && cp "$2" "$1/%s" && cd "$1" && exec ./%s' % (
        size_kib, layout.PROGRAM, layout.PROGRAM)
    r = Run(name, "./" + layout.PROGRAM, None, work, env,
            argv=["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", mnt, program])
    inside = "/proc/%d/cwd" % r.proc.pid  # the program's folder, seen from its own mount namespace
    try:
        ok = r.wait_for(ROLLBACK, 1, timeout=PROBATION + 25)
        check(ok, "%s: rolled back: %r" % (name, r.text()))
        check(open(os.path.join(inside, layout.PROGRAM), "rb").read() == open(program, "rb").read(),
              "%s: the line is true: the old build at the path" % name)
        check(listing(inside) == [layout.PROGRAM], "%s: nothing beside: %r" % (name, listing(inside)))
        check(r.wait_for(test_line(OLD), 2, timeout=20), "%s: the checker goes on: %r" % (name, r.text()))
        say("%-40s the old build at the path, %d KiB disk" % (name, size_kib))
    finally:
        r.stop()
        stop_fixture(fixture)


HERD = 20


def run_herd(work, program, key):
    """HERD copies, started together, meet one release that dies at start:
    every copy is back on its own build, each having fetched it once."""
    d = os.path.join(work, "herd")
    fixture, log, env = serve_release(d, key, BROKEN["exits at once"])
    old_bytes = open(program, "rb").read()
    runs = []
    try:
        for i in range(HERD):
            cd = os.path.join(d, "copy-%02d" % i)
            os.makedirs(cd)
            copy_program(program, os.path.join(cd, layout.PROGRAM), 0o755)
            runs.append((cd, Run("herd %d" % i, "./" + layout.PROGRAM, os.path.join(cd, layout.PROGRAM), cd, env)))
        back = [r.wait_for(ROLLBACK, 1, timeout=PROBATION + 40) for _, r in runs]
        check(all(back), "every copy of the herd rolled back: %d of %d" % (sum(back), HERD))
        for cd, r in runs:
            check(open(os.path.join(cd, layout.PROGRAM), "rb").read() == old_bytes and
                  listing(cd) == [layout.PROGRAM], "%s: its own build back, nothing beside it" % cd)
        check(fetches(log, "/build") == HERD, "the broken release fetched once per copy: %d" % fetches(log, "/build"))
        print("%-40s all %d back on their own build" % ("herd", HERD), flush=True)
    finally:
        for _, r in runs:
            r.stop()
        stop_fixture(fixture)


def portable(cmake_args):
    """Whether the builds go without Linux's own facilities."""
    return any(a.split("=", 1)[-1].upper() in ("ON", "1", "TRUE", "YES")
               for a in cmake_args if a.startswith("-DQUILLMARSH_PORTABLE="))


def main():
    args = update_arguments().parse_args()
    work = tempfile.mkdtemp(prefix="qm-probation-")
    try:
        key, pub = os.path.join(work, "a.pem"), os.path.join(work, "a.pub.pem")
        channel.generate_key(key, pub)
        url = "http://updates.invalid/update"
        extra = list(args.cmake_arg) + ["-DQUILLMARSH_PROBATION_SECONDS=%d" % PROBATION]
        builds = {}
        for version in (OLD, NEW, LATER):
            builds[version] = build_channel_program(args.source, os.path.join(work, "build-" + version), version,
                                                    url, [pub], extra=extra, strip=True)
        sound = open(builds[NEW], "rb").read()
        cases = [(BROKEN[n], builds[LATER] if n == "exits at once" else None, n) for n in BROKEN]
        cases += [(sound, None, "sound")]
        # The ends a real release must follow its parent through; and the
        # old kills, of a script that dies by itself and of the sound
        # release. A release that never speaks ends by the system's tie
        # alone, which a portable build has not.
        killed = [(sound, how) for how in ("SIGKILL to the old process", "SIGKILL to its group",
                                           "SIGHUP to its group", "SIGINT to its group")]
        killed += [(DIES_AFTER_BANNER, how) for how in ("SIGKILL to the old process", "SIGTERM to its group",
                                                        "SIGINT to its group")]
        if not portable(args.cmake_arg):
            killed.append((NEVER_SPEAKS, "SIGKILL to the old process"))
        # The same releases under supervisord and runit, which restart by exec.
        services = service_managers.run_services(work, builds[OLD], key, sound, BROKEN["exits at once"])
        with concurrent.futures.ThreadPoolExecutor(
                max_workers=len(cases) + len(killed) + len(services) + 4) as pool:
            jobs = [pool.submit(run_case, work, builds[OLD], key, release, later, name)
                    for release, later, name in cases]
            jobs += [pool.submit(run_killed, work, builds[OLD], key, release, how) for release, how in killed]
            jobs += [pool.submit(run_terminal, work, builds[OLD], key, sound, when)
                     for when in ("during the probation", "after the commit")]
            jobs.append(pool.submit(run_updates, work, builds, key, portable(args.cmake_arg)))
            jobs.append(pool.submit(run_mislabelled, work, builds[OLD], key))
            jobs.append(pool.submit(run_disk_full, work, builds[OLD], key, builds[NEW]))
            jobs.append(pool.submit(run_herd, work, builds[OLD], key))
            jobs += [pool.submit(job, *job_args) for job, job_args in services]
            for job in jobs:
                job.result()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("probation")


if __name__ == "__main__":
    sys.exit(main())
