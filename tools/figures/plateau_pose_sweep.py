#!/usr/bin/env python3
"""Sweeps the pose the expression plateau's still-head and away tests read (FaceExpressions::Settings::pose:
the jaw's, the eyes' and nose bridge's, or both) and the bridge pose's limits, on the choice persons of
face_figures.py alone.

    tools/figures/plateau_pose_sweep.py --commands DIR[,DIR] [--replay BIN] [--sweep BIN] [--clip-tool BIN]
                                        [--cache DIR] [--jobs N] [--persons choice|held-out|all]

Replays once, in "head_mouse", each talking or reacting clip of the media folders and each held expression of
face_figures.HELD_CASES of the persons asked for (choice: face_figures.CHOICE_PERSONS and the first held set's
cases of them), keeps the replays' lines in --cache (replays already there are not made again), then runs
tools/expression_sweep over them for every setting of the grid and prints one JSON line per setting:
- talk_onsets: expressions that turned on in the talking and reacting clips (each a click or press in a head
  mode), with the clips;
- held_in_time: the held expressions whose own kind turned on within 1.2 s of the hold's start; held_wrong: other
  kinds on from the hold's start on, or anything on before it; held_missed and held_late (on after 1.2 s): the
  names.
A last line names the setting chosen by the rule of choose(). The replay's expressions go through the whole
program (the pose, the rest, the plateau) in the modes of face_figures.py; expression_sweep runs the head's rest
and the judgement alone on the replay's points, so that a setting is judged without a build.
"""

import argparse
import concurrent.futures
import itertools
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import face_figures as ff  # noqa: E402
from figures_common import ROOT  # noqa: E402

KINDS = {"left": "open_mouth", "right": "smiling", "double": "raise_eyebrow"}
FIRST_SET_NAMES = {c[0] for c in ff.HELD_CASES} - ff.SECOND_SET - ff.POSED_SET - ff.THIRD_SET
# The bridge's limits as shares of the jaw pose's (still turn 0.15, still pitch 0.1, away turn 0.15, away pitch
# 0.15), the turn's and the pitch's apart, and the frames of the bridge's median.
JAW = {"still_turn": 0.15, "still_pitch": 0.10, "away_turn": 0.15, "away_pitch": 0.15}
SHARES = [0.25, 0.375, 0.5, 0.5625, 0.625, 0.75, 0.875, 1.0, 1.25]
FRAMES = [3, 5, 7]


def cases(persons):
    def wanted(person, name):
        choice = person in ff.CHOICE_PERSONS
        if persons == "choice":
            return choice and (name is None or name in FIRST_SET_NAMES)
        if persons == "held-out":
            return not choice
        return True
    return wanted


def cached_replay(args, key, source, mode="head_mouse"):
    path = os.path.join(args.cache, key.replace("/", "_").replace(" ", "_").replace(",", "") + ".jsonl")
    if not os.path.exists(path):
        frames, summary = ff.replay_source(args.replay, args.data, source, mode)
        with open(path + ".part", "w") as f:
            for fr in frames:
                f.write(json.dumps(fr) + "\n")
            f.write(json.dumps({"summary": summary}) + "\n")
        os.replace(path + ".part", path)
    return path


def sweep(args, files, setting):
    cmd = [args.sweep, "--pose", setting["pose"], "--bridge-frames", str(setting["frames"])]
    for k, v in setting.items():
        if k.startswith("bridge_"):
            cmd += ["--" + k.replace("_", "-"), "%.4f" % v]
    out = subprocess.run(cmd + files, capture_output=True, text=True, check=True)
    return {json.loads(line)["file"]: json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")}


def fps_of(path, cache={}):
    if path not in cache:
        cache[path] = 30.0
        with open(path) as f:
            for line in f:
                if line.startswith('{"summary"'):
                    cache[path] = json.loads(line)["summary"].get("source_fps") or 30.0
    return cache[path]


def judge(result, talk, held):
    onsets = []
    for path in talk:
        r = result[path]
        n = sum(len(r[k]) for k in KINDS.values())
        if n:
            onsets.append((os.path.basename(path), {k: [on for on, _ in r[k]] for k in KINDS.values() if r[k]}))
    in_time, wrong, missed = [], [], []
    for name, (path, kind, (start, end), hold) in held.items():
        # As face_figures.py counts a held expression's clicks: its own kind's first within [start - 0.1 s,
        # start + 1.2 s]; any other up to the end + 0.1 s, and before the start (a made hold: from its beginning,
        # a video: within the second before).
        fps = fps_of(path)
        r = result[path]
        first = None
        for k, expr in KINDS.items():
            for on, _ in r[expr]:
                t = (on - start) / fps
                if t < -0.1:
                    if hold or t > -1.0:
                        wrong.append((name, expr, on))
                elif t > (end - start) / fps + 0.1:
                    continue
                elif k in kind.split("|") and first is None:
                    first = t
                else:
                    wrong.append((name, expr, on))
        if first is None:
            missed.append(name)
        elif first <= 1.2 + 1e-9:
            in_time.append(name)
    return {"talk_onsets": sum(sum(len(v) for v in o[1].values()) for o in onsets), "talk_clips": onsets,
            "held_in_time": len(in_time), "held": len(held), "held_wrong": wrong, "held_missed": sorted(missed),
            "held_late": sorted(set(held) - set(in_time) - set(missed))}


def choose(rows):
    """No onset on talk, no wrong click, the most held expressions in time; among those the widest bridge limits
    that keep a margin: the settings one step wider in the turn's share, and one step wider in the pitch's, are
    clean too (no onset on talk, no wrong click; the grid's widest step has no margin beyond it). Ties: the larger
    product of the shares, then the fewest median frames, then both poses before the bridge's alone."""
    def clean(r):
        return r["talk_onsets"] == 0 and not r["held_wrong"]
    by = {(r["setting"]["pose"], r["setting"]["frames"], r["setting"]["turn_share"], r["setting"]["pitch_share"]): r
          for r in rows}

    def wider(share):
        i = SHARES.index(share)
        return SHARES[i + 1] if i + 1 < len(SHARES) else None

    def margin(r):
        s = r["setting"]
        t, p = wider(s["turn_share"]), wider(s["pitch_share"])
        return t is not None and p is not None and clean(by[(s["pose"], s["frames"], t, s["pitch_share"])]) and \
            clean(by[(s["pose"], s["frames"], s["turn_share"], p)])
    ok = [r for r in rows if clean(r) and r["setting"]["pose"] != "jaw" and margin(r)]
    if not ok:
        return None
    best = max(r["held_in_time"] for r in ok)
    ok = [r for r in ok if r["held_in_time"] == best]
    return max(ok, key=lambda r: (r["setting"]["turn_share"] * r["setting"]["pitch_share"], -r["setting"]["frames"],
                                  r["setting"]["pose"] == "both"))


def add_replay_arguments(ap):
    """The data, the binaries, the replays' cache and the jobs, as this script and hold_misses.py take them."""
    ap.add_argument("--data", default=os.path.join(ROOT, "data"))
    ap.add_argument("--replay", default=os.path.join(ROOT, "build", "tools", "replay", "replay"))
    ap.add_argument("--sweep", default=os.path.join(ROOT, "build", "tools", "expression_sweep", "expression_sweep"))
    ap.add_argument("--clip-tool", default=os.path.join(ROOT, "build", "tools", "clip_tool", "clip_tool"))
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "plateau_pose_sweep"))
    ap.add_argument("--jobs", type=int, default=4)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--commands", required=True, help="comma-separated media folders (face-video, face-video-2)")
    add_replay_arguments(ap)
    ap.add_argument("--persons", default="choice", choices=["choice", "held-out", "all"])
    args = ap.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    wanted = cases(args.persons)
    media = [m for m in args.commands.split(",") if m]
    root = os.path.dirname(os.path.abspath(media[0]))
    talk_sources, held_sources = {}, {}
    for folder in media:
        for clip in sorted(os.listdir(folder)):
            if not clip.endswith(".mp4"):
                continue
            if not (os.path.exists(os.path.join(folder, "manifest.tsv")) or ff.role_of(clip) == "talk"):
                continue
            if wanted(ff.person_of(folder, clip), None):
                talk_sources[os.path.basename(folder) + "/" + clip] = os.path.join(folder, clip)
    work = tempfile.mkdtemp(prefix="plateau_holds_")
    starts = {}
    for name, source, kind, start, person in ff.HELD_CASES:
        if not wanted(person, name):
            continue
        if source.startswith("hold:"):
            _, video, n, m = source.split(":")
            path = os.path.join(args.cache, "hold_" + "_".join([os.path.basename(video), n, m]) + ".jsonl")
            if not os.path.exists(path):
                source = ff.make_hold(args.clip_tool, os.path.join(root, video), int(n), int(m),
                                      tempfile.mkdtemp(dir=work))
            start = (int(ff.HOLD_SECONDS * 30), int(2 * ff.HOLD_SECONDS * 30) - 1)
            key = "hold_" + "_".join([os.path.basename(video), n, m])
        else:
            key = source
            source = os.path.join(root, source)
        held_sources[name] = (key, source, kind, start, source.startswith("hold:") or os.path.isdir(source))
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        talk_jobs = {k: pool.submit(cached_replay, args, k, s) for k, s in talk_sources.items()}
        held_jobs = {n: pool.submit(cached_replay, args, k, s) for n, (k, s, _, _, _) in held_sources.items()}
        talk = [j.result() for j in talk_jobs.values()]
        held = {n: (j.result(), *held_sources[n][2:]) for n, j in held_jobs.items()}
    files = talk + [h[0] for h in held.values()]
    settings = [{"pose": "jaw", "frames": 3, "turn_share": 1.0, "pitch_share": 1.0}]
    for pose, ts, ps, frames in itertools.product(["bridge", "both"], SHARES, SHARES, FRAMES):
        settings.append({"pose": pose, "frames": frames, "turn_share": ts, "pitch_share": ps})
    rows = []
    for s in settings:
        s.update({"bridge_still_turn": JAW["still_turn"] * s["turn_share"],
                  "bridge_away_turn": JAW["away_turn"] * s["turn_share"],
                  "bridge_still_pitch": JAW["still_pitch"] * s["pitch_share"],
                  "bridge_away_pitch": JAW["away_pitch"] * s["pitch_share"]})
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda s: sweep(args, files, s), settings))
    for s, result in zip(settings, results):
        row = {"setting": s, **judge(result, talk, held)}
        rows.append(row)
        print(json.dumps(row), flush=True)
    print(json.dumps({"persons": args.persons, "talk_clips": len(talk), "held": len(held),
                      "chosen": choose(rows)}))


if __name__ == "__main__":
    main()
