#!/usr/bin/env python3
"""The build settings are checked when CMake configures: each bad value
fails with a message naming its variable; good values configure.

Usage: configure_test.py --source DIR
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from e2e_lib import seed_compiler  # noqa: E402  (a new build folder starts from a known compiler)

DIGEST = "ab" * 32
OLD = ["-DQUILLMARSH_VERSION=1.0.0", "-DQUILLMARSH_TARGET_VERSION=1.0.1"]

# (what, arguments, variable the error must name; None: must configure)
CASES = [
    ("defaults", [], None),
    ("pinned update", OLD + ["-DQUILLMARSH_TARGET_SHA256=" + DIGEST.upper(), "-DQUILLMARSH_TARGET_SIZE=42",
                             "-DQUILLMARSH_UPDATE_URL=http://[::1]:8080/1.0.1/quillmarsh-linux"], None),
    ("update without digest", OLD + ["-DQUILLMARSH_TARGET_SIZE=42"], "QUILLMARSH_TARGET_SHA256"),
    ("update without size", OLD + ["-DQUILLMARSH_TARGET_SHA256=" + DIGEST], "QUILLMARSH_TARGET_SIZE"),
    ("short digest", OLD + ["-DQUILLMARSH_TARGET_SHA256=abc", "-DQUILLMARSH_TARGET_SIZE=42"],
     "QUILLMARSH_TARGET_SHA256"),
    ("digest not hex", OLD + ["-DQUILLMARSH_TARGET_SHA256=" + "zz" * 32, "-DQUILLMARSH_TARGET_SIZE=42"],
     "QUILLMARSH_TARGET_SHA256"),
    ("size zero", OLD + ["-DQUILLMARSH_TARGET_SHA256=" + DIGEST, "-DQUILLMARSH_TARGET_SIZE=0"],
     "QUILLMARSH_TARGET_SIZE"),
    ("size not a number", OLD + ["-DQUILLMARSH_TARGET_SHA256=" + DIGEST, "-DQUILLMARSH_TARGET_SIZE=12k"],
     "QUILLMARSH_TARGET_SIZE"),
    ("empty version", ["-DQUILLMARSH_VERSION="], "QUILLMARSH_VERSION"),
    ("version with slash", ["-DQUILLMARSH_TARGET_VERSION=1.0/../x"], "QUILLMARSH_TARGET_VERSION"),
    ("version with quote", ['-DQUILLMARSH_VERSION=1"2'], "QUILLMARSH_VERSION"),
    ("version with space", ["-DQUILLMARSH_VERSION=1 2"], "QUILLMARSH_VERSION"),
    ("version dot-dot", ["-DQUILLMARSH_TARGET_VERSION=.."], "QUILLMARSH_TARGET_VERSION"),
    ("https address", ["-DQUILLMARSH_UPDATE_URL=https://localhost/x"], "QUILLMARSH_UPDATE_URL"),
    ("relative address", ["-DQUILLMARSH_UPDATE_URL=/0.0.0/quillmarsh-linux"], "QUILLMARSH_UPDATE_URL"),
    ("address with query", ["-DQUILLMARSH_UPDATE_URL=http://localhost/x?y=1"], "QUILLMARSH_UPDATE_URL"),
    ("address with fragment", ["-DQUILLMARSH_UPDATE_URL=http://localhost/x#y"], "QUILLMARSH_UPDATE_URL"),
    ("address without host", ["-DQUILLMARSH_UPDATE_URL=http:///x"], "QUILLMARSH_UPDATE_URL"),
    ("address with quote", ['-DQUILLMARSH_UPDATE_URL=http://localhost/a"b'], "QUILLMARSH_UPDATE_URL"),
    ("stall not a number", ["-DQUILLMARSH_STALL_SECONDS=soon"], "QUILLMARSH_STALL_SECONDS"),
    ("sanitizer unknown", ["-DQUILLMARSH_SANITIZE=bogus"], "QUILLMARSH_SANITIZE"),
    ("probation under 10 s", ["-DQUILLMARSH_PROBATION_SECONDS=9"], "QUILLMARSH_PROBATION_SECONDS"),
    ("probation not a number", ["-DQUILLMARSH_PROBATION_SECONDS=half"], "QUILLMARSH_PROBATION_SECONDS"),
    ("probation of 10 s", ["-DQUILLMARSH_PROBATION_SECONDS=10"], None),
    ("restart neither spawn nor exec", ["-DQUILLMARSH_RESTART=fork"], "QUILLMARSH_RESTART"),
    ("install window across midnight", ["-DQUILLMARSH_INSTALL_WINDOW=22:00-02:30"], None),
    ("install window past 23:59", ["-DQUILLMARSH_INSTALL_WINDOW=22:00-24:00"], "QUILLMARSH_INSTALL_WINDOW"),
    ("install window empty", ["-DQUILLMARSH_INSTALL_WINDOW=03:00-03:00"], "QUILLMARSH_INSTALL_WINDOW"),
    ("cap below the stall rate", ["-DQUILLMARSH_MAX_BYTES_PER_SECOND=512"], "QUILLMARSH_MAX_BYTES_PER_SECOND"),
    ("cap not a number", ["-DQUILLMARSH_MAX_BYTES_PER_SECOND=1M"], "QUILLMARSH_MAX_BYTES_PER_SECOND"),
    # The tests need a core built here; the message says to turn them off.
    ("core from elsewhere with tests", ["-DQUILLMARSH_CORE_FROM=/nonexistent", "-DBUILD_TESTING=ON"],
     "-DBUILD_TESTING=OFF"),
]


def channel_cases(keys):
    """The channel's settings, with keys made for the test in `keys`."""
    p256, p384 = os.path.join(keys, "p256.pub.pem"), os.path.join(keys, "p384.pub.pem")
    others = [os.path.join(keys, "p256-%d.pub.pem" % i) for i in (2, 3)]
    for curve, path in [("P-256", p256), ("P-384", p384)] + [("P-256", o) for o in others]:
        pem = subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve],
                             check=True, capture_output=True).stdout
        with open(path, "wb") as f:
            f.write(subprocess.run(["openssl", "pkey", "-pubout"], input=pem, check=True,
                                   capture_output=True).stdout)
    chan = ["-DQUILLMARSH_VERSION=1.0.0", "-DQUILLMARSH_TARGET_VERSION=1.0.0",
            "-DQUILLMARSH_CHANNEL_URL=https://updates.example.org/channel/stable.json"]
    key = "-DQUILLMARSH_CHANNEL_KEYS=" + p256
    three = "-DQUILLMARSH_CHANNEL_KEYS=" + ";".join([p256] + others)
    log = "-DQUILLMARSH_CHANNEL_LOG=ON"
    compressed = os.path.join(keys, "p256-compressed.pub.pem")
    subprocess.run(["openssl", "pkey", "-pubin", "-in", p256, "-ec_conv_form", "compressed", "-out", compressed],
                   check=True, capture_output=True)
    return [
        ("channel with two keys", chan + ["-DQUILLMARSH_CHANNEL_KEYS=%s;%s" % (p256, p256)], None),
        ("channel without keys", chan, "QUILLMARSH_CHANNEL_KEYS"),
        ("channel key unreadable", chan + ["-DQUILLMARSH_CHANNEL_KEYS=" + os.path.join(keys, "absent.pem")],
         "QUILLMARSH_CHANNEL_KEYS"),
        ("channel key not P-256", chan + ["-DQUILLMARSH_CHANNEL_KEYS=" + p384], "QUILLMARSH_CHANNEL_KEYS"),
        ("channel version not SemVer", chan + [key, "-DQUILLMARSH_VERSION=1.0", "-DQUILLMARSH_TARGET_VERSION=1.0"],
         "QUILLMARSH_VERSION"),
        ("channel and a pinned digest", chan + [key, "-DQUILLMARSH_TARGET_SHA256=" + DIGEST],
         "QUILLMARSH_TARGET_SHA256"),
        ("channel and a pinned size", chan + [key, "-DQUILLMARSH_TARGET_SIZE=42"], "QUILLMARSH_TARGET_SIZE"),
        ("channel and an update address", chan + [key, "-DQUILLMARSH_UPDATE_URL=http://localhost/x"],
         "QUILLMARSH_UPDATE_URL"),
        ("channel not http", chan + [key, "-DQUILLMARSH_CHANNEL_URL=ftp://updates.example.org/x"],
         "QUILLMARSH_CHANNEL_URL"),
        ("channel period not a number", chan + [key, "-DQUILLMARSH_CHANNEL_SECONDS=0"],
         "QUILLMARSH_CHANNEL_SECONDS"),
        # The manifest is fetched at a check cycle, every 5 s (the channel
        # builds of the other tests configure with 5).
        ("channel period below the cycle's", chan + [key, "-DQUILLMARSH_CHANNEL_SECONDS=4"],
         "QUILLMARSH_CHANNEL_SECONDS"),
        # A channel build needs no target version of its own; one that
        # differs from its version is a mistake, named as such.
        ("channel without a target version", [chan[0], chan[2], key], None),
        ("channel with another target version", chan + [key, "-DQUILLMARSH_TARGET_VERSION=1.0.1"],
         "QUILLMARSH_TARGET_VERSION"),
        ("keys without a channel", [key], "QUILLMARSH_CHANNEL_KEYS"),
        # Three distinct keys, two of which must sign.
        ("threshold 2 of 3", chan + [three, "-DQUILLMARSH_CHANNEL_THRESHOLD=2"], None),
        ("threshold 3 of 3", chan + [three, "-DQUILLMARSH_CHANNEL_THRESHOLD=3"], None),
        ("threshold 0", chan + [three, "-DQUILLMARSH_CHANNEL_THRESHOLD=0"], "QUILLMARSH_CHANNEL_THRESHOLD"),
        ("threshold over the keys", chan + [three, "-DQUILLMARSH_CHANNEL_THRESHOLD=4"],
         "QUILLMARSH_CHANNEL_THRESHOLD"),
        ("threshold not a number", chan + [three, "-DQUILLMARSH_CHANNEL_THRESHOLD=two"],
         "QUILLMARSH_CHANNEL_THRESHOLD"),
        # One key listed twice is one key.
        ("threshold 2 of one key twice", chan + ["-DQUILLMARSH_CHANNEL_KEYS=%s;%s" % (p256, p256),
                                                 "-DQUILLMARSH_CHANNEL_THRESHOLD=2"], "QUILLMARSH_CHANNEL_THRESHOLD"),
        ("threshold without a channel", ["-DQUILLMARSH_CHANNEL_THRESHOLD=2"], "QUILLMARSH_CHANNEL_THRESHOLD"),
        # The channel's log: witnesses in either point form, one key each.
        ("log with two witnesses, both needed", chan + [key, log, "-DQUILLMARSH_LOG_WITNESSES=%s;%s"
                                                        % (others[0], compressed)], None),
        ("log with no witness", chan + [key, log], None),
        ("log, one witness given in both forms, 2 needed", chan + [key, log, "-DQUILLMARSH_LOG_WITNESSES=%s;%s"
                                                                   % (p256, compressed),
                                                                   "-DQUILLMARSH_LOG_WITNESS_THRESHOLD=2"],
         "QUILLMARSH_LOG_WITNESS_THRESHOLD"),
        ("log witness not P-256", chan + [key, log, "-DQUILLMARSH_LOG_WITNESSES=" + p384],
         "QUILLMARSH_LOG_WITNESSES"),
        ("witnesses without the log", chan + [key, "-DQUILLMARSH_LOG_WITNESSES=" + p256],
         "QUILLMARSH_LOG_WITNESSES"),
        ("log without a channel", [log], "QUILLMARSH_CHANNEL_LOG"),
    ]


def platform_checks(source, build):
    """The platform checks' results of one configure with the defaults in
    `build`, as -D arguments: each case then configures without compiling
    them again, and from that build's compiler facts (their results are
    the same for every case; what the cases test is the settings)."""
    subprocess.run(["cmake", "-S", source, "-B", build, "-DBUILD_TESTING=OFF"], check=True, capture_output=True)
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return ["-D" + line.strip() for line in f if re.match(r"QUILLMARSH_HAVE_\w+:INTERNAL=", line)]


def run(source, known, checks, case):
    what, args, var = case
    build = tempfile.mkdtemp(prefix="qm-configure-")
    try:
        seed_compiler(build, known)
        p = subprocess.run(["cmake", "-S", source, "-B", build, "-DBUILD_TESTING=OFF"] + checks + args,
                           capture_output=True, text=True)
    finally:
        shutil.rmtree(build, ignore_errors=True)
    if var is None:
        return None if p.returncode == 0 else "%s: should configure, failed:\n%s" % (what, p.stderr)
    if p.returncode == 0:
        return "%s: configured, should have failed naming %s" % (what, var)
    if var not in p.stderr:
        return "%s: error does not name %s:\n%s" % (what, var, p.stderr)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    source = ap.parse_args().source
    keys = tempfile.mkdtemp(prefix="qm-configure-keys-")
    known = tempfile.mkdtemp(prefix="qm-configure-")
    try:
        cases = CASES + channel_cases(keys)
        checks = platform_checks(source, known)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda c: run(source, known, checks, c), cases))
    finally:
        shutil.rmtree(keys, ignore_errors=True)
        shutil.rmtree(known, ignore_errors=True)
    failed = [r for r in results if r]
    for r in failed:
        print("FAIL: " + r)
    print("%d passed, %d failed" % (len(cases) - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
