#!/usr/bin/env python3
"""How far an open mouth moves the head's pose read from the 68 points, for the pose the expression plateau's
still-head and away tests read and for poses from the points the mouth should leave alone, against MediaPipe Face
Mesh's pose of the same frames.

    tools/figures/pose_vs_mesh.py --media DIR --references DIR [--replay BIN] [--data DIR] [--cache DIR]
                                  [--clip-tool BIN] [--jobs N] [--holds choice|held-out|all|none]

Replays in "head_mouse" (lockstep, kept in --cache as plateau_pose_sweep.py keeps them) each video of --media that
has Face Mesh's landmarks in --references (references/face/ of the shared fixtures), and reads per frame, from the
replay's 68 points, the candidate poses of CANDIDATES: the jaw's turn (d(30, 1) / d(30, 15), what ships) and the
nose base's pitch, the bridge's (28, 29) turn and pitch, and poses fitted to the eye corners and the nose line
only (27-30: the tip's offset, a least-squares slope over the nose line's depth in front of the eye corners of a
generic face, the tip's and 29's depth below the eye line, and the tip's, the bridge's and the eyes' depth below the
face's sides at the temples, 0 and 16, or the cheeks, 1 and 15). Face Mesh's turn and pitch are face_neutrals.py's.
The videos' frame sizes are ffprobe's, or without ffprobe those of a first frame written by --clip-tool.

Per candidate (turn or pitch), over all frames with both: its slope on Face Mesh's (per clip centred, pooled,
together with the lips' opening), and then in Face Mesh's units: the pull of the lips' opening (per clip, the
slope on Face Mesh's lips times the clip's range of them: how far the mouth moves the pose over the clip; median
and largest over the clips), the spread of what neither explains, and the median and p95 of the step from frame to
frame. --holds: also, for the made holds of face_figures.HELD_CASES of those persons, the change of each candidate
from the neutral frames to the expression frames (medians), in Face Mesh's units by the slopes above. Developer
tool: it reads the shared references and media, no test does.
"""

import argparse
import concurrent.futures
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import face_figures as ff  # noqa: E402
import face_neutrals as fn  # noqa: E402
import plateau_pose_sweep as ps  # noqa: E402
from figures_common import ROOT  # noqa: E402

# Depth of the nose line's points in front of the eye corners (27 to 30, generic face, cm).
NOSE_DEPTH = {27: 0.55, 28: 1.3, 29: 2.0, 30: 2.75}


def eye_line(lm):
    """The eye centres (right, left) of the 68 points, their distance and the unit vector from right to left."""
    def mid(a, b):
        return ((lm[a][0] + lm[b][0]) / 2, (lm[a][1] + lm[b][1]) / 2)
    right, left = mid(36, 39), mid(42, 45)
    dx, dy = left[0] - right[0], left[1] - right[1]
    eyes = math.hypot(dx, dy)
    return right, left, eyes, dx / eyes, dy / eyes


def candidates(lm):
    """The candidate poses of one frame's 68 points (image pixels)."""
    right, left, eyes, ux, uy = eye_line(lm)
    ex = sum(lm[i][0] for i in (36, 39, 42, 45)) / 4
    ey = sum(lm[i][1] for i in (36, 39, 42, 45)) / 4

    def across(i):
        return ((lm[i][0] - ex) * ux + (lm[i][1] - ey) * uy) / eyes

    def down(i):
        return ((lm[i][0] - ex) * -uy + (lm[i][1] - ey) * ux) / eyes

    def log(v):
        return math.log(max(1e-6, v))
    return {
        "jaw turn": 2 * math.tanh(math.log(math.dist(lm[30], lm[1]) / math.dist(lm[30], lm[15])) / 2),
        "bridge turn": (across(28) + across(29)) / 2,
        "tip turn": across(30),
        "nose line fit turn": sum(k * across(i) for i, k in NOSE_DEPTH.items()) / sum(k * k for k in NOSE_DEPTH.values()),
        "nose base pitch": log(down(33)),
        "bridge pitch": log((down(28) + down(29)) / 2),
        "tip pitch": log(down(30)),
        "tip and 29 pitch": log((down(29) + down(30)) / 2),
        # The nose line's depth below the face's sides at the temples (0, 16) and the cheeks (1, 15): the sides lie
        # behind the eyes, so a nod moves the nose against them further than against the eye line.
        "tip on temples pitch": down(30) - (down(0) + down(16)) / 2,
        "tip on cheeks pitch": down(30) - (down(1) + down(15)) / 2,
        "bridge on temples pitch": (down(28) + down(29)) / 2 - (down(0) + down(16)) / 2,
        "bridge on cheeks pitch": (down(28) + down(29)) / 2 - (down(1) + down(15)) / 2,
        "eyes on temples pitch": -(down(0) + down(16)) / 2,
        "eyes on cheeks pitch": -(down(1) + down(15)) / 2,
    }


def frames_of(path, read=candidates):
    """(source frame, read(68 points)) of each frame of a cached replay with a face."""
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith('{"frame"'):
                fr = json.loads(line)
                if fr.get("head"):
                    out.append((fr["source_frame"], read(fr["head"]["landmarks"])))
    return out


def replayed_clips(doc, holds):
    """The command line of a tool of this kind and its videos' cached replays: (args, cache_args, {video: path})."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--media", required=True)
    ap.add_argument("--references", required=True)
    ap.add_argument("--data", default=os.path.join(ROOT, "data"))
    ap.add_argument("--replay", default=os.path.join(ROOT, "build", "tools", "replay", "replay"))
    ap.add_argument("--clip-tool", default=os.path.join(ROOT, "build", "tools", "clip_tool", "clip_tool"))
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "plateau_pose_sweep"))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--holds", default=holds, choices=["choice", "held-out", "all", "none"])
    args = ap.parse_args()
    if not os.path.isdir(args.references):
        sys.exit(f"no Face Mesh references in {args.references}: this tool compares with them")
    os.makedirs(args.cache, exist_ok=True)
    cache_args = types.SimpleNamespace(cache=args.cache, replay=args.replay, data=args.data)
    folder = os.path.basename(os.path.normpath(args.media))
    videos = sorted(v for v in os.listdir(args.media) if os.path.exists(os.path.join(args.references, v + ".json")))
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        paths = dict(zip(videos, pool.map(lambda v: ps.cached_replay(cache_args, folder + "/" + v,
                                                                      os.path.join(args.media, v)), videos)))
    return args, cache_args, paths


def video_size(path, clip_tool=os.path.join(ROOT, "build", "tools", "clip_tool", "clip_tool")):
    """The video's frame size: ffprobe's, or without ffprobe that of its first frame as clip_tool writes it."""
    try:
        size = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=width,height", "-of", "csv=p=0", path],
                              capture_output=True, text=True, check=True).stdout.strip().split(",")
        return int(size[0]), int(size[1])
    except FileNotFoundError:
        pass
    with tempfile.TemporaryDirectory(prefix="pose_vs_mesh_size_") as work:
        subprocess.run([clip_tool, "hold", path, os.path.join(work, "f_%05d.png"), "--neutral", "0", "--expression",
                        "0", "--seconds", "0.04"], check=True, capture_output=True)
        with open(os.path.join(work, "f_00000.png"), "rb") as f:
            head = f.read(24)
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def made_holds(args, cache_args, read, prefix):
    """(name, person, neutral frames, expression frames) of each made hold of --holds, each frame read(68 points)."""
    wanted = ps.cases(args.holds)
    root = os.path.dirname(os.path.abspath(args.media))
    work = tempfile.mkdtemp(prefix=prefix)
    for name, source, kind, start, person in ff.HELD_CASES:
        if not source.startswith("hold:") or not wanted(person, name):
            continue
        _, video, n, m = source.split(":")
        key = "hold_" + "_".join([os.path.basename(video), n, m])
        path = os.path.join(args.cache, key + ".jsonl")
        if not os.path.exists(path):
            held = ff.make_hold(args.clip_tool, os.path.join(root, video), int(n), int(m), tempfile.mkdtemp(dir=work))
            path = ps.cached_replay(cache_args, key, held)
        frames = frames_of(path, read)
        neutral = [c for f, c in frames if 30 <= f < 60]
        expression = [c for f, c in frames if 70 <= f < 120]
        if len(neutral) >= 10 and len(expression) >= 10:
            yield name, person, neutral, expression


def fit(rows, name, part):
    """Pooled slope of the candidate on Face Mesh's pose and on its lips' opening, each clip centred."""
    sxx = sll = sxl = sxy = sly = 0.0
    for clip in rows.values():
        mx = statistics.mean(m[part] for m, _ in clip)
        my = statistics.mean(c[name] for _, c in clip)
        ml = statistics.mean(m["lips"] for m, _ in clip)
        for m, c in clip:
            x, y, l_ = m[part] - mx, c[name] - my, m["lips"] - ml
            sxx += x * x
            sll += l_ * l_
            sxl += x * l_
            sxy += x * y
            sly += l_ * y
    det = sxx * sll - sxl * sxl
    return (sxy * sll - sly * sxl) / det, (sly * sxx - sxy * sxl) / det


def clip_pull(clip, name, part, slope):
    """The lips' pull on the candidate over the clip's range of them, in Face Mesh's units."""
    mx = statistics.mean(m[part] for m, _ in clip)
    my = statistics.mean(c[name] for _, c in clip)
    ml = statistics.mean(m["lips"] for m, _ in clip)
    xs = [m[part] - mx for m, _ in clip]
    ys = [c[name] - my for _, c in clip]
    ls = [m["lips"] - ml for m, _ in clip]
    sxx, sll = sum(x * x for x in xs), sum(v * v for v in ls)
    sxl = sum(x * v for x, v in zip(xs, ls))
    sxy, sly = sum(x * y for x, y in zip(xs, ys)), sum(v * y for v, y in zip(ls, ys))
    det = sxx * sll - sxl * sxl
    if det <= 0 or sll < 1e-6:
        return None
    k = (sly * sxx - sxy * sxl) / det
    return abs(k / slope) * (max(ls) - min(ls))


def main():
    args, cache_args, paths = replayed_clips(__doc__, "choice")
    rows = {}
    for v in paths:
        mesh = fn.clip_rows(args.references, v, video_size(os.path.join(args.media, v), args.clip_tool))
        clip = [(mesh[f], c) for f, c in frames_of(paths[v]) if mesh.get(f)]
        if len(clip) > 20:
            rows[v] = clip
    if not rows:
        sys.exit("no clip with both the replay's face and Face Mesh's")
    names = list(next(iter(rows.values()))[0][1])
    slopes = {}
    print("{} clips with Face Mesh's landmarks".format(len(rows)))
    for name in names:
        part = "turn" if name.endswith("turn") else "pitch"
        slope, lips = fit(rows, name, part)
        slopes[name] = slope
        rest = []
        steps = []
        for clip in rows.values():
            mx = statistics.mean(m[part] for m, _ in clip)
            my = statistics.mean(c[name] for _, c in clip)
            ml = statistics.mean(m["lips"] for m, _ in clip)
            rest += [(c[name] - my - slope * (m[part] - mx) - lips * (m["lips"] - ml)) / slope for m, c in clip]
            steps += [abs(clip[i][1][name] - clip[i - 1][1][name]) / abs(slope) for i in range(1, len(clip))]
        pulls = [p for p in (clip_pull(c, name, part, slope) for c in rows.values()) if p is not None]
        steps.sort()
        print(json.dumps({"candidate": name, "slope": round(slope, 3),
                          "lips_pull_median": round(statistics.median(pulls), 3), "lips_pull_max": round(max(pulls), 3),
                          "unexplained_sd": round(statistics.pstdev(rest), 4),
                          "step_median": round(statistics.median(steps), 4),
                          "step_p95": round(steps[int(0.95 * (len(steps) - 1))], 4)}))
    if args.holds == "none":
        return
    for name, person, neutral, expression in made_holds(args, cache_args, candidates, "pose_vs_mesh_"):
        print(json.dumps({"hold": name, "person": person, "change_in_face_mesh_units": {
            c: round((statistics.median(e[c] for e in expression) - statistics.median(x[c] for x in neutral)) /
                     slopes[c], 3) for c in names}}))


if __name__ == "__main__":
    main()
