"""Helpers for the end-to-end tests: checks that collect failures, and
program processes whose output is read line by line as it comes."""
import argparse
import datetime
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import channel  # noqa: E402  (manifests and envelopes, as the publisher writes them)
import layout  # noqa: E402  (the build names and the published layout)
# Held while a program file is being written and while a process is started:
# a child forked by one thread while another thread still has a program open
# for writing would hold that descriptor until its exec, and starting the
# program then fails with ETXTBSY.
SPAWN_LOCK = threading.Lock()

FAILURES = []



def cores():
    """Compilers at once: $JOBS (as make exports it), else the processors
    this process may run on (what taskset left it)."""
    if os.environ.get("JOBS", "").isdigit() and int(os.environ["JOBS"]) > 0:
        return int(os.environ["JOBS"])
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 2)


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)
    return cond


def summary(what):
    """Prints the outcome of all checks; returns the exit status."""
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("all %s checks passed" % what)
    return 0


# The program's console lines, as the tests expect them.
UPDATE = "[update!!!]"


def banner(version):
    return [version + " , Hello World", "", "Pressing CTRL+C to EXIT to exit the program."]


def test_line(version):
    return "[test] " + version


def restart_line(argv0):
    return "[restart]  %s [-graceful]" % argv0


def failing_transcript(version, lines):
    """What a build whose every attempt fails has written after `lines`
    whole lines: its banner, then a test and an update line per cycle. None
    when `lines` cannot be such a transcript (a cycle cut in half)."""
    cycles, odd = divmod(lines - 3, 2)
    if lines < 3 or odd:
        return None
    return banner(version) + [test_line(version), UPDATE] * cycles


class Run:
    """One program process, its output read line by line as it comes."""

    def __init__(self, name, argv0, executable, cwd, env, argv=None, preexec_fn=None):
        self.name = name
        self.argv0 = argv0
        self.lines = []  # (time, line)
        self.start = time.monotonic()
        with SPAWN_LOCK:
            self.proc = subprocess.Popen(
                argv or [argv0], executable=None if argv else executable, cwd=cwd, env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True, preexec_fn=preexec_fn)
        self.stderr = b""
        threading.Thread(target=self._read, daemon=True).start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append((time.monotonic() - self.start, raw.decode(errors="replace").rstrip("\n")))

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def text(self):
        return [l for _, l in self.lines]

    def wait_for(self, line, count=1, timeout=40):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.text().count(line) >= count:
                return True
            time.sleep(0.05)
        return False

    def peak_rss_kib(self):
        """The process's peak resident set (VmHWM), 0 once it is gone."""
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def times(self, line):
        return [t for t, l in self.lines if l == line]

    def children(self, of=None):
        return [pid for pid, ppid, _ in processes() if ppid == (of or self.proc.pid)]

    def descendants(self):
        """(pid, process group) of every process under this one."""
        table = processes()
        found, todo = [], [self.proc.pid]
        while todo:
            parent = todo.pop()
            for pid, ppid, pgrp in table:
                if ppid == parent:
                    found.append((pid, pgrp))
                    todo.append(pid)
        return found

    def stop(self):
        # A release on probation runs in a group of its own: its group too.
        under = self.descendants()
        for pgrp in [self.proc.pid] + [g for _, g in under]:
            try:
                os.killpg(pgrp, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.proc.wait()
        # What a sanitizer build found in this process or those it started,
        # which share its standard error.
        self._err_reader.join(5)
        for mark in (b"ERROR: AddressSanitizer", b"WARNING: ThreadSanitizer", b"runtime error:",
                     b"ERROR: LeakSanitizer"):
            at = self.stderr.find(mark)
            check(at < 0, "%s: a sanitizer's report: %r" % (self.name, self.stderr[max(at - 200, 0):at + 3000]))


def check_update_transcript(r, old, new, argv0):
    """Waits until the new build has reported twice, then checks the whole
    transcript: old banner, old cycles, the restart line, new banner, and
    only new test lines after it. Returns the lines before the restart
    line, or None when it never came."""
    name = r.name
    new_test = test_line(new)
    check(r.wait_for(new_test, 2, timeout=60), "%s: new build reports twice: %r" % (name, r.text()))
    out = r.text()
    restart = restart_line(argv0)
    if not check(restart in out, "%s: restart line %r in %r" % (name, restart, out)):
        return None
    at = out.index(restart)
    before, after = out[:at], out[at + 1:]
    check(before[:3] == banner(old), "%s: old banner: %r" % (name, before[:3]))
    check(before == failing_transcript(old, len(before)), "%s: old cycles before the restart: %r" % (name, before))
    check(after[:3] == banner(new), "%s: new banner: %r" % (name, after[:3]))
    check(all(l == new_test for l in after[3:]), "%s: only the new build writes after the restart: %r" % (name, after))
    return before


def processes():
    """(pid, parent, process group) of every process there is."""
    table = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                table.append((int(entry), int(fields[1]), int(fields[2])))
            except (OSError, IndexError, ValueError):
                pass
    return table


def dead(pid):
    """Gone, or a zombie that nobody has collected yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def listing(d):
    return sorted(os.listdir(d))



def update_arguments():
    """The arguments every driver that updates this tree's build takes: the
    source, the new build and its version, and arguments for the old
    build's CMake. Callers add their own before parsing."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--new-version", required=True)
    ap.add_argument("--cmake-arg", action="append", default=[])
    return ap


def copy_program(src, dst, mode):
    """Copies a program so that it can be started at once, from any thread."""
    with SPAWN_LOCK:
        shutil.copyfile(src, dst)
        os.chmod(dst, mode)


def build_program(source, build_dir, version, target, digest, size, url, extra=()):
    """Configures and builds one program with the given constants; returns its path."""
    cmd = ["cmake", "-S", source, "-B", build_dir, "-DBUILD_TESTING=OFF",
           "-DQUILLMARSH_VERSION=" + version, "-DQUILLMARSH_TARGET_VERSION=" + target,
           "-DQUILLMARSH_TARGET_SHA256=" + digest, "-DQUILLMARSH_TARGET_SIZE=%d" % size,
           "-DQUILLMARSH_UPDATE_URL=" + url] + list(extra)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "quillmarsh", "-j", str(cores())],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "quillmarsh")


def build_channel_program(source, build_dir, version, channel_url, key_files, seconds=1, extra=()):
    """Configures and builds one program that follows a channel, pinning
    the public keys in `key_files`; returns its path."""
    cmd = ["cmake", "-S", source, "-B", build_dir, "-DBUILD_TESTING=OFF", "-DQUILLMARSH_VERSION=" + version,
           "-DQUILLMARSH_TARGET_VERSION=" + version, "-DQUILLMARSH_CHANNEL_URL=" + channel_url,
           "-DQUILLMARSH_CHANNEL_KEYS=" + ";".join(key_files),
           "-DQUILLMARSH_CHANNEL_SECONDS=%d" % seconds] + list(extra)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "quillmarsh", "-j", str(cores())],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "quillmarsh")


def start_fixture(payload, port=0, mode_file="", root="", log=""):
    """tests/fixture_server.py on loopback; returns (process, port)."""
    args = [sys.executable, os.path.join(HERE, "fixture_server.py"), "--payload", payload, "--port", str(port)]
    if mode_file:
        args += ["--mode-file", mode_file]
    if root:
        args += ["--root", root]
    if log:
        args += ["--log", log]
    # Under the lock, as every start: a fork that another thread's program
    # file, open for writing, reaches makes that program's start ETXTBSY.
    with SPAWN_LOCK:
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    return proc, int(proc.stdout.readline())


def stop_fixture(proc):
    proc.stdin.close()
    proc.kill()
    proc.wait()


def free_port():
    """A loopback port that nothing listened on a moment ago, below the
    system's range of ephemeral ports: the tests bind such a port only some
    time later, and meanwhile no client's connection (the many programs of
    the suites that run side by side) and no bind to port 0 can take it."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(max(1024, low - 12000), low) if low > 2048 else rng.randrange(1024, 65536)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:  # none found there: any the system gives
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Serve:
    """tools/serve on a free port, its access log collected."""

    def __init__(self, source, www, port, flags=()):
        self.port = port
        self.log = []
        self.proc = subprocess.Popen([os.path.join(source, "tools", "serve")] + list(flags) + [www, str(self.port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("serving "):
                self.ready.set()
            self.log.append(line.rstrip("\n"))
        self.ready.set()

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode


def signed_manifest(key, serial, version, url, data, build_name=None):
    """A channel's envelope naming `data` as `version` at `url`, signed with
    `key`, for this host's build (or `build_name`), valid for a day."""
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
    entry = {build_name or layout.build_name(layout.host_os()): channel.entry(version, url, data)}
    return json.dumps(channel.envelope(channel.manifest(layout.PROGRAM, serial, expires, entry), [key])).encode()


def fetches(log_path, path):
    """How often a fixture's request log shows `path`."""
    try:
        with open(log_path) as f:
            return sum(1 for l in f if json.loads(l)["path"] == path)
    except OSError:
        return 0


def serve_release(d, key, release, version="1.1.0", build_name=None):
    """A fixture in folder `d` (made here) serving, as a channel's host, a
    manifest that names `release` as `version` at /build. Returns (fixture
    process, its request log, the environment a copy runs with: the fixture
    as its proxy)."""
    os.makedirs(os.path.join(d, "www"))
    with open(os.path.join(d, "payload"), "wb") as f:
        f.write(release)
    with open(os.path.join(d, "mode"), "w") as f:
        f.write("files/stable.json")
    with open(os.path.join(d, "www", "stable.json"), "wb") as f:
        f.write(signed_manifest(key, 1, version, "build", release, build_name))
    log = os.path.join(d, "requests.log")
    fixture, port = start_fixture(os.path.join(d, "payload"), mode_file=os.path.join(d, "mode"),
                                  root=os.path.join(d, "www"), log=log)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}
    env["http_proxy"] = "http://127.0.0.1:%d" % port
    return fixture, log, env
