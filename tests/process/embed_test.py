#!/usr/bin/env python3
"""The updater as a library: installed into a prefix of its own, found by
CMake projects that know nothing but that prefix, and used by them to keep
themselves current.

1. `cmake --install` this build into a temporary prefix.
2. A new project of two lines (find_package, target_link_libraries) calls
   quillmarsh::downloadFile through quillmarsh/updater.hpp and fetches a
   pinned file from nginx.
3. examples/embed, built at 1.0.0 and 2.0.0 against the prefix alone: 1.0.0, told
   by the file beside it where 2.0.0 is served (tools/serve), replaces and
   restarts itself.
4. The same example owns its Updater: asked to check now (SIGUSR1), its
   check comes at once, not after its period; asked to stop (SIGUSR2)
   during a download that the server holds open, the stop returns within a
   second, the file is untouched with nothing beside it, and no thread of
   the updater is left.
5. tests/process/embedder.cpp, a program following a channel with the library's
   defaults (probation on), built against the prefix at 1.0.0 and 2.0.0:
   a release that dies at start is rolled back; 2.0.0 with SIGPIPE at its
   default ends, with nothing beside the path, once its parent is killed
   before its commit; a program
   that collects every child itself keeps a healthy release and rolls back
   one it collected, signalling no stranger; stop() 4 s into the probation
   of a release that hangs keeps the old build and says so; a program that
   changes its working directory after start() replaces only its own file;
   with Install::kWhenAsked, the release is offered, nothing is fetched
   until install() (refused with nothing on offer, and when asked twice),
   and its progress rises to the build's size, at most ten a second; a cap
   of 1 MiB/s holds a 16 MiB build's download to at least 14 s at little
   CPU; with Install::kWhenDownloaded, onUpdateReady comes only once the
   build is staged whole beside the file, install() restarts within a
   second with nothing fetched again, and stop() leaves nothing beside.
6. examples/embed in a private channel, asking first: a copy two releases
   behind is shown both releases' notes, newest first, with their dates;
   the build it restarts into was handed its console and answers the next
   offer itself; a manifest re-signed by another key, with notes of its
   own, is refused and nothing of it shown.

Usage: embed_test.py --source DIR --build DIR [--cmake-arg ARG ...]
"""
import argparse
import base64
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import channel  # noqa: E402
import layout  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (SPAWN_LOCK, cores, Run, Serve, check, copy_program, dead, fetches, free_port, listing,
                     processes, serve_release, start_fixture, stop_fixture, stripped, summary)

CONSUMER_CMAKE = """cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(quillmarsh 0.4 CONFIG REQUIRED)
add_executable(fetch fetch.cpp)
target_link_libraries(fetch PRIVATE quillmarsh::quillmarsh)
"""

CONSUMER_MAIN = """#include <quillmarsh/updater.hpp>

#include <cstdio>
#include <cstdlib>

// fetch URL SHA256 SIZE PATH: exit 0 once PATH holds the pinned bytes.
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  quillmarsh::Error err = quillmarsh::downloadFile(
      argv[1], argv[4], quillmarsh::TargetBuild{argv[2], std::strtoull(argv[3], nullptr, 10)});
  std::printf("%s %d\\n", quillmarsh::errorKindName(err.kind()).data(), err.code());
  return err.ok() ? 0 : 1;
}
"""


EMBEDDER_CMAKE = """cmake_minimum_required(VERSION 3.20)
project(embedder LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(quillmarsh 0.4 CONFIG REQUIRED)
add_executable(embedder "%s")
target_compile_definitions(embedder PRIVATE EMBEDDER_VERSION="${EMBEDDER_VERSION}")
target_link_libraries(embedder PRIVATE quillmarsh::quillmarsh)
"""
HANGS = b"#!/bin/sh\nexec sleep 600\n"
DIES_AT_START = b"#!/bin/sh\nexit 3\n"


def embedder_cases(source, work, prefix, cmake_args):
    """The cases of tests/process/embedder.cpp, side by side; see the docstring."""
    project = os.path.join(work, "embedder")
    os.makedirs(project)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write(EMBEDDER_CMAKE % os.path.join(source, "tests", "process", "embedder.cpp").replace("\\", "/"))
    builds = {}
    for version in ("1.0.0", "2.0.0"):
        b = os.path.join(work, "embedder-" + version)
        if not build(project, b, prefix, cmake_args + ["-DEMBEDDER_VERSION=" + version], "embedder " + version):
            return
        builds[version] = stripped(os.path.join(b, "embedder"), cmake_args)
    key, pub = os.path.join(work, "e.pem"), os.path.join(work, "e.pub.pem")
    channel.generate_key(key, pub)
    sound = open(builds["2.0.0"], "rb").read()
    old = open(builds["1.0.0"], "rb").read()

    def case(name, release, extra_env=None, setup=None):
        """Runs 1.0.0 in a folder of its own meeting `release` as 2.0.0;
        returns (the run, its folder, its file). The caller stops it."""
        d = os.path.join(work, "embedder-" + name.replace(" ", "-"))
        fixture, _, env = serve_release(d, key, release, version="2.0.0", build_name="embedder")
        exe = os.path.join(d, "embedder")
        copy_program(builds["1.0.0"], exe, 0o755)  # the cases run side by side
        env.update({"EMBEDDER_CHANNEL": "http://updates.invalid/update", "EMBEDDER_KEY": pub,
                    "EMBEDDER_BUILD_NAME": "embedder"})
        env.update(extra_env or {})
        if setup:
            setup(d)
        r = Run("embedder " + name, "./embedder", exe, d, env)
        return r, d, exe, fixture

    def said(r, pid_or_none, what, timeout=40):
        """Waits for a line `what` (from process `pid_or_none`, or any);
        returns the pid that said it, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in r.text():
                pid, _, rest = line.partition(" ")
                if rest == what and (pid_or_none is None or int(pid) == pid_or_none):
                    return int(pid)
            time.sleep(0.05)
        return None

    def ends(r, fixture):
        r.stop()
        stop_fixture(fixture)

    def ends_with(name, release, line, holds, extra_env=None, setup=None):
        """Runs a case until 1.0.0 says `line`; its file must then hold `holds`."""
        r, d, exe, fx = case(name, release, extra_env, setup)
        try:
            check(said(r, r.proc.pid, line) is not None, "embedder, %s: %r: %r" % (name, line, r.text()))
            check(open(exe, "rb").read() == holds, "embedder, %s: the path holds the %s build" % (
                name, "new" if holds == sound else "old"))
        finally:
            ends(r, fx)
        return d

    rolled_back = "rollback 2.0.0 verification 14"

    def defaults():
        """The library's defaults: a release that dies at start is rolled back."""
        ends_with("defaults", DIES_AT_START, rolled_back, old)

    def parent_gone():
        """SIGPIPE at its default: 2.0.0, whose parent was killed before its
        commit, ends too (its own doing, not a SIGPIPE's), and leaves the
        old build at the path with nothing beside it."""
        r, d, exe, fx = case("parent gone", sound)
        try:
            check(said(r, r.proc.pid, "started ok") is not None, "embedder, parent gone: restarted: %r" % r.text())
            child = [pid for pid, ppid, _ in processes() if ppid == r.proc.pid]
            os.kill(r.proc.pid, signal.SIGKILL)
            r.proc.wait()
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline and not (all(dead(pid) for pid in child) and
                                                       listing(d) == ["embedder", "mode", "payload",
                                                                      "requests.log", "www"]):
                time.sleep(0.05)
            # The release, and the watcher of its staged file beside it.
            check(1 <= len(child) <= 2 and all(dead(pid) for pid in child),
                  "embedder, parent gone: 2.0.0 ended with it: %r %r" % (child, r.text()))
            check(open(exe, "rb").read() == old, "embedder, parent gone: uncommitted, the old build at the path")
            check(listing(d) == ["embedder", "mode", "payload", "requests.log", "www"],
                  "embedder, parent gone: nothing beside: %r" % listing(d))
        finally:
            ends(r, fx)

    def reaping():
        """A program that collects every child itself: a healthy release
        kept, one it collected first rolled back, no stranger signalled."""
        with SPAWN_LOCK:
            stranger = subprocess.Popen(["sleep", "600"])
        try:
            ends_with("reaping, sound", sound, "passed 2.0.0", sound, {"EMBEDDER_REAP": "1"})
            ends_with("reaping, dies", DIES_AT_START, rolled_back, old, {"EMBEDDER_REAP": "1"})
            check(stranger.poll() is None, "embedder, reaping: no stranger signalled")
        finally:
            stranger.kill()
            stranger.wait()

    def stop():
        """stop() 4 s into the probation of a release that hangs."""
        r, d, exe, fx = case("stop", HANGS, {"EMBEDDER_STOP_AFTER": "4", "EMBEDDER_PROBATION": "60"})
        try:
            check(said(r, r.proc.pid, "abandoned 2.0.0 cancelled 0", timeout=30) is not None,
                  "embedder, stop: the event says the release was given up: %r" % r.text())
            stopped = [l for l in r.text() if " stopped in " in l]
            ms = int(stopped[0].split()[3]) if stopped else None
            check(ms is not None and ms <= 3000, "embedder, stop: returned within the grace: %r" % stopped)
            check(open(exe, "rb").read() == old, "embedder, stop: the old build at the path")
            check(r.descendants() == [], "embedder, stop: the release is gone: %r" % r.descendants())
            check(listing(d) == ["embedder", "mode", "payload", "requests.log", "www"],
                  "embedder, stop: nothing beside: %r" % listing(d))
        finally:
            ends(r, fx)

    def chdir():
        """chdir after start(), into a folder with a text file of its name.
        The release starts in the folder it was changed into, as the
        restart passes on the working directory: the same absolute one."""
        def other(d):
            os.makedirs(os.path.join(d, "elsewhere"))
            with open(os.path.join(d, "elsewhere", "embedder"), "w") as f:
                f.write("a text file\n")
        d = ends_with("chdir", sound, "passed 2.0.0", sound,
                      {"EMBEDDER_CHDIR": os.path.join(work, "embedder-chdir", "elsewhere")}, other)
        check(open(os.path.join(d, "elsewhere", "embedder")).read() == "a text file\n",
              "embedder, chdir: the other file is untouched")

    def when_asked():
        """Install::kWhenAsked: install() refused with nothing on offer; the
        offer, and nothing fetched while the program waits; install() asked,
        a second refused; progress rising to the build's size, at most ten
        a second; the release restarted on probation and kept."""
        r, d, exe, fx = case("when asked", sound, {"EMBEDDER_WHEN_ASKED": "3"})
        log = os.path.join(d, "requests.log")
        try:
            me = r.proc.pid
            check(said(r, me, "install refused 0") is not None, "when asked: install() with no offer is refused: %r"
                  % r.text())
            check(said(r, me, "offer 2.0.0") is not None, "when asked: the offer: %r" % r.text())
            waited = fetches(log, "/build")
            check(said(r, me, "passed 2.0.0", timeout=60) is not None, "when asked: installed: %r" % r.text())
            mine = [l.split(" ", 1)[1] for l in r.text() if l.startswith("%d " % me)]
            check(waited == 0 and fetches(log, "/build") == 1, "when asked: nothing fetched until asked: %d, then %d"
                  % (waited, fetches(log, "/build")))
            check([l for l in mine if l.startswith("install ")] == ["install refused 0", "install ok",
                                                                      "install refused 0"],
                  "when asked: refused with nothing on offer, asked once, and a second ask refused: %r" % mine)
            progress = [l.split() for l in mine if l.startswith("progress 2.0.0 ")]
            sizes = [int(p[2]) for p in progress]
            check(progress and sizes == sorted(sizes) and sizes[-1] == len(sound) and
                  all(int(p[3]) == len(sound) for p in progress),
                  "when asked: progress rises to the build's size, %d: %r" % (len(sound), progress[-3:]))
            times = [t for t, l in r.lines if l.startswith("%d progress " % me)]
            check(len(times) <= 2 + 10 * (times[-1] - times[0]) if times else False,
                  "when asked: at most ten progress events a second: %d in %.2f s"
                  % (len(times), times[-1] - times[0] if times else 0))
            check(open(exe, "rb").read() == sound, "when asked: the path holds the new build")
        finally:
            ends(r, fx)

    def capped():
        """A cap of 1 MiB/s on a 16 MiB build: its download takes at least
        14 s (libcurl waits, it does not spin), then the release (one that
        dies at start) is rolled back as any other."""
        # Bytes that do not compress: the cap is on what comes over the wire.
        big = DIES_AT_START + os.urandom(16 << 20)
        r, d, exe, fx = case("capped", big, {"EMBEDDER_MAX_BPS": str(1 << 20)})
        try:
            check(said(r, r.proc.pid, rolled_back, timeout=60) is not None, "capped: rolled back: %r" % r.text()[-3:])
            times = [t for t, l in r.lines if l.startswith("%d progress 2.0.0 " % r.proc.pid)]
            last = [l for l in r.text() if l.startswith("%d progress 2.0.0 " % r.proc.pid)][-1].split()
            check(int(last[3]) == int(last[4]) == len(big), "capped: the whole build came: %r" % last)
            check(times and times[-1] - times[0] >= 14, "capped: 16 MiB at 1 MiB/s took %.1f s, not >= 14 s"
                  % (times[-1] - times[0] if times else 0))
            cpu = sum(int(v) for v in open("/proc/%d/stat" % r.proc.pid).read().rsplit(")", 1)[1].split()[11:13])
            check(cpu / os.sysconf("SC_CLK_TCK") < 5, "capped: the wait costs little CPU: %.2f s" %
                  (cpu / os.sysconf("SC_CLK_TCK")))
        finally:
            ends(r, fx)

    def when_downloaded(how):
        """Install::kWhenDownloaded: onUpdateReady only once the build is
        staged whole beside the file; install() restarts within a second
        (the release then passes its probation), or stop() leaves nothing
        beside the file."""
        name = "downloaded " + how
        r, d, exe, fx = case(name, sound, {"EMBEDDER_WHEN_DOWNLOADED": how})
        log = os.path.join(d, "requests.log")
        try:
            me = r.proc.pid
            check(said(r, me, "ready 2.0.0 staged 1") is not None, "%s: ready, and staged: %r" % (name, r.text()))
            fetched = fetches(log, "/build")
            if how == "install":
                check(said(r, me, "passed 2.0.0", timeout=60) is not None, "%s: installed: %r" % (name, r.text()))
                took = [int(l.split()[3]) for l in r.text() if l.startswith("%d restart after " % me)]
                check(took and took[0] < 1000, "%s: install() to the restart: %r ms" % (name, took))
                check(fetches(log, "/build") == fetched == 1, "%s: nothing fetched at the install" % name)
                check(open(exe, "rb").read() == sound, "%s: the path holds the new build" % name)
            else:
                check(said(r, me, "stopped") is not None, "%s: stopped: %r" % (name, r.text()))
                check(open(exe, "rb").read() == old, "%s: the old build at the path" % name)
                check(listing(d) == ["embedder", "mode", "payload", "requests.log", "www"],
                      "%s: nothing beside: %r" % (name, listing(d)))
        finally:
            ends(r, fx)

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for job in [pool.submit(f) for f in (capped, defaults, parent_gone, reaping, stop, chdir, when_asked,
                                             lambda: when_downloaded("install"), lambda: when_downloaded("stop"))]:
            job.result()
    print("embedder: defaults, parent gone, reaping, stop, chdir and when-asked cases run", flush=True)


def run(cmd, what, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    check(p.returncode == 0, "%s: exit %d: %s" % (what, p.returncode, (p.stdout + p.stderr)[-3000:]))
    return p


def build(src, build_dir, prefix, args, what):
    """Configures and builds a project against `prefix` and nothing else."""
    run(["cmake", "-S", src, "-B", build_dir, "-DCMAKE_PREFIX_PATH=" + prefix,
         "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"] + args,
        "configure " + what)
    return run(["cmake", "--build", build_dir, "-j", str(cores())], "build " + what).returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--cmake-arg", action="append", default=[])
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="qm-embed-")
    os.chmod(work, 0o755)
    prefix = os.path.join(work, "prefix")
    server = None
    r = None
    try:
        run(["cmake", "--install", a.build, "--prefix", prefix], "cmake --install")
        installed = sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs)
        headers = [f for f in installed if f.startswith("include/")]
        public = sorted("include/quillmarsh/" + f for f in os.listdir(os.path.join(a.source, "include", "quillmarsh")))
        check(headers == public, "the public headers, and only they, are installed: %r, not %r" % (headers, public))
        for want in ("lib/libquillmarsh.a", "lib/cmake/quillmarsh/quillmarshConfig.cmake", "lib/pkgconfig/quillmarsh.pc"):
            check(any(f.endswith(want.split("/", 1)[1]) for f in installed), "installed %s: %r" % (want, installed))
        # The public headers stand alone: nothing of libcurl's or OpenSSL's,
        # and each compiles on its own as C++17.
        for h in headers:
            text = open(os.path.join(prefix, h)).read()
            includes = re.findall(r"^\s*#\s*include\s*[<\"]([^>\"]+)", text, re.M)
            check(not [i for i in includes if not (i.startswith("quillmarsh/") or "/" not in i)],
                  "%s includes only the standard library's and its own: %r" % (h, includes))
            cxx = os.environ.get("CXX", "c++")
            p = subprocess.run([cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-x", "c++",
                                "-I", os.path.join(prefix, "include"), "-"],
                               input="#include <%s>\n" % h[len("include/"):], capture_output=True, text=True)
            check(p.returncode == 0, "%s compiles on its own: %s" % (h, p.stderr[-2000:]))

        # Built twice: the example at 1.0.0 (what users run) and 2.0.0 (what is served).
        ex = os.path.join(a.source, "examples", "embed")
        ok = build(ex, os.path.join(work, "v1"), prefix, a.cmake_arg + ["-DEMBED_VERSION=1.0.0"], "example 1.0.0")
        ok = build(ex, os.path.join(work, "v2"), prefix, a.cmake_arg + ["-DEMBED_VERSION=2.0.0"], "example 2.0.0") and ok
        # Stripped, as a release is: a tenth of the bytes to copy, publish,
        # serve and hash.
        for v in ("v1", "v2") if ok else ():
            stripped(os.path.join(work, v, "embed"), a.cmake_arg)
        consumer = os.path.join(work, "consumer")
        os.makedirs(consumer)
        with open(os.path.join(consumer, "CMakeLists.txt"), "w") as f:
            f.write(CONSUMER_CMAKE)
        with open(os.path.join(consumer, "fetch.cpp"), "w") as f:
            f.write(CONSUMER_MAIN)
        ok = build(consumer, os.path.join(work, "consumer-build"), prefix, a.cmake_arg, "downloadFile consumer") and ok
        if not ok:
            return summary("embedding")

        new = open(os.path.join(work, "v2", "embed"), "rb").read()
        digest = hashlib.sha256(new).hexdigest()
        www = os.path.join(work, "www")
        os.makedirs(os.path.join(www, "2.0.0"))
        served = os.path.join(www, "2.0.0", "embed")
        shutil.copyfile(os.path.join(work, "v2", "embed"), served)
        port = free_port()
        server = Serve(a.source, www, port)
        check(server.ready.wait(20) and server.proc.poll() is None, "tools/serve did not start: %r" % server.log)
        url = "http://127.0.0.1:%d/2.0.0/embed" % port
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}

        # downloadFile, called through the public header alone.
        fetched = os.path.join(work, "fetched")
        p = subprocess.run([os.path.join(work, "consumer-build", "fetch"), url, digest.upper(), str(len(new)), fetched],
                           capture_output=True, text=True, env=env)
        check(p.returncode == 0 and open(fetched, "rb").read() == new,
              "downloadFile fetched the pinned bytes (digest given in upper case): %r" % (p.stdout + p.stderr))
        p = subprocess.run([os.path.join(work, "consumer-build", "fetch"), url, "0" * 64, str(len(new)), fetched + "2"],
                           capture_output=True, text=True, env=env)
        check(p.returncode == 1 and not os.path.exists(fetched + "2") and p.stdout == "verification 1\n",
              "downloadFile refused bytes of another digest, as a verification failure: %r" % p.stdout)

        # The example updates itself, its settings read from beside it.
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir)
        exe = os.path.join(run_dir, "embed")
        shutil.copyfile(os.path.join(work, "v1", "embed"), exe)
        os.chmod(exe, 0o750)
        with open(exe + ".update", "w") as f:
            f.write("target_version=2.0.0\nurl=%s\nsha256=%s\nsize=%d\nperiod_seconds=1\n" % (url, digest, len(new)))
        # Not served at first: the first attempt fails, and the log says why.
        os.rename(served, served + ".later")
        log_path = exe + ".log"
        r = Run("embed", "./embed", exe, run_dir, env)
        events = []

        def logged(n):
            """Waits for `n` events in the log; returns them without the pids."""
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if os.path.exists(log_path):
                    events[:] = [l.split(" ", 1) for l in open(log_path).read().splitlines()]
                    if len(events) >= n:
                        break
                time.sleep(0.05)
            return [e[1] for e in events]

        def logged_with(event):
            """Waits for `event` in the log; returns its events without the pids."""
            deadline = time.monotonic() + 60
            while event not in logged(0) and time.monotonic() < deadline:
                time.sleep(0.05)
            return [e[1] for e in events]

        check(logged(3)[:3] == ["check 1.0.0", "update to 2.0.0", "failed http status 404: GET %s: answered 404, so "
                                "body shorter than the pinned size (http status code 404)" % url],
              "the failed attempt is logged with its cause, the status: %r" % events)
        os.rename(served + ".later", served)
        got = logged(9)
        at = got.index("restart ./embed -graceful") if "restart ./embed -graceful" in got else len(got)
        check(got[at:at + 4] == ["restart ./embed -graceful", "started ok", "check 2.0.0", "check 2.0.0"],
              "the example's log: %r" % got)
        check(len({pid for pid, _ in events[:at + 2]}) == 1 and len({pid for pid, _ in events[at + 2:]}) == 1,
              "one process before the restart, another after: %r" % events)
        check(r.text() == ["embed 1.0.0", "embed 2.0.0"], "nothing of the updater's on the console: %r" % r.text())
        check(open(exe, "rb").read() == new, "the example's file holds 2.0.0")
        check(os.stat(exe).st_mode & 0o7777 == 0o750, "the example's mode is kept")
        check(listing(run_dir) == ["embed", "embed.log", "embed.update"],
              "nothing else beside the example: %r" % listing(run_dir))
        check(len(r.children()) == 1, "one restarted example runs: %r" % r.children())
        print("example's log: %r" % got, flush=True)
        r.stop()

        # The same example following a signed channel: 1.0.0 is told only
        # where the channel is and which key signs it. Its 2.0.0 is
        # published as an embedder publishes: tools/publish lays out,
        # compresses and signs the built file, building nothing, into the
        # tree that is being served.
        channel.generate_key(os.path.join(work, "k.pem"), os.path.join(work, "k.pub.pem"))
        host = layout.host_os()
        notes = os.path.join(work, "notes")
        with open(notes, "w") as f:
            f.write("Faster start.\nFewer crashes.\n")
        run([os.path.join(a.source, "tools", "publish"), "--channel", "stable.json", "--key",
             os.path.join(work, "k.pem"), "--version", "2.0.0", "--program", "embed",
             "--file", "%s=%s" % (host, os.path.join(work, "v2", "embed")), "--out", work,
             "--base-url", "http://127.0.0.1:%d" % port, "--notes", notes],
            "publish the embedder's 2.0.0 into a channel, with its notes")
        check(open(os.path.join(www, "2.0.0", "embed-" + host), "rb").read() == new,
              "publish laid out the embedder's own file as embed-%s" % host)
        chan_dir = os.path.join(work, "run-channel")
        os.makedirs(chan_dir)
        exe = os.path.join(chan_dir, "embed")
        shutil.copyfile(os.path.join(work, "v1", "embed"), exe)
        os.chmod(exe, 0o755)
        shutil.copyfile(os.path.join(work, "k.pub.pem"), os.path.join(chan_dir, "k.pub.pem"))
        with open(exe + ".update", "w") as f:
            f.write("channel_url=http://127.0.0.1:%d/channel/stable.json\nchannel_keys=k.pub.pem\n"
                    "build_name=embed-%s\nperiod_seconds=1\nprobation_seconds=10\n" % (port, host))
        log_path = exe + ".log"
        r = Run("embed channel", "./embed", exe, chan_dir, env)
        got = logged(9)
        # On probation, 2.0.0 confirms its health itself once it has started
        # its updater, before its first cycle; 1.0.0 hears it, and tells
        # the host (nginx answers 404, the usual answer), while 2.0.0 may
        # have begun its cycle already.
        events_of_cycle = [e for e in got if not e.startswith("reported ")]
        check(events_of_cycle[:7] == ["check 1.0.0", "manifest ok", "update to 2.0.0", "restart ./embed -graceful",
                                      "started ok", "healthy 2.0.0", "check 2.0.0"] and
              "reported 2.0.0 ok: ok" in got[got.index("healthy 2.0.0") if "healthy 2.0.0" in got else len(got):],
              "the example follows the channel and reports its probation's end: %r" % got)
        check(open(exe, "rb").read() == new, "the example's file holds 2.0.0, from the channel")
        print("example's log, following the channel: %r" % got[:7], flush=True)
        r.stop()
        r = None

        # A private channel: the same tree behind nginx asking for a bearer
        # token. A copy without the token is answered 401, and says so. The
        # copy with it (token_file) asks first (install=ask): the release is
        # offered and nothing of it fetched until the user answers y; then
        # its progress rises to the whole size, and 2.0.0 runs on probation.
        token = os.path.join(work, "token")
        with open(token, "w") as f:
            f.write("t0k3n.Q-_~+/=\n")
        private = Serve(a.source, www, free_port(), ["--bearer-file", token])
        try:
            check(private.ready.wait(20) and private.proc.poll() is None,
                  "tools/serve --bearer-file did not start: %r" % private.log)

            def private_copy(name, with_token):
                d = os.path.join(work, name)
                os.makedirs(d)
                path = os.path.join(d, "embed")
                shutil.copyfile(os.path.join(work, "v1", "embed"), path)
                os.chmod(path, 0o755)
                shutil.copyfile(os.path.join(work, "k.pub.pem"), os.path.join(d, "k.pub.pem"))
                lines = ("channel_url=http://127.0.0.1:%d/channel/stable.json\nchannel_keys=k.pub.pem\n"
                         "build_name=embed-%s\nperiod_seconds=1\nchannel_seconds=1\nprobation_seconds=10\ninstall=ask\n"
                         % (private.port, host))
                if with_token:
                    shutil.copyfile(token, os.path.join(d, "update.token"))
                    lines += "token_file=update.token\n"
                with open(path + ".update", "w") as f:
                    f.write(lines)
                return d, path

            build_get = re.compile(r'"GET /2\.0\.[01]/embed-%s HTTP/1\.1" (\d+) ' % host)
            d, exe = private_copy("run-private", True)
            log_path = exe + ".log"
            r = Run("embed private", "./embed", exe, d, env, stdin=True)
            offer = "embed: %s is available (%d bytes); install it? [y/N]"
            check(r.wait_for(offer % ("2.0.0", len(new)), timeout=30),
                  "the release is offered on the console: %r" % r.text())
            time.sleep(2.5)  # two more cycles, in which the program has not answered
            got = logged(3)
            check(got[:3] == ["check 1.0.0", "manifest ok", "offered 2.0.0"] and
                  r.text().count(offer % ("2.0.0", len(new))) == 1,
                  "offered once, through the token: %r, %r" % (got, r.text()))
            check(not [l for l in private.log if build_get.search(l)],
                  "nothing of 2.0.0 is fetched while the program has not answered: %r" % private.log)
            # n skips it: not offered again while the manifest names that
            # build, offered again once it names another.
            r.answer("n")
            check(r.wait_for("embed: skipped 2.0.0", timeout=10), "n skips 2.0.0: %r" % r.text())
            time.sleep(2.5)
            check(r.text().count(offer % ("2.0.0", len(new))) == 1 and logged(3).count("offered 2.0.0") == 1,
                  "a skipped build is not offered again: %r, %r" % (r.text(), logged(3)))
            # Another build: 2.0.0's file and one byte more, which runs alike.
            newer = new + b"\0"
            with open(os.path.join(work, "embed-2.0.1"), "wb") as f:
                f.write(newer)
            with open(notes, "w") as f:
                f.write("Fixes the crash on exit.\n")
            run([os.path.join(a.source, "tools", "publish"), "--channel", "stable.json", "--key",
                 os.path.join(work, "k.pem"), "--version", "2.0.1", "--program", "embed",
                 "--file", "%s=%s" % (host, os.path.join(work, "embed-2.0.1")), "--out", work,
                 "--base-url", "http://127.0.0.1:%d" % port, "--patches", "0", "--notes", notes],
                "publish another build as 2.0.1 (no copy runs 2.0.0's bytes: no patch from them)")
            check(r.wait_for(offer % ("2.0.1", len(newer)), timeout=30),
                  "the build the manifest names next is offered: %r, %r, %r"
                  % (r.text(), [e for e in logged(3) if not e.startswith("check")], private.log[-5:]))
            # A copy two versions behind hears both versions' notes, newest
            # first, each with its version and its day, signed in the manifest.
            today = time.strftime("%Y-%m-%d", time.gmtime())
            shown = r.text()[r.text().index(offer % ("2.0.1", len(newer))) + 1:][:5]
            check(shown == ["embed: 2.0.1 (%s):" % today, "embed:   Fixes the crash on exit.",
                            "embed: 2.0.0 (%s):" % today, "embed:   Faster start.", "embed:   Fewer crashes."],
                  "the offer shows the notes of 2.0.1 and 2.0.0, newest first: %r" % shown)
            r.answer("y")
            check(r.wait_for("embed 2.0.0", timeout=40), "y installs 2.0.1: %r" % r.text())
            progress = [tuple(map(int, m.groups())) for m in
                        (re.fullmatch(r"embed: fetching 2\.0\.1: (\d+) of (\d+) bytes", l) for l in r.text()) if m]
            check(progress and progress[-1] == (len(newer), len(newer)) and
                  all(b1 <= b2 for (b1, _), (b2, _) in zip(progress, progress[1:])) and
                  {t for _, t in progress} == {len(newer)},
                  "the progress rises to the whole build: %r" % progress)
            # Its health point, its first cycle, comes after its banner.
            got = logged_with("healthy 2.0.1")
            check("healthy 2.0.1" in got and open(exe, "rb").read() == newer,
                  "2.0.1 passed its probation and holds the file: %r" % got)
            fetched = [l for l in private.log if build_get.search(l)]
            check([build_get.search(l).group(1) for l in fetched] == ["200"] and "/2.0.1/" in fetched[0],
                  "only 2.0.1 was fetched, once, with the token: %r" % fetched)
            # The restarted build was handed the console (release_stdin): it
            # offers the next release itself, and its answer reaches it, not
            # the old process.
            newest = newer + b"\0"
            with open(os.path.join(work, "embed-2.0.2"), "wb") as f:
                f.write(newest)
            run([os.path.join(a.source, "tools", "publish"), "--channel", "stable.json", "--key",
                 os.path.join(work, "k.pem"), "--version", "2.0.2", "--program", "embed",
                 "--file", "%s=%s" % (host, os.path.join(work, "embed-2.0.2")), "--out", work,
                 "--base-url", "http://127.0.0.1:%d" % port, "--patches", "0"], "publish 2.0.2")
            check(r.wait_for(offer % ("2.0.2", len(newest)), timeout=30),
                  "the restarted build offers 2.0.2: %r" % r.text()[-8:])
            r.answer("n")
            check(r.wait_for("embed: skipped 2.0.2", timeout=10),
                  "the restarted build read the answer from the console it was handed: %r" % r.text()[-8:])
            check(logged_with("offered 2.0.2") and len({pid for pid, e in events if e == "offered 2.0.2"}) == 1 and
                  [pid for pid, e in events if e == "offered 2.0.2"][0] !=
                  [pid for pid, e in events if e == "offered 2.0.1"][0],
                  "2.0.2 was offered by the restarted process: %r" % events[-6:])
            # The served manifest re-signed by another key, naming 2.0.3 with
            # notes of its own: refused, and nothing of it shown.
            served_path = os.path.join(www, "channel", "stable.json")
            original = open(served_path, "rb").read()
            forged = json.loads(base64.b64decode(json.loads(original)["payload"]))
            forged["serial"] += 1
            forged["builds"]["embed-" + host].update(
                version="2.0.3", sha256="0" * 64,
                notes=[{"version": "2.0.3", "date": today, "text": "Forged notes."}])
            channel.generate_key(os.path.join(work, "forger.pem"), os.path.join(work, "forger.pub.pem"))
            refused_before = len(logged(0))
            try:
                channel.write_envelope(served_path, channel.envelope(
                    json.dumps(forged, sort_keys=True).encode(), [os.path.join(work, "forger.pem")]))
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and \
                        not [e for e in logged(0)[refused_before:] if e.startswith("manifest verification")]:
                    time.sleep(0.1)
                time.sleep(1.5)  # a cycle more
                check([e for e in logged(0)[refused_before:] if e.startswith("manifest verification")],
                      "the forged manifest was refused: %r" % logged(0)[-4:])
                check(not [l for l in r.text() if "2.0.3" in l or "Forged" in l],
                      "nothing of the forged manifest is shown: %r" % r.text()[-6:])
            finally:
                with open(served_path + ".tmp", "wb") as f:
                    f.write(original)
                os.rename(served_path + ".tmp", served_path)
            r.stop()
            r = None

            d, exe = private_copy("run-private-no-token", False)
            log_path = exe + ".log"
            before = len(private.log)
            r = Run("embed private, no token", "./embed", exe, d, env, stdin=True)
            got = logged(2)
            check(got[:1] == ["check 1.0.0"] and got[1:2] and got[1].startswith("manifest http status 401: "),
                  "without the token the manifest is answered 401, named: %r" % got)
            check([l for l in private.log[before:] if '"GET /channel/stable.json HTTP/1.1" 401 ' in l],
                  "nginx answered 401: %r" % private.log[before:])
            check(open(exe, "rb").read() == open(os.path.join(work, "v1", "embed"), "rb").read(),
                  "without the token the copy stays as it is")
            print("example's log, a private channel without the token: %r" % got[:2], flush=True)
            r.stop()
            r = None
        finally:
            private.stop()

        # The program holds its updater: check now, then stop in a download
        # that the server holds open (the build, then a byte that never
        # comes). The period is long: only checkNow starts a cycle.
        hold_dir = os.path.join(work, "run-hold")
        os.makedirs(hold_dir)
        exe = os.path.join(hold_dir, "embed")
        shutil.copyfile(os.path.join(work, "v1", "embed"), exe)
        os.chmod(exe, 0o755)
        old = open(exe, "rb").read()
        fixture, fixture_port = start_fixture(os.path.join(work, "v2", "embed"))
        try:
            with open(exe + ".update", "w") as f:
                f.write("target_version=2.0.0\nurl=http://127.0.0.1:%d/hold\nsha256=%s\nsize=%d\n"
                        "period_seconds=600\n" % (fixture_port, digest, len(new)))
            log_path = exe + ".log"
            r = Run("embed held", "./embed", exe, hold_dir, env)
            # Its own threads before the updater's first cycle: the main one
            # and the updater's.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not os.path.isdir("/proc/%d/task" % r.proc.pid):
                time.sleep(0.05)
            time.sleep(0.3)
            os.kill(r.proc.pid, signal.SIGUSR1)
            got = logged(3)
            check(got[:3] == ["check now", "check 1.0.0", "update to 2.0.0"],
                  "checkNow begins a cycle at once, not after the 600 s period: %r" % got)
            time.sleep(0.5)  # the download is held open, its build received
            os.kill(r.proc.pid, signal.SIGUSR2)
            got = logged(5)
            stopped = [e for e in got if e.startswith("stopped in ")]
            ms = int(stopped[0].split()[2]) if stopped else None
            check(got[3:4] == ["failed cancelled 0: transfer: stopped (cancelled)"] and ms is not None and ms <= 1000,
                  "stop aborts the download and returns within 1 s: %r" % got)
            check(open(exe, "rb").read() == old, "a stopped download leaves the file as it was")
            check(listing(hold_dir) == ["embed", "embed.log", "embed.update"],
                  "nothing beside the file after a stop: %r" % listing(hold_dir))
            if os.path.isdir("/proc/%d/task" % r.proc.pid):
                tasks = os.listdir("/proc/%d/task" % r.proc.pid)
                check(len(tasks) == 1, "no thread of the updater is left: %r" % tasks)
            print("example's log, check now and stop: %r" % got, flush=True)
        finally:
            stop_fixture(fixture)
        r.stop()
        r = None
        embedder_cases(a.source, work, prefix, a.cmake_arg)
    finally:
        if r:
            r.stop()
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return summary("embedding")


if __name__ == "__main__":
    sys.exit(main())
