#!/usr/bin/env python3
"""What each tracking mode costs at a camera's pace: replays clips through the whole program
(replay --realtime --fps 30 --view headless --no-frames, shipped settings) and prints, per mode and clip,
the cores used, the model stage's median and p95 per frame, the share of the camera's frames
processed after the first frame (the start loads the mode's models while the camera plays on) and the
time from the start to the end of that frame, with the CPU model and the load average.

    tools/figures/mode_figures.py [--replay PATH] [--data DIR] [--media DIR] [--runs N] [--only TEXT] [--seconds S]
                          [--no-first-contact] [--stages]

--replay: the replay program (default build/tools/replay/replay); --data: the data folder (default:
the repository's data); --media: a folder laid out as tests/fixtures (hand/, head/, body/; the default);
--runs: replays per row (default 3); --only: rows whose mode or case contains TEXT; --seconds: camera
time per replay (default 10: short clips are looped).
--stages: after the table, where each row's model time goes: per stage (crop and warp, each model,
post-processing, landmarks to primitives, gestures and events, handlers, waiting for threads, view) its
mean, median and p95 per frame (zero on frames it does not run on; stages on several threads add up,
so they may sum to more than the model time), the share of frames it ran on, and its mean on the slowest
frames (model time at or above the p95) against the others, with the page faults and context switches
per frame; the runs of a row pooled (means averaged, medians and p95 as a span).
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


COUNTS = ("minor page faults", "major page faults", "voluntary context switches", "involuntary context switches")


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
    if not args.no_first_contact:
        first_contact(args)
    print("load after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
