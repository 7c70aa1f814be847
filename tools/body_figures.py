#!/usr/bin/env python3
"""Counts what the body modes do on recorded clips: key presses per key, mode changes, by replaying each
clip through the whole program (tools/replay.sh) with the camera frame set to the clip's size.

    tools/body_figures.py [--data DIR] [--media DIR] [--only NAME] [--jobs N]

--data: the data folder to replay with (default: the repository's data); --media: a folder of test media
laid out as body-exercise/, body-video/ (required). Prints one line per clip and mode: the
presses per key, the counts by eye, the mode the program ended in, and the frames on which the mode
changed.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SCAN = {0x39: "space", 0x12: "e", 0x11: "w", 0x1F: "s", 0x1E: "a", 0x20: "d", 0x2E: "c", 0x10: "q", 0x01: "esc",
        0x1C: "enter"}

# (clip, width, height, mode, presses counted by eye)
CLIPS = [
    ("body-video/tfjs_pexels_woman_squats_frontal_fullbody_720x1280.mp4", 720, 1280, "body_exercise",
     {"space": 3}),
    ("body-exercise/pexels6980032_woman_threequarter_squats_arms_forward_1080x2048.mp4", 1080, 2048,
     "body_exercise", {"space": 2}),
    ("body-exercise/sports2d_man_2_jumping_jacks_on_box_then_flip_woman_walking_1768x994.mp4", 1768, 994,
     "body_exercise", {"e": 2}),
    # Dancing: the arms go out at shoulder height with the forearms up, never both over the head.
    ("body-video/liveportrait_s13_woman_full_body_raising_arms_720x1080.mp4", 720, 1080, "body_exercise", {}),
    ("body-video/pose2sim_man_one_leg_balance_arms_up_elevated_cam_1080x1920.mp4", 1080, 1920, "body_exercise", {}),
    ("body-video/intel_three_people_standing_idle_waist_up_480x270.gif", 480, 270, "body_exercise", {}),
    ("body-video/tfjs_synthetic_person_one_leg_arms_raise_overhead_576x576.mp4", 576, 576, "body_exercise",
     {"e": 1}),
    ("body-exercise/sports2d_man_2_jumping_jacks_on_box_then_flip_woman_walking_1768x994.mp4", 1768, 994,
     "body_walking", {}),
    ("body-video/liveportrait_s13_woman_full_body_raising_arms_720x1080.mp4", 720, 1080, "body_walking", {}),
    ("body-video/pose2sim_man_one_leg_balance_arms_up_elevated_cam_1080x1920.mp4", 1080, 1920, "body_walking", {}),
    ("body-exercise/pexels6980032_woman_threequarter_squats_arms_forward_1080x2048.mp4", 1080, 2048,
     "body_walking", {}),
]


def run(data, media, clip, width, height, mode):
    work = tempfile.mkdtemp(prefix="body_figures_")
    try:
        copy = os.path.join(work, "data")
        shutil.copytree(data, copy, symlinks=True, ignore=shutil.ignore_patterns("ml_models"))
        os.symlink(os.path.abspath(os.path.join(data, "ml_models")), os.path.join(copy, "ml_models"))
        with open(os.path.join(copy, "config.json")) as f:
            config = json.load(f)
        config["general"]["camera"]["camera_w"] = width
        config["general"]["camera"]["camera_h"] = height
        with open(os.path.join(copy, "config.json"), "w") as f:
            json.dump(config, f, indent=4, sort_keys=True)
        out = subprocess.run([os.path.join(ROOT, "tools", "replay.sh"), "--video", os.path.join(media, clip),
                              "--data", copy, "--mode", mode], capture_output=True, text=True)
        if out.returncode != 0:
            return {"error": out.stderr[-500:]}
        frames, summary = [], {}
        for line in out.stdout.splitlines():
            j = json.loads(line)
            if "summary" in j:
                summary = j["summary"]
            else:
                frames.append(j)
        presses, down, changes = {}, set(), []
        mode_events = None
        for f in frames + [{"frame": "shutdown", "desktop": summary.get("shutdown_desktop", [])}]:
            for call in f.get("desktop", []):
                if call.get("call") != "send_input":
                    continue
                for i in call["args"]["inputs"]:
                    if i.get("type") != "keyboard":
                        continue
                    key = SCAN.get(i["wScan"], hex(i["wScan"]))
                    if i["dwFlags"] & 2:
                        down.discard(key)
                    elif key not in down:
                        down.add(key)
                        presses.setdefault(key, []).append(f["frame"])
            started = [e for e in f.get("events_started", []) if e != "body_next_mode"]
            if started:
                family = {e.split("_")[0] + "_" + e.split("_")[1] for e in started if e.count("_") >= 1}
                if mode_events is None:
                    mode_events = family
                elif not family & mode_events:
                    changes.append(f["frame"])
                    mode_events = family
        return {"presses": presses, "frames": len(frames), "end_mode": summary.get("mode_at_stop"), "changes": changes}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data", default=os.path.join(ROOT, "data"))
    p.add_argument("--media", required=True)
    p.add_argument("--only")
    p.add_argument("--jobs", type=int, default=3)
    a = p.parse_args()
    clips = [c for c in CLIPS if not a.only or a.only in c[0] or a.only == c[3]]
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        results = list(pool.map(lambda c: run(a.data, a.media, *c[:4]), clips))
    for (clip, _, _, mode, expected), r in zip(clips, results):
        name = os.path.basename(clip)
        if "error" in r:
            print(f"{name} [{mode}]: ERROR {r['error']}")
            continue
        counts = {k: len(v) for k, v in r["presses"].items()}
        keys = sorted(set(counts) | set(expected))
        wrong = sum(abs(counts.get(k, 0) - expected.get(k, 0)) for k in keys)
        print(f"{name} [{mode}] frames {r['frames']}: presses {counts} by eye {expected} wrong-or-missing {wrong}"
              f" end mode {r['end_mode']} mode changes at {r['changes']} press frames {r['presses']}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
