#!/usr/bin/env python3
"""The Linux arm64 release (aarch64, glibc 2.28) as a process, under
qemu-aarch64-static on another machine (natively on an aarch64 one), with
Debian's arm64 glibc and the libraries it loads by name:

- a pinned copy: its banner byte for byte, its cycle's [test] lines five
  seconds apart, each failing fetch of the end-to-end table that one
  process can show (the server down, a wrong digest, a short body) leaving
  its file as it was, then the update, the target's bytes written over
  the file, and the restart line;
- a channel copy: a manifest with no build for its machine (linux and
  darwin only) leaves it, fetching nothing; the next one, with linux,
  linux-arm64 and darwin entries, updates it through the listed zstd patch,
  which it fetches alone (not the whole build, nor another machine's);
- an x86-64 channel copy of the same channel fetches the linux build
  alone, and runs it.

A restarted build is started by the kernel, which runs an aarch64 file
only where binfmt_misc has qemu-aarch64 registered: there the restart is
shown too (the new banner, its cycle, the channel's release committed);
elsewhere the test says, in its output, that it was not run.

Usage: emulated_arm64.py --source DIR --core BUILD-linux-arm64 --native PROGRAM --dir WORK
                         [--cmake-arg ARG ...]
--core: the arm64 release core (tests/fixtures/release_core.py), whose
program is the target and whose core library the old builds link;
--native: this machine's build of the same version, the x86-64 copy's
target; --cmake-arg: the x86-64 copy's CMake arguments. Exits 77 (CTest's
skip) where there is no qemu-aarch64-static or no arm64 glibc.
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
from e2e_lib import (UPDATE, Run, banner, build_channel_program, build_program, channel, check, copy_program,  # noqa: E402
                     free_port, holds, layout, listing, restart_line, start_fixture, stop_fixture, summary,
                     test_line)
from publishing import build, patches  # noqa: E402  (the arm64 toolchain; the publisher's zstd patches)

PROGRAM = layout.PROGRAM
PINNED_OLD = "0.0.0-emu.old"
CHANNEL_OLD = "0.0.0-alpha.1"
ARM = "linux-arm64"
BINFMT = "/proc/sys/fs/binfmt_misc/qemu-aarch64"
LOADER = "/lib/ld-linux-aarch64.so.1"
CHANNEL_URL = "http://updates.invalid/update"
SKIP = 77


class RawRun(Run):
    """A Run that keeps its standard output's bytes too, as they came."""

    raw = b""

    def _read(self):
        for raw in self.proc.stdout:
            with self._heard:
                self.raw += raw
                self.lines.append((time.monotonic() - self.start, raw.decode(errors="replace").rstrip("\n")))
                self._heard.notify_all()


def emulator():
    """The argument list that runs an aarch64 program here, or None with why."""
    machine = platform.machine().lower()
    if machine in ("aarch64", "arm64"):
        return [], None
    qemu = shutil.which("qemu-aarch64-static")
    if qemu is None:
        return None, "no qemu-aarch64-static (Debian's qemu-user-static: scripts/install-deps --test)"
    if not os.path.exists(LOADER):
        return None, "no arm64 glibc at %s (libc6:arm64: scripts/install-deps --test)" % LOADER
    return [qemu], None


def binfmt_registered():
    """Whether the kernel starts aarch64 files itself (through qemu)."""
    if platform.machine().lower() in ("aarch64", "arm64"):
        return True, "this machine is aarch64"
    try:
        with open(BINFMT) as f:
            state = f.read()
    except OSError:
        return False, "%s is not registered" % BINFMT
    if state.splitlines()[:1] != ["enabled"]:
        return False, "%s is registered but disabled" % BINFMT
    return True, "%s: %s" % (BINFMT, " ".join(state.split()))


def cycle_gaps(r, version, count):
    """The seconds between the first `count` [test] lines of `version`."""
    t = r.times(test_line(version))[:count]
    return [round(b - a, 2) for a, b in zip(t, t[1:])]


def gets(log_path):
    """The paths a fixture's request log shows, in order."""
    try:
        with open(log_path) as f:
            return [json.loads(l)["path"] for l in f]
    except OSError:
        return []


def wait_until(what, timeout):
    deadline = time.monotonic() + timeout
    while not what():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def pinned_case(a, work, qemu, core_bytes, can_restart, arm_args):
    """One pinned aarch64 copy, meeting the server down, a wrong digest, a
    short body and then its target."""
    www = os.path.join(work, "pinned-www")
    rel = layout.build_path(a.new_version, ARM)
    os.makedirs(os.path.dirname(os.path.join(www, rel)))
    shutil.copyfile(os.path.join(a.core, PROGRAM), os.path.join(www, rel))
    mode = os.path.join(work, "pinned-mode")
    log = os.path.join(work, "pinned-requests.log")
    port = free_port()
    url = "http://127.0.0.1:%d/update" % port
    print("building the aarch64 copy %s pinned to the arm64 release (%d bytes)" % (PINNED_OLD, len(core_bytes)),
          flush=True)
    old = build_program(a.source, os.path.join(a.dir, "pinned-old"), PINNED_OLD, a.new_version,
                        hashlib.sha256(core_bytes).hexdigest(), len(core_bytes), url, arm_args)
    old_bytes = open(old, "rb").read()
    d = os.path.join(work, "pinned")
    os.makedirs(d)
    exe = os.path.join(d, PROGRAM)
    copy_program(old, exe, 0o755)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy", "all_proxy")}
    r = RawRun("pinned aarch64", "./" + PROGRAM, None, d, env, argv=qemu + ["./" + PROGRAM])
    fixture = None
    try:
        # The server down: nothing listens on the port.
        check(r.wait_for(UPDATE, 2, timeout=40), "pinned: two attempts with the server down: %r" % r.text())
        want = ("\n".join(banner(PINNED_OLD)) + "\n").encode()
        check(r.raw.startswith(want), "pinned: the banner, byte for byte: %r" % r.raw[:len(want) + 20])
        check(r.wait_for(test_line(PINNED_OLD), 3, timeout=20), "pinned: three [test] lines: %r" % r.text())
        gaps = cycle_gaps(r, PINNED_OLD, 3)
        check(len(gaps) == 2 and all(4.0 <= g <= 7.0 for g in gaps),
              "pinned: [test] lines five seconds apart: %r" % gaps)
        check(r.text()[:3] == banner(PINNED_OLD) and
              all(l in (test_line(PINNED_OLD), UPDATE) for l in r.text()[3:]),
              "pinned: only the banner, test and update lines: %r" % r.text())
        print("pinned: banner %d bytes as expected; [test] lines %s s apart" % (len(want), gaps), flush=True)
        check(open(exe, "rb").read() == old_bytes and listing(d) == [PROGRAM],
              "pinned: the server down leaves the file: %r" % listing(d))
        print("pinned: server down: file untouched", flush=True)
        # The server comes up, answering each way wrong in turn, then right.
        with open(mode, "w") as f:
            f.write("wrong")
        fixture, got_port = start_fixture(os.path.join(www, rel), port=port, mode_file=mode, root=www, log=log)
        check(got_port == port, "pinned: the fixture on port %d: %d" % (port, got_port))
        for case in ("wrong", "short"):
            with open(mode, "w") as f:
                f.write(case)
            before = len(gets(log))
            updates = r.text().count(UPDATE)
            fetched = wait_until(lambda: len(gets(log)) > before, 20)
            # The attempt is over once the next cycle has begun.
            check(fetched and r.wait_for(UPDATE, updates + 2, timeout=20),
                  "pinned: %s: fetched, and the next attempt begun: %r" % (case, r.text()[-4:]))
            check(open(exe, "rb").read() == old_bytes and listing(d) == [PROGRAM],
                  "pinned: %s leaves the file, nothing beside it: %r" % (case, listing(d)))
            print("pinned: %s: file untouched" % ("wrong digest" if case == "wrong" else "short body"), flush=True)
        with open(mode, "w") as f:
            f.write("files/" + rel)
        check(r.wait_for(restart_line("./" + PROGRAM), timeout=30), "pinned: the restart line: %r" % r.text()[-5:])
        check(open(exe, "rb").read() == core_bytes, "pinned: the file holds the target's bytes")
        check(listing(d) == [PROGRAM], "pinned: nothing beside the file: %r" % listing(d))
        print("pinned: updated: the file holds the arm64 release's %d bytes" % len(core_bytes), flush=True)
        if can_restart:
            check(r.wait_for(test_line(a.new_version), 2, timeout=30),
                  "pinned: the restarted build cycles: %r" % r.text()[-6:])
            after = r.text()[r.text().index(restart_line("./" + PROGRAM)) + 1:]
            check(after[:3] == banner(a.new_version), "pinned: the new banner: %r" % after[:3])
            print("pinned: restarted into %s" % a.new_version, flush=True)
    finally:
        r.stop()
        if fixture is not None:
            stop_fixture(fixture)


def write_manifest(www, key, serial, builds):
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
    payload = channel.manifest(PROGRAM, serial, expires, builds)
    channel.write_envelope(os.path.join(www, "stable.json"), channel.envelope(payload, [key]))


def channel_case(a, work, qemu, core_bytes, can_restart, arm_args):
    """An aarch64 and an x86-64 copy of one channel: first without a build
    for aarch64, then with the three systems' builds."""
    key, pub = os.path.join(work, "a.pem"), os.path.join(work, "a.pub.pem")
    channel.generate_key(key, pub)
    print("building the channel's copies %s: aarch64 and x86-64" % CHANNEL_OLD, flush=True)
    arm_old = build_channel_program(a.source, os.path.join(a.dir, "channel-old-arm64"), CHANNEL_OLD, CHANNEL_URL,
                                    [pub], extra=arm_args)
    x86_old = build_channel_program(a.source, os.path.join(work, "channel-old-linux"), CHANNEL_OLD, CHANNEL_URL,
                                    [pub], extra=a.cmake_arg, strip=True)
    www = os.path.join(work, "channel-www")
    version = a.new_version
    os.makedirs(os.path.join(www, version))
    served = {}
    x86_new = os.path.join(work, "native-new")
    copy_program(a.native, x86_new, 0o755)
    if shutil.which("strip"):
        subprocess.run(["strip", x86_new], check=True)
    # No copy here runs macOS's build; its entry must only be left alone.
    sources = {"linux": x86_new, ARM: os.path.join(a.core, PROGRAM), "darwin": None}
    for os_name, src in sources.items():
        path = os.path.join(www, layout.build_path(version, os_name))
        if src:
            shutil.copyfile(src, path)
        else:
            with open(path, "wb") as f:
                f.write(b"macOS's build, which no copy here may fetch\n")
        served[os_name] = open(path, "rb").read()
    entries = {layout.build_name(o): channel.entry(version, "files/" + layout.build_path(version, o), data)
               for o, data in served.items()}
    patch_rel = layout.patch_path(version, ARM, CHANNEL_OLD)
    patches.make_patch(arm_old, os.path.join(www, layout.build_path(version, ARM)), os.path.join(www, patch_rel),
                       work, 2)
    entries[layout.build_name(ARM)]["patches"] = [
        patches.patch_entry(arm_old, "zstd", os.path.join(www, patch_rel), "files/" + patch_rel)]
    print("channel: the zstd patch from %s is %d bytes, the build %d" % (
        CHANNEL_OLD, os.path.getsize(os.path.join(www, patch_rel)), len(core_bytes)), flush=True)
    # First the other systems' builds alone.
    write_manifest(www, key, 1, {n: e for n, e in entries.items() if n != layout.build_name(ARM)})
    mode = os.path.join(work, "channel-mode")
    with open(mode, "w") as f:
        f.write("files/stable.json")
    log = os.path.join(work, "channel-requests.log")
    fixture, port = start_fixture(os.path.join(www, layout.build_path(version, ARM)), mode_file=mode, root=www,
                                  log=log)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy", "all_proxy")}
    env["http_proxy"] = "http://127.0.0.1:%d" % port
    runs = []
    try:
        arm_dir, x86_dir = os.path.join(work, "arm-copy"), os.path.join(work, "x86-copy")
        for d, src in ((arm_dir, arm_old), (x86_dir, x86_old)):
            os.makedirs(d)
            copy_program(src, os.path.join(d, PROGRAM), 0o755)
        arm_bytes = open(arm_old, "rb").read()
        arm = RawRun("channel aarch64", "./" + PROGRAM, None, arm_dir, env, argv=qemu + ["./" + PROGRAM])
        runs.append(arm)
        # Two fetches of the manifest without a build for it: left alone.
        check(wait_until(lambda: gets(log).count("/update") >= 2, 30) and
              arm.wait_for(test_line(CHANNEL_OLD), 2, timeout=20),
              "channel: the aarch64 copy reads the manifest twice: %r %r" % (gets(log), arm.text()))
        check(UPDATE not in arm.text() and open(os.path.join(arm_dir, PROGRAM), "rb").read() == arm_bytes and
              listing(arm_dir) == [PROGRAM],
              "channel: with no build for aarch64, no attempt and the file untouched: %r" % arm.text())
        check([p for p in gets(log) if p != "/update"] == [],
              "channel: with no build for aarch64, nothing but the manifest fetched: %r" % gets(log))
        print("channel: a manifest without linux-arm64: the aarch64 copy fetches nothing, file untouched",
              flush=True)
        # Now every system's build, the aarch64 one with its patch.
        write_manifest(www, key, 2, entries)
        x86 = RawRun("channel x86-64", "./" + PROGRAM, os.path.join(x86_dir, PROGRAM), x86_dir, env)
        runs.append(x86)
        restart = restart_line("./" + PROGRAM)
        check(arm.wait_for(restart, timeout=60), "channel: the aarch64 copy restarts: %r" % arm.text())
        check(x86.wait_for(test_line(version), 2, timeout=60), "channel: the x86-64 copy runs %s: %r" % (
            version, x86.text()))
        check(holds(os.path.join(x86_dir, PROGRAM), served["linux"]), "channel: the x86-64 copy holds the linux build")
        # Each copy reports how its probation ended (health/VERSION/OUTCOME).
        reports = sorted(p for p in gets(log) if p.startswith("/health/"))
        fetched = [p for p in gets(log) if p != "/update" and not p.startswith("/health/")]
        arm_path = "/files/" + layout.build_path(version, ARM)
        check(fetched.count("/files/" + patch_rel) == 1 and arm_path not in fetched,
              "channel: the aarch64 copy fetched the patch once, not the whole build: %r" % fetched)
        check(fetched.count("/files/" + layout.build_path(version, "linux")) == 1,
              "channel: the x86-64 copy fetched the linux build once: %r" % fetched)
        check(set(fetched) == {"/files/" + patch_rel, "/files/" + layout.build_path(version, "linux")},
              "channel: nothing else fetched, macOS's build least of all: %r" % fetched)
        print("channel: fetched %s" % ", ".join(fetched), flush=True)
        outcomes = ["ok", "ok"] if can_restart else ["ok", "rolled-back"]
        check(wait_until(lambda: len([p for p in gets(log) if p.startswith("/health/")]) >= 2, 30) and
              sorted(p for p in gets(log) if p.startswith("/health/")) ==
              sorted("/health/%s/%s" % (version, o) for o in outcomes),
              "channel: the copies report %s: %r" % (" and ".join(outcomes), reports))
        if can_restart:
            check(arm.wait_for(test_line(version), 2, timeout=60), "channel: the aarch64 release cycles: %r" % (
                arm.text()[-6:]))
            check(holds(os.path.join(arm_dir, PROGRAM), core_bytes, timeout=30),
                  "channel: the aarch64 copy's file holds the linux-arm64 build, committed")
            print("channel: the aarch64 copy restarted through the patch into %s" % version, flush=True)
        else:
            # The patch was applied and the result verified against the
            # manifest's digest before it was started: the staged build
            # the restart line names. Its start needs the kernel.
            time.sleep(2)
            check(open(os.path.join(arm_dir, PROGRAM), "rb").read() == arm_bytes,
                  "channel: a release that could not start is not committed")
            check(wait_until(lambda: listing(arm_dir) == [PROGRAM], 10),
                  "channel: nothing left beside the file: %r" % listing(arm_dir))
            print("channel: the aarch64 copy applied the patch and verified it; transcript: %r" % arm.text()[3:],
                  flush=True)
    finally:
        for r in runs:
            r.stop()
        stop_fixture(fixture)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--core", required=True)
    ap.add_argument("--native", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cmake-arg", action="append", default=[])
    a = ap.parse_args()
    # The release core's version: the copies' target.
    a.new_version = build.compiled_versions(a.core)[0]
    qemu, why = emulator()
    if qemu is None:
        print("SKIP the arm64 release under emulation: %s" % why, flush=True)
        return SKIP
    core_bytes = open(os.path.join(a.core, PROGRAM), "rb").read()
    check(core_bytes[:4] == b"\x7fELF" and int.from_bytes(core_bytes[18:20], "little") == 183,
          "the arm64 release core is an aarch64 ELF")
    can_restart, how = binfmt_registered()
    if can_restart:
        print("restart: shown, the kernel starts aarch64 files (%s)" % how, flush=True)
    else:
        print("restart: NOT RUN: %s, so the kernel cannot start an aarch64 file; the restart line and "
              "what the updater did before it are shown, not the restarted build" % how, flush=True)
    os.makedirs(a.dir, exist_ok=True)
    # The old builds differ from the release core in their settings alone:
    # they link its core library, compiling only what the settings make.
    arm_args = build.toolchain_args(ARM) + ["-DCMAKE_BUILD_TYPE=Release", "-DQUILLMARSH_CORE_FROM=" + a.core]
    work = os.path.join(a.dir, "run")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        pinned_case(a, work, qemu, core_bytes, can_restart, arm_args)
        channel_case(a, work, qemu, core_bytes, can_restart, arm_args)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary("emulated arm64")


if __name__ == "__main__":
    sys.exit(main())
