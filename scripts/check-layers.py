#!/usr/bin/env python3
"""Checks that the libraries form one chain, each using only those below it.

The libraries and their order come from the top-level CMakeLists.txt: every tarnwick_library call
declares one, in order from the bottom up. The check fails when
  - a library links a library declared after it (in its LIBS or in a later target_link_libraries), or
  - a source or header of a library includes a file of the tree that belongs to a library it does
    not reach through its links.
Files outside every library (the program's main, tests, benchmarks) are not checked. Prints each
fault as "file:line: ..." and exits with 1 when there is any.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
SOURCE_SUFFIXES = (".cpp", ".c", ".h")


def cmake_calls(text, command):
    """The argument lists of every call of the command, comments removed."""
    text = re.sub(r"#[^\n]*", "", text)
    for match in re.finditer(r"\b" + command + r"\s*\(([^)]*)\)", text):
        yield match.group(1).split()


def read_libraries():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        text = f.read()
    libraries = []  # (name, dirs, excludes, links) bottom up
    for args in cmake_calls(text, "tarnwick_library"):
        name, rest = args[0], args[1:]
        parts = {"DIRS": [], "EXCLUDE": [], "LIBS": []}
        key = None
        for word in rest:
            if word in parts:
                key = word
            elif key is not None:
                parts[key].append(word)
        libraries.append([name, parts["DIRS"], parts["EXCLUDE"], list(parts["LIBS"])])
    names = [lib[0] for lib in libraries]
    late_links = []
    for args in cmake_calls(text, "target_link_libraries"):
        target = args[0]
        if target in names:
            late_links.append((target, [word for word in args[1:] if word in names]))
    return libraries, late_links


def owner_of(path, libraries):
    """The library a file of the tree belongs to (the longest folder that holds it), or None."""
    best, best_length = None, -1
    for name, dirs, excludes, _ in libraries:
        if any(path == d or path.startswith(d + "/") for d in excludes):
            continue
        for d in dirs:
            if (path == d or path.startswith(d + "/")) and len(d) > best_length:
                best, best_length = name, len(d)
    # A folder excluded from one library may be another's; a file left in no library stays None.
    return best


def main():
    libraries, late_links = read_libraries()
    order = {lib[0]: i for i, lib in enumerate(libraries)}
    links = {lib[0]: [l for l in lib[3] if l in order] for lib in libraries}
    faults = []

    for name, linked in [(lib[0], links[lib[0]]) for lib in libraries] + late_links:
        for other in linked:
            if order[other] >= order[name]:
                faults.append("CMakeLists.txt: library %s links %s, which is not below it" % (name, other))
    for target, linked in late_links:
        links[target] = links[target] + linked
    # Only the links that run downward count for what a library may include.
    links = {name: [other for other in linked if order[other] < order[name]] for name, linked in links.items()}

    reach = {}
    for name in order:
        seen, todo = set(), [name]
        while todo:
            current = todo.pop()
            if current in seen:
                continue
            seen.add(current)
            todo.extend(links[current])
        reach[name] = seen

    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    for folder in sorted({d for lib in libraries for d in lib[1]}):
        for base, _, files in os.walk(os.path.join(ROOT, folder)):
            for file_name in sorted(files):
                if not file_name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(base, file_name)
                path = os.path.relpath(full, ROOT)
                user = owner_of(path, libraries)
                if user is None:
                    continue
                with open(full, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = include.match(line)
                        if not match:
                            continue
                        used = owner_of(match.group(1), libraries)
                        if used is not None and used not in reach[user]:
                            faults.append("%s:%d: library %s includes %s of library %s, which it does not link"
                                          % (path, number, user, match.group(1), used))
    for fault in sorted(set(faults)):
        print(fault)
    if faults:
        print("%d include(s) or link(s) against the order of the libraries" % len(set(faults)))
        return 1
    print("The %d libraries form one chain: %s" % (len(libraries), " <- ".join(lib[0] for lib in libraries)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
