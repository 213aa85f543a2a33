#!/usr/bin/python3
"""The clang-tidy results scripts/check_tidy.sh may keep: a file found clean is not checked
again while nothing it is judged by has changed.

    tidy_cache.py pending BUILD CACHE_DIR PATTERN...   prints the files still to check
    tidy_cache.py keep BUILD CACHE_DIR FILE...         marks those files as found clean

A file's key is a hash of clang-tidy's version, .clang-tidy, the file's compile command (the
checkout's own path taken out, so a fresh clone finds the keys of another) and the contents
of the file and of every header its object was built from, as the build's dependency
records name them. A file whose object has no record yet (not built), or is older than the
file or one of those headers (its record may lack an include added since), has no key and
is always checked.
"""

import hashlib
import json
import os
import re
import subprocess
import sys


def dependencies(build):
    """Each object's inputs, from ninja's own records of the compiler's dependency output."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True,
                         capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line.startswith(" "):
            current = line.split(":", 1)[0]
            valid = line.rstrip().endswith("(VALID)")
            deps[current] = [] if valid else None
        elif line.strip() and current is not None and deps[current] is not None:
            deps[current].append(line.strip())
    return deps


class Keys:
    def __init__(self, build):
        self.root = os.getcwd()
        self.build = build
        self.deps = dependencies(build)
        self.file_hashes = {}
        version = subprocess.run(["clang-tidy", "--version"], check=True,
                                 capture_output=True, text=True).stdout
        with open(".clang-tidy", "rb") as config:
            self.common = hashlib.sha256(version.encode() + config.read()).hexdigest()
        with open(os.path.join(build, "compile_commands.json")) as db:
            self.entries = {e["file"]: e for e in json.load(db)}

    def content(self, path):
        if path not in self.file_hashes:
            with open(path, "rb") as f:
                self.file_hashes[path] = hashlib.sha256(f.read()).hexdigest()
        return self.file_hashes[path]

    def key(self, file):
        entry = self.entries.get(file)
        output = re.search(r" -o (\S+)", entry["command"]) if entry else None
        if output is None:
            return None
        inputs = self.deps.get(output.group(1))
        target = os.path.join(self.build, output.group(1))
        if not inputs or not os.path.exists(target):
            return None
        built = os.path.getmtime(target)
        h = hashlib.sha256(self.common.encode())
        h.update(entry["command"].replace(self.root, "").encode())
        for dep in sorted(set(inputs) | {file}):
            path = dep if os.path.isabs(dep) else os.path.join(self.build, dep)
            if not os.path.exists(path) or os.path.getmtime(path) > built:
                return None
            h.update(os.path.relpath(path, self.root).encode() if path.startswith(self.root)
                     else path.encode())
            h.update(self.content(path).encode())
        return h.hexdigest()


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("pending", "keep"):
        sys.exit(__doc__)
    verb, build, cache = sys.argv[1:4]
    keys = Keys(build)
    if verb == "pending":
        patterns = [re.compile(p) for p in sys.argv[4:]]
        for file in sorted(keys.entries):
            if not any(p.search(file) for p in patterns):
                continue
            key = keys.key(file)
            if key is None or not os.path.exists(os.path.join(cache, key)):
                print(file)
    else:
        os.makedirs(cache, exist_ok=True)
        for file in sys.argv[4:]:
            key = keys.key(file)
            if key is not None:
                open(os.path.join(cache, key), "w").close()


if __name__ == "__main__":
    main()
