#!/usr/bin/env python3
"""What every hand mode does on real hands: replays each hand still (held for 60 frames at 30 fps) and each
hand video of the media folders, as they are and mirrored, through the whole program (lockstep, the data
folder's settings) in every shipped mode that watches hand gestures, and prints one JSON line per media,
side and mode with everything the program did to the desktop.

    tools/figures/hand_figures.py [--replay PATH] [--data DIR] [--media DIR ...] [--modes M,M] [--only TEXT]
                          [--set KEY=VALUE] [--jobs N] [--table]
    tools/figures/hand_figures.py --compare BEFORE.jsonl AFTER.jsonl

--media: folders of hand stills and videos (default: the shared fixtures' hand-image and hand-video);
--modes: the modes to replay in (default: every mode of the modes file with an event on a hand); --only:
media whose name holds TEXT; --set: a setting changed in the private data copy (key path as in
config.json, value as JSON), may be given more than once; --table: one short line per run in place of JSON.
--compare: reads two outputs of this tool (JSON lines, e.g. of two builds) and prints every media, side and
mode whose actions differ, before -> after, with the frames of the actions only one of them has (+ after, -
before; an action on the same frame in both is left out), then the totals per mode.

Per line: the mouse buttons pressed (and releases of a button that was not down), wheel events (vertical,
horizontal), keys pressed by name, touch and pen contacts put down, game-controller buttons pressed and
stick or trigger moves begun, the frames on which the mode changed and to which mode, the hand events of
the mode that began (name: count), the frames with a hand found and with a hand kept, and the first frame
of any press, key, contact or controller input (with its time at the clip's rate); "actions" lists each of
those inputs and mode changes as [frame, what] (a scroll once, however many frames it lasts; input sent while
stopping as frame "stop"), and "gesture_first" the first frame each gesture began on ("name:bodypart"). Each media
and side is prepared once for all modes; mirrored videos are written as lossless pictures with clip_tool
(in TMPDIR). Developer tool: tests never read the shared media, and the tool says so and stops when they are
missing.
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
# The shared folder sits beside the main checkout, or one level further up from a worktree.
SHARED = next((c for c in (os.path.join(ROOT, up, "shared", "fixtures") for up in ("..", os.path.join("..", "..")))
               if os.path.isdir(c)), os.path.join(ROOT, "..", "shared", "fixtures"))
STILL_FRAMES, STILL_FPS = 60, 30
BUTTONS = ((0x0002, 0x0004, "left"), (0x0008, 0x0010, "right"), (0x0020, 0x0040, "middle"))
WHEEL, HWHEEL = 0x0800, 0x01000
POINTER_DOWN = 0x10000
VK_NAMES = {0x08: "backspace", 0x09: "tab", 0x0D: "enter", 0x10: "shift", 0x11: "ctrl", 0x12: "alt", 0x14: "caps",
            0x1B: "esc", 0x20: "space", 0x25: "left", 0x26: "up", 0x27: "right", 0x28: "down", 0x2E: "delete",
            0x5B: "win", 0xA0: "lshift", 0xA1: "rshift", 0xA2: "lctrl", 0xA3: "rctrl"}
SCAN_NAMES = {0x39: "space", 0x12: "e", 0x11: "w", 0x1F: "s", 0x1E: "a", 0x20: "d", 0x2E: "c", 0x10: "q",
              0x01: "esc", 0x1C: "enter", 0x2A: "shift", 0x1D: "ctrl", 0x13: "r", 0x21: "f", 0x4B: "left",
              0x4D: "right", 0x48: "up", 0x50: "down"}
STICKS = ("sThumbLX", "sThumbLY", "sThumbRX", "sThumbRY", "bLeftTrigger", "bRightTrigger")


def hand_modes(data):
    with open(os.path.join(data, "mode_controller.json")) as f:
        modes = json.load(f)["modes"]
    with open(os.path.join(data, "events.json")) as f:
        events = json.load(f)
    on_hand = {name for name, e in events.items()
               if set(e.get("bodypart_names_to_type", {})) & {"Left", "Right"}}
    return {mode: [e for e in evs if e in on_hand] for mode, evs in modes.items() if set(evs) & on_hand}


def key_name(i):
    if i["dwFlags"] & 0x0004:  # unicode
        return "u+%04x" % i["wScan"]
    if i["wVk"]:
        vk = i["wVk"]
        return chr(vk).lower() if 0x30 <= vk <= 0x5A else VK_NAMES.get(vk, hex(vk))
    return SCAN_NAMES.get(i["wScan"], "scan" + hex(i["wScan"]))


def source_for(tmp, media, mirrored, clip_tool):
    if media.endswith((".mkv", ".mp4")):
        fps = video_fps(media, clip_tool)
        if not mirrored:
            return ["--video", media], fps
        folder = tempfile.mkdtemp(dir=tmp)
        subprocess.run([clip_tool, "trim", media, os.path.join(folder, "frame_%05d.png"), "--mirror"], check=True,
                       capture_output=True)
        return ["--images", folder, "--fps", "%g" % fps], fps
    folder = tempfile.mkdtemp(dir=tmp)
    first = os.path.join(folder, "frame_000" + os.path.splitext(media)[1])
    if mirrored:
        first = os.path.join(folder, "frame_000.png")
        subprocess.run([clip_tool, "mirror", media, first], check=True)
    else:
        shutil.copy(media, first)
    for i in range(1, STILL_FRAMES):
        os.symlink(first, os.path.join(folder, "frame_%03d%s" % (i, os.path.splitext(first)[1])))
    return ["--images", folder, "--fps", str(STILL_FPS)], STILL_FPS


_FPS = {}


def video_fps(media, clip_tool):
    # clip_tool tells the rate of the copy it writes: a copy of the first frame, thrown away.
    if media not in _FPS:
        folder = tempfile.mkdtemp()
        try:
            out = subprocess.run([clip_tool, "trim", media, os.path.join(folder, "first.avi"), "--to", "0"],
                                 capture_output=True, text=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        words = out.stdout.split()
        if out.returncode != 0 or "fps" not in words:
            sys.exit("cannot tell the frame rate of %s: %s" % (media, out.stderr.strip()))
        _FPS[media] = float(words[words.index("fps") - 1])
    return _FPS[media]


def count(frames, summary, mode_events, fps):
    r = {"buttons": {}, "release_without_press": 0, "wheel": [0, 0], "keys": {}, "touch_downs": 0, "pen_downs": 0,
         "pad_buttons": {}, "pad_moves": 0, "mode_changes": [], "hand_events": {}, "first_action": None,
         "hand_frames": 0, "kept_frames": 0, "frames": len(frames), "actions": [], "gesture_first": {}}
    down, keys_down, report, wheel_frame = set(), set(), None, [None, None]

    def acted(frame, what):
        r["actions"].append([frame, what])
        if r["first_action"] is None and isinstance(frame, int):
            r["first_action"] = frame

    for n, f in enumerate(frames + [{"frame": "stop", "desktop": summary.get("shutdown_desktop", [])}]):
        if n < len(frames):
            hands = f.get("hands", {})
            r["hand_frames"] += bool(hands)
            r["kept_frames"] += any("palm_center" in h for h in hands.values())
            if n and f["mode"] != frames[n - 1]["mode"]:
                r["mode_changes"].append([f["frame"], f["mode"]])
                r["actions"].append([f["frame"], "mode " + f["mode"]])
            for g in f.get("gestures_started", []):
                r["gesture_first"].setdefault(g, f["frame"])
            for e in f.get("events_started", []):
                if e in mode_events.get(f["mode"], []):
                    r["hand_events"][e] = r["hand_events"].get(e, 0) + 1
        for call in f.get("desktop", []):
            name, args = call["call"], call["args"]
            if name == "send_input":
                for i in args["inputs"]:
                    if i["type"] == "mouse":
                        for d, u, b in BUTTONS:
                            if i["dwFlags"] & d:
                                r["buttons"][b] = r["buttons"].get(b, 0) + 1
                                down.add(b)
                                acted(f["frame"], b + " down")
                            if i["dwFlags"] & u:
                                if b not in down:
                                    r["release_without_press"] += 1
                                down.discard(b)
                        for flag, axis, what in ((WHEEL, 0, "wheel"), (HWHEEL, 1, "hwheel")):
                            if i["dwFlags"] & flag:
                                r["wheel"][axis] += 1
                                # a scroll is one action however many frames it lasts
                                if wheel_frame[axis] not in (f["frame"], f["frame"] - 1):
                                    acted(f["frame"], what)
                                wheel_frame[axis] = f["frame"]
                    elif i["type"] == "keyboard":
                        k = key_name(i)
                        if i["dwFlags"] & 2:
                            keys_down.discard(k)
                        elif k not in keys_down or i["dwFlags"] & 0x0004:
                            keys_down.add(k)
                            r["keys"][k] = r["keys"].get(k, 0) + 1
                            acted(f["frame"], "key " + k)
            elif name == "keybd_event":
                k = VK_NAMES.get(args["vk"], chr(args["vk"]).lower() if 0x30 <= args["vk"] <= 0x5A else hex(args["vk"]))
                if args["flags"] & 2:
                    keys_down.discard(k)
                elif k not in keys_down:
                    keys_down.add(k)
                    r["keys"][k] = r["keys"].get(k, 0) + 1
                    acted(f["frame"], "key " + k)
            elif name == "inject_touch_input":
                for c in args["contacts"]:
                    if c["pointerInfo"]["pointerFlags"] & POINTER_DOWN:
                        r["touch_downs"] += 1
                        acted(f["frame"], "touch down")
            elif name == "inject_synthetic_pointer_input":
                for p in args["pointers"]:
                    for kind, key in (("penInfo", "pen_downs"), ("touchInfo", "touch_downs")):
                        if kind in p and p[kind]["pointerInfo"]["pointerFlags"] & POINTER_DOWN:
                            r[key] += 1
                            acted(f["frame"], key.replace("_downs", "") + " down")
            elif name == "controller_target_update":
                new = args["report"]
                before = report or {"wButtons": 0, **{k: 0 for k in STICKS}}
                for bit in range(16):
                    if new["wButtons"] & ~before["wButtons"] & (1 << bit):
                        r["pad_buttons"][hex(1 << bit)] = r["pad_buttons"].get(hex(1 << bit), 0) + 1
                        acted(f["frame"], "pad " + hex(1 << bit))
                if any(new[k] for k in STICKS) and not any(before[k] for k in STICKS):
                    r["pad_moves"] += 1
                    acted(f["frame"], "pad move")
                report = new
    r["first_action_ms"] = None if r["first_action"] is None else round(1000.0 * r["first_action"] / fps, 1)
    return r


def run(args, media, mirrored, mode, mode_events, source, fps):
    tmp = tempfile.mkdtemp(prefix="hand_figures_")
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
        out = subprocess.run([args.replay] + source + ["--data", data, "--mode", mode], capture_output=True, text=True)
        frames, summary = [], {}
        for line in out.stdout.splitlines():
            doc = json.loads(line)
            if "summary" in doc:
                summary = doc["summary"]
            else:
                frames.append(doc)
        row = {"media": os.path.basename(media), "mirrored": mirrored, "mode": mode, "fps": fps}
        row.update(count(frames, summary, mode_events, fps))
        if out.returncode != 0:
            row["exit"] = out.returncode
            row["stderr"] = out.stderr[-500:]
        return row
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def acts(row):
    out = []
    for b, n in sorted(row["buttons"].items()):
        out.append("%s×%d" % (b, n))
    if row["release_without_press"]:
        out.append("lone-release×%d" % row["release_without_press"])
    if any(row["wheel"]):
        out.append("wheel %d/%d" % tuple(row["wheel"]))
    if row["keys"]:
        out.append("keys " + ",".join("%s×%d" % kv for kv in sorted(row["keys"].items())))
    for k in ("touch_downs", "pen_downs", "pad_moves"):
        if row[k]:
            out.append("%s×%d" % (k.replace("_downs", "").replace("_moves", "-move"), row[k]))
    if row["pad_buttons"]:
        out.append("pad " + ",".join("%s×%d" % kv for kv in sorted(row["pad_buttons"].items())))
    if row["mode_changes"]:
        out.append("modes " + ",".join("%s@%d" % (m, f) for f, m in row["mode_changes"]))
    return " ".join(out) or "-"


def short(row):
    first = "" if row["first_action"] is None else " first@%d (%g ms)" % (row["first_action"], row["first_action_ms"])
    return "%-58s %-2s %-13s kept %3d/%3d %s%s" % (row["media"], "M" if row["mirrored"] else "", row["mode"],
                                                  row["kept_frames"], row["frames"], acts(row), first)


ACTION_KEYS = ("buttons", "release_without_press", "wheel", "keys", "touch_downs", "pen_downs", "pad_buttons",
               "pad_moves", "mode_changes")


def changed(before, after):
    # The actions of one run that the other lacks, by kind, with their frames.
    def by_kind(r):
        kinds = {}
        for frame, what in (r or {}).get("actions", []):
            kinds.setdefault(what, []).append(frame)
        return kinds

    b, a = by_kind(before), by_kind(after)
    out = []
    for what in sorted(set(b) | set(a)):
        fb, fa = list(b.get(what, [])), list(a.get(what, []))
        for frame in list(fa):
            if frame in fb:
                fb.remove(frame)
                fa.remove(frame)
        if fa:
            out.append("+%s@%s" % (what, ",".join(map(str, fa))))
        if fb:
            out.append("-%s@%s" % (what, ",".join(map(str, fb))))
    return "  [" + "; ".join(out) + "]" if out else ""


def compare(before_path, after_path):
    def load(path):
        with open(path) as f:
            return {(r["media"], r["mirrored"], r["mode"]): r for r in map(json.loads, f)}

    def first(r):
        return "" if not r or r["first_action"] is None else " @%d" % r["first_action"]

    before, after = load(before_path), load(after_path)
    totals = {}
    for key in sorted(set(before) | set(after), key=lambda k: (k[2], k[0], k[1])):
        b, a = before.get(key), after.get(key)
        t = totals.setdefault(key[2], [0, 0, 0])
        t[0] += 1
        t[1] += bool(b and acts(b) != "-")
        t[2] += bool(a and acts(a) != "-")
        if b is None or a is None or any(b[k] != a[k] for k in ACTION_KEYS):
            print("%-13s %-56s %-2s %s%s -> %s%s%s" % (key[2], key[0], "M" if key[1] else "",
                                                     acts(b) if b else "(none)", first(b),
                                                     acts(a) if a else "(none)", first(a), changed(b, a)))
    print("mode: runs, runs with any action before -> after")
    for mode, (n, b, a) in sorted(totals.items()):
        print("  %-13s %3d  %3d -> %3d" % (mode, n, b, a))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--compare":
        return compare(sys.argv[2], sys.argv[3])
    ap = argparse.ArgumentParser()
    ap.add_argument("--replay", default=os.path.join(ROOT, "build", "tools", "replay", "replay"))
    ap.add_argument("--clip-tool", default=None)
    ap.add_argument("--data", default=os.path.join(ROOT, "data"))
    ap.add_argument("--media", action="append")
    ap.add_argument("--modes")
    ap.add_argument("--only")
    ap.add_argument("--set", action="append")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--table", action="store_true")
    args = ap.parse_args()
    args.clip_tool = args.clip_tool or os.path.join(os.path.dirname(os.path.dirname(args.replay)), "clip_tool",
                                                    "clip_tool")
    for tool in (args.replay, args.clip_tool):
        if not os.path.isfile(tool):
            sys.exit("no %s (build the targets replay and clip_tool)" % tool)
    folders = args.media or [os.path.join(SHARED, "hand-image"), os.path.join(SHARED, "hand-video")]
    for folder in folders:
        if not os.path.isdir(folder):
            sys.exit("no media folder %s (the shared fixtures are a developer's, not the product's)" % folder)
    media = sorted(os.path.join(d, m) for d in folders for m in os.listdir(d)
                   if m.lower().endswith((".jpg", ".jpeg", ".png", ".mkv", ".mp4")) and (not args.only or args.only in m))
    mode_events = hand_modes(args.data)
    modes = args.modes.split(",") if args.modes else sorted(mode_events)
    sides = [(m, mirrored) for m in media for mirrored in (False, True)]
    runs = [(m, mirrored, mode) for m, mirrored in sides for mode in modes]
    # Each media and side is made once (a mirrored video as lossless pictures) for all its modes.
    work = tempfile.mkdtemp(prefix="hand_figures_media_")
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            sources = dict(zip(sides, pool.map(lambda s: source_for(work, s[0], s[1], args.clip_tool), sides)))
            for row in pool.map(lambda r: run(args, r[0], r[1], r[2], mode_events, *sources[(r[0], r[1])]), runs):
                print(short(row) if args.table else json.dumps(row, sort_keys=True), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
