#!/usr/bin/env bash
# The layer rule of the sources: every #include "..." of Src/, platform/ and
# include/ is resolved to the folder it lands in, and a file may include only
# its own folder and the folders below it, in this order (lowest first):
#
#   platform   the platform components (platform/**), which know nothing above
#   base       Src/base: helpers every layer may use
#   log        Src/log
#   include    the public face (include/): the records and interfaces of the
#              class face, used from the database layer up; its headers
#              include only each other, since a host sees nothing else
#   cacheDB    Src/cacheDB
#   core       Src/core
#   proxy      Src/proxy
#   service    Src/service
#
# Every cross-folder include then runs downwards, so the folder graph has no
# cycle. Lists every include that breaks the rule, every include that lands
# nowhere and every source folder missing from the order; exits non-zero when
# there is any.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

exec python3 - "$root" <<'EOF'
import os
import re
import sys

root = sys.argv[1]
ORDER = ["platform", "base", "log", "include", "cacheDB", "core", "proxy", "service"]
RANK = {name: rank for rank, name in enumerate(ORDER)}
# Where a quoted include is looked for after the including file's own
# directory: the include directories of the library and of the platform
# components.
SEARCH = ["Src", "include", "platform"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE = (".h", ".hpp", ".c", ".cc", ".cpp")


def folder_of(path):
    """The layer a file of the tree belongs to, or None outside the three roots."""
    parts = os.path.relpath(path, root).split(os.sep)
    if parts[0] == "platform":
        return "platform"
    if parts[0] == "include":
        return "include"
    if parts[0] == "Src" and len(parts) > 2:
        return parts[1]
    return None


def resolve(including, name):
    for base in [os.path.dirname(including)] + [os.path.join(root, d) for d in SEARCH]:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


problems = []
for top in ("Src", "platform", "include"):
    for directory, _, files in sorted(os.walk(os.path.join(root, top))):
        for file_name in sorted(files):
            if not file_name.endswith(SOURCE):
                continue
            path = os.path.join(directory, file_name)
            source = folder_of(path)
            where = os.path.relpath(path, root)
            if source not in RANK:
                problems.append(f"{where}: folder {source!r} has no place in the layer order")
                continue
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    name = match.group(1)
                    target = resolve(path, name)
                    if target is None:
                        problems.append(f"{where}:{number}: \"{name}\" is found nowhere")
                        continue
                    lands = folder_of(target)
                    if lands == source:
                        continue
                    if lands not in RANK:
                        problems.append(f"{where}:{number}: \"{name}\" lands outside the layers")
                    elif source == "include" or RANK[lands] > RANK[source]:
                        problems.append(f"{where}:{number}: {source} includes {lands}: \"{name}\"")

for problem in problems:
    print(problem)
if problems:
    print(f"layering: {len(problems)} problem(s) with the order {' <- '.join(ORDER)}")
    sys.exit(1)
print(f"layering: clean ({' <- '.join(ORDER)})")
EOF
