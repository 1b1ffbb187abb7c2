#!/usr/bin/env python3
"""The program's standard output is a pipe whose reader goes away, as in
`quillmarsh | head -1`: the program does not die of SIGPIPE when its first
report after the banner goes into the closed pipe.

Usage: pipe_test.py PROGRAM
"""
import os
import subprocess
import sys
import time


def main():
    program = sys.argv[1]
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(write_end)
    try:
        with os.fdopen(read_end, "rb") as f:
            first = f.readline()  # the banner; then the reader is gone
        # The first test line, written into the closed pipe, comes at five
        # seconds: a program that dies of it is gone well before seven.
        deadline = time.monotonic() + 7
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        alive = proc.poll() is None
        print("banner %r; after a cycle into a closed pipe: %s" % (
            first, "running" if alive else "ended with %r" % proc.returncode))
        return 0 if first and alive else 1
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


if __name__ == "__main__":
    sys.exit(main())
