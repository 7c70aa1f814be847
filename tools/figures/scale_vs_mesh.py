#!/usr/bin/env python3
"""Which length of the replay's 68 points the expression measures' heights may be divided by: how steady each is on
the face-video clips against MediaPipe Face Mesh's eye-corner distance in 3D, and how far an open mouth moves it.

    tools/figures/scale_vs_mesh.py --media DIR --references DIR [--replay BIN] [--data DIR] [--cache DIR]
                                   [--clip-tool BIN] [--jobs N] [--holds choice|held-out|all|none]

Replays in "head_mouse" (lockstep, kept in --cache as plateau_pose_sweep.py keeps them) each video of --media with
Face Mesh's landmarks in --references, and reads per frame the candidate lengths of LENGTHS: the eye line to the
nose base (33), the eye centres' and the outer eye corners' distances, the eye line to the nose tip (30) and to the
nose line (27-30), and two geometric means. Each is taken as the logarithm of it over Face Mesh's distance of the
outer eye corners in 3D (points 33 and 263, x, y and z in pixels: a length a turn, a pitch and the mouth leave
alone), per clip centred, and fitted on Face Mesh's lips' opening, turn and pitch (face_neutrals.py's). One JSON
line per candidate: its slope on each, the lips' pull over each clip's range of them (median, largest), the spread
nothing explains and the step from frame to frame (median, p95), all in logarithms. With --holds, each made hold of
face_figures.HELD_CASES of those persons: the change of each length over the outer corners' distance from its
neutral to its expression frames (medians; 0 is a length the expression leaves alone). Then the choice persons'
median of the nose length over the outer corners' distance. Developer tool: it reads the shared references and
media, no test does.
"""

import json
import math
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import face_figures as ff  # noqa: E402
import face_neutrals as fn  # noqa: E402
import pose_vs_mesh as pm  # noqa: E402
from figures_common import ROOT  # noqa: E402


def lengths(lm):
    """The candidate lengths of one frame's 68 points (image pixels)."""
    right, left, eyes, ux, uy = pm.eye_line(lm)
    cx, cy = (right[0] + left[0]) / 2, (right[1] + left[1]) / 2

    def down(i):
        return max(1e-6, (lm[i][0] - cx) * -uy + (lm[i][1] - cy) * ux)
    return {"nose base 33": down(33), "eye centres": eyes, "outer corners": math.dist(lm[36], lm[45]),
            "tip 30": down(30), "nose line 27-30": sum(down(i) for i in (27, 28, 29, 30)) / 4,
            "eyes x tip": math.sqrt(eyes * down(30)), "eyes x nose base": math.sqrt(eyes * down(33))}


def mesh_corners(entry, width, height):
    a, b = entry["faces"][0]["landmarks"][33], entry["faces"][0]["landmarks"][263]
    return math.sqrt(((a[0] - b[0]) * width) ** 2 + ((a[1] - b[1]) * height) ** 2 + ((a[2] - b[2]) * width) ** 2)


def solve(m, b):
    """m x = b by Gauss-Jordan elimination (small systems)."""
    n = len(b)
    a = [row[:] + [b[i]] for i, row in enumerate(m)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(a[r][c]))
        a[c], a[p] = a[p], a[c]
        for r in range(n):
            if r != c:
                f = a[r][c] / a[c][c]
                a[r] = [x - f * y for x, y in zip(a[r], a[c])]
    return [a[i][n] / a[i][i] for i in range(n)]


def main():
    args, cache_args, paths = pm.replayed_clips(__doc__, "all")
    rows = {}
    ratios = []
    for v in paths:
        w, h = pm.video_size(os.path.join(args.media, v))
        with open(os.path.join(args.references, v + ".json")) as f:
            entries = {e["frame"]: e for e in json.load(f)}
        clip = []
        frames = pm.frames_of(paths[v], lengths)
        for frame, lens in frames:
            e = entries.get(frame)
            m = fn.measures(e, w, h) if e and e["faces"] else None
            if m:
                s = mesh_corners(e, w, h)
                clip.append((m, {k: math.log(x / s) for k, x in lens.items()}))
        if len(clip) > 20:
            rows[v] = clip
        if ff.person_of(args.media, v) in ff.CHOICE_PERSONS and frames:
            ratios.append(statistics.median(x["nose base 33"] / x["outer corners"] for _, x in frames))
    if not rows:
        sys.exit("no clip with both the replay's face and Face Mesh's")
    print("{} clips with Face Mesh's landmarks".format(len(rows)))
    for name in next(iter(rows.values()))[0][1]:
        xs, ys, steps, pulls = [], [], [], []
        for clip in rows.values():
            cols = [[m["lips"], m["turn"], m["pitch"]] for m, _ in clip]
            mu = [statistics.mean(c[k] for c in cols) for k in range(3)]
            my = statistics.mean(c[name] for _, c in clip)
            xs += [[c[k] - mu[k] for k in range(3)] for c in cols]
            ys += [c[name] - my for _, c in clip]
            steps += [abs(clip[i][1][name] - clip[i - 1][1][name]) for i in range(1, len(clip))]
        coef = solve([[sum(x[i] * x[j] for x in xs) for j in range(3)] for i in range(3)],
                     [sum(x[i] * y for x, y in zip(xs, ys)) for i in range(3)])
        rest = [y - sum(c * v for c, v in zip(coef, x)) for x, y in zip(xs, ys)]
        for clip in rows.values():
            lips = [m["lips"] for m, _ in clip]
            pulls.append(abs(coef[0]) * (max(lips) - min(lips)))
        steps.sort()
        print(json.dumps({"length": name, "per_lips": round(coef[0], 3), "per_turn": round(coef[1], 3),
                          "per_pitch": round(coef[2], 3), "lips_pull_median": round(statistics.median(pulls), 4),
                          "lips_pull_max": round(max(pulls), 4), "unexplained_sd": round(statistics.pstdev(rest), 4),
                          "step_median": round(statistics.median(steps), 4),
                          "step_p95": round(steps[int(0.95 * (len(steps) - 1))], 4)}))
    if args.holds != "none":
        for name, person, neutral, expression in pm.made_holds(args, cache_args, lengths, "scale_vs_mesh_"):
            def change(k):
                def over(x):
                    return math.log(x[k] / x["outer corners"])
                return round(statistics.median(map(over, expression)) - statistics.median(map(over, neutral)), 3)
            print(json.dumps({"hold": name, "person": person, "change_over_outer_corners": {
                k: change(k) for k in ("nose base 33", "eye centres", "tip 30", "nose line 27-30")}}))
    if ratios:
        print(json.dumps({"choice_nose_over_outer_corners": {"median": round(statistics.median(ratios), 3),
                                                             "min": round(min(ratios), 3),
                                                             "max": round(max(ratios), 3), "clips": len(ratios)}}))


if __name__ == "__main__":
    main()
