#!/usr/bin/env python3
"""The measurement scripts live in tools/figures/ apart from the users' tools, none of them imports a
script that imports it back (what they share is in figures_common.py), each compiles, and every Python
script under tools/ that the docs, the sources and the tests name exists (the scripts' own usage lines
are not read here)."""
import ast
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(ROOT, "tools")
FIGURES = os.path.join(TOOLS, "figures")
failures = []

# Only the developers' own check stays beside the users' tools.
loose = sorted(f for f in os.listdir(TOOLS) if f.endswith(".py"))
if loose != ["check_layers.py"]:
    failures.append("Python scripts outside tools/figures: %s" % ", ".join(f for f in loose if f != "check_layers.py"))

scripts = sorted(f[:-3] for f in os.listdir(FIGURES) if f.endswith(".py"))
imports = {}
for name in scripts:
    path = os.path.join(FIGURES, name + ".py")
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(a.name.split(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            found.add(node.module.split(".")[0])
    imports[name] = found & set(scripts)


def reaches(start, goal, seen=()):
    return any(n == goal or (n not in seen and reaches(n, goal, seen + (n,))) for n in imports[start])


for name in scripts:
    if reaches(name, name):
        failures.append("%s imports a script that imports it back" % name)
if "figures_common" not in scripts or imports.get("figures_common"):
    failures.append("figures_common.py must exist and import no other script")

for name in scripts:
    path = os.path.join(FIGURES, name + ".py")
    try:
        with open(path, encoding="utf-8") as f:
            compile(f.read(), path, "exec")
    except SyntaxError as e:
        failures.append("%s does not compile: %s" % (name, e))

named = re.compile(r"tools/[A-Za-z0-9_./-]+\.py")
for top in ("README.md", "docs", "src", "tests", "tools"):
    base = os.path.join(ROOT, top)
    paths = [base] if os.path.isfile(base) else [os.path.join(d, f) for d, _, fs in os.walk(base) for f in fs]
    for path in paths:
        if not path.endswith((".md", ".cpp", ".hpp", ".py", ".sh", ".txt")) or "__pycache__" in path:
            continue
        if path.startswith(FIGURES + os.sep):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for ref in sorted(set(named.findall(text))):
            if not os.path.isfile(os.path.join(ROOT, ref)):
                failures.append("%s names %s, which does not exist" % (os.path.relpath(path, ROOT), ref))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
