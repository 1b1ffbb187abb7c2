"""A channel copy under a service manager, started by the test with its
own configuration in a folder of its own: supervisord (its environment
says so, SUPERVISOR_ENABLED) and runit's runsv (its run script says so,
QUILLMARSH_RESTART=exec). Each restarts into a release by exec, in the
process the manager started.

A sound release: after the update exactly one process of the program
runs, the one the manager names, running the program's file, which holds
the new build; stopping it through the manager leaves none. A release
that dies at start: the manager starts the program again, the old build,
which rolls it back ("[rollback] 1.1.0"), removes its staged file, and is
then the manager's one process.

Run by probation_test.py with the builds it makes (the cases are the
same releases); run alone, it builds its own:
  service_managers.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (SPAWN_LOCK, UPDATE, banner, build_channel_program, check, copy_program, listing,  # noqa: E402
                     fetches, restart_line, serve_release, stop_fixture, summary, test_line, update_arguments)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import channel  # noqa: E402
import layout  # noqa: E402

OLD, NEW = "1.0.0", "1.1.0"
NAME = "qm"  # the service's name under supervisord
STAGED = "." + layout.PROGRAM + ".new-"


def say(msg):
    print(msg, flush=True)


def managers():
    """The managers this machine has: scripts/install-deps --test installs both."""
    have = {"supervisord": shutil.which("supervisord") and shutil.which("supervisorctl"),
            "runit": shutil.which("runsv") and shutil.which("sv")}
    return [m for m in ("supervisord", "runit") if have[m]]


def program_processes(d):
    """(pid, what its executable is) of every process that runs a file of
    folder `d`: the program's, a staged one, or one since replaced."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if exe.startswith(d + "/"):
            found.append((int(entry), exe))
    return found


class Manager:
    """One manager, running the program at d/quillmarsh as its one service."""

    def __init__(self, kind, d, env):
        self.kind, self.d = kind, d
        self.out = os.path.join(d, "out.log")
        self.home = os.path.join(d, "manager")
        os.makedirs(self.home)
        exe = os.path.join(d, layout.PROGRAM)
        if kind == "supervisord":
            self.conf = os.path.join(self.home, "supervisord.conf")
            with open(self.conf, "w") as f:
                f.write("\n".join([
                    "[unix_http_server]", "file=%(here)s/supervisor.sock", "",
                    "[supervisord]", "nodaemon=true", "logfile=%(here)s/supervisord.log",
                    "pidfile=%(here)s/supervisord.pid", "childlogdir=%(here)s", "",
                    "[rpcinterface:supervisor]",
                    "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface", "",
                    "[supervisorctl]", "serverurl=unix://%(here)s/supervisor.sock", "",
                    "[program:%s]" % NAME, "command=\"%s\"" % exe, "directory=%s" % d, "autorestart=true",
                    "startsecs=1", "stopwaitsecs=5", "redirect_stderr=true", "stdout_logfile=%s" % self.out,
                    "stdout_logfile_maxbytes=0", ""]))
            argv = ["supervisord", "-c", self.conf]
            log = subprocess.DEVNULL
        else:
            self.service = os.path.join(self.home, NAME)
            os.makedirs(self.service)
            run = os.path.join(self.service, "run")
            exports = " ".join("%s=%s" % (k, shquote(env[k])) for k in ("http_proxy", "XDG_STATE_HOME"))
            with open(run, "w") as f:
                f.write("#!/bin/sh\nexec 2>&1\ncd %s || exit 1\nexport QUILLMARSH_RESTART=exec %s\n"
                        "exec ./%s\n" % (shquote(d), exports, layout.PROGRAM))
            os.chmod(run, 0o755)
            argv = ["runsv", self.service]
            log = open(self.out, "wb")
        with SPAWN_LOCK:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        if log is not subprocess.DEVNULL:
            log.close()

    def ctl(self, *args):
        cmd = (["supervisorctl", "-c", self.conf] + list(args) + [NAME] if self.kind == "supervisord"
               else ["sv"] + list(args) + [self.service])
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout

    def pid(self):
        """The process the manager names as its service's; 0 for none."""
        try:
            out = self.ctl("pid" if self.kind == "supervisord" else "status").strip()
        except subprocess.TimeoutExpired:
            return 0
        if self.kind == "supervisord":
            return int(out) if out.isdigit() else 0
        # run: /path: (pid 1234) 10s
        if not out.startswith("run:") or "(pid " not in out:
            return 0
        return int(out.split("(pid ", 1)[1].split(")", 1)[0])

    def stop_service(self):
        self.ctl("stop" if self.kind == "supervisord" else "down")

    def text(self):
        try:
            with open(self.out, "rb") as f:
                return f.read().decode(errors="replace").split("\n")
        except OSError:
            return []

    def wait_for(self, line, count=1, timeout=40):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.text().count(line) >= count:
                return True
            time.sleep(0.1)
        return False

    def end(self):
        """The manager, and whatever of the program is left: ended."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait()
        for pid, _ in program_processes(self.d):
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


def shquote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def settled(m, want_exe, timeout=20):
    """Waits until the manager's one process runs `want_exe` and is the
    only process of the program; returns (manager's pid, the processes)."""
    deadline = time.monotonic() + timeout
    while True:
        pid, procs = m.pid(), program_processes(m.d)
        if pid and procs == [(pid, want_exe)] or time.monotonic() > deadline:
            return pid, procs
        time.sleep(0.2)


def run_service(work, program, key, release, kind, sound):
    name = "%s, %s" % (kind, "a sound release" if sound else "a release that dies at start")
    d = os.path.join(work, "service-%s-%s" % (kind, "sound" if sound else "dies"))
    fixture, log, env = serve_release(d, key, release)
    exe = os.path.join(d, layout.PROGRAM)
    copy_program(program, exe, 0o755)
    old_bytes = open(exe, "rb").read()
    m = Manager(kind, d, env)
    try:
        check(m.wait_for(test_line(OLD), 1, timeout=30), "%s: the old build's first cycle: %r" % (name, m.text()))
        before = m.pid()
        if sound:
            ok = m.wait_for(test_line(NEW), 1, timeout=60)
            check(ok, "%s: the new build's first cycle: %r" % (name, m.text()))
            deadline = time.monotonic() + 10
            while open(exe, "rb").read() != release and time.monotonic() < deadline:
                time.sleep(0.1)
            check(open(exe, "rb").read() == release, "%s: the program's file holds the new build" % name)
            pid, procs = settled(m, exe)
            check(pid > 0 and procs == [(pid, exe)],
                  "%s: one process of the program, the manager's %d, running %s: %r" % (name, pid, exe, procs))
            check(pid == before, "%s: the new build in the old one's process %d: %d" % (name, before, pid))
            out = [l for l in m.text() if l]
            check(out[:4] == [l for l in banner(OLD) if l] + [test_line(OLD), UPDATE] and
                  out.count(restart_line("./" + layout.PROGRAM) if kind == "runit" else restart_line(exe)) == 1 and
                  out.count(banner(NEW)[0]) == 1 and "[rollback] " + NEW not in out,
                  "%s: the old build's lines, one restart, the new banner: %r" % (name, out))
            m.stop_service()
            deadline = time.monotonic() + 10
            while program_processes(d) and time.monotonic() < deadline:
                time.sleep(0.1)
            check(program_processes(d) == [], "%s: stopped through the manager, no process of the program "
                  "is left: %r" % (name, program_processes(d)))
        else:
            ok = m.wait_for("[rollback] " + NEW, 1, timeout=60)
            check(ok, "%s: rolled back by the old build, started again: %r" % (name, m.text()))
            pid, procs = settled(m, exe)
            check(pid > 0 and procs == [(pid, exe)],
                  "%s: one process of the program, the manager's %d: %r" % (name, pid, procs))
            check(open(exe, "rb").read() == old_bytes, "%s: the program's file holds the old build" % name)
            check(not [n for n in listing(d) if n.startswith(STAGED)], "%s: no staged file is left: %r" % (
                name, listing(d)))
            check(m.wait_for(test_line(OLD), 3, timeout=20), "%s: the old build goes on: %r" % (name, m.text()))
            check(fetches(log, "/build") == 1, "%s: the release is fetched once: %d" % (name, fetches(log, "/build")))
        say("%-40s one process, the manager's" % name)
    finally:
        m.end()
        # What a sanitizer build found, in the log both streams went to.
        out = "\n".join(m.text())
        for mark in ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                     "ERROR: LeakSanitizer"):
            at = out.find(mark)
            check(at < 0, "%s: a sanitizer's report: %r" % (name, out[max(at - 200, 0):at + 3000]))
        stop_fixture(fixture)


def run_services(work, program, key, sound, dies):
    """Every manager there is, a sound release and one that dies at start
    under each; returns the jobs' callables for the caller's pool."""
    found = managers()
    if len(found) < 2:
        say("SKIP service managers missing: %s (scripts/install-deps --test installs them)" % " ".join(
            m for m in ("supervisord", "runit") if m not in found))
    return [(run_service, (work, program, key, release, kind, release is sound))
            for kind in found for release in (sound, dies)]


def main():
    args = update_arguments().parse_args()
    work = tempfile.mkdtemp(prefix="qm-services-")
    try:
        key, pub = os.path.join(work, "a.pem"), os.path.join(work, "a.pub.pem")
        channel.generate_key(key, pub)
        extra = list(args.cmake_arg) + ["-DQUILLMARSH_PROBATION_SECONDS=10"]
        builds = {v: build_channel_program(args.source, os.path.join(work, "build-" + v), v,
                                           "http://updates.invalid/update", [pub], extra=extra, strip=True)
                  for v in (OLD, NEW)}
        sound = open(builds[NEW], "rb").read()
        for job, job_args in run_services(work, builds[OLD], key, sound, b"#!/bin/sh\nexit 3\n"):
            job(*job_args)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("service manager")


if __name__ == "__main__":
    sys.exit(main())
