#!/usr/bin/env python3
"""Checks of the source tree's shape that the compiler cannot make.

  check-structure.py targets SOURCE_DIR CMAKE [-D...]
      Configures SOURCE_DIR in a scratch directory with `cmake --graphviz` and fails when the
      target graph has a cycle (static libraries may link each other both ways; ours never do).
  check-structure.py lines SOURCE_DIR
      Fails when a C or C++ source file of the product (not its tests, benchmarks, fuzz targets,
      developer tools or test peers) is longer than the limit.
  check-structure.py exports LIBRARY VERSION_SCRIPT [API_DOC]
      Fails unless the shared library defines exactly the global symbols its linker version
      script names (a symbol compiled hidden would silently drop out), and, with API_DOC, unless
      that document names each of them in backticks.
"""
import os
import re
import subprocess
import sys
import tempfile

MAX_LINES = 600
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc", ".mm")
# Folders whose files are not part of the shipped program.
NOT_PRODUCT = {"tests", "test", "bench", "fuzz", "tools", "build", "node_modules", ".git"}
# Files still waiting for their split, as paths relative to the source directory.
LINE_LIMIT_PENDING = set()


def read_graph(dot_text):
    """(names by node id, set of (from id, to id)) of a CMake graphviz file."""
    names = {node: label.split("\\n")[0]  # "name\n(alias)" for targets with an alias
             for node, label in re.findall(r'"(\w+)" \[ label = "([^"]*)"', dot_text)}
    # A target whose own build step names its output shows an edge to itself: not a cycle.
    edges = {(a, b) for a, b in re.findall(r'"(\w+)" -> "(\w+)"', dot_text) if a != b}
    return names, edges


def find_cycle(names, edges):
    """One cycle as a list of node names (first repeated at the end), or None."""
    succ = {n: [] for n in names}
    for a, b in sorted(edges):
        succ.setdefault(a, []).append(b)
        succ.setdefault(b, [])
    state = {}  # node -> 1 on the current path, 2 done
    for root in sorted(succ):
        if state.get(root):
            continue
        path, stack = [], [(root, iter(succ[root]))]
        state[root] = 1
        path.append(root)
        while stack:
            node, it = stack[-1]
            nxt = next(it, None)
            if nxt is None:
                state[node] = 2
                stack.pop()
                path.pop()
            elif state.get(nxt) == 1:
                cycle = path[path.index(nxt):] + [nxt]
                return [names.get(n, n) for n in cycle]
            elif not state.get(nxt):
                state[nxt] = 1
                path.append(nxt)
                stack.append((nxt, iter(succ[nxt])))
    return None


def check_targets(source_dir, cmake, defines):
    with tempfile.TemporaryDirectory(prefix="glasshand-graph-") as scratch:
        dot = os.path.join(scratch, "targets.dot")
        configure = [cmake, "-S", source_dir, "-B", os.path.join(scratch, "build"),
                     "--graphviz=" + dot, *defines]
        done = subprocess.run(configure, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            print(done.stdout)
            print("configuring failed", file=sys.stderr)
            return 1
        with open(dot, encoding="utf-8") as f:
            names, edges = read_graph(f.read())
    if not names:
        print("the target graph is empty", file=sys.stderr)
        return 1
    cycle = find_cycle(names, edges)
    if cycle:
        print("the targets form a cycle: " + " -> ".join(cycle), file=sys.stderr)
        return 1
    print(f"{len(names)} targets, {len(edges)} links, no cycle")
    return 0


def product_sources(source_dir):
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if d not in NOT_PRODUCT and not d.startswith("build"))
        rel_root = os.path.relpath(root, source_dir)
        if rel_root.split(os.sep)[0] == "tests":  # the test peers
            dirs[:] = []
            continue
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_root, name))


def check_lines(source_dir):
    too_long = []
    for rel in product_sources(source_dir):
        with open(os.path.join(source_dir, rel), "rb") as f:
            count = sum(1 for _ in f)
        if count > MAX_LINES and rel not in LINE_LIMIT_PENDING:
            too_long.append(f"{rel}: {count} lines")
    if too_long:
        print(f"longer than {MAX_LINES} lines:\n  " + "\n  ".join(too_long), file=sys.stderr)
        return 1
    return 0


def script_globals(text):
    """The names in the `global:` parts of a linker version script."""
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    names = set()
    for part in re.findall(r"global:(.*?)(?:local:|\})", text, flags=re.S):
        names.update(n.strip() for n in part.split(";") if n.strip())
    return names


def documented_names(text):
    """The names a Markdown text shows in backticks, e.g. `Sleep` or `int f(const char* s)` -> f."""
    names = set()
    for code in re.findall(r"`([^`]+)`", text):
        names.update(re.findall(r"([A-Za-z_]\w*)\s*(?:\(|$)", code.strip()))
    return names


def check_exports(library, version_script, api_doc=None):
    with open(version_script, encoding="utf-8") as f:
        wanted = script_globals(f.read())
    done = subprocess.run(["nm", "-D", "--defined-only", library], stdout=subprocess.PIPE, text=True,
                          check=True)
    exported = {line.split()[-1] for line in done.stdout.splitlines() if line.strip()}
    if exported != wanted:
        print(f"{library} exports {sorted(exported)}, its version script names {sorted(wanted)}",
              file=sys.stderr)
        return 1
    if api_doc is not None:
        with open(api_doc, encoding="utf-8") as f:
            missing = exported - documented_names(f.read())
        if missing:
            print(f"{api_doc} does not name the exported symbols {sorted(missing)}", file=sys.stderr)
            return 1
    return 0


def main(argv):
    if len(argv) >= 4 and argv[1] == "targets":
        return check_targets(argv[2], argv[3], argv[4:])
    if len(argv) == 3 and argv[1] == "lines":
        return check_lines(argv[2])
    if len(argv) in (4, 5) and argv[1] == "exports":
        return check_exports(*argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
