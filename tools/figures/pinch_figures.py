#!/usr/bin/env python3
"""What pinches do in the hand modes on real hands: replays every hand still (held for 60 frames, as it
is and mirrored) and every hand video of a media folder through the whole program (lockstep, shipped
settings unless --set) and prints one JSON line per media, side and mode.

    tools/figures/pinch_figures.py [--replay PATH] [--data DIR] [--media DIR] [--modes M,M] [--set KEY=VALUE]
                           [--jobs N] [--dump FILE]

--media: a folder of hand stills and videos (default tests/fixtures/hand); --modes: the modes to replay
(default hand_mouse,hand_keyboard); --set: a setting changed in the private data copy (key path as in
config.json, value as JSON), may be given more than once; --dump: also write the program's own landmarks,
one JSON line per hand and frame, in the program's frame coordinates (as the hand module sees them).

Per line: frames on which each hand holds "index_pinch" / "middle_pinch" / "index_pinched", the starts of
those gestures and the frames they were held on, the frames each hand was found on, left presses and
right clicks sent, frames with a zoom event active and the wheel events it sent, the keys typed, and the
touch and pen contacts put down. Developer tool: tests never read the shared media.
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
FRAMES = 60
LEFTDOWN, RIGHTDOWN, WHEEL = 0x0002, 0x0008, 0x0800
POINTER_DOWN = 0x10000
GESTURES = ("index_pinch", "middle_pinch", "index_pinched")


def held_still(tmp, still, mirrored):
    # A still as FRAMES pictures (links to one file), mirrored by clip_tool when asked.
    folder = tempfile.mkdtemp(dir=tmp)
    first = os.path.join(folder, "frame_000" + os.path.splitext(still)[1])
    if mirrored:
        first = os.path.join(folder, "frame_000.png")
        subprocess.run([MIRROR, "mirror", still, first], check=True)
    else:
        shutil.copy(still, first)
    for i in range(1, FRAMES):
        os.symlink(first, os.path.join(folder, "frame_%03d%s" % (i, os.path.splitext(first)[1])))
    return folder


def to_frame(x, y, image):
    # Replay positions are fractions of the recording; the hand module sees the program's frame, which
    # the recording was scaled to cover, the excess cropped evenly.
    (sw, sh), (fw, fh) = image["source"], image["frame"]
    scale = max(fw / sw, fh / sh)
    return ((x * sw * scale - (sw * scale - fw) / 2) / fw, (y * sh * scale - (sh * scale - fh) / 2) / fh)


def run(args, media, mirrored, mode, dump):
    tmp = tempfile.mkdtemp(prefix="pinch_figures_")
    try:
        data = os.path.join(tmp, "data")
        shutil.copytree(args.data, data, symlinks=True, ignore=shutil.ignore_patterns("ml_models"))
        os.symlink(os.path.realpath(os.path.join(args.data, "ml_models")), os.path.join(data, "ml_models"))
        if args.set:
            with open(os.path.join(data, "config.json")) as f:
                config = json.load(f)
            for item in args.set:
                key, value = item.split("=", 1)
                node = config
                parts = key.split("/")
                for p in parts[:-1]:
                    node = node[p]
                node[parts[-1]] = json.loads(value)
            with open(os.path.join(data, "config.json"), "w") as f:
                json.dump(config, f, indent=4)
        video = media.endswith((".mkv", ".mp4"))
        source = ["--video", media] if video else ["--images", held_still(tmp, media, mirrored), "--fps", "30"]
        out = subprocess.run([args.replay] + source + ["--data", data, "--mode", mode],
                             capture_output=True, text=True)
        active = set()
        row = {"media": os.path.basename(media), "mirrored": mirrored, "mode": mode, "frames": 0,
               "left_presses": 0, "right_clicks": 0, "zoom_frames": 0, "zoom_wheels": 0, "keys": 0,
               "touch_downs": 0, "pen_downs": 0}
        held = {}
        found = {"Right": 0, "Left": 0}
        for g in GESTURES:
            for hand in ("Right", "Left"):
                row["%s:%s" % (g, hand)] = [0, 0]  # frames, starts
                held["%s:%s" % (g, hand)] = []
        lines = []
        for line in out.stdout.splitlines():
            doc = json.loads(line)
            if "summary" in doc:
                row["exit"] = out.returncode
                continue
            row["frames"] += 1
            for g in doc["gestures_started"]:
                active.add(g)
                if g in row:
                    row[g][1] += 1
            for g in doc["gestures_ended"]:
                active.discard(g)
            for g in active:
                if g in row:
                    row[g][0] += 1
                    held[g].append(doc["frame"])
            for hand in doc.get("hands", {}):
                found[hand] = found.get(hand, 0) + 1
            zooming = "hand_mouse_zoom" in doc["events_started"] or row.get("_zoom")
            row["_zoom"] = bool(zooming) and "hand_mouse_zoom" not in doc["events_ended"]
            if zooming:
                row["zoom_frames"] += 1
            for call in doc["desktop"]:
                if call["call"] == "keybd_event" and not call["args"]["flags"] & 2:
                    row["keys"] += 1
                if call["call"] == "inject_touch_input":
                    for c in call["args"]["contacts"]:
                        row["touch_downs"] += bool(c["pointerInfo"]["pointerFlags"] & POINTER_DOWN)
                if call["call"] == "inject_synthetic_pointer_input":
                    for ptr in call["args"]["pointers"]:
                        for kind, key in (("penInfo", "pen_downs"), ("touchInfo", "touch_downs")):
                            if kind in ptr:
                                row[key] += bool(ptr[kind]["pointerInfo"]["pointerFlags"] & POINTER_DOWN)
                if call["call"] != "send_input":
                    continue
                for i in call["args"]["inputs"]:
                    if i["type"] == "keyboard" and not i["dwFlags"] & 2:
                        row["keys"] += 1
                    if i["type"] != "mouse":
                        continue
                    if i["dwFlags"] & LEFTDOWN:
                        row["left_presses"] += 1
                    if i["dwFlags"] & RIGHTDOWN:
                        row["right_clicks"] += 1
                    if i["dwFlags"] & WHEEL and zooming:
                        row["zoom_wheels"] += 1
            if dump:
                for label, hand in doc.get("hands", {}).items():
                    lm = [list(to_frame(p[0], p[1], doc["image"])) + [p[2]] for p in hand["landmarks"]]
                    lines.append(json.dumps({"media": row["media"], "mirrored": mirrored, "frame": doc["frame"],
                                             "label": label, "landmarks": lm}))
        row.pop("_zoom", None)
        row["hand_frames"] = found
        row["held_on"] = {g: f for g, f in held.items() if f}
        if out.returncode != 0:
            row["exit"] = out.returncode
            row["stderr"] = out.stderr[-500:]
        return row, lines
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    global MIRROR
    ap = argparse.ArgumentParser()
    ap.add_argument("--replay", default=os.path.join(ROOT, "build", "tools", "replay", "replay"))
    ap.add_argument("--data", default=os.path.join(ROOT, "data"))
    ap.add_argument("--media", default=os.path.join(ROOT, "tests", "fixtures", "hand"))
    ap.add_argument("--modes", default="hand_mouse,hand_keyboard")
    ap.add_argument("--set", action="append")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--dump")
    args = ap.parse_args()
    MIRROR = os.path.join(os.path.dirname(os.path.dirname(args.replay)), "clip_tool", "clip_tool")
    if not os.path.isfile(args.replay):
        sys.exit("no replay program at %s (build the target replay)" % args.replay)
    if not os.path.isfile(MIRROR):
        sys.exit("no clip_tool at %s (build the target clip_tool)" % MIRROR)
    media = sorted(os.path.join(args.media, m) for m in os.listdir(args.media)
                   if m.endswith((".jpg", ".png", ".mkv", ".mp4")))
    runs = []
    for m in media:
        for mirrored in ((False,) if m.endswith((".mkv", ".mp4")) else (False, True)):
            for mode in args.modes.split(","):
                runs.append((m, mirrored, mode))
    dump = open(args.dump, "w") if args.dump else None
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for row, lines in pool.map(lambda r: run(args, r[0], r[1], r[2], dump is not None), runs):
            print(json.dumps(row), flush=True)
            if dump:
                dump.write("\n".join(lines) + ("\n" if lines else ""))
    if dump:
        dump.close()


if __name__ == "__main__":
    main()
