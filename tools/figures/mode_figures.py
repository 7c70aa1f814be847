#!/usr/bin/env python3
"""What each tracking mode costs at a camera's pace: replays clips through the whole program
(replay --realtime --fps 30 --view headless --no-frames, shipped settings) and prints, per mode and clip,
the cores used, the model stage's median and p95 per frame, the share of the camera's frames
processed after the first frame (the start loads the mode's models while the camera plays on) and the
time from the start to the end of that frame, with the CPU model and the load average.

    tools/figures/mode_figures.py [--replay PATH] [--data DIR] [--media DIR] [--runs N] [--only TEXT] [--seconds S]
                          [--no-first-contact] [--stages] [--slow-frames]

--replay: the replay program (default build/tools/replay/replay); --data: the data folder (default:
the repository's data); --media: a folder laid out as tests/fixtures (hand/, head/, body/; the default);
--runs: replays per row (default 3); --only: rows whose mode or case contains TEXT; --seconds: camera
time per replay (default 10: short clips are looped).
--stages: after the table, where each row's model time goes: per stage (crop and warp, each model,
post-processing, landmarks to primitives, gestures and events, handlers, waiting for threads, view) its
mean, median and p95 per frame (zero on frames it does not run on; stages on several threads add up,
so they may sum to more than the model time), the share of frames it ran on, and its mean on the slowest
frames (model time at or above the p95) against the others, with the page faults and context switches
per frame; the runs of a row pooled (means averaged, medians and p95 as a span). The model runtime's
pools add their jobs per frame, the jobs that had to wake sleeping workers, the share of the jobs'
items the callers ran from the workers' shares (workers that came late or not at all), and the time
the callers waited for workers still inside a finished job or for another caller's job on a shared
pool (these waits lie inside the model stages).
--slow-frames (a replay with --frame-stages): the slowest 5 % of each row's frames sorted by cause: the
stage that took the most beyond its median on the other frames ("search frame" when it is the palm,
face or pose search on frames where that search runs, "no stage stands out" when none took a tenth of
the frame's excess), with the shares of those frames that waited for late pool workers, woke more
workers, ran the workers' share on the caller, met an involuntary context switch or 50 page faults
beyond the others' median.
"nobody" rows play a dark, empty room (grey level 20 with a camera's noise of 12 levels, new on every
frame), "two faces" 150 copies of a picture of two faces.
A second table gives the first contact: a clip after 15 s of that dark room (replay --lead-in 15; runs
whose start-up left less than 5 s of it are left out and counted), and the
frames from the first frame where the mode finds the face, hand or person in the clip on its own (a
lockstep replay) to the first frame where it found it after the dark room, in frames and seconds at
30 fps (the result of that frame comes a model stage later), with the model stage's p95 of that replay.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

from figures_common import ROOT  # noqa: E402

# (mode, case, clip under --media, or a generated folder: "noise" or "repeat:PICTURE")
ROWS = [
    ("hand_mouse", "one hand", "hand/mediapipe_open_hand_palm_up_reaching_640x360.mp4"),
    ("hand_mouse", "one hand", "hand/asl_yes_raised_fist_nodding_640x480.mkv"),
    ("hand_mouse", "two hands", "hand/asl_want_two_open_palms_up_640x480.mkv"),
    ("hand_mouse", "nobody", "noise"),
    ("hand_idle", "nobody", "noise"),
    ("head_mouse", "one face", "head/liveportrait_d0_man_smile_eyes_512x512.mp4"),
    ("head_mouse", "one face", "head/intel_head_pose_female_turning_head_480x270.mp4"),
    ("head_mouse", "two faces", "repeat:head/mediapipe_two_children_faces_1280x853.jpeg"),
    ("head_mouse", "nobody", "noise"),
    ("eye_gaze", "one face", "head/liveportrait_d0_man_smile_eyes_512x512.mp4"),
    ("eye_gaze", "one face", "head/intel_head_pose_female_turning_head_480x270.mp4"),
    ("eye_gaze", "nobody", "noise"),
    ("eye_grid", "one face", "head/liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4"),
    ("eye_grid", "nobody", "noise"),
    ("body_exercise", "one person", "body/tfjs_pexels_woman_squats_frontal_fullbody_720x1280.mp4"),
    ("body_exercise", "one person", "body/sports2d_man_2_jumping_jacks_f0-79_crop_15fps_412x360.mp4"),
    ("body_exercise", "nobody", "noise"),
]
FRAMES = 150  # generated folders: 5 s at 30 fps

# First contact: (mode, clip under --media, what the frame lines show when the mode found it)
FIRST_CONTACT = [
    ("hand_mouse", "hand/mediapipe_open_hand_palm_up_reaching_640x360.mp4", "hands"),
    ("head_mouse", "head/liveportrait_d0_man_smile_eyes_512x512.mp4", "head"),
    ("head_mouse", "head/intel_head_pose_female_turning_head_480x270.mp4", "head"),
    ("eye_gaze", "head/liveportrait_d0_man_smile_eyes_512x512.mp4", "eye"),
    ("eye_grid", "head/liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4", "eye"),
    ("body_exercise", "body/tfjs_pexels_woman_squats_frontal_fullbody_720x1280.mp4", "body"),
]
# Seconds of the dark room before the clip: the start (loading the mode's models) plays on while the
# camera runs, so a run counts only when at least NOBODY_SECONDS of the dark room were processed.
LEAD_IN = 15.0
NOBODY_SECONDS = 5.0


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def noise_folder(tmp):
    # A dark, empty room: each frame a different stretch of one pool of noise, so no two are alike.
    folder = os.path.join(tmp, "noise")
    if not os.path.isdir(folder):
        os.makedirs(folder)
        rng = random.Random(7)
        w, h = 640, 480
        size, spread = w * h * 3, 100003
        pool = bytes(max(0, min(255, round(rng.gauss(20, 12)))) for _ in range(size + spread))
        for i in range(FRAMES):
            start = rng.randrange(spread)
            with open(os.path.join(folder, "%04d.ppm" % i), "wb") as f:
                f.write(b"P6 %d %d 255\n" % (w, h))
                f.write(pool[start:start + size])
    return folder


def repeat_folder(tmp, picture):
    folder = os.path.join(tmp, "repeat_" + os.path.basename(picture))
    if not os.path.isdir(folder):
        os.makedirs(folder)
        ext = os.path.splitext(picture)[1]
        for i in range(FRAMES):
            os.symlink(os.path.abspath(picture), os.path.join(folder, "%04d%s" % (i, ext)))
    return folder


def replay(args, mode, source):
    # Looped far beyond the time wanted, and cut after that many frames' time.
    cmd = [args.replay, "--data", args.data, "--mode", mode, "--realtime", "--fps", "30", "--view", "headless",
           "--no-frames", "--loop", "1000", "--max-frames", str(int(args.seconds * 30))]
    cmd += ["--images", source] if os.path.isdir(source) else ["--video", source]
    if args.slow_frames:
        cmd.append("--frame-stages")
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = [l for l in run.stdout.splitlines() if l.startswith("{")]
    if run.returncode != 0 or not lines:
        sys.exit("replay failed (%d) for %s %s:\n%s" % (run.returncode, mode, source, run.stderr[-2000:]))
    summary = json.loads(lines[-1])["summary"]
    stages = summary.get("frame_stages", {})
    # The share after the first frame: the start loads the mode's models while the camera plays on.
    after = summary["after_first_frame"]
    return {
        "cores": summary["cpu"]["cores"],
        "median": summary["stages_ms"]["model"]["median"],
        "p95": summary["stages_ms"]["model"]["p95"],
        "frames": after["frames"],
        "source": after["source_frames_played"],
        "first_ms": summary["first_frame_ms"],
        "stages": stages,
        "frame_stages": summary.get("frame_stages_per_frame", []),
    }


def first_found(args, mode, clip, key, lead_in, realtime):
    # The first frame of the clip (index in the clip) where the mode found `key`, and the model's p95.
    cmd = [args.replay, "--data", args.data, "--mode", mode, "--view", "headless", "--video", clip]
    if realtime:
        cmd += ["--realtime", "--fps", "30", "--lead-in", str(lead_in)]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = [json.loads(l) for l in run.stdout.splitlines() if l.startswith("{")]
    if run.returncode != 0 or not lines or "summary" not in lines[-1]:
        sys.exit("replay failed (%d) for %s %s:\n%s" % (run.returncode, mode, clip, run.stderr[-2000:]))
    summary = lines[-1]["summary"]
    lead = summary.get("lead_in_frames", 0)
    if lead > 0 and len(lines) > 1 and lines[0].get("source_frame", 0) > lead - NOBODY_SECONDS * 30:
        return "start-up", summary["stages_ms"]["model"]["p95"]
    for line in lines[:-1]:
        if line.get("source_frame", -1) >= lead and line.get(key):
            return line["source_frame"] - lead, summary["stages_ms"]["model"]["p95"]
    return None, summary["stages_ms"]["model"]["p95"]


def first_contact(args):
    print()
    print("First contact after at least %.0f s of a dark, empty room (replay --realtime --fps 30 --lead-in %.0f):" %
          (NOBODY_SECONDS, LEAD_IN))
    print("| mode, clip | found after frames | seconds | model ms p95 |")
    print("|---|---|---|---|")
    for mode, clip, key in FIRST_CONTACT:
        if args.only and args.only not in mode and args.only not in clip:
            continue
        path = os.path.join(args.media, clip)
        if not os.path.exists(path):
            print("| %s, %s | missing | | |" % (mode, path))
            continue
        alone, _ = first_found(args, mode, path, key, 0, False)
        if alone is None:
            print("| %s, %s | not found in the clip alone | | |" % (mode, os.path.basename(clip)))
            continue
        late, p95, overran = [], [], 0
        for _ in range(args.runs):
            found, p = first_found(args, mode, path, key, LEAD_IN, True)
            if found == "start-up":
                overran += 1  # the start took so long that less than NOBODY_SECONDS of nobody were seen
                continue
            late.append(found - alone if found is not None else float("inf"))
            p95.append(p)
        if not late:
            print("| %s, %s | every start-up overran the dark room | | |" % (mode, os.path.basename(clip)))
            continue
        print("| %s, %s | %s | %s | %s |" % (mode, os.path.basename(clip), span(late, "%.0f"),
                                              span([f / 30.0 for f in late], "%.2f"), span(p95, "%.1f")),
              flush=True)
        if overran:
            print("(%d of %d runs left out: the start-up took more of the dark room than allowed)" %
                  (overran, args.runs))


COUNTS = ("minor page faults", "major page faults", "voluntary context switches", "involuntary context switches",
          "pool jobs", "pool jobs that woke workers", "pool items the callers ran of the workers' shares (%)",
          "pool workers that went to sleep", "pool workers woken for a job", "pool callers that slept for late workers")
# Waits inside the model stages, measured by the runtime's pools (not stages of their own).
POOL_WAITS = ("pool: waiting for late workers", "pool: waiting for a shared pool", "pool: mean wake-up delay")
# Stages that run only on the frames where a search runs.
SEARCHES = ("palm model", "face detector", "pose detector model")


def median(values):
    v = sorted(values)
    if not v:
        return 0.0
    return v[len(v) // 2] if len(v) % 2 else 0.5 * (v[len(v) // 2 - 1] + v[len(v) // 2])


def classify(frames):
    # The slowest 5 % of frames (model time at or above the p95), each given one cause: the stage that
    # took the most beyond its median on the other frames ("search" when that stage is a search's and
    # does not run on every frame), and what else the frame met beyond the others' medians.
    model = sorted(f["model"] for f in frames)
    p95 = model[min(len(model) - 1, int(0.95 * (len(model) - 1) + 0.5))]
    slow = [f for f in frames if f["model"] >= p95]
    other = [f for f in frames if f["model"] < p95]
    names = set()
    for f in frames:
        names |= set(f)
    names -= {"model"}
    typical = {n: median([f.get(n, 0.0) for f in other]) for n in names}
    share = {n: sum(1 for f in frames if f.get(n, 0.0) > 0.0) / len(frames) for n in names}
    timed = [n for n in names if n not in COUNTS and n not in POOL_WAITS]
    out = []
    for f in slow:
        excess = {n: f.get(n, 0.0) - typical[n] for n in timed}
        top = max(excess, key=lambda n: excess[n]) if excess else "none"
        cause = ("search frame: " if top in SEARCHES and share[top] < 0.9 else "slower: ") + top
        if excess and excess[top] < 0.1 * (f["model"] - median(model)):
            cause = "no stage stands out"
        flags = {
            "late workers >= 0.3 ms": f.get(POOL_WAITS[0], 0.0) >= 0.3,
            "shared pool wait >= 0.3 ms": f.get(POOL_WAITS[1], 0.0) >= 0.3,
            "more wake-ups": f.get("pool jobs that woke workers", 0.0) > typical.get("pool jobs that woke workers", 0.0),
            "caller ran workers' share": f.get(COUNTS[6], 0.0) > typical.get(COUNTS[6], 0.0) + 10.0,
            "involuntary switch": f.get("involuntary context switches", 0.0) > typical.get("involuntary context switches",
                                                                                           0.0),
            "page faults +50": f.get("minor page faults", 0.0) > typical.get("minor page faults", 0.0) + 50,
        }
        out.append((cause, f["model"], excess.get(top, 0.0), flags, f.get(POOL_WAITS[0], 0.0)))
    return p95, median(model), out


def slow_frame_table(rows):
    # rows: [(title, [per-frame list of a run, ...])]
    print()
    print("The slowest 5 % of frames by cause (runs pooled; excess: the cause stage's time beyond its median on the "
          "other frames; the flags' shares of those frames):")
    print("| mode, clip | median | p95 | cause | share of slow | model ms | excess ms | late workers | "
          "wake-ups | caller ran workers' share | involuntary switch | page faults +50 | shared pool wait |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for title, runs in rows:
        got, p95s, medians = [], [], []
        for frames in runs:
            if not frames:
                continue
            p95, med, out = classify(frames)
            got += out
            p95s.append(p95)
            medians.append(med)
        causes = sorted(set(c for c, *_ in got), key=lambda c: -sum(1 for g in got if g[0] == c))
        for cause in causes:
            these = [g for g in got if g[0] == cause]
            n = len(these)

            def flag(name):
                return "%.0f %%" % (100.0 * sum(1 for g in these if g[3][name]) / n)

            print("| %s | %s | %s | %s | %.0f %% | %.2f | %.2f | %s (%.2f ms) | %s | %s | %s | %s | %s |" %
                  (title, span(medians, "%.1f"), span(p95s, "%.1f"), cause, 100.0 * n / len(got),
                   sum(g[1] for g in these) / n, sum(g[2] for g in these) / n, flag("late workers >= 0.3 ms"),
                   sum(g[4] for g in these) / n, flag("more wake-ups"), flag("caller ran workers' share"),
                   flag("involuntary switch"), flag("page faults +50"), flag("shared pool wait >= 0.3 ms")))
            title = ""
    sys.stdout.flush()


def stage_table(rows):
    # rows: [(title, [run, ...])]; each run's "stages" as the replay's summary gives them.
    print()
    print("Where the model time goes (ms per frame; counts per frame for faults and switches):")
    print("| mode, clip | stage | mean | median | p95 | frames run | mean on slowest 5 % | on the others |")
    print("|---|---|---|---|---|---|---|---|")
    for title, runs in rows:
        names = []
        for r in runs:
            names += [n for n in r["stages"] if n not in names]
        timed = [n for n in names if n not in COUNTS]
        timed.sort(key=lambda n: -sum(r["stages"].get(n, {}).get("mean", 0.0) for r in runs))
        for name in timed + [n for n in COUNTS if n in names]:
            got = [r["stages"][name] for r in runs if name in r["stages"]]
            if not got:
                continue
            mean = sum(g["mean"] for g in got) / len(got)
            if name in COUNTS and mean == 0.0:
                continue
            slow = [g["mean_slow_frames"] for g in got if g["mean_slow_frames"] is not None]
            other = [g["mean_other_frames"] for g in got if g["mean_other_frames"] is not None]
            frames = sum(int(r["frames"]) for r in runs if name in r["stages"])
            run_share = 100.0 * sum(g["frames_run"] for g in got) / max(1, frames)
            print("| %s | %s | %.2f | %s | %s | %.0f %% | %s | %s |" %
                  (title, name, mean, span([g["median"] for g in got], "%.2f"), span([g["p95"] for g in got], "%.2f"),
                   run_share, "%.2f" % (sum(slow) / len(slow)) if slow else "", "%.2f" % (sum(other) / len(other))
                   if other else ""))
            title = ""
    sys.stdout.flush()


def span(values, fmt):
    lo, hi = min(values), max(values)
    return (fmt % lo) if fmt % lo == fmt % hi else (fmt % lo) + "–" + (fmt % hi)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--replay", default=os.path.join(ROOT, "build", "tools", "replay", "replay"))
    p.add_argument("--data", default=os.path.join(ROOT, "data"))
    p.add_argument("--media", default=os.path.join(ROOT, "tests", "fixtures"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--only", default="")
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--no-first-contact", action="store_true", help="leave out the first-contact table")
    p.add_argument("--stages", action="store_true", help="print where each row's model time goes, per stage")
    p.add_argument("--slow-frames", action="store_true", help="print the slowest 5 %% of frames by cause")
    args = p.parse_args()
    if not os.access(args.replay, os.X_OK):
        sys.exit("no replay program at %s (build the target 'replay')" % args.replay)
    print("CPU: %s, %d logical CPUs, load %.2f %.2f %.2f" % ((cpu_model(), os.cpu_count()) + os.getloadavg()))
    print("| mode, clip | cores | model ms median | p95 | frames processed | start to first frame s |")
    print("|---|---|---|---|---|---|")
    staged = []
    with tempfile.TemporaryDirectory() as tmp:
        for mode, case, clip in ROWS:
            if args.only and args.only not in mode and args.only not in case:
                continue
            if clip == "noise":
                source, name = noise_folder(tmp), "noise"
            elif clip.startswith("repeat:"):
                source = repeat_folder(tmp, os.path.join(args.media, clip[len("repeat:"):]))
                name = os.path.basename(clip)
            else:
                source, name = os.path.join(args.media, clip), os.path.basename(clip)
            if not os.path.exists(source):
                print("| %s, %s | missing: %s | | | | |" % (mode, case, source))
                continue
            runs = [replay(args, mode, source) for _ in range(args.runs)]
            share = [100.0 * r["frames"] / max(1, r["source"]) for r in runs]
            print("| %s, %s (%s) | %s | %s | %s | %s %% | %s |" %
                  (mode, case, name, span([r["cores"] for r in runs], "%.2f"), span([r["median"] for r in runs],
                                                                                    "%.1f"),
                   span([r["p95"] for r in runs], "%.1f"), span(share, "%.0f"),
                   span([r["first_ms"] / 1000.0 for r in runs], "%.1f")),
                  flush=True)
            staged.append(("%s, %s (%s)" % (mode, case, name), runs))
    if args.stages:
        if not any(r["stages"] for _, runs in staged for r in runs):
            print("(the replay gives no stage times: a build from before they were measured)")
        else:
            stage_table(staged)
    if args.slow_frames:
        slow_frame_table([(title, [r["frame_stages"] for r in runs]) for title, runs in staged])
    if not args.no_first_contact:
        first_contact(args)
    print("load after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
