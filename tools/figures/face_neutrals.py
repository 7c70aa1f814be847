#!/usr/bin/env python3
"""Picks the neutral frame of each made hold of an expression from MediaPipe Face Mesh's landmarks of its clip,
not from the program's own face fit, so that the hold tests the expression and not the head held still.

    tools/figures/face_neutrals.py --references DIR --media DIR [--frames] [--only TEXT]

--references: Face Mesh's landmarks per video, frame by frame (as references/face/ of the shared fixtures holds
them: one "<video>.json" per clip, made with mp-face-ref --video --stride 1). Prints, per expression frame of
EXPRESSION_FRAMES, one JSON line: the neutral frame the rule below picks (or null, and why) and the pose
difference; --frames prints every frame's measures instead.

Measures of one frame (Face Mesh's 468 points, in pixels of the video; "left" is the image's left):
- roll: degrees of the line from the left eye's centre (mid of 33 and 133) to the right eye's (mid of 362 and
  263), as the head's rest measures it on the 68 points (36, 39 and 42, 45);
- turn: 2 tanh(L / 2), L the log of d(1, 234) / d(1, 454): the nose tip against the sides of the face about
  half way down from the eye line to it (the 68 points' 30 against 1 and 15);
- pitch: the log of the nose base's (2) depth below the eye corners' mean, square to the eye line, over the
  distance of the eye centres (the 68 points' 33 against 36, 39, 42 and 45);
- lips: the inner lips' opening, the mean of |13 - 14|, |82 - 87| and |312 - 317|, over the eye centres'
  distance;
- mouth: the mouth corners' distance (61-291) over the eye centres' distance;
- eyes: each eye's opening, the mean of its three upper-to-lower lid distances (159-145, 158-153, 160-144; 386-374,
  385-380, 387-373) over its corners' distance (33-133; 362-263).

The rule, fixed before any replay of the holds it picks:
- A frame is a neutral candidate when the lips are shut (lips <= LIPS_SHUT), the corners are not drawn out (mouth
  <= MOUTH_REST times the clip's 10th percentile of it: a closed-lip smile has its lips shut too) and both eyes are
  open (each eye's opening >= EYES_OPEN of that eye's median over the clip's frames with a face).
- For each expression frame, the neutral is the candidate of the same clip whose pose is nearest: the smallest
  of the largest of |d turn| / HALF_TURN, |d roll| / HALF_ROLL and |d pitch| / HALF_PITCH (ties: the nearest in
  time). It is taken only when that is at most 1, that is within half the limits within which the head counts
  as still for an expression (turn 0.15, roll 8 degrees, pitch 0.15). Otherwise the sample is left out.
"""

import argparse
import json
import math
import os
import statistics
import sys

LIPS_SHUT = 0.03
MOUTH_REST = 1.2
EYES_OPEN = 0.7
HALF_TURN, HALF_ROLL, HALF_PITCH = 0.075, 4.0, 0.075

# The expression frames whose holds are judged apart as a third set: (name, video of face-video-2, frame, kind,
# person). The frames of the first two sets of the persons held out of the choice (their labels stand), and new
# ones, each labelled by eye from the frame before any replay of it.
EXPRESSION_FRAMES = [
    # Frames of the first two sets.
    ("biden smile 84", "fantasyportrait_biden_reacting.mp4", 84, "right", "biden"),
    ("biden smile 66", "fantasyportrait_biden_reacting.mp4", 66, "right", "biden"),
    ("aoc mouth 40", "sadtalker_aoc_talking.mp4", 40, "left", "aoc"),
    ("aoc mouth 120", "sadtalker_aoc_talking.mp4", 120, "left", "aoc"),
    ("aoc smile 36", "sadtalker_aoc_talking.mp4", 36, "right", "aoc"),
    ("xpman smile 32", "xportrait_xpman_reacting.mp4", 32, "right", "xpman"),
    ("xpman smile 51", "xportrait_xpman_reacting.mp4", 51, "right", "xpman"),
    ("xpman mouth 9", "xportrait_xpman_reacting.mp4", 9, "left", "xpman"),
    ("katiehill smile 20", "sadtalker_katiehill_talking.mp4", 20, "right", "katiehill"),
    ("katiehill smile 100", "sadtalker_katiehill_talking.mp4", 100, "right", "katiehill"),
    ("katiehill smile 198", "sadtalker_katiehill_talking.mp4", 198, "right", "katiehill"),
    ("katiehill mouth 168", "sadtalker_katiehill_talking.mp4", 168, "left", "katiehill"),
    ("redhead smile 40", "lia_redhead_talking.mp4", 40, "right", "redhead"),
    ("redhead smile 10", "lia_redhead_talking.mp4", 10, "right", "redhead"),
    ("jackiechan mouth 40", "tpsmm_jackiechan_talking.mp4", 40, "left", "jackiechan"),
    ("jackiechan mouth 88", "tpsmm_jackiechan_talking.mp4", 88, "left", "jackiechan"),
    ("swalwell mouth 10", "videoretalking_swalwell_talking.mp4", 10, "left", "swalwell"),
    ("swalwell mouth 24", "videoretalking_swalwell_talking.mp4", 24, "left", "swalwell"),
    ("tedlieu mouth 18", "edtalk_tedlieu_talking.mp4", 18, "left", "tedlieu"),
    ("tedlieu mouth 147", "edtalk_tedlieu_talking.mp4", 147, "left", "tedlieu"),
    ("mcguinness mouth 90", "videoretalking_mcguinness_talking.mp4", 90, "left", "mcguinness"),
    ("mcguinness mouth 36", "videoretalking_mcguinness_talking.mp4", 36, "left", "mcguinness"),
    ("mcguinness smile 104", "videoretalking_mcguinness_talking.mp4", 104, "right", "mcguinness"),
    # New, seen frame by frame. Left out: xpman 25 (eyes squeezed shut over bared teeth: a grimace), tedlieu 91
    # (eyes half shut mid-word), mcguinness 98 and 110 (a slight smile while talking), wolfganglanger (crying,
    # hands over the face) and the actress of dagan (no clear one).
    # 55: broad smile over the upper teeth, the corners drawn up, cheeks raised, near frontal; 76: the same smile,
    # the head turned to three-quarter view.
    ("biden smile 55", "fantasyportrait_biden_reacting.mp4", 55, "right", "biden"),
    ("biden smile 76", "fantasyportrait_biden_reacting.mp4", 76, "right", "biden"),
    # 0: lips well apart over both rows of teeth, the corners not drawn out; 65 and 189: a round open mouth, the
    # lips apart over the dark inside, frontal.
    ("aoc mouth 0", "sadtalker_aoc_talking.mp4", 0, "left", "aoc"),
    ("aoc mouth 65", "sadtalker_aoc_talking.mp4", 65, "left", "aoc"),
    ("aoc mouth 189", "sadtalker_aoc_talking.mp4", 189, "left", "aoc"),
    # 28: broad smile over both rows of teeth, the corners drawn out; 45: smile over the upper teeth, the corners
    # drawn up; 67: broad smile over the teeth, the brows raised; 145: lips apart over the upper teeth and the dark
    # inside, the corners not drawn out.
    ("katiehill smile 28", "sadtalker_katiehill_talking.mp4", 28, "right", "katiehill"),
    ("katiehill smile 45", "sadtalker_katiehill_talking.mp4", 45, "right", "katiehill"),
    ("katiehill smile 67", "sadtalker_katiehill_talking.mp4", 67, "right", "katiehill"),
    ("katiehill mouth 145", "sadtalker_katiehill_talking.mp4", 145, "left", "katiehill"),
    # 19: smile over the upper teeth, the corners drawn out, three-quarter view.
    ("redhead smile 19", "lia_redhead_talking.mp4", 19, "right", "redhead"),
    # 160: a broad closed-lip smile, the corners drawn wide and up, cheeks raised, eyes open.
    ("jackiechan smile 160", "tpsmm_jackiechan_talking.mp4", 160, "right", "jackiechan"),
]


def measures(entry, width, height):
    """The frame's pose, lips and eyes (module docstring), or None without a face."""
    if not entry["faces"]:
        return None
    lm = entry["faces"][0]["landmarks"]

    def p(i):
        return (lm[i][0] * width, lm[i][1] * height)

    def mid(a, b):
        return ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2)

    left, right = mid(p(33), p(133)), mid(p(362), p(263))
    ux, uy = right[0] - left[0], right[1] - left[1]
    eyes = math.hypot(ux, uy)
    to_left, to_right = math.dist(p(1), p(234)), math.dist(p(1), p(454))
    if eyes <= 0 or to_left <= 0 or to_right <= 0:
        return None
    corners = [p(33), p(133), p(362), p(263)]
    cx, cy = sum(c[0] for c in corners) / 4, sum(c[1] for c in corners) / 4
    nose = ((p(2)[0] - cx) * -uy + (p(2)[1] - cy) * ux) / eyes
    lips = statistics.mean(math.dist(p(a), p(b)) for a, b in ((13, 14), (82, 87), (312, 317))) / eyes

    def eye(lids, a, b):
        return statistics.mean(math.dist(p(u), p(d)) for u, d in lids) / max(1e-9, math.dist(p(a), p(b)))

    return {
        "turn": 2 * math.tanh(math.log(to_left / to_right) / 2),
        "roll": math.degrees(math.atan2(uy, ux)),
        "pitch": math.log(nose / eyes) if nose > 0 else 0.0,
        "lips": lips,
        "mouth": math.dist(p(61), p(291)) / eyes,
        "eye_left": eye(((159, 145), (158, 153), (160, 144)), 33, 133),
        "eye_right": eye(((386, 374), (385, 380), (387, 373)), 362, 263),
    }


def sizes_of(media):
    """Each clip's frame size, from the media folder's manifest.tsv (its "resolution" column, WxH)."""
    with open(os.path.join(media, "manifest.tsv")) as f:
        lines = f.read().splitlines()
    head = lines[0].split("\t")
    out = {}
    for line in lines[1:]:
        cells = dict(zip(head, line.split("\t")))
        w, h = cells["resolution"].split("x")
        out[cells["file"]] = (int(w), int(h))
    return out


def clip_rows(references, video, size):
    with open(os.path.join(references, video + ".json")) as f:
        entries = json.load(f)
    rows = {}
    for e in entries:
        rows[e["frame"]] = measures(e, *size)
    return rows


def candidates(rows):
    """The frames with the lips shut, the corners at rest and both eyes open (module docstring)."""
    seen = [r for r in rows.values() if r]
    left = statistics.median(r["eye_left"] for r in seen)
    right = statistics.median(r["eye_right"] for r in seen)
    mouths = sorted(r["mouth"] for r in seen)
    mouth10 = mouths[int(0.1 * (len(mouths) - 1))]
    return [f for f, r in sorted(rows.items())
            if r and r["lips"] <= LIPS_SHUT and r["mouth"] <= MOUTH_REST * mouth10 and
            r["eye_left"] >= EYES_OPEN * left and r["eye_right"] >= EYES_OPEN * right]


def distance(a, b):
    return max(abs(a["turn"] - b["turn"]) / HALF_TURN, abs(a["roll"] - b["roll"]) / HALF_ROLL,
               abs(a["pitch"] - b["pitch"]) / HALF_PITCH)


def pick(rows, frame):
    """(neutral frame or None, its distance, why none)."""
    own = rows.get(frame)
    if own is None:
        return None, None, "no face in the expression frame"
    pool = candidates(rows)
    if not pool:
        return None, None, "no frame with the lips shut and the eyes open"
    best = min(pool, key=lambda f: (distance(rows[f], own), abs(f - frame)))
    d = distance(rows[best], own)
    if d > 1.0:
        return None, d, "the nearest lips-shut eyes-open frame is outside half the still-head limits"
    return best, d, None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--references", required=True)
    ap.add_argument("--media", required=True, help="the clips' folder (face-video-2/): its manifest gives their sizes")
    ap.add_argument("--frames", action="store_true", help="every frame's measures instead")
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    if not os.path.isdir(args.references):
        sys.exit(f"no Face Mesh references in {args.references}")
    sizes = sizes_of(args.media)
    clips = {}
    for name, video, frame, kind, person in EXPRESSION_FRAMES:
        if args.only not in name:
            continue
        if video not in clips:
            clips[video] = clip_rows(args.references, video, sizes[video])
        rows = clips[video]
        if args.frames:
            continue
        neutral, d, why = pick(rows, frame)
        out = {"name": name, "video": video, "frame": frame, "kind": kind, "person": person, "neutral": neutral,
               "distance": None if d is None else round(d, 3)}
        if neutral is not None:
            out["pose_difference"] = {k: round(rows[frame][k] - rows[neutral][k], 3) for k in ("turn", "roll", "pitch")}
            out["neutral_lips"] = round(rows[neutral]["lips"], 3)
        if why:
            out["left_out"] = why
        print(json.dumps(out), flush=True)
    if args.frames:
        for video, rows in clips.items():
            for f, r in sorted(rows.items()):
                print(json.dumps({"video": video, "frame": f, **({k: round(v, 4) for k, v in r.items()} if r else {})}))


if __name__ == "__main__":
    main()
