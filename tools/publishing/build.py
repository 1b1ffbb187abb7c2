"""This tree's release builds, as tools/publish makes them: configured with
CMake (Release), cross-built from Linux with Zig (scripts/install-deps
--cross), and checked to carry the versions asked for."""
import os
import re
import subprocess
import sys

from layout import PROGRAM
from publishing.settings import Refused

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLCHAINS = {"darwin": "x86_64-macos.cmake", "linux": "x86_64-linux-gnu.2.28.cmake"}


def step(msg):
    print("==> " + msg, flush=True)


def toolchain_args(target_os):
    """CMake arguments that build for `target_os` from this system."""
    if sys.platform == "darwin":
        if target_os != "darwin":
            raise Refused("--os %s: cross builds are made on Linux x86-64" % target_os)
        return []
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "--cross"], check=True)
    return ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "toolchains", TOOLCHAINS[target_os])]


def settings_left(build_dir):
    """The QUILLMARSH_ settings a configure of `build_dir` left in its
    cache: every one but what the platform checks found (QUILLMARSH_HAVE_),
    which depends on the toolchain alone, one a folder."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            names = [m.group(1) for m in (re.match(r"(QUILLMARSH_[A-Za-z0-9_]*)[:=]", l) for l in f) if m]
    except OSError:
        return []
    return sorted({n for n in names if not n.startswith("QUILLMARSH_HAVE_")})


def configure(version, target, build_dir, extra, forget=False):
    """Configures `build_dir`; with `forget`, every setting a configure there
    left before is dropped first, so that only these count (the platform
    checks' findings stay: they are the toolchain's, not settings)."""
    dropped = [a for n in settings_left(build_dir) for a in ("-U", n)] if forget else []
    args = ["cmake", "-S", ROOT, "-B", build_dir] + dropped + [
        "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=Release",
        "-DQUILLMARSH_VERSION=" + version, "-DQUILLMARSH_TARGET_VERSION=" + target] + extra
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def build(build_dir, jobs):
    """Builds a configured program with `jobs` compilers; returns its path."""
    subprocess.run(["cmake", "--build", build_dir, "--target", PROGRAM, "-j", str(jobs)],
                   check=True, stdout=sys.stdout)
    return os.path.join(build_dir, PROGRAM)


def compiled_versions(build_dir):
    """The running and target version as compiled into a build."""
    path = os.path.join(build_dir, "generated", "config", "build_config.hpp")
    text = open(path).read()
    get = lambda name: re.search(name + r' = "([^"]*)"', text).group(1)
    return get("kVersion"), get("kTargetVersion")


def release_builds(s, work, settings_for):
    """This release's build for each of `s.systems`, as {os: file}: the
    embedder's own files (--file), or this tree built at s.version with the
    CMake settings that `settings_for(os)` gives, its target its own
    version so that it does not update itself in turn. Builds in
    s.build_dir/channel-OS when given (kept for the next release, its old
    settings forgotten first), otherwise in `work`."""
    if s.files:
        return {target_os: s.files[target_os] for target_os in s.systems}
    built = {}
    for target_os in s.systems:
        step("building %s for %s" % (s.version, target_os))
        d = os.path.join(s.build_dir, "channel-" + target_os) if s.build_dir else \
            os.path.join(work, "new-" + target_os)
        configure(s.version, s.version, d, settings_for(target_os) + toolchain_args(target_os) + s.cmake_args,
                  forget=bool(s.build_dir))
        running, target = compiled_versions(d)
        if running != target:
            raise Refused("the %s build has version %r but target %r: it would update for ever"
                          % (s.version, running, target))
        built[target_os] = build(d, s.jobs)
    return built


def core_of(build_dir):
    """The folder whose core library the build in `build_dir` links: its
    QUILLMARSH_CORE_FROM where it was given one, else `build_dir` itself."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("QUILLMARSH_CORE_FROM:") and line.split("=", 1)[1].strip():
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return build_dir


def build_pinned_previous(s, work, target_os, new_build, digest, size, url):
    """s.previous, pinned to the new build (`digest`, `size`, at `url`);
    it links the core library the new build links, differing only in its
    settings. Returns its path."""
    step("building %s pinned to %s" % (s.previous, s.version))
    old_dir = os.path.join(work, "old")
    configure(s.previous, s.version, old_dir,
              toolchain_args(target_os) + s.cmake_args +
              ["-DQUILLMARSH_CORE_FROM=" + core_of(os.path.dirname(new_build)),
               "-DQUILLMARSH_TARGET_SHA256=" + digest, "-DQUILLMARSH_TARGET_SIZE=%d" % size,
               "-DQUILLMARSH_UPDATE_URL=" + url])
    return build(old_dir, s.jobs)
