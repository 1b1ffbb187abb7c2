#!/usr/bin/env python3
"""A folder build updated whole, through tools/publish --tree and nginx
(tools/serve): the folder holds a real channel build at bin/ (built with
QUILLMARSH_TREE_ROOT=.., linking the shared release core), a 4 MiB
library in lib/ with a link to it, and two text files in share/.

- 1.0.0 -> 1.1.0 (the program and one text file changed, one added, one
  removed): the copy becomes 1.1.0 file by file (paths, bytes, execute
  bits, the link), nothing is left beside it, nginx's log shows no request
  for the 4 MiB file's blob, and the blobs' bytes sent are at most those of
  the changed files. Meanwhile a reader opens the folder by its path every
  20 ms and reads two of its files through that descriptor: it never
  misses the folder and never sees a mix of the two releases.
- signed entries with a path that climbs out, an absolute path, or a
  link that leaves the folder: refused, nothing written outside the
  folder, the folder unchanged, their blob never asked for.
- 1.2.0, whose program dies at its start: rolled back, the folder as it
  was byte for byte, nothing beside.
- 1.2.1, which never reaches its health point, its parent killed during
  the probation: the guard ends the release and puts 1.1.0 back, and the
  next start removes the failed folder.
- 1.3.0, its 4 MiB file changed: the copy is killed (SIGKILL, its whole
  group) while that file is being fetched into the staged folder (a proxy
  before nginx holds the blob's answer): the live folder is untouched, and
  the next start sweeps what the killed one staged.

Usage: tree_update_test.py --source DIR [--core-from OS=DIR]
"""
import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
from e2e_lib import (Run, Serve, banner, check, cores, dead, free_port, in_session, listing,  # noqa: E402
                     no_proxy_env, processes, stripped, summary, test_line)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import channel  # noqa: E402
import layout  # noqa: E402
from publishing import build  # noqa: E402

BIG = 4 << 20


class HoldingProxy:
    """A TCP proxy on loopback before nginx: each answer to a GET of a path
    in `held` is passed on for its first 64 KiB, then held until stop."""

    def __init__(self, upstream_port):
        self.upstream = upstream_port
        self.held = set()
        self.stopped = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.upstream))
            state = {"hold": False}
            threading.Thread(target=self._up, args=(client, server, state), daemon=True).start()
            threading.Thread(target=self._down, args=(server, client, state), daemon=True).start()

    def _up(self, src, dst, state):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                m = re.match(rb"GET (\S+) ", data)
                if m:
                    state["hold"] = m.group(1).decode() in self.held
                    state["sent"] = 0
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _down(self, src, dst, state):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if state["hold"] and state.get("sent", 0) >= 65536:
                    self.stopped.wait()
                    return
                state["sent"] = state.get("sent", 0) + len(data)
                dst.sendall(data)
        except OSError:
            pass

    def stop(self):
        self.stopped.set()
        self.listener.close()


def snapshot(top):
    """{path: what it is} under `top`: a file's execute bit and digest, a
    link's target, a folder."""
    got = {}
    for d, dirs, names in os.walk(top):
        for n in dirs + names:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, top)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                got[rel] = "-> " + os.readlink(p)
            elif stat.S_ISDIR(st.st_mode):
                got[rel] = "/"
            else:
                with open(p, "rb") as f:
                    got[rel] = "%s %s" % ("x" if st.st_mode & 0o111 else "-", hashlib.sha256(f.read()).hexdigest())
    return got


def write_folder(top, program, texts, big):
    """A release's folder: bin/quillmarsh, lib/libbig.so.1 and its link,
    and share/ with `texts` ({name: text})."""
    for d in ("bin", "lib", "share"):
        os.makedirs(os.path.join(top, d))
    shutil.copyfile(program, os.path.join(top, "bin", "quillmarsh"))
    os.chmod(os.path.join(top, "bin", "quillmarsh"), 0o755)
    with open(os.path.join(top, "lib", "libbig.so.1"), "wb") as f:
        f.write(big)
    os.symlink("libbig.so.1", os.path.join(top, "lib", "libbig.so"))
    for name, text in texts.items():
        with open(os.path.join(top, "share", name), "w") as f:
            f.write(text)


class Reader:
    """Every 20 ms: opens the folder by its path and, through that
    descriptor, reads share/a.txt and bin/quillmarsh; records each pair as
    (a.txt's text, the program's digest), and each time the folder or a
    file was missing."""

    def __init__(self, folder):
        self.folder = folder
        self.pairs = {}
        self.missing = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.wait(0.02):
            try:
                fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
            except OSError as e:
                self.missing.append("the folder: %s" % e)
                continue
            try:
                with open("share/a.txt", opener=lambda p, f: os.open(p, f, dir_fd=fd)) as f:
                    text = f.read()
                with open("bin/quillmarsh", "rb", opener=lambda p, f: os.open(p, f, dir_fd=fd)) as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                self.pairs[(text, digest)] = self.pairs.get((text, digest), 0) + 1
            except OSError as e:
                self.missing.append("a file: %s" % e)
            finally:
                os.close(fd)

    def finish(self):
        self.stop.set()
        self.thread.join()


def blob_requests(log):
    """(path, status, bytes) of each request for a blob in nginx's log."""
    got = []
    for line in log:
        m = re.search(r'"GET (/blobs/\S+) HTTP/1.1" (\d+) (\d+) ', line)
        if m:
            got.append((m.group(1), int(m.group(2)), int(m.group(3))))
    return got


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def sha(data):
    return hashlib.sha256(data).hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--core-from", action="append", default=[], metavar="OS=DIR")
    a = ap.parse_args()
    host = layout.host_os()
    core = dict(c.split("=", 1) for c in a.core_from)
    tools = os.path.join(a.source, "tools")
    work = tempfile.mkdtemp(prefix="qm-tree-update-")
    server = proxy = None
    runs = []
    try:
        subprocess.run([os.path.join(tools, "keygen"), os.path.join(work, "key")], check=True,
                       stdout=subprocess.DEVNULL)
        key, pub = os.path.join(work, "key.pem"), os.path.join(work, "key.pub.pem")
        nginx_port = free_port()
        proxy = HoldingProxy(nginx_port)
        base = "http://127.0.0.1:%d" % proxy.port
        # The programs: channel builds that know their folder, linking the
        # shared release core where there is one.
        settings = ["-DQUILLMARSH_CHANNEL_URL=%s/channel/stable.json" % base, "-DQUILLMARSH_CHANNEL_KEYS=" + pub,
                    "-DQUILLMARSH_CHANNEL_SECONDS=5", "-DQUILLMARSH_TREE_ROOT=.."]
        if host in core:
            settings += build.toolchain_args(host) + ["-DQUILLMARSH_CORE_FROM=" + core[host]]
        programs = {}
        for version in ("1.0.0", "1.1.0"):
            d = os.path.join(work, "build")
            build.configure(version, version, d, settings)
            programs[version] = os.path.join(work, "quillmarsh-" + version)
            shutil.copyfile(build.build(d, cores()), programs[version])
            stripped(programs[version], [])
        big = os.urandom(BIG)
        dist = {v: os.path.join(work, "dist", v) for v in ("1.0.0", "1.1.0", "1.2.0", "1.3.0")}
        write_folder(dist["1.0.0"], programs["1.0.0"], {"a.txt": "alpha 1.0.0\n", "b.txt": "beta\n"}, big)
        write_folder(dist["1.1.0"], programs["1.1.0"], {"a.txt": "alpha 1.1.0\n", "c.txt": "gamma\n"}, big)
        write_folder(dist["1.2.0"], shutil.which("false"), {"a.txt": "alpha 1.2.0\n", "c.txt": "gamma\n"}, big)
        sleeper = os.path.join(work, "sleeper")
        with open(sleeper, "w") as f:
            f.write("#!/bin/sh\nexec sleep 120\n")
        os.chmod(sleeper, 0o755)
        dist["1.2.1"] = os.path.join(work, "dist", "1.2.1")
        write_folder(dist["1.2.1"], sleeper, {"a.txt": "alpha 1.2.1\n", "c.txt": "gamma\n"}, big)
        big_13 = os.urandom(BIG)
        write_folder(dist["1.3.0"], shutil.which("true"), {"a.txt": "alpha 1.3.0\n", "c.txt": "gamma\n"}, big_13)

        out = os.path.join(work, "rel")

        def publish(version):
            p = subprocess.run([os.path.join(tools, "publish"), "--channel", "stable.json", "--key", key, "--out", out,
                                "--program", layout.PROGRAM, "--version", version, "--base-url", base,
                                "--tree", host + "=" + dist[version], "--exe", "bin/quillmarsh"],
                               capture_output=True, text=True)
            check(p.returncode == 0, "publish %s: %s%s" % (version, p.stdout[-2000:], p.stderr[-2000:]))

        publish("1.0.0")
        server = Serve(a.source, os.path.join(out, "www"), nginx_port)
        check(server.ready.wait(20) and server.proc.poll() is None, "tools/serve did not start: %r" % server.log)

        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir)
        app = os.path.join(run_dir, "app")
        shutil.copytree(dist["1.0.0"], app, symlinks=True)
        exe = os.path.join(app, "bin", "quillmarsh")
        r = Run("tree", exe, exe, run_dir, no_proxy_env())
        runs.append(r)
        check(r.wait_for(test_line("1.0.0"), 1, timeout=30), "1.0.0 cycles: %r" % r.text())

        # 1.0.0 -> 1.1.0, with a reader in the folder throughout.
        reader = Reader(app)
        publish("1.1.0")
        check(r.wait_for(test_line("1.1.0"), 1, timeout=60), "1.0.0 becomes 1.1.0: %r" % r.text())
        deadline = time.monotonic() + 40
        while listing(run_dir) != ["app"] and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        reader.finish()
        want = snapshot(dist["1.1.0"])
        check(snapshot(app) == want, "the folder is 1.1.0, file by file: %r" % sorted(
            set(snapshot(app).items()) ^ set(want.items())))
        check(listing(run_dir) == ["app"], "nothing beside the folder: %r" % listing(run_dir))
        check(banner("1.1.0")[0] in r.text(), "1.1.0 started: %r" % r.text())
        old_pair = ("alpha 1.0.0\n", sha(open(programs["1.0.0"], "rb").read()))
        new_pair = ("alpha 1.1.0\n", sha(open(programs["1.1.0"], "rb").read()))
        check(set(reader.pairs) == {old_pair, new_pair},
              "the reader saw each release whole and no mix: %r" % {(t, d[:12]): n for (t, d), n in reader.pairs.items()})
        check(not reader.missing, "the reader never missed the folder or a file: %r" % reader.missing[:5])
        blobs = blob_requests(server.log)
        check(not [b for b in blobs if sha(big) in b[0]], "no request for the 4 MiB file's blob: %r" % blobs)
        changed = sum(os.path.getsize(os.path.join(dist["1.1.0"], p))
                      for p in ("bin/quillmarsh", "share/a.txt", "share/c.txt"))
        sent = sum(b[2] for b in blobs)
        check(0 < sent <= changed, "the blobs' bytes sent (%d) are at most the changed files' (%d): %r"
              % (sent, changed, blobs))

        # Signed entries that would write outside the folder: refused
        # whatever signed them, nothing written anywhere, the folder as it was.
        served = os.path.join(out, "www", "channel", "stable.json")
        with open(served, "rb") as f:
            genuine = f.read()
        body = json.loads(base64.b64decode(json.loads(genuine)["payload"]))
        evil = os.path.join(work, "evil")
        with open(os.path.join(out, "www", "blobs", sha(b"evil\n")), "wb") as f:
            f.write(b"evil\n")
        bad = {"path": "../../evil", "size": 5, "sha256": sha(b"evil\n"), "exec": False}
        for what, change in [
                ("a path that climbs", lambda t: t["files"].append(dict(bad))),
                ("an absolute path", lambda t: t["files"].append(dict(bad, path=evil))),
                ("a link that leaves the folder",
                 lambda t: t["links"].append({"path": "share/out", "target": "../../../evil"}))]:
            forged = json.loads(json.dumps(body))
            forged["serial"] += 1
            entry = forged["builds"][layout.build_name(host)]
            entry["version"] = "1.5.0"
            change(entry["tree"])
            payload = json.dumps(forged, sort_keys=True, separators=(",", ":")).encode()
            asked = sum(1 for l in server.log if "GET /channel/stable.json" in l)
            channel.write_envelope(served, channel.envelope(payload, [key]))
            deadline = time.monotonic() + 30
            while sum(1 for l in server.log if "GET /channel/stable.json" in l) < asked + 2:
                if time.monotonic() > deadline:
                    check(False, "the copy fetched the entry with %s" % what)
                    break
                time.sleep(0.1)
            check(snapshot(app) == want and listing(run_dir) == ["app"] and not os.path.exists(evil),
                  "a signed entry with %s is refused, nothing written: %r" % (what, listing(run_dir)))
        check(not [b for b in blob_requests(server.log) if sha(b"evil\n") in b[0]],
              "no refused entry's blob was asked for")
        with open(served + ".tmp", "wb") as f:
            f.write(genuine)
        os.rename(served + ".tmp", served)

        # 1.2.0 dies at its start: the folder back as it was.
        before = snapshot(app)
        publish("1.2.0")
        check(r.wait_for("[rollback] 1.2.0", 1, timeout=60), "1.2.0 is rolled back: %r" % r.text()[-6:])
        deadline = time.monotonic() + 10
        while listing(run_dir) != ["app"] and time.monotonic() < deadline:
            time.sleep(0.05)
        check(snapshot(app) == before, "after the rollback the folder is 1.1.0, every file: %r" % sorted(
            set(snapshot(app).items()) ^ set(before.items())))
        check(listing(run_dir) == ["app"], "nothing beside the folder after the rollback: %r" % listing(run_dir))

        # 1.2.1 never reaches its health point, and the copy that started it
        # is killed during its probation: the guard ends the release and
        # puts the folder back; the next start removes the one that failed.
        publish("1.2.1")
        sleeper = sha(open(os.path.join(dist["1.2.1"], "bin", "quillmarsh"), "rb").read())
        deadline = time.monotonic() + 60
        while snapshot(app).get("bin/quillmarsh") != "x " + sleeper and time.monotonic() < deadline:
            time.sleep(0.05)
        # The copy's own session alone: another program on this machine may
        # sleep as long.
        releases = [pid for pid in in_session(r.proc.pid) if cmdline(pid) == ["sleep", "120"]]
        if check(len(releases) == 1, "1.2.1 runs on probation from the swapped-in folder: %r" % releases):
            parent = [ppid for pid, ppid, _ in processes() if pid == releases[0]]
            os.kill(parent[0], signal.SIGKILL)
            deadline = time.monotonic() + 20
            while (snapshot(app) != before or not dead(releases[0])) and time.monotonic() < deadline:
                time.sleep(0.05)
            check(snapshot(app) == before, "the guard put 1.1.0 back, every file")
            check(dead(releases[0]), "the release did not outlive its parent")
            check([n for n in listing(run_dir) if n != "app" and not n.startswith(".app.gone-")] == [],
                  "only the failed folder, on its way out, is beside: %r" % listing(run_dir))
        r.stop()
        r = Run("tree-2", exe, exe, run_dir, no_proxy_env())
        runs.append(r)
        check(r.wait_for(test_line("1.1.0"), 1, timeout=30), "1.1.0 starts again: %r" % r.text())
        check(listing(run_dir) == ["app"], "its start removed the failed folder: %r" % listing(run_dir))

        # 1.3.0: killed while its 4 MiB file is fetched into the staged folder.
        proxy.held.add("/blobs/" + sha(big_13))
        publish("1.3.0")
        deadline = time.monotonic() + 60
        staged = []
        while not staged and time.monotonic() < deadline:
            staged = [n for n in listing(run_dir) if n.startswith(".app.new-")]
            time.sleep(0.05)
        if check(staged, "1.3.0 is being staged beside the folder: %r" % listing(run_dir)):
            # The staging holds its answer; some time for its file to be under way.
            time.sleep(0.5)
            r.stop()
            check(snapshot(app) == before, "the killed staging left the live folder untouched")
            check([n for n in listing(run_dir) if n != "app"] == staged,
                  "the killed process's staged folder is left beside it: %r" % listing(run_dir))
            again = Run("tree-again", exe, exe, run_dir, no_proxy_env())
            runs.append(again)
            check(again.wait_for(test_line("1.1.0"), 1, timeout=30), "the next start cycles: %r" % again.text())
            check(not set(staged) & set(listing(run_dir)),
                  "the next start swept the killed process's staged folder: %r" % listing(run_dir))
            check(snapshot(app) == before, "the next start leaves the live folder as it was")
    finally:
        for r in runs:
            r.stop()
        if proxy:
            proxy.stop()
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return summary("tree update")


if __name__ == "__main__":
    sys.exit(main())
