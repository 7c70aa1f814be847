#!/usr/bin/env python3
"""Why each held expression of face_figures.py's held-out sets is missed: which rule of the expression plateau
refuses it, and whether the head really moved (Face Mesh) or our pose moved with the mouth.

    tools/figures/hold_misses.py --commands DIR[,DIR] [--references DIR] [--replay BIN] [--sweep BIN]
                                 [--clip-tool BIN] [--cache DIR] [--jobs N] [--sets held-out|all] [--all-holds]

Replays once, in "head_mouse", each made hold ("hold:" sources) of face_figures.HELD_CASES of the sets asked for
(held-out: the first set's persons held out of the choice, the second set, the posed-after set and the third set;
all: the choice persons' too), kept in --cache as plateau_pose_sweep.py keeps them, and runs tools/expression_sweep
over each with the shipped settings and then with one rule at a time left out (RELAXED: a still-head range, an away
limit, the band, the rises). One JSON line per hold (--all-holds: also those clicked in time):
- result: "right" (its own kind on within 1.2 s of the hold's start), "late", "missed", or "wrong" (another kind on
  from the hold's beginning);
- refused_by: the rules whose leaving out alone gives its own kind in time with nothing wrong; wrong_without: those
  whose leaving out gives another kind instead (the measures read another expression);
- talking: the replay read talk (a syllable's swing of the mouth) on a frame of the expression: a still picture, so
  the fit's jitter;
- ours: the replay's pose of the expression frames from the neutral frames' (medians of the frames 0.2 s after
  the change on, and of the last second before it): the jaw's turn, the nose base's pitch, the roll in degrees, the
  bridge's turn and pitch (HeadRest::Pose), and the span of their 3-frame medians over the expression's first 1.2 s
  (a still picture: the fit's jitter);
- mesh (with --references, Face Mesh's landmarks of the clip, <video>.json as mp-face-ref --video writes them): the
  turn, roll and pitch of face_neutrals.py from the neutral frame to the expression frame, the lips' opening of both
  and the corners' width ratio;
- verdict: "head moved" when Face Mesh's change passes the plateau's away limits (turn 0.15, roll 8 degrees, pitch
  0.15), "our pose moves with the mouth" when Face Mesh's stays within half of them and a pose rule refuses it,
  "not the pose" when no pose rule does, else "unclear".
Developer tool: it reads the shared media and references, no test does.
"""

import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import face_figures as ff  # noqa: E402
import face_neutrals as fn  # noqa: E402
import plateau_pose_sweep as ps  # noqa: E402

KINDS = {"left": "open_mouth", "right": "smiling", "double": "raise_eyebrow"}
POSE_RULES = ["still_turn", "still_pitch", "still_height", "still_roll", "away_turn", "away_pitch", "away_roll"]
RELAXED = {
    "still_turn": ["--still-turn", "9"], "still_pitch": ["--still-pitch", "9"], "still_height": ["--still-height", "9"],
    "still_roll": ["--still-degrees", "99"], "away_turn": ["--away-turn", "9"], "away_pitch": ["--away-pitch", "9"],
    "away_roll": ["--away-degrees", "99"], "band": ["--band", "99"], "rises": ["--rise", "0.3", "--smile-rise", "0.2"],
}
# Every pose rule left out at once.
RELAXED["all_pose"] = [arg for rule in POSE_RULES for arg in RELAXED[rule]]
AWAY = {"turn": 0.15, "roll": 8.0, "pitch": 0.15}
FPS = 30.0


def split_of(name, person):
    if name in ff.THIRD_SET:
        return "held-out 3"
    if name in ff.POSED_SET:
        return "posed after"
    if name in ff.SECOND_SET:
        return "held-out 2"
    return "choice" if person in ff.CHOICE_PERSONS else "held-out"


def judged(result, kind, start, end):
    """(first on of its own kind in frames from start, or None; the other kinds' onsets)."""
    own = [KINDS[k] for k in kind.split("|")]
    first, wrong = None, []
    for expr in KINDS.values():
        for on, _ in result[expr]:
            if on < start - 3:
                wrong.append((expr, on))
            elif on > end + 3:
                continue
            elif expr in own and first is None:
                first = on
            else:
                wrong.append((expr, on))
    return first, wrong


def outcome(first, wrong, start):
    if wrong:
        return "wrong"
    if first is None:
        return "missed"
    return "right" if (first - start) / FPS <= 1.2 + 1e-9 else "late"


def sweep(binary, files, extra):
    out = subprocess.run([binary] + extra + files, capture_output=True, text=True, check=True)
    return {json.loads(line)["file"]: json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")}


def our_pose(binary, path, start):
    """The replay's pose change and jitter (module docstring), and whether talk was read on the expression."""
    out = subprocess.run([binary, "--frames", path], capture_output=True, text=True, check=True).stdout
    frames = [json.loads(line) for line in out.splitlines() if line.startswith('{"f":')]
    parts = {"turn": "turn", "pitch": "pitch", "roll": "roll", "bridge_turn": "bridge_turn",
             "bridge_pitch": "bridge_pitch"}
    change, span = {}, {}
    for key, field in parts.items():
        values = [(f["f"], f[field]) for f in frames if f["rest"]]
        med3 = [(values[i][0], statistics.median(v for _, v in values[max(0, i - 2):i + 1]))
                for i in range(len(values))]
        before = [v for f, v in med3 if start - FPS <= f < start]
        after = [v for f, v in med3 if start + 6 <= f <= start + 36]
        if before and after:
            change[key] = round(statistics.median(after) - statistics.median(before), 3)
            span[key] = round(max(after) - min(after), 3)
    talking = any(f["talking"] for f in frames if start <= f["f"] <= start + 36)
    return change, span, talking


def mesh_change(references, media_root, video, neutral, expression, rows_cache):
    if not references:
        return None
    base = os.path.basename(video)
    ref = os.path.join(references, base + ".json")
    if not os.path.exists(ref):
        return None
    if base not in rows_cache:
        sizes = fn.sizes_of(os.path.join(media_root, os.path.dirname(video)))
        rows_cache[base] = fn.clip_rows(references, base, sizes[base])
    rows = rows_cache[base]
    a, b = rows.get(neutral), rows.get(expression)
    if not a or not b:
        return {"face": False}
    return {"turn": round(b["turn"] - a["turn"], 3), "roll": round(b["roll"] - a["roll"], 2),
            "pitch": round(b["pitch"] - a["pitch"], 3), "lips": [round(a["lips"], 3), round(b["lips"], 3)],
            "width_ratio": round(b["mouth"] / a["mouth"], 2)}


def verdict(result, refused, mesh):
    if result == "right":
        return None
    pose = [r for r in refused if r in POSE_RULES or r == "all_pose"]
    if mesh and "turn" in mesh:
        if any(abs(mesh[k]) > AWAY[k] for k in AWAY):
            return "head moved"
        if pose and all(abs(mesh[k]) <= AWAY[k] / 2 for k in AWAY):
            return "our pose moves with the mouth"
    if not pose:
        return "not the pose"
    return "unclear"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--commands", required=True, help="comma-separated media folders (face-video, face-video-2)")
    ap.add_argument("--references", help="Face Mesh's landmarks of the clips, <video>.json each")
    ps.add_replay_arguments(ap)
    ap.add_argument("--sets", default="held-out", choices=["held-out", "all"])
    ap.add_argument("--all-holds", action="store_true", help="also the holds clicked in time")
    args = ap.parse_args()
    if args.references and not os.path.isdir(args.references):
        sys.exit(f"no Face Mesh references in {args.references}")
    os.makedirs(args.cache, exist_ok=True)
    media = [m for m in args.commands.split(",") if m]
    root = os.path.dirname(os.path.abspath(media[0]))
    work = tempfile.mkdtemp(prefix="hold_misses_")
    cases = []
    for name, source, kind, _, person in ff.HELD_CASES:
        split = split_of(name, person)
        if not source.startswith("hold:") or (args.sets == "held-out" and split == "choice"):
            continue
        _, video, n, m = source.split(":")
        key = "hold_" + "_".join([os.path.basename(video), n, m])
        path = os.path.join(args.cache, key + ".jsonl")
        made = path if os.path.exists(path) else ff.make_hold(
            args.clip_tool, os.path.join(root, video), int(n), int(m), tempfile.mkdtemp(dir=work))
        cases.append((name, person, split, kind, video, int(n), int(m), key, made))
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        paths = list(pool.map(lambda c: ps.cached_replay(args, c[7], c[8]), cases))
    start = int(ff.HOLD_SECONDS * FPS)
    end = int(2 * ff.HOLD_SECONDS * FPS) - 1
    shipped = sweep(args.sweep, paths, [])
    relaxed = {r: sweep(args.sweep, paths, extra) for r, extra in RELAXED.items()}
    rows_cache = {}
    for (name, person, split, kind, video, n, m, _, _), path in zip(cases, paths):
        first, wrong = judged(shipped[path], kind, start, end)
        result = outcome(first, wrong, start)
        if result == "right" and not args.all_holds:
            continue
        refused, wrong_without = [], []
        for r in RELAXED:
            f, w = judged(relaxed[r][path], kind, start, end)
            got = outcome(f, w, start)
            if got == "right":
                refused.append(r)
            elif got == "wrong" and result != "wrong":
                wrong_without.append(r)
        change, span, talking = our_pose(args.sweep, path, start)
        mesh = mesh_change(args.references, root, video, n, m, rows_cache)
        print(json.dumps({"held": name, "person": person, "split": split, "kind": kind, "result": result,
                          "delay_s": None if first is None else round((first - start) / FPS, 2),
                          "refused_by": refused, "wrong_without": wrong_without, "talking": talking,
                          "ours": {"change": change, "span": span}, "mesh": mesh,
                          "verdict": verdict(result, refused, mesh)}), flush=True)


if __name__ == "__main__":
    main()
