#!/usr/bin/env python3
"""The program's name, its builds' names and the published layout, for the
tools, the tests and the benchmark (CMake keeps its own copy of the same
facts in cmake/settings.cmake).

A build for system OS is named quillmarsh-OS; a release VERSION of it is
served at VERSION/quillmarsh-OS under the server's root. OS names the
system and the machine: linux (x86-64), linux-arm64 (aarch64), darwin (one
universal file, x86-64 and arm64). A build takes its name when it is
built, for the machine it is built for, and a copy fetches only that name.

As a command, for shell scripts:
    tools/layout.py host-os              this system's OS name
    tools/layout.py build-name OS        quillmarsh-OS
    tools/layout.py build-path VERSION OS
"""
import argparse
import platform
import sys

PROGRAM = "quillmarsh"
# The builds made, by (platform.system(), platform.machine()); a machine of
# None is every machine of that system (macOS's build is universal).
# cmake/settings.cmake names them the same way.
SYSTEMS = {("Darwin", None): "darwin", ("Linux", "x86_64"): "linux", ("Linux", "aarch64"): "linux-arm64"}
# Other names the same machines go by.
MACHINES = {"amd64": "x86_64", "arm64": "aarch64"}
OS_NAMES = tuple(sorted(SYSTEMS.values()))


class UnknownOS(ValueError):
    pass


class ArgumentParser(argparse.ArgumentParser):
    """The tools' argument parser: a wrong argument is one line on standard
    error, naming the tool and pointing at --help, and exit status 2."""

    def error(self, message):
        self.exit(2, "%s: refused: %s; see %s --help\n" % (self.prog.split("/")[-1], message, self.prog))


def host_os(system=None, machine=None):
    """This system's OS name, for its machine; UnknownOS for a system or
    machine no build is made for."""
    system = platform.system() if system is None else system
    machine = platform.machine() if machine is None else machine
    machine = MACHINES.get(machine.lower(), machine.lower())
    found = SYSTEMS.get((system, None)) or SYSTEMS.get((system, machine))
    if found is None:
        known = ", ".join("%s %s" % (s, m or "(any machine)") for s, m in sorted(SYSTEMS, key=str))
        raise UnknownOS("no build is made for %s on %s; known: %s" % (system, machine, known))
    return found


def check_os(os_name):
    if os_name not in OS_NAMES:
        raise UnknownOS("unknown OS %r; known: %s" % (os_name, ", ".join(OS_NAMES)))
    return os_name


def build_name(os_name, program=PROGRAM):
    """quillmarsh-OS (or PROGRAM-OS, an embedder's): the build's file name
    on the server."""
    return "%s-%s" % (program, check_os(os_name))


def build_path(version, os_name, program=PROGRAM):
    """VERSION/quillmarsh-OS: where a release's build lies under the root."""
    return "%s/%s" % (version, build_name(os_name, program))


PATCH_SUFFIX = {"zstd": ".zst", "bsdiff": ".bsdiff"}


def patch_path(version, os_name, from_version, program=PROGRAM, fmt="zstd"):
    """VERSION/quillmarsh-OS.from-FROM.zst (.bsdiff for bsdiff's): where the
    patch from FROM's build to VERSION's lies under the root."""
    return "%s.from-%s%s" % (build_path(version, os_name, program), from_version, PATCH_SUFFIX[fmt])


def pinned_name(version):
    """quillmarsh-VERSION: where tools/publish leaves the build that users run."""
    return "%s-%s" % (PROGRAM, version)


def main(argv):
    ap = ArgumentParser(prog="tools/layout.py", description="The published layout, for shell scripts.")
    sub = ap.add_subparsers(dest="command", metavar="COMMAND", required=True)
    sub.add_parser("host-os", help="this system's OS name")
    p = sub.add_parser("build-name", help="quillmarsh-OS")
    p.add_argument("os", metavar="OS", help="one of %s" % ", ".join(OS_NAMES))
    p = sub.add_parser("build-path", help="VERSION/quillmarsh-OS")
    p.add_argument("version", metavar="VERSION")
    p.add_argument("os", metavar="OS", help="one of %s" % ", ".join(OS_NAMES))
    try:
        a = ap.parse_args(argv[1:])
    except SystemExit as e:
        return 0 if e.code == 0 else 2
    try:
        if a.command == "host-os":
            print(host_os())
        elif a.command == "build-name":
            print(build_name(a.os))
        else:
            print(build_path(a.version, a.os))
    except UnknownOS as e:
        print("layout: refused: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
