#!/usr/bin/env python3
"""The public headers under the standards a program may compile them as:
each header, included first under C++14, is refused with exactly one error
that names C++17; under C++17 each compiles.

Usage: standard_check.py --source DIR --compiler CXX
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--compiler", required=True)
    a = ap.parse_args()
    include = os.path.join(a.source, "include")
    headers = sorted(os.path.relpath(p, include) for p in glob.glob(os.path.join(include, "quillmarsh", "*.hpp")))
    failures = []
    with tempfile.TemporaryDirectory() as d:
        for h in headers:
            src = os.path.join(d, "use.cpp")
            with open(src, "w") as f:
                f.write('#include "%s"\nint main() { return 0; }\n' % h)
            for std, refused in (("c++14", True), ("c++17", False)):
                p = subprocess.run([a.compiler, "-std=" + std, "-fsyntax-only", "-I", include, src],
                                   capture_output=True, text=True)
                errors = [l for l in p.stderr.splitlines() if ": error:" in l or ": fatal error:" in l]
                if refused:
                    ok = p.returncode != 0 and len(errors) == 1 and "needs C++17" in errors[0]
                else:
                    ok = p.returncode == 0 and not errors
                if not ok:
                    failures.append("%s under %s: %s" % (h, std, "\n  ".join(errors) or p.stderr[-500:] or "compiled"))
    for f in failures:
        print("FAIL: " + f)
    print("standards: %d headers, %d failures" % (len(headers), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
