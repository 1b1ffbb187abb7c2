#!/usr/bin/env python3
"""The library's structure as docs/design.md states it, checked against
src/: every file of src/ has its row in design.md's table of files and
every file a row names exists; no file includes one of a layer above its
own; and no two files (or groups of them) include each other.

The layers are design.md's list under "Layers, bottom to top", one line
each: `folder/` then what it holds. A file's layer is the longest folder
of that list that holds it. A file may include one of its own layer or
one below; the public headers (include/quillmarsh/) beyond the vocabulary
(VOCABULARY) only where design.md's line "Public headers are included only
by:" names the file or its folder.

Usage: layers_check.py --source DIR
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = (".cpp", ".hpp")
# The public headers every layer speaks: the error, the value types, the events.
VOCABULARY = {"quillmarsh/error.hpp", "quillmarsh/types.hpp", "quillmarsh/observer.hpp"}


def design_layers(text):
    """[(folder, position)] from the ordered list, and the set of files
    allowed to include the public headers."""
    m = re.search(r"Layers, bottom to top:\n\n((?:\d+\. .*\n)+)", text, re.M)
    if not m:
        raise SystemExit("layers_check: docs/design.md has no list under 'Layers, bottom to top:'")
    layers = []
    for line in m.group(1).splitlines():
        folder = re.match(r"\d+\. `([^`]+/)`", line)
        if not folder:
            raise SystemExit("layers_check: a layer line names no folder: %r" % line)
        layers.append(folder.group(1))
    public = re.search(r"^Public headers are included only by: (.*)$", text, re.M)
    allowed = set(re.findall(r"`([^`]+)`", public.group(1))) if public else set()
    return layers, allowed


def table_files(text):
    """Every `src/...` path a row of the table of files names, with
    backticked names after the first resolved against its folder."""
    m = re.search(r"^\| file \| does \| calls \|\n\|[-|]+\|\n((?:\|.*\n)+)", text, re.M)
    if not m:
        raise SystemExit("layers_check: docs/design.md has no table of files (| file | does | calls |)")
    named = set()
    for row in m.group(1).splitlines():
        cell = row.split("|")[1]
        folder = None
        for name in re.findall(r"`([^`]+)`", cell):
            if "/" in name:
                folder = os.path.dirname(name)
                named.add(name)
            elif folder is not None:
                named.add(os.path.join(folder, name))
            else:
                named.add(name)
    return named


def layer_of(path, layers):
    best = None
    for i, folder in enumerate(layers):
        if path.startswith(folder) and (best is None or len(folder) > len(layers[best])):
            best = i
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    text = open(os.path.join(a.source, "docs", "design.md")).read()
    layers, public_ok = design_layers(text)
    named = table_files(text)
    src = os.path.join(a.source, "src")
    files = sorted(os.path.relpath(os.path.join(d, f), src) for d, _, fs in os.walk(src) for f in fs
                   if f.endswith(SOURCE))
    failures = []
    for f in files:
        if "src/" + f not in named:
            failures.append("src/%s has no row in docs/design.md's table of files" % f)
    for n in sorted(named):
        if n.startswith("src/") and not os.path.exists(os.path.join(a.source, n)):
            failures.append("docs/design.md names %s, which does not exist" % n)
    folders = {}
    for f in files:
        folder = os.path.dirname(f)
        count = sum(1 for g in files if os.path.dirname(g) == folder)
        if count > 20:
            folders[folder] = count
    failures += ["src/%s holds %d source files, more than 20" % (d, n) for d, n in sorted(folders.items())]

    # A unit is a file's stem: x.hpp and x.cpp (and x_backend.cpp) are one.
    def unit(path):
        return os.path.splitext(path)[0]

    edges = {}
    for f in files:
        if f == "main.cpp":
            continue
        mine = layer_of(f, layers)
        if mine is None:
            failures.append("src/%s lies in no layer of docs/design.md" % f)
            continue
        for inc in INCLUDE.findall(open(os.path.join(src, f)).read()):
            if inc.startswith("quillmarsh/"):
                if inc not in VOCABULARY and not any(("src/" + f).startswith(ok) for ok in public_ok):
                    failures.append("src/%s includes the public %s" % (f, inc))
                continue
            if not os.path.exists(os.path.join(src, inc)):
                continue  # generated (config/...) or a library's
            theirs = layer_of(inc, layers)
            if theirs is not None and theirs > mine:
                failures.append("src/%s (%s) includes %s of a higher layer (%s)"
                                % (f, layers[mine], inc, layers[theirs]))
            if unit(inc) != unit(f):
                edges.setdefault(unit(f), set()).add(unit(inc))
    # Circles among units, each reported once by its smallest member.
    seen_cycles = set()

    def walk(start, node, path):
        for nxt in sorted(edges.get(node, ())):
            if nxt == start:
                cyc = tuple(sorted(path))
                if cyc not in seen_cycles:
                    seen_cycles.add(cyc)
                    failures.append("a circle of includes: " + " -> ".join(path + [start]))
            elif nxt not in path and nxt > start:
                walk(start, nxt, path + [nxt])

    for u in sorted(edges):
        walk(u, u, [u])
    for msg in failures:
        print("FAIL: " + msg)
    print("layers: %d files, %d layers, %d failures" % (len(files), len(layers), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
