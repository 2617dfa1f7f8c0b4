#!/usr/bin/env python3
"""Checks every #include in src/ against the layer table of docs/ARCHITECTURE.md.

    scripts/check-layers.py [--root DIR]

A module is a folder below src/ with a CMakeLists.txt; a file belongs to the
deepest module folder that holds it. The table gives each module a layer, and
a file may include headers of its own module and of modules whose layer is
the same or lower, never higher. Generated protocol headers (a first path
component that is a folder of proto/) count as the module `proto/`. Quoted
includes that resolve to nothing in the tree (system headers) are not checked.
A header named *_internal.h belongs to its module alone: no other module may
include it, whatever its layer; what other modules need goes through the
module's public headers.

Also fails when a module has no row in the table, or a row names a folder
that is no module, so that the table stays the map of the tree. Prints one
line per problem and exits 1 when there is any.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ROW = re.compile(r"^\|\s*(\d+)\s*\|([^|]*)\|")
MODULE_NAME = re.compile(r"`((?:src|proto)/[^`]*)`")


def read_table(path):
    """Returns {module folder: layer} from the table rows "| layer | `src/x/` ... |"."""
    layers = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if not m:
                continue
            for name in MODULE_NAME.findall(m.group(2)):
                layers[name.rstrip("/")] = int(m.group(1))
    return layers


def find_modules(root):
    mods = []
    for dirpath, _, files in os.walk(os.path.join(root, "src")):
        if "CMakeLists.txt" in files:
            mods.append(os.path.relpath(dirpath, root))
    return sorted(mods)


def owner(path, modules):
    """The deepest module folder that holds `path` (relative to the root)."""
    best = None
    for m in modules:
        if path.startswith(m + "/") and (best is None or len(m) > len(best)):
            best = m
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    table = os.path.join(root, "docs", "ARCHITECTURE.md")
    layers = read_table(table)
    modules = find_modules(root)
    proto_packages = set()
    if os.path.isdir(os.path.join(root, "proto")):
        proto_packages = {d for d in os.listdir(os.path.join(root, "proto"))
                          if os.path.isdir(os.path.join(root, "proto", d))}

    problems = []
    for m in modules:
        if m not in layers:
            problems.append(f"{m}/: a module without a row in the layer table of docs/ARCHITECTURE.md")
    for name in sorted(layers):
        if name != "proto" and name not in modules:
            problems.append(f"docs/ARCHITECTURE.md: `{name}/` in the layer table is no module folder")

    checked = 0
    for dirpath, _, files in os.walk(os.path.join(root, "src")):
        for fname in sorted(files):
            if not fname.endswith((".h", ".cc")):
                continue
            path = os.path.relpath(os.path.join(dirpath, fname), root)
            src_mod = owner(path, modules)
            if src_mod is None or src_mod not in layers:
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    if os.path.isfile(os.path.join(root, "src", inc)):
                        dst_mod = owner("src/" + inc, modules)
                    elif os.path.isfile(os.path.join(dirpath, inc)):
                        dst_mod = src_mod
                    elif inc.split("/")[0] in proto_packages:
                        dst_mod = "proto"
                    else:
                        continue
                    checked += 1
                    if dst_mod is None or dst_mod == src_mod or dst_mod not in layers:
                        continue
                    if os.path.basename(inc).endswith("_internal.h"):
                        problems.append(
                            f"{path}:{lineno}: includes \"{inc}\", an internal header of {dst_mod}/, "
                            f"from {src_mod}/; use the module's public headers")
                        continue
                    if layers[dst_mod] > layers[src_mod]:
                        problems.append(
                            f"{path}:{lineno}: includes \"{inc}\" of {dst_mod}/ (layer {layers[dst_mod]}) "
                            f"from {src_mod}/ (layer {layers[src_mod]}); dependencies point down only")

    for p in problems:
        print(p)
    if problems:
        print(f"layer check: {len(problems)} problem(s)")
        return 1
    print(f"layer check: {checked} includes in {len(modules)} modules follow the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
