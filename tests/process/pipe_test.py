#!/usr/bin/env python3
"""The program's standard output is a pipe, as under `| tee`, a log
collector or a service manager:

- whose reader goes away, as in `quillmarsh | head -1`: the program does not
  die of SIGPIPE when its first report after the banner goes into the closed
  pipe;
- that is read on: each line arrives when it is written, not when the
  process exits. The banner comes at the start and the first test line one
  period (five seconds) after it, each while the process runs.

The two run side by side.

Usage: pipe_test.py PROGRAM
"""
import os
import select
import subprocess
import sys
import threading
import time

# The program's cycle: its first test line comes one period after the
# banner. A line held in a buffer would come only at the end, when this
# test ends the process, five seconds later still.
PERIOD = 5.0
SLACK = 1.5  # a loaded machine's delay, far below a held line's
FAILURES = []


def fail(what):
    FAILURES.append(what)
    print("FAIL: " + what, flush=True)


def start(program, stdout):
    return subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def end(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def closed_pipe(program):
    read_end, write_end = os.pipe()
    proc = start(program, write_end)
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
            first, "running" if alive else "ended with %r" % proc.returncode), flush=True)
        if not (first and alive):
            fail("a closed pipe ended the program")
    finally:
        end(proc)


def read_on(program):
    """Each line with the time it arrived, and whether the process was
    still running then, until the first test line or 2 periods."""
    read_end, write_end = os.pipe()
    began = time.monotonic()
    proc = start(program, write_end)
    os.close(write_end)
    lines = []
    try:
        buf = b""
        deadline = began + 2 * PERIOD
        while not any(l.startswith("[test] ") for _, l, _ in lines) and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                continue
            chunk = os.read(read_end, 4096)
            if not chunk:
                break
            now = time.monotonic() - began
            alive = proc.poll() is None
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                lines.append((now, line.decode(errors="replace"), alive))
    finally:
        end(proc)
        os.close(read_end)
    for at, line, alive in lines:
        print("%6.3fs %s %r" % (at, "running" if alive else "ENDED", line), flush=True)
    banner = [l for l in lines if l[1].endswith(", Hello World")]
    test = [l for l in lines if l[1].startswith("[test] ")]
    if not banner or not test:
        fail("the banner and a test line through a pipe: %r" % lines)
        return
    if not (banner[0][2] and banner[0][0] < SLACK):
        fail("the banner came at %.3fs (running: %s), not at the start" % (banner[0][0], banner[0][2]))
    gap = test[0][0] - banner[0][0]
    if not (test[0][2] and PERIOD - SLACK <= gap <= PERIOD + SLACK):
        fail("the first test line came %.3fs after the banner (running: %s), not one period" % (gap, test[0][2]))


def main():
    program = sys.argv[1]
    threads = [threading.Thread(target=f, args=(program,)) for f in (closed_pipe, read_on)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
