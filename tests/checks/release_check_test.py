#!/usr/bin/env python3
"""release_check.py against the release cores and against small files that
must each fail one of its checks.

Passes: the x86-64 and the aarch64 ELF, and the universal Mach-O (both
slices), each with its platform_config.hpp; and CMake named each build (both
slices too) as tools/layout.py names it. Fails, each with the line of
the check it breaks (and not the lines of the checks it keeps):
- a wrong architecture: the x86-64 ELF given as linux-arm64, the aarch64
  one as linux, and the x86-64 Mach-O alone as the universal file;
- a glibc symbol above 2.28: a few lines of C that call closefrom (glibc
  2.34), built by Zig for aarch64-linux-gnu.2.34;
- an arm64 slice that links a library beside libSystem: a few lines of C
  linked against a small dylib of its own, joined by llvm-lipo to the
  release's x86-64 slice.

And each Linux release core gives a failed stat, lstat, fstat and fstatat
their errno: a few lines linked against the core's library, run here (the
aarch64 one under qemu-aarch64-static, where there is one).

Usage: release_check_test.py --source DIR --work DIR --core linux=DIR --core linux-arm64=DIR --core darwin=DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
from e2e_lib import check, layout, summary  # noqa: E402
from publishing import build  # noqa: E402  (where each system's build and slices lie; llvm-lipo)

CHECK = os.path.join(HERE, "release_check.py")
GLIBC_2_34 = "#include <unistd.h>\nint main(void) { closefrom(3); return 0; }\n"
EXTRA_LIB = "int extra(void) { return 1; }\n"
USES_EXTRA = "int extra(void);\nint main(void) { return extra(); }\n"
# Each call fails; its errno is printed (2 and 9 are ENOENT and EBADF).
STAT_ERRNO = r"""#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
int main(void) {
  struct stat st;
  errno = 0; stat("/nonexistent/x", &st); printf("stat %d\n", errno);
  errno = 0; lstat("/nonexistent/x", &st); printf("lstat %d\n", errno);
  errno = 0; fstat(-1, &st); printf("fstat %d\n", errno);
  errno = 0; fstatat(AT_FDCWD, "/nonexistent/x", &st, 0); printf("fstatat %d\n", errno);
  return 0;
}
"""
ARM64_LOADER = "/lib/ld-linux-aarch64.so.1"


def release_check(*args):
    """release_check.py's exit status and output."""
    p = subprocess.run([sys.executable, CHECK] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    return p.returncode, p.stdout


def zig(source):
    return os.environ.get("QUILLMARSH_ZIG") or os.path.join(source, ".deps", "zig-0.11.0", "zig")


# Each compile and link takes a release's flags, as CMake gives them (the
# toolchain's -O2, Release's -O3 -DNDEBUG; a link without symbols), and is
# made in two calls, as CMake makes them: then Zig takes the compiler_rt
# and the libc++ it built for the release cores' target, where one call
# that compiles and links has it build libc++ again (a minute of CPU).
RELEASE_FLAGS = ["-O2", "-O3", "-DNDEBUG"]


def compile_c(source, work, name, text, target, *link_args, cxx=False):
    """`text`, a C file, built by Zig for `target`: compiled, then linked
    with `link_args` (by `zig c++` where `cxx`: a C++ library among them);
    returns the output's path."""
    src = os.path.join(work, name + ".c")
    with open(src, "w") as f:
        f.write(text)
    obj, out = os.path.join(work, name + ".o"), os.path.join(work, name)
    subprocess.run([zig(source), "cc", "-target", target] + RELEASE_FLAGS + ["-c", src, "-o", obj], check=True,
                   cwd=work)
    subprocess.run([zig(source), "c++" if cxx else "cc", "-target", target] + RELEASE_FLAGS +
                   ["-s", obj, "-o", out] + list(link_args), check=True, cwd=work)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--core", action="append", default=[], metavar="OS=DIR")
    a = ap.parse_args()
    core = dict(c.split("=", 1) for c in a.core)
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    version = build.compiled_versions(core["linux"])[0]
    program = {"linux": os.path.join(core["linux"], layout.PROGRAM),
               "linux-arm64": os.path.join(core["linux-arm64"], layout.PROGRAM),
               "darwin": os.path.join(core["darwin"], layout.PROGRAM + "-universal")}

    # The releases pass.
    for os_name, path in program.items():
        configs = [os.path.join(core[os_name], "core", "config", "platform_config.hpp")]
        if os_name == "darwin":
            configs.append(os.path.join(core[os_name], "slice-arm64", "core", "config", "platform_config.hpp"))
        rc, out = release_check(os_name, path, "--url-suffix", "/" + layout.build_path(version, os_name),
                                *[x for c in configs for x in ("--platform-config", c)])
        check(rc == 0, "the %s release passes: %s" % (os_name, out))
        print("passes: %s release %s" % (os_name, path), flush=True)

    # CMake names each build as tools/layout.py does: a copy asks for that
    # name alone.
    named = {}
    for os_name, d in sorted(core.items()):
        for slice_d in [d] + ([os.path.join(d, "slice-arm64")] if os_name == "darwin" else []):
            with open(os.path.join(slice_d, "generated", "config", "build_config.hpp")) as f:
                named[slice_d] = re.search(r'kBuildName = "([^"]*)"', f.read()).group(1)
            check(named[slice_d] == layout.build_name(os_name), "%s: CMake names the build %s: %r" % (
                slice_d, layout.build_name(os_name), named[slice_d]))
    # And the tools and tests name this machine's build alike (tools/publish
    # builds it by default; the tests ask for it): None where none is made.
    for system, machine, want in [("Linux", "x86_64", "linux"), ("Linux", "aarch64", "linux-arm64"),
                                  ("Linux", "arm64", "linux-arm64"), ("Darwin", "x86_64", "darwin"),
                                  ("Darwin", "arm64", "darwin"), ("Linux", "riscv64", None),
                                  ("Windows", "AMD64", None)]:
        try:
            got = layout.host_os(system, machine)
        except layout.UnknownOS:
            got = None
        check(got == want, "layout.host_os(%r, %r) is %r: %r" % (system, machine, want, got))
    print("names: %s" % ", ".join("%s %s" % (os.path.basename(d), n) for d, n in sorted(named.items())), flush=True)

    # Small files that break one check each: (what, arguments, the failing
    # line's words, words no failing line may have).
    newer_glibc = compile_c(a.source, a.work, "glibc-2.34", GLIBC_2_34, "aarch64-linux-gnu.2.34")
    lib = compile_c(a.source, a.work, "libextra.dylib", EXTRA_LIB, "aarch64-macos.11.0", "-shared",
                    "-Wl,-install_name,@rpath/libextra.dylib")
    arm_slice = compile_c(a.source, a.work, "links-extra", USES_EXTRA, "aarch64-macos.11.0", "-L" + a.work,
                          "-lextra")
    check(os.path.exists(lib), "the small dylib was built")
    x86_slice = os.path.join(a.work, "x86_64-slice")
    subprocess.run([build.lipo(), program["darwin"], "-thin", "x86_64", "-output", x86_slice], check=True)
    mixed = os.path.join(a.work, "universal-links-extra")
    subprocess.run([build.lipo(), "-create", "-output", mixed, x86_slice, arm_slice], check=True)
    cases = [
        ("the x86-64 ELF as linux-arm64", ["linux-arm64", program["linux"]], "an ELF 64-bit aarch64 file", None),
        ("the aarch64 ELF as linux", ["linux", program["linux-arm64"]], "an ELF 64-bit x86-64 file", None),
        ("the x86-64 Mach-O alone as the universal file", ["darwin", os.path.join(core["darwin"], layout.PROGRAM)],
         "its slices are x86_64, arm64", "(x86_64 slice)"),
        ("a glibc 2.34 symbol", ["linux-arm64", newer_glibc], "needs at most glibc 2.28", "ELF 64-bit"),
        ("an arm64 slice linking libextra", ["darwin", mixed], "(arm64 slice): links only libSystem",
         "(x86_64 slice)"),
    ]
    for what, args, want, never in cases:
        rc, out = release_check(*args)
        fails = [l for l in out.splitlines() if l.startswith("FAIL: ")]
        check(rc == 1 and any(want in l for l in fails), "%s: fails with %r: %d %s" % (what, want, rc, out))
        if never:
            check(not any(never in l for l in fails), "%s: no failure of %r: %r" % (what, never, fails))
        print("fails: %s: %s" % (what, next((l for l in fails if want in l), "?")[:160]), flush=True)

    # A failed stat says why in each Linux release: the core's own stat
    # and its kin, which set errno where Zig's copy of glibc's did not.
    for os_name, target, runner in [("linux", "x86_64-linux-gnu.2.28", []),
                                    ("linux-arm64", "aarch64-linux-gnu.2.28", ["qemu-aarch64-static"])]:
        if runner and not (shutil.which(runner[0]) and os.path.exists(ARM64_LOADER)):
            print("SKIP %s: stat's errno not run: no %s or no arm64 glibc" % (os_name, runner[0]), flush=True)
            continue
        out = compile_c(a.source, a.work, "stat-errno-" + os_name, STAT_ERRNO, target,
                        os.path.join(core[os_name], "libquillmarsh.a"), "-ldl", cxx=True)
        p = subprocess.run(runner + [out], capture_output=True, text=True, timeout=60)
        want = "stat 2\nlstat 2\nfstat 9\nfstatat 2\n"
        check(p.returncode == 0 and p.stdout == want, "%s: a failed stat sets errno: %r %r" % (
            os_name, p.stdout, p.stderr))
        print("errno: %s release core: %s" % (os_name, p.stdout.replace("\n", ", ").rstrip(", ")), flush=True)
    return summary("release check")


if __name__ == "__main__":
    sys.exit(main())
