#!/usr/bin/env python3
"""Whether the palm faces the camera: the program's own "facing_camera" against the same rule on MediaPipe
Hands' own landmarks of the same frames.

    tools/figures/palm_figures.py [--replay PATH] [--data DIR] [--refs DIR] [--media DIR] [--chosen NAME,NAME]

Replays every hand video of the media folder (default: the shared fixtures' hand-video) through the whole
program (lockstep, hand_mouse, whose modes follow "facing_camera" on both hands) and reads, per frame and
hand label, whether the hand held "facing_camera" (the gesture starts and ends of the frame lines). The
references (default: the shared references' hands folder) give MediaPipe's landmarks of the same frames; on
them the rule of the hand module is applied: the unit normal of the palm (the wrist's fan over the thumb's
root and the four knuckles, x and depth scaled to the frame's height, oriented by the label), facing from a
cosine towards the camera above 0.2, and on while above 0.1 on the frames that follow. Prints per video the
frames where both have the hand under the same label, how many agree, and how many face by each; then the
totals for the videos the thresholds were chosen on (--chosen, default: the raised fist and the open hand
reaching, whose people are in no other clip) and for the others. Developer tool: tests never read the
shared media.
"""
import argparse
import json
import math
import os
import re
import subprocess
import sys

from figures_common import ROOT  # noqa: E402
SHARED = next((c for c in (os.path.join(ROOT, up, "shared", "fixtures") for up in ("..", os.path.join("..", "..")))
               if os.path.isdir(c)), os.path.join(ROOT, "..", "shared", "fixtures"))
FACING, STAYS_FACING = 0.2, 0.1
RIM = (1, 5, 9, 13, 17)
CHOSEN = ("mediapipe_fist_then_thumbs_up_woman_1280x720.mp4", "mediapipe_open_hand_palm_up_reaching_640x360.mp4")


def facing_cosine(points, label, aspect):
    q = [(p[0] * aspect, p[1], p[2] * aspect) for p in points]
    w = q[0]
    n = [0.0, 0.0, 0.0]
    for a, b in zip(RIM, RIM[1:]):
        u = [q[a][i] - w[i] for i in range(3)]
        v = [q[b][i] - w[i] for i in range(3)]
        if label == "Right":
            u, v = v, u
        n = [n[0] + u[1] * v[2] - u[2] * v[1], n[1] + u[2] * v[0] - u[0] * v[2], n[2] + u[0] * v[1] - u[1] * v[0]]
    length = math.sqrt(sum(c * c for c in n))
    return -n[2] / length if length > 0 else float("nan")


def with_hysteresis(cosines):
    """frame -> cosine of one hand label; a frame after a missing one starts afresh."""
    out, facing, last = {}, False, None
    for frame in sorted(cosines):
        if last is None or frame != last + 1:
            facing = False
        facing = cosines[frame] > (STAYS_FACING if facing else FACING)
        out[frame], last = facing, frame
    return out


def reference_facing(path, aspect):
    with open(path) as f:
        entries = json.load(f)
    cosines = {}
    for k, entry in enumerate(entries):
        for hand, landmarks in zip(entry.get("handedness", []), entry.get("landmarks", [])):
            points = [(p["x"], p["y"], p["z"]) for p in landmarks]
            cosines.setdefault(hand["label"], {})[k] = facing_cosine(points, hand["label"], aspect)
    return {label: with_hysteresis(c) for label, c in cosines.items()}


def program_facing(replay, data, video):
    lines = subprocess.run([replay, "--video", video, "--mode", "hand_mouse", "--data", data],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
    held, out = set(), {}
    for line in lines.splitlines():
        doc = json.loads(line)
        if "summary" in doc:
            continue
        for g in doc["gestures_started"]:
            name, _, label = g.partition(":")
            if name == "facing_camera":
                held.add(label)
        for g in doc["gestures_ended"]:
            name, _, label = g.partition(":")
            if name == "facing_camera":
                held.discard(label)
        for label, hand in doc.get("hands", {}).items():
            if "landmarks" in hand:
                out.setdefault(label, {})[doc["frame"]] = label in held
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replay", default=os.path.join(ROOT, "build", "tools", "replay", "replay"))
    parser.add_argument("--data", default=os.path.join(ROOT, "data"))
    parser.add_argument("--refs", default=os.path.join(SHARED, "references", "hands"))
    parser.add_argument("--media", default=os.path.join(SHARED, "hand-video"))
    parser.add_argument("--chosen", default=",".join(CHOSEN))
    args = parser.parse_args()
    if not os.path.isdir(args.media) or not os.path.isdir(args.refs):
        sys.exit(f"palm_figures: {args.media} or {args.refs} is missing (the shared fixtures)")
    chosen = set(args.chosen.split(","))
    totals = {"chosen": [0, 0], "held": [0, 0]}
    for name in sorted(os.listdir(args.media)):
        ref = os.path.join(args.refs, name + ".json")
        size = re.search(r"_(\d+)x(\d+)\.", name)
        if not os.path.exists(ref) or not size:
            continue
        aspect = int(size.group(1)) / int(size.group(2))
        theirs = reference_facing(ref, aspect)
        ours = program_facing(args.replay, args.data, os.path.join(args.media, name))
        both = agree = ours_facing = theirs_facing = 0
        for label in ("Left", "Right"):
            a, b = ours.get(label, {}), theirs.get(label, {})
            for frame in set(a) & set(b):
                both += 1
                agree += a[frame] == b[frame]
                ours_facing += a[frame]
                theirs_facing += b[frame]
        part = "chosen" if name in chosen else "held"
        totals[part][0] += agree
        totals[part][1] += both
        print(json.dumps({"video": name, "part": part, "frames": both, "agree": agree, "facing_program": ours_facing,
                          "facing_mediapipe": theirs_facing}))
    for part, (agree, both) in totals.items():
        print(json.dumps({"part": part, "frames": both, "agree": agree,
                          "share": round(agree / both, 4) if both else None}))


if __name__ == "__main__":
    main()
