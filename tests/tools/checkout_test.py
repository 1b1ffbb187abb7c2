#!/usr/bin/env python3
"""The README's commands from a checkout where newcomers put one: a path with
spaces, under a "src" folder, inside a home directory that other users may
not enter. Runs the steps such a path can break: `make run` up to the first
report, clang-tidy over the source that includes the generated settings, and
tools/serve. `.ci/run` runs the whole of `make test` from such a path too;
here `make run` links the core library of --core-from, built from this
source, instead of compiling its own once more.

Usage: checkout_test.py --source DIR --core-from BUILD_DIR
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import cores, Run, banner, check, free_port, layout, summary, test_line

PROGRAM = layout.PROGRAM


def copy_checkout(source, dest):
    """The tracked and new files of `source` as they are now, modes kept."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode == 0:
        names = [n for n in listed.stdout.decode().split("\0") if n]
    else:  # not a git checkout: everything but build folders
        names = []
        for root, dirs, files in os.walk(source):
            dirs[:] = [d for d in dirs if not d.startswith(("build", ".git", ".deps"))]
            names += [os.path.relpath(os.path.join(root, f), source) for f in files]
    for n in names:
        src = os.path.join(source, n)
        if not os.path.isfile(src):
            continue  # deleted in the working tree
        os.makedirs(os.path.dirname(os.path.join(dest, n)), exist_ok=True)
        shutil.copy2(src, os.path.join(dest, n))


def run(cmd, cwd, what, timeout=900):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=timeout)
    out = (p.stdout + p.stderr).decode(errors="replace")
    check(p.returncode == 0, "%s: exit %d:\n%s" % (what, p.returncode, out[-4000:]))
    return p.returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--core-from", required=True)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="qm-checkout-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    os.chmod(home, 0o700)  # other users may not enter, as with many homes
    clone = os.path.join(home, "my projects", "src", PROGRAM)
    os.makedirs(clone)
    copy_checkout(args.source, clone)
    print("checkout at %r" % clone, flush=True)
    env = dict(os.environ, JOBS=str(cores()))
    # As a newcomer types it: nothing of the make that runs this test.
    for k in ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "MAKEFLAGS", "MAKELEVEL", "MFLAGS", "BUILD_DIR",
              "CMAKE_FLAGS"):
        env.pop(k, None)
    try:
        # The first README command, until the program has reported once.
        # Its build folder first told where the core is (a path that may
        # hold spaces too, which make's CMAKE_FLAGS would split); then the
        # command exactly as the README gives it.
        run(["cmake", "-S", clone, "-B", os.path.join(clone, "build"), "-DQUILLMARSH_CORE_FROM=" + args.core_from,
             "-DBUILD_TESTING=OFF"], clone, "configure with the suite's core")
        r = Run("make run", "make", None, clone, env, argv=["make", "run"])
        try:
            version = None
            deadline = time.monotonic() + 600
            while time.monotonic() < deadline and r.proc.poll() is None and version is None:
                version = next((l[len(test_line("")):] for l in r.text() if l.startswith(test_line(""))), None)
                time.sleep(0.2)
            out = r.text()
            if check(version is not None, "make run: the program reported its version: %r %r" % (out[-20:], r.stderr)):
                at = out.index(banner(version)[0])
                check(out[at:at + 4] == banner(version) + [test_line(version)],
                      "make run: banner, then the first report: %r" % out[at:])
        finally:
            os.killpg(r.proc.pid, signal.SIGINT)
            r.proc.wait()

        # The second: the steps of `make test` that see the checkout's path.
        run(["scripts/tidy", "build", "src/main.cpp"], clone, "tidy over the source that includes the build's settings")

        # tools/serve, serving a folder of the checkout.
        www = os.path.join(clone, "build", "w w w")
        os.makedirs(os.path.join(www, "1.0"))
        with open(os.path.join(www, layout.build_path("1.0", layout.host_os())), "wb") as f:
            f.write(b"build bytes\n")
        with open(os.path.join(www, "LATEST"), "w") as f:
            f.write("1.0\n")
        port = free_port()
        serve = subprocess.Popen([os.path.join(clone, "tools", "serve"), www, str(port)], cwd=clone,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            body, deadline = None, time.monotonic() + 20
            while body is None and time.monotonic() < deadline and serve.poll() is None:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/%s" % (port, layout.build_path("1.0", layout.host_os())), timeout=5) as resp:
                        body = resp.read()
                except OSError:
                    time.sleep(0.2)
            check(body == b"build bytes\n", "tools/serve from the checkout serves its folder: %r (%s)" % (
                body, serve.stderr.read().decode() if serve.poll() is not None else "running"))
        finally:
            if serve.poll() is None:
                os.killpg(serve.pid, signal.SIGTERM)
            serve.wait(timeout=20)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("checkout path")


if __name__ == "__main__":
    sys.exit(main())
