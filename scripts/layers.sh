#!/usr/bin/env bash
# Checks that the includes of src/ point one way, and prints each include line
# that does not; it prints nothing when the layers hold (exit 0), else exit 1.
#
# Layers, top to bottom:
#   main.cpp, app/         start-up, route table, background starter
#   handlers/              one file per resource
#   domain folders         everything else (env/, http/, meter/, wallet/, comms/sms/, ...);
#                          they may include each other, but never in a circle
#   database/              all the SQL and the records it reads and writes
#   common/ config/ clog/ currency/ validation/
# A folder includes only its own layer and those below it. Within the domain
# layer a circle of folders (wallet -> meter -> wallet) is reported with the
# include lines that close it. comms/<x>/ counts as a folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'EOF'
import os, re, sys
from collections import defaultdict

BASE = {"common", "config", "clog", "currency", "validation"}
RANK = {"main": 4, "app": 4, "handlers": 3, "database": 1}

def folder(path):
    parts = path.split("/")
    if len(parts) == 1:
        return "main"
    if parts[0] == "comms" and len(parts) > 2:
        return "comms/" + parts[1]
    return parts[0]

def rank(f):
    if f in BASE:
        return 0
    return RANK.get(f, 2)

edges = defaultdict(list)   # (from, to) -> [file:line: text]
bad = []
for root, _, files in os.walk("src"):
    for name in sorted(files):
        if not name.endswith((".h", ".cpp")):
            continue
        path = os.path.join(root, name)
        src = folder(os.path.relpath(path, "src"))
        with open(path, errors="replace") as fh:
            for no, line in enumerate(fh, 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                dst = folder(m.group(1))
                if dst == src:
                    continue
                where = f"{path}:{no}: {line.strip()}"
                if rank(dst) > rank(src):
                    bad.append(where)
                elif rank(dst) == rank(src) == 2:
                    edges[(src, dst)].append(where)

# Circles among the domain folders: an edge a->b is reported when b reaches a.
graph = defaultdict(set)
for a, b in edges:
    graph[a].add(b)

def reaches(start, goal):
    seen, todo = set(), [start]
    while todo:
        n = todo.pop()
        if n == goal:
            return True
        if n in seen:
            continue
        seen.add(n)
        todo.extend(graph[n])
    return False

for (a, b), lines in sorted(edges.items()):
    if reaches(b, a):
        for where in lines:
            bad.append(f"{where}   (circle: {b} includes back into {a})")

for line in bad:
    print(line)
sys.exit(1 if bad else 0)
EOF
