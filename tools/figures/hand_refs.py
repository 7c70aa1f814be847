#!/usr/bin/env python3
"""MediaPipe Hands' per-frame results: test copies, and the program against them.

    tools/figures/hand_refs.py copy [--refs DIR] [--out DIR] NAME...
    tools/figures/hand_refs.py compare [--refs DIR] [--mode MODE] VIDEO...

References are DIR/NAME.json (default: the shared references folder,
../shared/fixtures/references/hands beside the checkout or ../../shared/... from a
worktree; the tool says so when it is missing).

copy writes OUT/NAME.hands.json (default: tests/fixtures/hand/reference): per
frame, in order, the list of hands with their label, label score and the 21
landmarks' x and y (4 decimals, fractions of the mirrored frame). Tests read
only these copies.

compare replays each VIDEO through the whole program (tools/replay.sh, lockstep,
mode hand_mouse unless --mode) and prints per video the share of frames whose
hand count agrees, of matched hands whose label agrees, and PCK@0.1 (landmarks
within a tenth of the reference hand's box diagonal, in pixels). The replay
reports one hand per label (the frame record's rule), so a frame where the
reference gives both hands the same label counts as a count disagreement there;
"labels present" is the share of frames where the program holds the same set of
labels as the reference's hands.
"""
import argparse
import collections
import itertools
import math
import subprocess
import json
import os
import sys

from figures_common import TOOLS as HERE  # noqa: E402
REPO = os.path.dirname(HERE)


def load_reference(refs, name):
    src = os.path.join(refs, name + ".json")
    if not os.path.exists(src):
        sys.exit(f"hand_refs: no reference {src}")
    with open(src) as f:
        return json.load(f)


def frame_agreement(ours, ref, w, h, acc):
    """ours, ref: lists of (label, [(x, y) x 21]); acc: dict of counters."""
    acc["frames"] += 1
    acc["count"] += len(ours) == len(ref)

    def dist(a, b):
        return sum(math.hypot((p[0] - q[0]) * w, (p[1] - q[1]) * h) for p, q in zip(a[1], b[1])) / 21

    n = min(len(ours), len(ref))
    best = None
    for perm in itertools.permutations(range(max(len(ours), len(ref))), n):
        pairs = [(ours[k], ref[perm[k]]) if len(ours) <= len(ref) else (ours[perm[k]], ref[k]) for k in range(n)]
        cost = sum(dist(a, b) for a, b in pairs)
        if best is None or cost < best[0]:
            best = (cost, pairs)
    for o, r in (best[1] if best else []):
        acc["matched"] += 1
        acc["labels"] += o[0] == r[0]
        xs = [p[0] * w for p in r[1]]
        ys = [p[1] * h for p in r[1]]
        limit = 0.1 * math.hypot(max(xs) - min(xs), max(ys) - min(ys))
        for p, q in zip(o[1], r[1]):
            acc["points"] += 1
            acc["within"] += math.hypot((p[0] - q[0]) * w, (p[1] - q[1]) * h) <= limit


def compare(a):
    total = collections.Counter()
    for video in a.videos:
        name = os.path.basename(video)
        ref = load_reference(a.refs, name)
        cmd = [os.path.join(HERE, "replay.sh"), "--video", video, "--mode", a.mode]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        acc = collections.Counter()
        differing = []
        for line in out.splitlines():
            rec = json.loads(line)
            if "frame" not in rec:
                continue
            k = rec["source_frame"]
            if k >= len(ref):
                continue
            w, h = rec["image"]["source"]
            ours = [(label, [(p[0], p[1]) for p in hand["landmarks"]])
                    for label, hand in rec.get("hands", {}).items() if "landmarks" in hand]
            theirs = [(hd["label"], [(p["x"], p["y"]) for p in lms])
                      for hd, lms in zip(ref[k]["handedness"], ref[k]["landmarks"])]
            if len(ours) != len(theirs):
                differing.append(f"{k}:{len(ours)}/{len(theirs)}")
            # What the frame record would hold with the reference's hands: one hand per label.
            acc["record"] += set(o[0] for o in ours) == set(t[0] for t in theirs)
            frame_agreement(ours, theirs, w, h, acc)
        total += acc
        print(f"{name}: count {acc['count'] / max(acc['frames'], 1):.3f} ({acc['count']}/{acc['frames']}), "
              f"labels {acc['labels'] / max(acc['matched'], 1):.3f} ({acc['labels']}/{acc['matched']}), "
              f"PCK@0.1 {acc['within'] / max(acc['points'], 1):.3f}, "
              f"labels present {acc['record'] / max(acc['frames'], 1):.3f}")
        if differing:
            print("  count differs (ours/reference): " + " ".join(differing))
    if len(a.videos) > 1:
        print(f"all: count {total['count'] / max(total['frames'], 1):.3f}, "
              f"labels {total['labels'] / max(total['matched'], 1):.3f}, "
              f"PCK@0.1 {total['within'] / max(total['points'], 1):.3f}")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="command", required=True)
    # The shared folder sits beside the main checkout, or one level further up from a worktree.
    default_refs = next((c for c in (os.path.join(REPO, up, "shared", "fixtures", "references", "hands")
                                     for up in ("..", os.path.join("..", ".."))) if os.path.isdir(c)),
                        os.path.join(REPO, "..", "shared", "fixtures", "references", "hands"))
    c = sub.add_parser("copy")
    c.add_argument("--refs", default=default_refs)
    c.add_argument("--out", default=os.path.join(REPO, "tests", "fixtures", "hand", "reference"))
    c.add_argument("names", nargs="+")
    m = sub.add_parser("compare")
    m.add_argument("--refs", default=default_refs)
    m.add_argument("--mode", default="hand_mouse")
    m.add_argument("videos", nargs="+")
    a = ap.parse_args()
    if not os.path.isdir(a.refs):
        sys.exit(f"hand_refs: no references folder at {a.refs} (give --refs)")
    if a.command == "compare":
        compare(a)
        return
    for name in a.names:
        entries = load_reference(a.refs, name)
        frames = []
        for e in entries:
            hands = []
            for h, lms in zip(e["handedness"], e["landmarks"]):
                xy = []
                for p in lms:
                    xy += [round(p["x"], 4), round(p["y"], 4)]
                hands.append({"label": h["label"], "score": round(h["score"], 3), "xy": xy})
            frames.append(hands)
        out = os.path.join(a.out, name + ".hands.json")
        with open(out, "w") as f:
            json.dump({"source": name, "frames": frames}, f, separators=(",", ":"))
            f.write("\n")
        print(f"{out}: {len(frames)} frames")


if __name__ == "__main__":
    main()
