#!/usr/bin/env python3
"""Checks that includes under src/ and app/ only run down the stack.

Every folder of src/ is a room on one layer; a file may include its own room or a room on a lower
layer, never a room beside or above it. The files at the top of src/ (the facade, the modes and the
start-up registration list) and app/ sit above every room. Prints each wrong include and exits 1.
  tools/check_layers.py [REPO]
"""
import pathlib
import re
import sys

# Lowest first. Rooms on one layer do not include each other.
LAYERS = [
    ["config"],
    ["core", "platform", "nn"],
    ["view", "camera"],
    ["speech_module"],            # the voice handlers drive its engine
    ["gesture_event_handlers"],
    ["hand_module", "head_module", "pose3d"],
    ["eye_module", "body_module"],
    ["customize"],
    ["gesture_events"],
    ["(top)"],                    # src/*.cpp, src/*.hpp
    ["app"],
]
RANK = {room: rank for rank, rooms in enumerate(LAYERS) for room in rooms}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of(path: str) -> str:
    parts = path.split("/")
    return "(top)" if len(parts) == 1 else parts[0]


def main() -> int:
    repo = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    src = repo / "src"
    wrong = []
    files = [(p, p.relative_to(src).as_posix()) for p in src.rglob("*") if p.suffix in (".cpp", ".hpp", ".h")]
    files += [(p, "app/" + p.name) for p in (repo / "app").glob("*") if p.suffix in (".cpp", ".hpp")]
    for path, rel in sorted(files):
        room = "app" if rel.startswith("app/") else room_of(rel)
        if room not in RANK:
            wrong.append(f"{rel}: folder {room} has no layer in tools/check_layers.py")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if not (src / target).exists():
                continue  # a file of the same folder named alone, or a test header
            other = room_of(target)
            if other == room:
                continue
            if other not in RANK:
                wrong.append(f"{rel}:{number}: includes {target}, whose folder has no layer")
            elif RANK[other] >= RANK[room]:
                where = "above" if RANK[other] > RANK[room] else "beside"
                wrong.append(f"{rel}:{number}: {room} includes {target} ({other}, {where} it)")
    for line in wrong:
        print(line)
    if wrong:
        print(f"{len(wrong)} include(s) run up or across the stack")
        return 1
    print(f"layers: {len(files)} files, every include runs down the stack")
    return 0


if __name__ == "__main__":
    sys.exit(main())
