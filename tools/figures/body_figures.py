#!/usr/bin/env python3
"""Counts what the body modes do on recorded clips and stills: key presses per key, mouse button presses,
game-controller button presses and stick moves, exercise states entered and mode changes, by replaying
each recording through the whole program (tools/replay.sh) with the camera frame set to its size.

    tools/figures/body_figures.py --media DIR [--data DIR] [--only TEXT] [--modes M,M] [--jobs N] [--keep DIR] [--json]

--media: the shared test media (body-exercise/, body-video/, body-image/; required); the short copies of
tests/fixtures/body are replayed too. --data: the data folder to replay with (default: the repository's
data). --only: recordings whose name holds TEXT, or one mode's name. --modes: the body modes to replay in
(default: every shipped body mode that counts or presses). --keep: write each replay's output there
(one .jsonl per recording and mode). --json: one JSON object per line in place of the table.

Prints one line per recording and mode: the presses per key, buttons and controller input against the
counts by eye, the exercise states entered (gesture starts), the mode the program ended in and the frames
on which the mode changed. Developer tool: tests never read such media.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

from figures_common import ROOT  # noqa: E402
SCAN = {0x39: "space", 0x12: "e", 0x11: "w", 0x1F: "s", 0x1E: "a", 0x20: "d", 0x2E: "c", 0x10: "q", 0x01: "esc",
        0x1C: "enter", 0x2A: "shift", 0x1D: "ctrl", 0x13: "r", 0x21: "f"}
MOUSE_DOWN = {0x0002: "left_button", 0x0008: "right_button", 0x0020: "middle_button"}

# Every body mode that counts or presses.
MODES = ["body_exercise", "body_equipment", "body_walking", "body_extremity", "fps_walk", "fps_gamepad"]

# (recording, width, height, squats and arms raises counted by eye). "media:" is below --media, "tests:"
# below tests/fixtures/body. Stills are replayed as 60 frames of the same picture.
RECORDINGS = [
    ("media:body-video/tfjs_pexels_woman_squats_frontal_fullbody_720x1280.mp4", 720, 1280,
     {"squat": 3}),  # 2 squats and a third that reaches the bottom
    ("media:body-exercise/pexels6980032_woman_threequarter_squats_arms_forward_1080x2048.mp4", 1080, 2048,
     {"squat": 2}),
    ("media:body-exercise/sports2d_man_2_jumping_jacks_on_box_then_flip_woman_walking_1768x994.mp4", 1768, 994,
     {"arms_raise": 2}),
    # Dancing: the arms go out at shoulder height with the forearms up, never both over the head.
    ("media:body-video/liveportrait_s13_woman_full_body_raising_arms_720x1080.mp4", 720, 1080, {}),
    ("media:body-video/pose2sim_man_one_leg_balance_arms_up_elevated_cam_1080x1920.mp4", 1080, 1920, {}),
    ("media:body-video/intel_three_people_standing_idle_waist_up_480x270.gif", 480, 270, {}),
    ("media:body-video/intel_one_by_one_person_walking_into_room_768x432.mp4", 768, 432, {}),
    ("media:body-video/tfjs_synthetic_person_one_leg_arms_raise_overhead_576x576.mp4", 576, 576, {"arms_raise": 1}),
    ("media:body-image/mediapipe_woman_sitting_on_street_full_body_960x640.jpg", 960, 640, {}),
    ("media:body-image/opencv_messi_full_body_kicking_548x342.jpg", 548, 342, {}),
    ("tests:pexels6980032_woman_threequarter_squats_arms_forward_f0-255_10fps_190x360.mp4", 190, 360, {"squat": 2}),
    ("tests:sports2d_man_2_jumping_jacks_f0-79_crop_15fps_412x360.mp4", 412, 360, {"arms_raise": 2}),
    ("tests:sports2d_woman_walking_past_f70-199_10fps_480x270.mp4", 480, 270, {}),
    ("tests:pose2sim_man_one_leg_balance_20fps_202x360.mp4", 202, 360, {}),
    ("tests:intel_room_walking_f1240-1393_10fps_384x216.mp4", 384, 216, {}),
]

# What a mode presses for each exercise counted by eye; anything else it presses is counted as wrong.
EXPECTED_KEYS = {"body_exercise": {"squat": "space", "arms_raise": "e"}, "body_equipment": {"squat": "space"}}


def source_path(media, recording):
    kind, name = recording.split(":", 1)
    return os.path.join(media, name) if kind == "media" else os.path.join(ROOT, "tests", "fixtures", "body", name)


def count_input(frames, summary):
    presses, down, pad = {}, set(), {"buttons": {}, "stick_moves": []}
    last_report = None
    for f in frames + [{"frame": "shutdown", "desktop": summary.get("shutdown_desktop", [])}]:
        for call in f.get("desktop", []):
            if call.get("call") == "send_input":
                for i in call["args"]["inputs"]:
                    if i.get("type") == "keyboard":
                        key = SCAN.get(i["wScan"], hex(i["wScan"]))
                        if i["dwFlags"] & 2:
                            down.discard(key)
                        elif key not in down:
                            down.add(key)
                            presses.setdefault(key, []).append(f["frame"])
                    elif i.get("type") == "mouse":
                        for flag, name in MOUSE_DOWN.items():
                            if i.get("dwFlags", 0) & flag:
                                presses.setdefault(name, []).append(f["frame"])
            elif call.get("call") == "controller_target_update":
                report = call["args"]["report"]
                before = last_report or {"wButtons": 0}
                new_bits = report["wButtons"] & ~before["wButtons"]
                for bit in range(16):
                    if new_bits & (1 << bit):
                        pad["buttons"].setdefault(hex(1 << bit), []).append(f["frame"])
                sticks = ("sThumbLX", "sThumbLY", "sThumbRX", "sThumbRY", "bLeftTrigger", "bRightTrigger")
                moved = any(report[k] != 0 for k in sticks)
                was = last_report is not None and any(last_report[k] != 0 for k in sticks)
                if moved and not was:
                    pad["stick_moves"].append(f["frame"])
                last_report = report
    return presses, pad


def run(data, media, recording, width, height, mode, keep):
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
        path = source_path(media, recording)
        if path.lower().endswith((".jpg", ".jpeg", ".png")):
            stills = os.path.join(work, "stills")
            os.mkdir(stills)
            shutil.copy(path, stills)
            source = ["--images", stills, "--fps", "10", "--loop", "60"]
        else:
            source = ["--video", path]
        out = subprocess.run([os.path.join(ROOT, "tools", "replay.sh"), *source, "--data", copy, "--mode", mode],
                             capture_output=True, text=True)
        if keep:
            name = os.path.basename(path).rsplit(".", 1)[0]
            with open(os.path.join(keep, f"{name}.{mode}.jsonl"), "w") as f:
                f.write(out.stdout)
        if out.returncode != 0:
            return {"error": out.stderr[-500:]}
        frames, summary = [], {}
        for line in out.stdout.splitlines():
            j = json.loads(line)
            if "summary" in j:
                summary = j["summary"]
            else:
                frames.append(j)
        presses, pad = count_input(frames, summary)
        states, changes = {}, []
        for i, f in enumerate(frames):
            for g in f.get("gestures_started", []):
                if g.endswith("_state:body"):
                    states[g[: -len("_state:body")]] = states.get(g[: -len("_state:body")], 0) + 1
            if i and f.get("mode") != frames[i - 1].get("mode"):
                changes.append(f["frame"])
        return {"presses": presses, "pad": pad, "states": states, "frames": len(frames),
                "with_body": sum(1 for f in frames if "body" in f), "end_mode": summary.get("mode_at_stop"),
                "changes": changes}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data", default=os.path.join(ROOT, "data"))
    p.add_argument("--media", required=True)
    p.add_argument("--only")
    p.add_argument("--modes", default=",".join(MODES))
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--keep")
    p.add_argument("--json", action="store_true")
    a = p.parse_args()
    if a.keep:
        os.makedirs(a.keep, exist_ok=True)
    runs = [(r, m) for r in RECORDINGS for m in a.modes.split(",")
            if not a.only or a.only in r[0] or a.only == m]
    runs = [(r, m) for r, m in runs if os.path.exists(source_path(a.media, r[0]))]
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        results = list(pool.map(lambda rm: run(a.data, a.media, *rm[0][:3], rm[1], a.keep), runs))
    for ((recording, _, _, by_eye), mode), r in zip(runs, results):
        name = recording.split(":", 1)[1].split("/")[-1]
        if "error" in r:
            print(f"{name} [{mode}]: ERROR {r['error']}")
            continue
        counts = {k: len(v) for k, v in r["presses"].items()}
        expected = {EXPECTED_KEYS.get(mode, {})[x]: n for x, n in by_eye.items() if x in EXPECTED_KEYS.get(mode, {})}
        keys = sorted(set(counts) | set(expected))
        wrong = sum(abs(counts.get(k, 0) - expected.get(k, 0)) for k in keys)
        pad = {"buttons": {k: len(v) for k, v in r["pad"]["buttons"].items()}, "stick_moves": len(r["pad"]["stick_moves"])}
        wrong += sum(pad["buttons"].values()) + pad["stick_moves"]
        line = {"recording": name, "mode": mode, "frames": r["frames"], "with_body": r["with_body"],
                "presses": counts, "by_eye": expected, "pad": pad, "wrong_or_missing": wrong,
                "states_entered": r["states"], "end_mode": r["end_mode"], "mode_changes_at": r["changes"],
                "press_frames": r["presses"]}
        if a.json:
            print(json.dumps(line, sort_keys=True))
        else:
            print(f"{name} [{mode}] frames {r['frames']} (body {r['with_body']}): presses {counts} by eye {expected}"
                  f" pad {pad} wrong-or-missing {wrong} states {r['states']} end mode {r['end_mode']}"
                  f" mode changes at {r['changes']} press frames {r['presses']}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
