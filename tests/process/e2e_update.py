#!/usr/bin/env python3
"""End to end: an older build, pinned to the digest and size of this tree's
build, updates itself from a real loopback HTTP server on the real
five-second cycle, started by a relative, an absolute and a search-path
name and through a symbolic link; and restarted by exec in its own
process (QUILLMARSH_RESTART=exec). The same build, where it may not
replace its file (installed by a .deb under /opt, or run as nobody in
root's folder), fetches nothing and says why in one line on standard
error.

Usage: e2e_update.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...]
"""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import (UPDATE, Run, banner, build_program, check, check_update_transcript, dead,
                     failing_transcript, fetches, layout, listing,
                     summary, start_fixture, stop_fixture, test_line, update_arguments)

OLD_VERSION = "0.0.0-e2e.old"
PROGRAM = layout.PROGRAM


def main():
    ap = update_arguments()
    args = ap.parse_args()

    new_bytes = open(args.new, "rb").read()
    digest = hashlib.sha256(new_bytes).hexdigest()
    work = tempfile.mkdtemp(prefix="qm-e2e-")
    os.chmod(work, 0o755)  # the copy run as nobody starts from inside
    www = os.path.join(work, "www")
    os.makedirs(www)
    open(os.path.join(www, ".payload"), "wb").close()
    requests = os.path.join(work, "requests.log")
    server, port = start_fixture(os.path.join(www, ".payload"), root=www, log=requests)
    rel_url = layout.build_path(args.new_version, layout.host_os())
    url = "http://127.0.0.1:%d/files/%s" % (port, rel_url)
    runs = []
    exec_run = None
    try:
        print("building the old build pinned to %s (%d bytes)" % (digest, len(new_bytes)), flush=True)
        old = build_program(args.source, os.path.join(work, "old-build"), OLD_VERSION, args.new_version,
                            digest, len(new_bytes), url, args.cmake_arg, strip=True)
        old_bytes = open(old, "rb").read()
        is_root = os.geteuid() == 0

        def place(rel, mode, owner=None):
            path = os.path.join(work, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(old, path)
            if owner:
                os.chown(path, *owner)
            os.chmod(path, mode)
            return path

        base_env = dict(os.environ)
        for k in ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"):
            base_env.pop(k, None)

        # Each case: how the program is started, and the file that must end up
        # holding the new build.
        cases = []
        d = os.path.join(work, "relative")
        f = place("relative/" + PROGRAM, 0o751, (65534, 65534) if is_root else None)
        cases.append(dict(name="relative", argv0="./" + PROGRAM, exe=f, cwd=d, file=f, env=base_env,
                          owner=(65534, 65534) if is_root else None, mode=0o751, cwd_listing=[PROGRAM]))
        d = os.path.join(work, "absolute")
        f = place("absolute/bin/" + PROGRAM, 0o755)
        cases.append(dict(name="absolute", argv0=f, exe=f, cwd=d, file=f, env=base_env, mode=0o755,
                          cwd_listing=["bin"]))
        d = os.path.join(work, "searchpath")
        f = place("searchpath/bin/" + PROGRAM, 0o700)
        os.makedirs(os.path.join(d, "cwd"))
        env = dict(base_env, PATH=os.path.join(d, "bin") + os.pathsep + base_env.get("PATH", ""))
        cases.append(dict(name="search path", argv0=PROGRAM, exe=f, cwd=os.path.join(d, "cwd"), file=f,
                          env=env, mode=0o700, cwd_listing=[]))
        d = os.path.join(work, "symlink")
        f = place("symlink/real/" + PROGRAM, 0o755)
        os.makedirs(os.path.join(d, "bin"))
        link = os.path.join(d, "bin", PROGRAM)
        os.symlink("../real/" + PROGRAM, link)
        cases.append(dict(name="symlink", argv0=link, exe=link, cwd=d, file=f, env=base_env, mode=0o755,
                          link=link, cwd_listing=["bin", "real"]))

        # Before the build is served every attempt fails: the file stays, and
        # the attempt comes again five seconds later.
        first = cases[0]
        r = Run(first["name"], first["argv0"], first["exe"], first["cwd"], first["env"])
        first["run"] = r
        runs.append(r)
        if check(r.wait_for(UPDATE, 2, timeout=20), "relative: two failed attempts"):
            t = [ts for ts, l in r.lines if l == UPDATE]
            check(r.lines[3][0] >= 4.0, "first test line comes after the first period, not at once (%.2fs)" % r.lines[3][0])
            check(t[1] - t[0] >= 4.0, "failed attempts are five seconds apart (%.2fs)" % (t[1] - t[0]))
        check(r.text()[:7] == failing_transcript(OLD_VERSION, 7),
              "relative: failing cycles are silent: %r" % r.text()[:7])
        check(open(first["file"], "rb").read() == old_bytes, "relative: failed attempts left the file alone")
        # Between attempts, that is; a build without unnamed files stages a
        # named one while an attempt is under way.
        deadline = time.monotonic() + 4
        while listing(first["cwd"]) != [PROGRAM] and time.monotonic() < deadline:
            time.sleep(0.02)
        check(listing(first["cwd"]) == [PROGRAM], "relative: nothing left beside the file: %r" % listing(first["cwd"]))

        # Serve the new build; the other cases start now.
        os.makedirs(os.path.join(www, args.new_version))
        shutil.copyfile(args.new, os.path.join(www, rel_url))
        for c in cases[1:]:
            c["run"] = Run(c["name"], c["argv0"], c["exe"], c["cwd"], c["env"])
            runs.append(c["run"])
        # Restarted by exec, as a service manager's copy is: the new build in
        # the old process.
        by_exec = place("exec/" + PROGRAM, 0o755)
        exec_run = Run("by exec", "./" + PROGRAM, by_exec, os.path.dirname(by_exec),
                       dict(base_env, QUILLMARSH_RESTART="exec"))

        for c in cases:
            r = c["run"]
            name = c["name"]
            before = check_update_transcript(r, OLD_VERSION, args.new_version, c["argv0"])
            if before is None:
                continue
            check(r.proc.poll() is None, "%s: the old process keeps running" % name)
            kids = r.children()
            check(len(kids) == 1, "%s: one child started: %r" % (name, kids))
            if kids:
                cmdline = open("/proc/%d/cmdline" % kids[0], "rb").read().split(b"\0")[:-1]
                check(cmdline == [c["argv0"].encode(), b"-graceful"], "%s: child argv %r" % (name, cmdline))
            check(open(c["file"], "rb").read() == new_bytes, "%s: file holds the new build" % name)
            st = os.stat(c["file"])
            check(st.st_mode & 0o7777 == c["mode"], "%s: mode kept: %o" % (name, st.st_mode & 0o7777))
            if c.get("owner"):
                check((st.st_uid, st.st_gid) == c["owner"], "%s: owner kept: %r" % (name, (st.st_uid, st.st_gid)))
            if c.get("link"):
                check(os.path.islink(c["link"]), "%s: the link is still a link" % name)
            check(listing(os.path.dirname(c["file"])) == [PROGRAM],
                  "%s: nothing beside the file: %r" % (name, listing(os.path.dirname(c["file"]))))
            check(listing(c["cwd"]) == c["cwd_listing"],
                  "%s: no stray file in the working directory: %r" % (name, listing(c["cwd"])))
            check(r.stderr == b"", "%s: nothing on standard error: %r" % (name, r.stderr))
            print("%s: restart after %d old cycle(s)" % (name, (len(before) - 3) // 2), flush=True)

        name = "by exec"
        if check_update_transcript(exec_run, OLD_VERSION, args.new_version, "./" + PROGRAM) is not None:
            pid = exec_run.proc.pid
            check(exec_run.proc.poll() is None and exec_run.children() == [],
                  "%s: the one process runs on, with no child: %r" % (name, exec_run.children()))
            check(os.readlink("/proc/%d/exe" % pid) == by_exec, "%s: the process %d runs the program's file, "
                  "not a replaced one: %r" % (name, pid, os.readlink("/proc/%d/exe" % pid)))
            cmdline = open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")[:-1]
            check(cmdline == [b"./" + PROGRAM.encode(), b"-graceful"], "%s: argv %r" % (name, cmdline))
            check(open(by_exec, "rb").read() == new_bytes and listing(os.path.dirname(by_exec)) == [PROGRAM],
                  "%s: the file holds the new build, nothing beside it" % name)
            print("%s: the new build in the old process" % name, flush=True)

        # The interrupt key reaches the whole process group: old and new end.
        for r in runs:
            kids = r.children()
            os.killpg(r.proc.pid, signal.SIGINT)
            try:
                r.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            check(r.proc.returncode == -signal.SIGINT, "%s: SIGINT ends the old process (%r)" % (r.name, r.proc.returncode))
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not all(dead(k) for k in kids):
                time.sleep(0.05)
            check(kids and all(dead(k) for k in kids), "%s: SIGINT ends the restarted process too" % r.name)
        # The build that updated itself above, where it may not.
        left_alone(work, old, old_bytes, base_env, lambda: fetches(requests, "/files/" + rel_url))
    finally:
        for r in runs + ([exec_run] if exec_run else []):
            r.stop()
        stop_fixture(server)
        shutil.rmtree(work, ignore_errors=True)

    return summary("end-to-end")


def dpkg(*args):
    """dpkg, waiting out another's hold of its lock for a while."""
    for _ in range(60):
        p = subprocess.run(["dpkg"] + list(args), capture_output=True, text=True)
        if p.returncode == 0 or "lock" not in p.stderr:
            return p
        time.sleep(1)
    return p


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


def left_alone(work, old, old_bytes, env, build_gets):
    """A copy that would update, but whose file is a dpkg package's, and one
    run as nobody in a folder of root's: over two cycles, neither fetches
    the build nor touches its file, and each says why once, on standard
    error, in one line."""
    if os.geteuid() != 0:
        print("SKIP installed by dpkg, and run as nobody: the test is not root", flush=True)
        return
    cases = []
    package = "qm-owned-%d" % os.getpid()
    tried = installed = False
    try:
        if shutil.which("dpkg-deb") and shutil.which("dpkg"):
            tree = os.path.join(work, "deb")
            os.makedirs(os.path.join(tree, "DEBIAN"))
            os.makedirs(os.path.join(tree, "opt", package))
            with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
                f.write("Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: quillmarsh tests "
                        "<tests@localhost>\nDescription: a pinned build, installed as a package\n" % package)
            shutil.copyfile(old, os.path.join(tree, "opt", package, PROGRAM))
            os.chmod(os.path.join(tree, "opt", package, PROGRAM), 0o755)
            deb = os.path.join(work, package + ".deb")
            subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, deb], check=True,
                           stdout=subprocess.DEVNULL)
            tried = True
            p = dpkg("-i", deb)
            installed = check(p.returncode == 0, "dpkg -i %s: %s" % (deb, p.stderr.strip()))
            if installed:
                f = "/opt/%s/%s" % (package, PROGRAM)
                line = "%s: %s belongs to dpkg package %s; update it with the package manager" % (PROGRAM, f, package)
                cases.append(dict(name="installed by dpkg", file=f, line=line, preexec=None))
        else:
            print("SKIP installed by dpkg: no dpkg-deb or dpkg", flush=True)
        folder = os.path.realpath(os.path.join(work, "root-owned"))
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        f = os.path.join(folder, PROGRAM)
        shutil.copyfile(old, f)
        os.chmod(f, 0o755)
        cases.append(dict(name="run as nobody in root's folder", file=f, preexec=as_nobody,
                          line="%s: cannot update %s: this user cannot write its folder %s" % (PROGRAM, f, folder)))

        before = build_gets()
        for c in cases:
            c["run"] = Run(c["name"], c["file"], c["file"], "/", env, preexec_fn=c["preexec"])
        for c in cases:
            r, name = c["run"], c["name"]
            check(r.wait_for(test_line(OLD_VERSION), 2, timeout=30), "%s: two cycles: %r" % (name, r.text()))
            time.sleep(0.5)  # what the second cycle would have fetched
            check(r.proc.poll() is None, "%s: still running" % name)
            r.stop()
            check(r.text() == banner(OLD_VERSION) + [test_line(OLD_VERSION)] * (len(r.text()) - 3),
                  "%s: only the banner and test lines, no attempt: %r" % (name, r.text()))
            check(r.stderr.decode(errors="replace") == c["line"] + "\n",
                  "%s: one line on standard error, %r: %r" % (name, c["line"], r.stderr))
            check(open(c["file"], "rb").read() == old_bytes, "%s: the file is the build installed" % name)
            check(listing(os.path.dirname(c["file"])) == [PROGRAM],
                  "%s: nothing beside the file: %r" % (name, listing(os.path.dirname(c["file"]))))
            print("%s: %d cycles, left alone: %s" % (name, len(r.text()) - 3, c["line"]), flush=True)
        check(build_gets() == before, "left alone: no build fetched (%d GETs of it)" % (build_gets() - before))
        if installed:
            p = dpkg("-V", package)
            check(p.returncode == 0 and p.stdout == "" and p.stderr == "",
                  "dpkg -V %s is clean: %r %r" % (package, p.stdout, p.stderr))
    finally:
        for c in cases:
            if "run" in c and c["run"].proc.poll() is None:
                c["run"].stop()
        if tried:
            p = dpkg("-P", package)
            check(p.returncode == 0 or not installed, "dpkg -P %s: %s" % (package, p.stderr.strip()))


if __name__ == "__main__":
    sys.exit(main())
