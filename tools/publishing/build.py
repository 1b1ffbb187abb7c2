"""This tree's release builds, as tools/publish makes them: configured with
CMake (Release), cross-built from Linux with Zig (scripts/install-deps
--cross), and checked to carry the versions asked for.

A system's build is made of slices, one for each machine it runs on: one
for Linux's builds (linux: x86-64, linux-arm64: aarch64), two for macOS's,
x86-64 and arm64, each configured and built in its own folder (the first
in the build's folder itself, the others in its slice-MACHINE/) and joined
by llvm-lipo into one universal file there, PROGRAM-universal."""
import glob
import os
import re
import shutil
import subprocess
import sys

from layout import PROGRAM
from publishing.settings import Refused

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Each system's slices from Linux: (machine, toolchain file).
SLICES = {"darwin": (("x86_64", "x86_64-macos.cmake"), ("arm64", "aarch64-macos.cmake")),
          "linux": (("x86_64", "x86_64-linux-gnu.2.28.cmake"),),
          "linux-arm64": (("aarch64", "aarch64-linux-gnu.2.28.cmake"),)}
CORE_FROM = "-DQUILLMARSH_CORE_FROM="


def step(msg):
    print("==> " + msg, flush=True)


def slices(target_os):
    """(machine, CMake arguments that build it from this system) for each
    slice of `target_os`'s build. On a Mac, the system's compiler builds
    macOS's both at once (CMAKE_OSX_ARCHITECTURES), one slice."""
    if sys.platform == "darwin":
        if target_os != "darwin":
            raise Refused("--os %s: cross builds are made on Linux x86-64" % target_os)
        return [("universal", ["-DCMAKE_OSX_ARCHITECTURES=x86_64;arm64"])]
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "--cross"], check=True)
    return [(machine, ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "toolchains", toolchain)])
            for machine, toolchain in SLICES[target_os]]


def toolchain_args(target_os):
    """CMake arguments that build the first slice of `target_os` from this
    system (for Linux, the whole build)."""
    return slices(target_os)[0][1]


def slice_dir(build_dir, index, machine):
    """Where slice `index` (for `machine`) of a build in `build_dir` is
    built: the first in `build_dir` itself."""
    return build_dir if index == 0 else os.path.join(build_dir, "slice-" + machine)


def for_slice(args, index, machine):
    """`args` for slice `index`: a core library to link (QUILLMARSH_CORE_FROM,
    the folder of a build of the same system) is that build's slice of the
    same machine."""
    return [CORE_FROM + slice_dir(a[len(CORE_FROM):], index, machine) if a.startswith(CORE_FROM) else a
            for a in args]


def lipo():
    """llvm-lipo from PATH, or from Debian's versioned llvm folders."""
    found = shutil.which("llvm-lipo") or next(iter(sorted(glob.glob("/usr/lib/llvm-*/bin/llvm-lipo"),
                                                          reverse=True)), None)
    if not found:
        raise Refused("no llvm-lipo to join macOS's slices (Debian's llvm: scripts/install-deps --cross)")
    return found


def build_slices(build_dir, target_os, jobs, configure_slice):
    """Configures (`configure_slice(dir, index, machine, toolchain args)`)
    and builds each slice of `target_os`'s build in `build_dir`; returns the
    file: the one slice's program, or the universal file that joins them
    (made again only when a slice changed)."""
    made = []
    for index, (machine, args) in enumerate(slices(target_os)):
        d = slice_dir(build_dir, index, machine)
        configure_slice(d, index, machine, args)
        made.append(build(d, jobs))
    if len(made) == 1:
        return made[0]
    joined = os.path.join(build_dir, PROGRAM + "-universal")
    if not os.path.exists(joined) or any(os.path.getmtime(m) > os.path.getmtime(joined) for m in made):
        part = joined + ".part"
        subprocess.run([lipo(), "-create", "-output", part] + made, check=True)
        os.replace(part, joined)
    return joined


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

        def configure_slice(slice_d, index, machine, args):
            configure(s.version, s.version, slice_d, settings_for(target_os) + args +
                      for_slice(s.cmake_args, index, machine), forget=bool(s.build_dir))
            running, target = compiled_versions(slice_d)
            if running != target:
                raise Refused("the %s build has version %r but target %r: it would update for ever"
                              % (s.version, running, target))
        built[target_os] = build_slices(d, target_os, s.jobs, configure_slice)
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
    each slice links the core library the new build's slice of its machine
    links, differing only in its settings. Returns its path."""
    step("building %s pinned to %s" % (s.previous, s.version))
    new_dir = os.path.dirname(new_build)

    def configure_slice(slice_d, index, machine, args):
        new_core = core_of(slice_dir(new_dir, index, machine))
        configure(s.previous, s.version, slice_d,
                  args + [a for a in s.cmake_args if not a.startswith(CORE_FROM)] +
                  [CORE_FROM + new_core, "-DQUILLMARSH_TARGET_SHA256=" + digest,
                   "-DQUILLMARSH_TARGET_SIZE=%d" % size, "-DQUILLMARSH_UPDATE_URL=" + url])
    return build_slices(os.path.join(work, "old"), target_os, s.jobs, configure_slice)
