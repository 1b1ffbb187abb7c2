#!/usr/bin/env python3
"""Checks a release build from its file alone, for the system it is for.

    release_check.py darwin PROGRAM [--slices x86_64,arm64] [--url-suffix S] [--pinned-to NEW]
                     [--platform-config H ...]
    release_check.py linux|linux-arm64 PROGRAM [--url-suffix S] [--pinned-to NEW] [--platform-config H]

darwin: a universal Mach-O whose slices are exactly --slices (default
x86_64 and arm64; a thin file is one slice), each a 64-bit executable for
its machine, with its minimum macOS (11.7 for x86-64, Zig's; 11.0, the
first release on Apple silicon, for arm64, whose slice must carry a code
signature), that links only libSystem (and
libc++), imports fcntl, posix_spawn_file_actions_addinherit_np and
CommonCrypto's SHA-256 and nothing of OpenSSL, Security or CoreFoundation,
and names the system's libcurl and the Security and CoreFoundation
frameworks it loads for signatures, and the system's libbz2 for bsdiff's
patches, and nothing of zstd (it has no zstd decoder). Read with
llvm-lipo, llvm-otool and llvm-nm, slice by slice.
linux, linux-arm64: an ELF x86-64 (linux) or aarch64 (linux-arm64)
executable that needs at most glibc 2.28, links only glibc's own libraries
(no libstdc++, no libgcc_s) and loads libcurl, libcrypto, libzstd and
libbz2 by name. Read with objdump.
Both say, in their bytes, which patch formats they apply, as tools/publish
reads it.
Both: --url-suffix must end the update address compiled in; --channel is
the channel address it must follow; --pinned-to
NEW means the build is pinned to NEW's SHA-256 and size; --platform-config
is the build's generated platform_config.hpp (one for each of macOS's
slices), whose choices must be the target's.
"""
import argparse
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import check, summary  # noqa: E402

GLIBC_MAX = (2, 28)
GLIBC_LIBS = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1"}
# Each Linux build's machine: ELF's e_machine, and the dynamic loader it names.
ELF_MACHINES = {"linux": (62, "x86-64", "ld-linux-x86-64.so.2"),
                "linux-arm64": (183, "aarch64", "ld-linux-aarch64.so.1")}
# Each macOS slice: llvm-otool's name of its CPU, and its minimum macOS.
MACHO_SLICES = {"x86_64": ("X86_64", "11.7"), "arm64": ("ARM64", "11.0")}
LINUX_PLATFORM = {"F_FULLFSYNC": 0, "SPAWN_CLOEXEC_DEFAULT": 0, "O_TMPFILE": 1, "SYNC_FILE_RANGE": 1,
                  "SPAWN_CLOSEFROM": 0, "GETHOSTUUID": 0, "STAT_CTIMESPEC": 0}
# What each target's configure checks must have found (1) or not (0).
PLATFORM = {
    # gethostuuid: the machine's identity for staged rollouts; st_ctimespec:
    # the change time a commit compares, to the nanosecond.
    "darwin": {"F_FULLFSYNC": 1, "SPAWN_CLOEXEC_DEFAULT": 1, "O_TMPFILE": 0, "SYNC_FILE_RANGE": 0,
               "SPAWN_CLOSEFROM": 0, "GETHOSTUUID": 1, "STAT_CTIMESPEC": 1},
    # glibc 2.28 has no posix_spawn closefrom (2.34): close-on-exec alone.
    "linux": LINUX_PLATFORM,
    "linux-arm64": LINUX_PLATFORM,
}


def llvm_tool(name):
    """llvm-otool/llvm-nm/llvm-lipo from PATH, or from Debian's versioned folders."""
    found = shutil.which(name) or next(iter(sorted(glob.glob("/usr/lib/llvm-*/bin/" + name), reverse=True)), None)
    if not found:
        sys.exit("release_check: no %s (Debian's llvm package)" % name)
    return found


def out(cmd):
    return subprocess.run(cmd, check=True, capture_output=True).stdout.decode(errors="replace")


def strings(data):
    return set(m.decode() for m in re.findall(rb"[\x20-\x7e]{6,}", data))


def macho_slices(path, work):
    """{machine: a file of that slice alone} of a Mach-O, universal or thin."""
    with open(path, "rb") as f:
        universal = f.read(4) == b"\xca\xfe\xba\xbe"
    if not universal:
        header = out([llvm_tool("llvm-otool"), "-hv", path]).split()
        machine = next((m for m, (cpu, _) in MACHO_SLICES.items() if cpu in header), "unknown")
        return {machine: path}
    found = {}
    # llvm-lipo -archs names them; -thin writes each alone, which llvm-otool
    # and llvm-nm then read as one file.
    for machine in out([llvm_tool("llvm-lipo"), "-archs", path]).split():
        found[machine] = os.path.join(work, "slice-" + machine)
        subprocess.run([llvm_tool("llvm-lipo"), path, "-thin", machine, "-output", found[machine]], check=True)
    return found


def min_macos(path):
    """The slice's minimum macOS, from LC_BUILD_VERSION (or LC_VERSION_MIN_MACOSX)."""
    text = out([llvm_tool("llvm-otool"), "-l", path])
    m = re.search(r"cmd LC_BUILD_VERSION\s.*?minos (\S+)", text, re.S) or \
        re.search(r"cmd LC_VERSION_MIN_MACOSX\s.*?version (\S+)", text, re.S)
    return m.group(1) if m else None


def check_darwin(path, name, machine):
    """One slice, a thin Mach-O for `machine`; returns the libraries it links."""
    cpu, minos = MACHO_SLICES[machine]
    header = out([llvm_tool("llvm-otool"), "-hv", path]).split()
    check("MH_MAGIC_64" in header and cpu in header and "EXECUTE" in header,
          "%s: a Mach-O 64-bit %s executable: %r" % (name, machine, header))
    got = min_macos(path)
    check(got == minos, "%s: for macOS %s and later: %r" % (name, minos, got))
    if machine == "arm64":
        # Apple silicon runs no code without a signature: Zig's linker
        # signs the slice ad hoc.
        check("LC_CODE_SIGNATURE" in out([llvm_tool("llvm-otool"), "-l", path]).split(),
              "%s: carries a code signature (LC_CODE_SIGNATURE)" % name)
    libs = [l.split(" (")[0].strip() for l in out([llvm_tool("llvm-otool"), "-L", path]).splitlines()[1:]]
    check(libs and libs[0] == "/usr/lib/libSystem.B.dylib" and
          set(libs) <= {"/usr/lib/libSystem.B.dylib", "/usr/lib/libc++.1.dylib"},
          "%s: links only libSystem (and libc++): %r" % (name, libs))
    imports = set(out([llvm_tool("llvm-nm"), "-u", path]).split())
    for sym in ("_fcntl", "_posix_spawn_file_actions_addinherit_np", "_CC_SHA256_Init", "_CC_SHA256_Update",
                "_CC_SHA256_Final"):
        check(sym in imports, "%s: imports %s" % (name, sym))
    ssl = sorted(s for s in imports if re.match(r"_(EVP_|OPENSSL_|SSL_|CRYPTO_|d2i_|ERR_)", s))
    check(not ssl, "%s: imports nothing of OpenSSL: %r" % (name, ssl))
    # Security.framework and CoreFoundation are loaded at run time, by path.
    frameworks = sorted(s for s in imports if re.match(r"_(Sec|CF|kSec|kCF)", s))
    check(not frameworks, "%s: links nothing of Security or CoreFoundation: %r" % (name, frameworks))
    return libs


def glibc_versions(path):
    text = out(["objdump", "-T", path])
    return sorted({tuple(int(x) for x in v.split(".")) for v in re.findall(r"GLIBC_([0-9]+(?:\.[0-9]+)+)", text)})


def check_linux(path, name, os_name):
    e_machine, machine, loader = ELF_MACHINES[os_name]
    head = open(path, "rb").read(20)
    got = int.from_bytes(head[18:20], "little") if len(head) >= 20 else None
    check(head[:4] == b"\x7fELF" and head[4:6] == b"\x02\x01" and got == e_machine,
          "%s: an ELF 64-bit %s file (e_machine %d): %r" % (name, machine, e_machine, got))
    dyn = out(["objdump", "-p", path])
    needed = re.findall(r"NEEDED\s+(\S+)", dyn)
    check(needed and set(needed) <= GLIBC_LIBS | {loader}, "%s: links only glibc's libraries: %r" % (name, needed))
    versions = glibc_versions(path)
    check(versions and max(versions) <= GLIBC_MAX, "%s: needs at most glibc %s: %r" % (
        name, ".".join(map(str, GLIBC_MAX)), versions))
    cxx = sorted(set(re.findall(r"(GLIBCXX_[0-9.]+|CXXABI_[0-9.]+|GCC_[0-9.]+)", out(["objdump", "-T", path]))))
    check(not cxx, "%s: needs nothing of libstdc++ or libgcc_s: %r" % (name, cxx))
    return needed, versions


def check_bytes(args, name, data):
    """What a build's bytes must name and say, for its system."""
    found = strings(data)
    curl = "/usr/lib/libcurl.4.dylib" if args.os == "darwin" else "libcurl.so.4"
    check(any(curl in s for s in found), "%s: names %s" % (name, curl))
    if args.os != "darwin":
        check(any("libcrypto.so.3" in s for s in found) and any("libcrypto.so.1.1" in s for s in found),
              "%s: loads libcrypto 3 or 1.1 by name" % name)
        check("libzstd.so.1" in found and "ZSTD_DCtx_refPrefix" in found,
              "%s: loads libzstd by name, to decode patches" % name)
        bz2 = "libbz2.so.1.0"
        marks = (b"quillmarsh-patch-format:zstd;", b"quillmarsh-patch-format:bsdiff;")
    else:
        bz2 = "/usr/lib/libbz2.1.0.dylib"
        marks = (b"quillmarsh-patch-format:bsdiff;",)
        check(b"quillmarsh-patch-format:zstd;" not in data, "%s: does not say it applies zstd's patches" % name)
        # No libzstd on macOS: this build takes whole builds only.
        check(not any("ZSTD_" in s for s in found), "%s: no patch decoder, and nothing of zstd: %r" % (
            name, [s for s in found if "ZSTD_" in s][:3]))
        for path in ("/System/Library/Frameworks/Security.framework/Security",
                     "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation"):
            check(path in found, "%s: names %s" % (name, path))
        for symbol in ("SecKeyCreateWithData", "SecKeyVerifySignature",
                       "kSecKeyAlgorithmECDSASignatureMessageX962SHA256", "kSecAttrKeyTypeECSECPrimeRandom"):
            check(symbol in found, "%s: looks up %s" % (name, symbol))
    check(bz2 in found and "BZ2_bzDecompress" in found, "%s: loads %s by name, for bsdiff's patches" % (name, bz2))
    check(all(m in data for m in marks), "%s: says it applies %s" % (name, b", ".join(marks).decode()))
    if args.channel:
        check(args.channel in found, "%s: follows the channel %s" % (name, args.channel))
    if args.url_suffix:
        urls = sorted(s for s in found if s.startswith("http://"))
        check(any(u.endswith(args.url_suffix) for u in urls), "%s: update address ends in %s: %r" % (
            name, args.url_suffix, urls))
    if args.pinned_to:
        new = open(args.pinned_to, "rb").read()
        digest = hashlib.sha256(new).hexdigest()
        check(digest in found, "%s: pinned to the digest %s of %s" % (name, digest, args.pinned_to))
        # The size is compiled into the code as an immediate operand (on
        # aarch64, in pieces of 16 bits: a MOV and MOVKs).
        check(any(len(new).to_bytes(n, "little") in data for n in (4, 8)) or pinned_size_arm64(data, len(new)),
              "%s: pinned to the size %d" % (name, len(new)))


def pinned_size_arm64(data, size):
    """Whether aarch64 code moves `size` into a register: MOVZ of its low 16
    bits and MOVK of the next 16 (shift 16) to the same register, as a
    compiler writes a constant of up to 32 bits."""
    low, high = size & 0xFFFF, (size >> 16) & 0xFFFF
    for rd in range(31):
        for wide in (0x52800000, 0xD2800000):  # MOVZ W/X, #imm16
            movz = (wide | (low << 5) | rd).to_bytes(4, "little")
            movk = ((wide | 0x20000000) | (1 << 21) | (high << 5) | rd).to_bytes(4, "little")
            at = data.find(movz)
            while at >= 0:
                if movk in data[max(at - 16, 0):at + 20]:
                    return True
                at = data.find(movz, at + 4)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("os", choices=["darwin", "linux", "linux-arm64"])
    ap.add_argument("program")
    ap.add_argument("--slices", default="x86_64,arm64", help="darwin: the machines of its slices")
    ap.add_argument("--url-suffix", default="")
    ap.add_argument("--pinned-to", default="")
    ap.add_argument("--platform-config", action="append", default=[])
    ap.add_argument("--channel", default="", help="the channel address the build must follow")
    args = ap.parse_args()
    name = "%s build %s" % (args.os, args.program)
    data = open(args.program, "rb").read()

    if args.os == "darwin":
        with tempfile.TemporaryDirectory(prefix="qm-slices-") as work:
            slices = macho_slices(args.program, work)
            want = args.slices.split(",")
            check(sorted(slices) == sorted(want), "%s: its slices are %s: %r" % (name, ", ".join(want), sorted(slices)))
            for machine in want:
                if machine not in slices:
                    continue
                slice_name = "%s (%s slice)" % (name, machine)
                libs = check_darwin(slices[machine], slice_name, machine)
                check_bytes(args, slice_name, open(slices[machine], "rb").read())
                print("%s: macOS %s, links %s" % (slice_name, min_macos(slices[machine]), ", ".join(libs)))
    else:
        needed, versions = check_linux(args.program, name, args.os)
        print("%s: needs glibc %s, links %s" % (name, ".".join(map(str, max(versions))) if versions else "?",
                                                ", ".join(needed)))
        check_bytes(args, name, data)
    for config in args.platform_config:
        text = open(config).read()
        for flag, want in PLATFORM[args.os].items():
            m = re.search(r"#define QUILLMARSH_HAVE_%s (\d)" % flag, text)
            check(m is not None and int(m.group(1)) == want, "%s: %s is %d in %s" % (name, flag, want, config))
    print("%s: %d bytes" % (name, len(data)))
    return summary("release")


if __name__ == "__main__":
    sys.exit(main())
