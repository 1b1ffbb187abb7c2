#!/usr/bin/env python3
"""A large build over a link that drops: a pinned older build fetches a
64 MiB build from nginx through a proxy that cuts every connection after
8 MiB, the one attempt taking up each transfer at once where the last one
stopped (nginx's own Range support), until it holds the build byte for
byte.

Usage: resume_test.py --source DIR --new BUILD --new-version V [--cmake-arg ARG ...]
"""
import hashlib
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from cutting_proxy import CuttingProxy  # noqa: E402
from e2e_lib import (UPDATE, Run, Serve, banner, build_program, check, free_port, layout, listing,  # noqa: E402
                     restart_line, summary, test_line, update_arguments)

OLD_VERSION = "0.0.0-resume.old"
SIZE = 64 << 20
CUT = 8 << 20


def main():
    args = update_arguments().parse_args()
    # The new build, grown to 64 MiB with bytes gzip cannot shrink: a
    # program runs alike with bytes after its end.
    new = open(args.new, "rb").read()
    big = new + random.Random(7).randbytes(SIZE - len(new))
    digest = hashlib.sha256(big).hexdigest()
    work = tempfile.mkdtemp(prefix="qm-resume-")
    os.chmod(work, 0o755)
    server = proxy = r = None
    try:
        www = os.path.join(work, "www")
        path = layout.build_path(args.new_version, layout.host_os())
        os.makedirs(os.path.dirname(os.path.join(www, path)))
        with open(os.path.join(www, path), "wb") as f:
            f.write(big)
        os.chmod(os.path.join(www, path), 0o755)
        server = Serve(args.source, www, free_port())
        check(server.ready.wait(20) and server.proc.poll() is None, "tools/serve did not start: %r" % server.log)
        proxy = CuttingProxy(server.port, CUT)
        url = "http://127.0.0.1:%d/%s" % (proxy.port, path)
        old = build_program(args.source, os.path.join(work, "build-old"), OLD_VERSION, args.new_version, digest,
                            len(big), url, extra=args.cmake_arg, strip=True)
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir)
        exe = os.path.join(run_dir, "quillmarsh")
        shutil.copy2(old, exe)
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "no_proxy")}
        began = time.monotonic()
        r = Run("resume", "./quillmarsh", exe, run_dir, env)
        arrived = r.wait_for(banner(args.new_version)[0], timeout=150)
        took = time.monotonic() - began
        check(arrived, "the 64 MiB build arrived over the cut link: %r" % r.text()[-10:])
        check(open(exe, "rb").read() == big, "the file holds the 64 MiB build, byte for byte")
        gets = [line for line in server.log if '"GET /%s HTTP/1.1"' % path in line]
        statuses = [line.split('" ')[1].split()[0] for line in gets]
        check(1 < len(gets) <= 9 and statuses[0] == "200" and set(statuses[1:]) == {"206"},
              "at most 9 transfers, the first whole and each later one the rest: %r" % statuses)
        check(proxy.downstream_bytes <= 1.15 * SIZE,
              "at most 1.15 times the build on the wire: %d for %d" % (proxy.downstream_bytes, SIZE))
        # The console says what a pinned build says of any attempt: its
        # update line, then the restart; every transfer was taken up
        # within the one attempt.
        allowed = set(banner(OLD_VERSION) + banner(args.new_version) +
                      [test_line(OLD_VERSION), test_line(args.new_version), UPDATE, restart_line("./quillmarsh")])
        check(set(r.text()) <= allowed and r.text().count(UPDATE) == 1,
              "nothing but the usual lines on the console, one attempt: %r, %d update lines"
              % (sorted(set(r.text()) - allowed), r.text().count(UPDATE)))
        check(listing(run_dir) == ["quillmarsh"], "nothing beside the file: %r" % listing(run_dir))
        print("64 MiB over a link cut every 8 MiB: %d transfers, %d bytes on the wire (%.3f times), %.1f s"
              % (len(gets), proxy.downstream_bytes, proxy.downstream_bytes / SIZE, took), flush=True)
    finally:
        if r:
            r.stop()
        if proxy:
            proxy.stop()
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return summary("resume")


if __name__ == "__main__":
    sys.exit(main())
