#!/usr/bin/env python3
"""Judges the head module's expression clicks and the absolute nose pointer on face videos against
MediaPipe Face Mesh's landmarks of the same frames, by replaying each video through the whole program.

    tools/figures/face_figures.py --media DIR --references DIR [--data DIR] [--replay BIN] [--only TEXT] [--jobs N]
                          [--table]
    tools/figures/face_figures.py --references DIR --write-measures OUT.json

--write-measures writes, for the test fixtures of tests/fixtures/head, the Face Mesh measures below per
frame of the stretch each fixture copy holds (the copy's file name: the frames it starts at), rounded
to 3 decimals, and the held expressions below that lie in that stretch, for the replay tests of the
expression clicks.

--media: a folder holding the face videos (face-video/ of the shared fixtures); --references: Face Mesh's
landmarks per video, frame by frame (references/face/ of the shared fixtures; the tool says so and stops
when they are missing). Replays each video in a mode of the three expression clicks alone (open mouth:
left click, smile: right click, raised brows: double click), in "head_mouse", "head_drag" and
"head_nose_pointer", and prints one JSON line per video (--table: then a table of them all):

- role: "talk" for the videos of people talking (no command in them), "held" for those that hold
  expressions on purpose (the media's README says which), else "other".
- clicks: per kind, the clicks whose expression shows in Face Mesh's landmarks within 3 frames of the
  click ("right") and all clicks; the frames of the wrong ones.
- buttons: per shipped mode, the mouse buttons pressed (a click or a press) and the mode changes; with
  --all-modes also the mode changes in "head_scroll", "head_idle", "eye_gaze" and "eye_grid".
- cpu_ms_per_frame: per mode replayed, the replay's CPU time (all threads) over its frames after the first.
- held: the expressions Face Mesh shows held (below), each with its frames, the kinds it shows, whether
  it is deliberate, and the click that found it (the first click of a kind it shows from 3 frames before
  its start to 3 frames after its end) with the time from its start to that click.
- strong: the clear open mouths (gap >= 0.15 without a grin) and smiles (width >= 1.25 x the clip's 10th
  percentile) of at least 0.5 s, and how many of them got a click of their kind within 3 frames of the
  run of frames where that expression shows around them (dips of up to 3 frames included).
- pointer: on still stretches (the Face Mesh nose moves less than 3 px around its mean over 11 frames),
  the pointer's distance from where the Face Mesh nose puts it (per axis the least-squares line from the
  nose to the pointer over the clip), from its median, p95 and max in desktop pixels; the p95 of the
  pointer's steps from frame to frame there; the pointer's range over the clip.

Face Mesh measures (pixels of the video, z at x's scale, io = |33-263|): gap = |13-14| / io,
width = |61-291| / io, brow = mean(|105 - mid(33,133)|, |334 - mid(362,263)|) / io. An expression shows
when gap >= 0.10 (open mouth), width >= 1.15 x the clip's 10th percentile (smile), brow >= 1.08 x the
clip's median (brows). A held run: a run of frames in which the mouth (open or smile) or the brows show,
dips of up to 3 frames included, of at least 1 s, that grows clear (gap >= 0.15, width >= 1.25 x, brows
>= 1.12 x) somewhere. A mouth run holds one expression per steady stretch: the union of the 0.6 s windows
in which the gap varies by at most 0.10 and the width by at most 0.15 x the clip's 10th percentile (a
syllable moves the lips by more: over 0.6 s the talking clips' gap varies by 0.09-0.18, median per clip);
an expression starts with its run when its stretch begins within 0.4 s of the run's start, else where the
mouth begins to move towards it (at most 0.4 s before the stretch: an expression that follows another).
A brow run is one expression. An expression is deliberate on a video of held expressions when the face
was seen at rest (gap < 0.06 and width < 1.15 x) for 0.2 s before it (so a neutral face can be known),
unless it is one of the faces of NOT_CLICK_FACES (a tongue held out, pursed lips: none of the three click
expressions).
"""

import argparse
import concurrent.futures
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from figures_common import ROOT  # noqa: E402
EXPRESSION_EVENTS = ["head_left_click", "head_right_click", "head_double_click"]
BUTTON_MODES = ["head_mouse", "head_drag", "head_nose_pointer"]
LEFTDOWN, RIGHTDOWN, MIDDLEDOWN = 0x0002, 0x0008, 0x0020
NEAR = 3
HELD_SECONDS, REST_SECONDS, REST_GAP = 1.0, 0.2, 0.06
STEADY_SECONDS, STEADY_GAP, STEADY_WIDTH, RISE_SECONDS = 0.6, 0.10, 0.15, 0.4
MODE_MODES = ["head_scroll", "head_idle", "eye_gaze", "eye_grid"]
# Steady faces of the videos of held expressions that are none of the three click expressions, by the
# frames of the video they start in (seen frame by frame).
NOT_CLICK_FACES = {"liveportrait_d6_": [(60, 100, "tongue out, then teeth bared, changing every few frames"),
                                        (470, 530, "tongue held out"), (690, 724, "tongue held out"),
                                        (725, 800, "lips pursed"), (900, 930, "lips pouted, then twisted"),
                                        (965, 1007, "teeth bared, then the tongue held out")]}

# What the videos show (the shared media's README): people talking, or expressions held on purpose.
TALK = ("_d10_", "_d11_", "_d20_", "lipnetgrid_", "dpe_", "edtalk_", "real3dportrait_", "videoretalking_")
HELD = ("_d0_", "_d6_", "_d12_", "_d18_", "pyfeat_")


def role_of(video):
    if any(k in video for k in TALK):
        return "talk"
    return "held" if any(k in video for k in HELD) else "other"


def percentile(values, q):
    v = sorted(values)
    k = (len(v) - 1) * q / 100.0
    i = int(k)
    return v[i] if i + 1 >= len(v) else v[i] + (v[i + 1] - v[i]) * (k - i)


def load_reference(path):
    with open(path) as f:
        return json.load(f)


def reference_fps(entries):
    times = [e["t_ms"] for e in entries if "t_ms" in e]
    if len(times) < 2 or times[-1] <= times[0]:
        return 30.0
    return 1000.0 * (len(times) - 1) / (times[-1] - times[0])


def reference_measures(entries, width, height):
    rows = []
    for e in entries:
        if not e["faces"]:
            rows.append(None)
            continue
        lm = e["faces"][0]["landmarks"]

        def p(i):
            return (lm[i][0] * width, lm[i][1] * height, lm[i][2] * width)

        def mid(a, b):
            return tuple((x + y) / 2 for x, y in zip(a, b))

        io = math.dist(p(33), p(263))
        rows.append({
            "gap": math.dist(p(13), p(14)) / io,
            "width": math.dist(p(61), p(291)) / io,
            "brow": (math.dist(p(105), mid(p(33), p(133))) + math.dist(p(334), mid(p(362), p(263)))) / 2 / io,
            "nose": (lm[1][0] * width, lm[1][1] * height),
        })
    return rows


def replay(binary, data, video, mode):
    work = tempfile.mkdtemp(prefix="face_figures_")
    try:
        copy = os.path.join(work, "data")
        shutil.copytree(data, copy, symlinks=True, ignore=shutil.ignore_patterns("ml_models"))
        os.symlink(os.path.abspath(os.path.join(data, "ml_models")), os.path.join(copy, "ml_models"))
        path = os.path.join(copy, "mode_controller.json")
        with open(path) as f:
            modes = json.load(f)
        modes["modes"]["head_expressions"] = EXPRESSION_EVENTS
        modes["mode_labels"]["head_expressions"] = "Head expressions"
        with open(path, "w") as f:
            json.dump(modes, f, indent=4, sort_keys=True)
        out = subprocess.run([binary, "--video", video, "--data", copy, "--mode",
                              mode], capture_output=True, text=True, check=False)
        return replay_output(out, video, mode)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def replay_output(out, what, mode):
    """The frame lines and the summary of a finished replay; stops with its error when it failed."""
    lines = out.stdout.splitlines()
    frames = [json.loads(line) for line in lines if line.startswith('{"frame"')]
    summary = [json.loads(line)["summary"] for line in lines if line.startswith('{"summary"')]
    if out.returncode != 0 or not frames or not summary:
        sys.exit(f"replay failed on {what} ({mode}): {out.stderr[-2000:]}")
    return frames, summary[0]


def clicks_of(frames):
    """(frame, kind) of every click: two left presses in a frame are a double click."""
    out = []
    for fr in frames:
        left = right = 0
        for call in fr["desktop"]:
            if call["call"] != "send_input":
                continue
            for i in call["args"]["inputs"]:
                if i["type"] == "mouse":
                    left += bool(i["dwFlags"] & LEFTDOWN)
                    right += bool(i["dwFlags"] & RIGHTDOWN)
        out += [(fr["source_frame"], "double")] * (left // 2) + [(fr["source_frame"], "left")] * (left % 2)
        out += [(fr["source_frame"], "right")] * right
    return out


def buttons_of(frames):
    """Mouse buttons pressed (clicks and presses) and the mode changes of a replay in a shipped mode."""
    pressed, changes, mode = 0, [], frames[0]["mode"]
    for fr in frames:
        for call in fr["desktop"]:
            if call["call"] == "send_input":
                pressed += sum(bool(i["dwFlags"] & (LEFTDOWN | RIGHTDOWN | MIDDLEDOWN))
                               for i in call["args"]["inputs"] if i["type"] == "mouse")
        if fr["mode"] != mode:
            mode = fr["mode"]
            changes.append([fr["source_frame"], mode])
    return {"buttons": pressed, "mode_changes": changes}


def shows(rows, frame, test):
    return any(rows[j] is not None and test(rows[j])
               for j in range(max(0, frame - NEAR), min(len(rows), frame + NEAR + 1)))


def stretches(flags, min_len):
    out, start = [], None
    for i, f in enumerate(flags + [False]):
        if f and start is None:
            start = i
        elif not f and start is not None:
            if i - start >= min_len:
                out.append((start, i - 1))
            start = None
    return out


def runs(flags, merge=NEAR):
    """Runs of true frames, gaps of up to `merge` frames bridged."""
    out = []
    for a, b in stretches(flags, 1):
        if out and a - out[-1][1] - 1 <= merge:
            out[-1] = (out[-1][0], b)
        else:
            out.append((a, b))
    return out


def tests_of(rows):
    ok = [r for r in rows if r]
    width10 = percentile([r["width"] for r in ok], 10)
    brow50 = percentile([r["brow"] for r in ok], 50)
    show = {
        "left": lambda r: r["gap"] >= 0.10,
        "right": lambda r: r["width"] >= 1.15 * width10,
        "double": lambda r: r["brow"] >= 1.08 * brow50,
    }
    clear = {
        "left": lambda r: r["gap"] >= 0.15,
        "right": lambda r: r["width"] >= 1.25 * width10,
        "double": lambda r: r["brow"] >= 1.12 * brow50,
    }
    return show, clear


def steady_stretches(rows, fps, a, b, width10):
    """The stretches of [a, b] covered by windows of STEADY_SECONDS in which the mouth holds still."""
    n = int(round(STEADY_SECONDS * fps))
    still = [False] * (b + 1)
    for s in range(a, b - n + 2):
        span = rows[s:s + n]
        if any(r is None for r in span):
            continue
        gaps = [r["gap"] for r in span]
        widths = [r["width"] / width10 for r in span]
        if max(gaps) - min(gaps) <= STEADY_GAP + 1e-9 and max(widths) - min(widths) <= STEADY_WIDTH + 1e-9:
            for i in range(s, s + n):
                still[i] = True
    return [(a + i, a + j) for i, j in stretches(still[a:], 1)]


def held_expressions(rows, fps, video):
    """The expressions Face Mesh shows held: (first frame, last frame, kinds shown, deliberate)."""
    show, clear = tests_of(rows)
    ok = [r for r in rows if r]
    width10 = percentile([r["width"] for r in ok], 10)
    rise = int(round(RISE_SECONDS * fps))
    held_clip = role_of(video) == "held"
    excluded = next((v for k, v in NOT_CLICK_FACES.items() if k in video), [])
    out = []
    for group in (("left", "right"), ("double",)):
        flags = [bool(r) and any(show[k](r) for k in group) for r in rows]
        for a, b in runs(flags):
            if (b - a + 1) / fps < HELD_SECONDS - 1e-9:
                continue
            span = [r for r in rows[a:b + 1] if r]
            if not any(clear[k](r) for k in group for r in span):
                continue
            kinds = [k for k in group if any(show[k](r) for r in span)]
            found = [(a, b)]
            if group != ("double",):
                found, end = [], a - 1
                for i, j in steady_stretches(rows, fps, a, b, width10):
                    start = i
                    if i - a > rise:
                        # Where the mouth begins to move towards the steady face.
                        while start - 1 > end and i - (start - 1) <= rise and rows[start - 1] is not None and (
                                abs(rows[start - 1]["gap"] - rows[i]["gap"]) > STEADY_GAP / 2 or
                                abs(rows[start - 1]["width"] - rows[i]["width"]) / width10 > STEADY_WIDTH / 2):
                            start -= 1
                    else:
                        start = a
                    found.append((start, j))
                    end = j
            for start, end in found:
                rested = sum(1 for r in rows[:start] if r is not None and r["gap"] < REST_GAP and
                             r["width"] < 1.15 * width10) / fps >= REST_SECONDS - 1e-9
                click_face = not any(lo <= start <= hi for lo, hi, _ in excluded)
                out.append((start, end, kinds, held_clip and rested and click_face))
    return sorted(out)


def judge(name, rows, fps, expr_frames, nose_frames, modes, other_modes, cpu):
    show, _ = tests_of(rows)
    ok = [r for r in rows if r]
    width10 = percentile([r["width"] for r in ok], 10)
    result = {"clip": name, "role": role_of(name), "fps": round(fps, 3), "clicks": {}, "wrong": {}}
    clicks = clicks_of(expr_frames)
    for kind, test in show.items():
        mine = [f for f, k in clicks if k == kind]
        right = [f for f in mine if shows(rows, f, test)]
        result["clicks"][kind] = [len(right), len(mine)]
        result["wrong"][kind] = [f for f in mine if f not in right]
    result["buttons"] = {mode: buttons_of(frames) for mode, frames in modes.items()}
    result["mode_changes"] = {mode: buttons_of(frames)["mode_changes"] for mode, frames in other_modes.items()}
    result["cpu_ms_per_frame"] = cpu
    held, used = [], set()
    for a, b, kinds, deliberate in held_expressions(rows, fps, name):
        hit = next(((f, k) for f, k in clicks if k in kinds and a - NEAR <= f <= b + NEAR and (f, k) not in used), None)
        if hit:
            used.add(hit)
        held.append({"frames": [a, b], "kinds": kinds, "deliberate": deliberate,
                     "click": list(hit) if hit else None,
                     "latency_s": round((hit[0] - a) / fps, 3) if hit else None})
    result["held"] = held
    min_len = int(math.ceil(0.5 * fps))
    grin = [bool(r) and r["width"] >= 1.25 * width10 for r in rows]
    strong = {
        "left": stretches([bool(r) and r["gap"] >= 0.15 and not g for r, g in zip(rows, grin)], min_len),
        "right": stretches(grin, min_len),
    }
    result["strong"] = {}
    for kind, spans in strong.items():
        # One expression, one click: the click may come where the expression begins to show, before it
        # grows strong, so a stretch counts from the start of the showing run that holds it to its end.
        showing = [bool(r) and show[kind](r) for r in rows]

        def run_of(span):
            # Dips of up to 3 frames do not end the run.
            a, b = span
            while any(showing[j] for j in range(max(0, a - 1 - NEAR), a)):
                a -= 1
            while any(showing[j] for j in range(b + 1, min(len(rows), b + 2 + NEAR))):
                b += 1
            return a, b

        found = [s for s in spans
                 if any(k == kind and run_of(s)[0] - NEAR <= f <= run_of(s)[1] + NEAR for f, k in clicks)]
        result["strong"][kind] = {"found": len(found), "all": len(spans), "missed": [s for s in spans if s not in found]}
    result["pointer"] = pointer_figures(rows, nose_frames)
    return result


def pointer_figures(rows, nose_frames):
    # Still stretches of the Face Mesh nose.
    still = []
    for i in range(len(rows)):
        win = [rows[j]["nose"] for j in range(i - 5, i + 6) if 0 <= j < len(rows) and rows[j]]
        if i < 5 or i + 5 >= len(rows) or len(win) < 11:
            still.append(False)
            continue
        mx, my = sum(p[0] for p in win) / 11, sum(p[1] for p in win) / 11
        still.append(max(math.dist(p, (mx, my)) for p in win) <= 3.0)
    cursor = {fr["source_frame"]: fr["cursor"] for fr in nose_frames}
    xs = [c[0] for c in cursor.values()]
    ys = [c[1] for c in cursor.values()]
    # The pointer against the Face Mesh nose: per axis, the line that maps the nose onto the pointer
    # (least squares over the frames where the pointer is not at an edge); what the line leaves on the
    # still stretches is jitter, not the head's own small moves.
    gains = []
    for axis, values in ((0, xs), (1, ys)):
        lo, hi = min(values), max(values)
        pairs = [(rows[f]["nose"][axis], c[axis]) for f, c in cursor.items()
                 if f < len(rows) and rows[f] and lo < c[axis] < hi]
        if len(pairs) < 10:
            gains.append(None)
            continue
        mn = sum(p[0] for p in pairs) / len(pairs)
        mc = sum(p[1] for p in pairs) / len(pairs)
        var = sum((p[0] - mn) ** 2 for p in pairs)
        gains.append((mc - mn * (sum((p[0] - mn) * (p[1] - mc) for p in pairs) / var),
                      sum((p[0] - mn) * (p[1] - mc) for p in pairs) / var) if var > 0 else None)
    devs, steps = [], []
    for a, b in stretches(still, 10):
        frames = [f for f in range(a, b + 1) if f in cursor]
        if len(frames) < 10:
            continue
        res = []
        for f in frames:
            r = []
            for axis in (0, 1):
                g = gains[axis]
                r.append(cursor[f][axis] - (g[0] + g[1] * rows[f]["nose"][axis] if g else 0.0))
            res.append(r)
        mx = percentile([p[0] for p in res], 50)
        my = percentile([p[1] for p in res], 50)
        devs += [math.dist(p, (mx, my)) for p in res]
        steps += [math.dist(cursor[f], cursor[f + 1]) for f in frames if f + 1 in cursor and f + 1 <= b]
    return {
        "still_frames": len(devs),
        "p95_px": round(percentile(devs, 95), 1) if devs else None,
        "max_px": round(max(devs), 1) if devs else None,
        "step_p95_px": round(percentile(steps, 95), 1) if steps else None,
        "x_range": [min(xs), max(xs)],
        "y_range": [min(ys), max(ys)],
    }


def table(results):
    """One line per video: buttons while talking, mode changes, held expressions found and how soon."""
    lines = ["| video | role | buttons in head_mouse / head_drag / head_nose_pointer | mode changes | "
             "deliberate held found within 1 s | all held found | start to click of the deliberate ones, "
             "median / max (s) | CPU ms per frame, head_mouse |",
             "|---|---|---|---|---|---|---|---|"]

    def changes(r):
        return sum(len(r["buttons"][m]["mode_changes"]) for m in BUTTON_MODES) + \
            sum(len(c) for c in r.get("mode_changes", {}).values())

    def in_time(h):
        return h["click"] is not None and h["latency_s"] <= 1.0 + 1e-9

    for r in results:
        b = r["buttons"]
        deliberate = [h for h in r["held"] if h["deliberate"]]
        lat = [h["latency_s"] for h in deliberate if in_time(h)]
        lines.append("| {} | {} | {} | {} | {} | {} | {} | {} |".format(
            r["clip"], r["role"], " / ".join(str(b[m]["buttons"]) for m in BUTTON_MODES), changes(r),
            "{}/{}".format(sum(1 for h in deliberate if in_time(h)), len(deliberate)) if deliberate else "-",
            "{}/{}".format(sum(1 for h in r["held"] if h["click"]), len(r["held"])) if r["held"] else "-",
            "{:.2f} / {:.2f}".format(statistics.median(lat), max(lat)) if lat else "-",
            r["cpu_ms_per_frame"].get("head_mouse", "-")))
    talk = [r for r in results if r["role"] == "talk"]
    held = [h for r in results for h in r["held"]]
    lat = sorted(h["latency_s"] for h in held if h["deliberate"] and in_time(h))
    modes = BUTTON_MODES + sorted({m for r in results for m in r.get("mode_changes", {})})
    lines.append("")
    lines.append("talk videos: {}; buttons pressed there: {}; mode changes there (in {}): {}; mode changes on all "
                 "videos: {}".format(
                     len(talk), sum(r["buttons"][m]["buttons"] for r in talk for m in BUTTON_MODES), ", ".join(modes),
                     sum(changes(r) for r in talk), sum(changes(r) for r in results)))
    lines.append("deliberate held expressions clicked within 1 s: {}/{}; all held expressions found: {}/{}; "
                 "start to click of the deliberate ones: median {} s, max {} s".format(
                     sum(1 for h in held if h["deliberate"] and in_time(h)), sum(1 for h in held if h["deliberate"]),
                     sum(1 for h in held if h["click"]), len(held),
                     round(statistics.median(lat), 2) if lat else "-", max(lat) if lat else "-"))
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")
    lines.append("CPU: {} (load {:.1f})".format(model, os.getloadavg()[0]))
    return "\n".join(lines)


# Test fixture copy -> (shared video, first frame, last frame or None for the end, width, height).
FIXTURE_COPIES = {
    "intel_head_pose_female_turning_head_480x270.mp4": ("intel_head_pose_female_turning_head_480x270.gif", 0, None),
    "liveportrait_d0_man_smile_eyes_512x512.mp4": ("liveportrait_d0_man_smile_eyes_green_bg_512x512.mp4", 0, None),
    "liveportrait_d10_woman_eyebrow_raise_mouth_open_512x512.mp4":
        ("liveportrait_d10_woman_eyebrow_raise_mouth_open_512x512.mp4", 0, None),
    "liveportrait_d11_girl_child_talking_mouth_open_eyes_sideways_512x512.mp4":
        ("liveportrait_d11_girl_child_talking_mouth_open_eyes_sideways_512x512.mp4", 0, None),
    "liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4": ("liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4", 0, None),
    "liveportrait_d18_man_mouth_wide_open_480x480.mp4": ("liveportrait_d18_man_mouth_wide_open_480x480.mp4", 0, None),
    "liveportrait_d20_young_man_talking_outdoors_head_moves_480x480.mp4":
        ("liveportrait_d20_young_man_talking_outdoors_head_moves_480x480.mp4", 0, None),
    "liveportrait_d6_woman_frown_eyes_shut_frames_600_1007_480x480.mp4":
        ("liveportrait_d6_woman_grimaces_tongue_out_wink_frown_480x480.mp4", 600, 1007),
    "pyfeat_singleface_held_smile.mp4": ("pyfeat_singleface_held_smile.mp4", 0, None),
}
# Frame sizes of the shared videos whose names do not give them.
SIZES = {"pyfeat_singleface_held_smile.mp4": (640, 360)}


def size_of(video):
    if video in SIZES:
        return SIZES[video]
    stem = video.rsplit(".", 1)[0].split("_")[-1]
    w, h = stem.split("x")
    return int(w), int(h)


def write_measures(references, out_path):
    out = {}
    for copy, (video, first, last) in sorted(FIXTURE_COPIES.items()):
        entries = load_reference(os.path.join(references, video + ".json"))
        w, h = size_of(video)
        rows = reference_measures(entries, w, h)
        fps = reference_fps(entries)
        end = len(rows) - 1 if last is None else last
        held = [[a - first, b - first, kinds, deliberate]
                for a, b, kinds, deliberate in held_expressions(rows, fps, video) if first <= a and b <= end]
        rows = rows[first:end + 1]
        out[copy] = {k: [None if r is None else round(r[k], 3) for r in rows] for k in ("gap", "width", "brow")}
        out[copy]["held"] = held
    with open(out_path, "w") as f:
        json.dump(out, f, separators=(",", ":"), sort_keys=True)
        f.write("\n")



# --commands: what the six head and eye modes do on faces nobody gives a command with, and on expressions
# held on purpose, split by person: the plateau rule's rise, band and hold were chosen on CHOICE_PERSONS,
# and the figures of the others are the ones that count.
SIX_MODES = ["head_mouse", "head_drag", "head_nose_pointer", "head_scroll", "eye_gaze", "eye_grid"]
WHEEL, HWHEEL = 0x0800, 0x1000
CHOICE_PERSONS = {"anchorman", "smilewoman", "gridA", "gridB", "gridC", "gridD", "gridE", "may", "vrt1man",
                  "vrt4woman", "d10woman", "d11girl", "d20man", "d0man", "d12man", "d18man", "singleface",
                  "trump", "jgz", "gridF", "gridG", "gridH", "shawn", "selfieman", "obama", "newsman", "klobuchar"}
# Expressions held on purpose: (name, source, kinds, the source frames the hold starts and ends at, person). source: a
# video of the media folders' parent, or "hold:VIDEO:N:M": frame N of a neutral face held HOLD_SECONDS and then
# frame M of the expression held as long, each picture with its own sensor noise (tools/clip_tool hold, 30
# pictures a second). kinds: the click each may give ("left|right": an open mouth in a laugh, either fits).
HOLD_SECONDS = 2.0
HELD_CASES = [
    ("d0 smile", "face-video/liveportrait_d0_man_smile_eyes_green_bg_512x512.mp4", "right", (19, 65), "d0man"),
    ("singleface smile", "face-video/pyfeat_singleface_held_smile.mp4", "right", (19, 69), "singleface"),
    ("d18 mouth 1", "face-video/liveportrait_d18_man_mouth_wide_open_480x480.mp4", "left", (63, 94), "d18man"),
    ("d18 mouth 2", "face-video/liveportrait_d18_man_mouth_wide_open_480x480.mp4", "left", (113, 153), "d18man"),
    ("shawn mouth held", "hold:face-video-2/lia_shawn_talking.mp4:18:144", "left", None, "shawn"),
    ("newsman smile held", "hold:face-video-2/dpe_newsman_talking.mp4:226:185", "right", None, "newsman"),
    # Seen frame by frame: obama 32 is the mouth of frame 31 (lips apart over both rows of teeth, the corners no
    # wider), selfieman 316 a round open mouth showing the tongue and klobuchar 111 lips parted over the teeth
    # mid-word, the corners not drawn out: open mouths, not smiles (obama 32 is either).
    ("obama mouth held 2", "hold:face-video-2/lia_obama_talking.mp4:214:32", "left|right", None, "obama"),
    ("obama mouth held", "hold:face-video-2/lia_obama_talking.mp4:214:31", "left", None, "obama"),
    ("selfieman mouth held", "hold:face-video-2/lia_selfieman_talking.mp4:249:296", "left", None, "selfieman"),
    ("selfieman mouth held 2", "hold:face-video-2/lia_selfieman_talking.mp4:249:316", "left", None, "selfieman"),
    ("klobuchar mouth held", "hold:face-video-2/edtalk_klobuchar_talking.mp4:135:111", "left", None, "klobuchar"),
    ("trump smile held", "hold:face-video-2/fantasyportrait_trump_talking.mp4:13:61", "right", None, "trump"),
    ("vrt4woman smile held", "hold:face-video/videoretalking_vrt4woman_talking.mp4:152:165", "right", None,
     "vrt4woman"),
    # Held out: each expression frame chosen by eye where the expression shows plainly, its neutral frame the one
    # with the lips shut and the eyes open whose pose (roll, turn, pitch) is nearest the expression frame's, so that
    # the made hold changes the face and not the head.
    ("biden smile held", "hold:face-video-2/fantasyportrait_biden_reacting.mp4:200:84", "right", None, "biden"),
    ("aoc mouth held", "hold:face-video-2/sadtalker_aoc_talking.mp4:54:40", "left", None, "aoc"),
    ("xpman smile held", "hold:face-video-2/xportrait_xpman_reacting.mp4:10:32", "right", None, "xpman"),
    ("katiehill smile held", "hold:face-video-2/sadtalker_katiehill_talking.mp4:90:20", "right", None,
     "katiehill"),
    ("katiehill smile held 2", "hold:face-video-2/sadtalker_katiehill_talking.mp4:95:100", "right", None,
     "katiehill"),
    ("redhead smile held", "hold:face-video-2/lia_redhead_talking.mp4:50:40", "right", None, "redhead"),
    ("jackiechan mouth held", "hold:face-video-2/tpsmm_jackiechan_talking.mp4:122:40", "left", None,
     "jackiechan"),
    ("swalwell mouth held", "hold:face-video-2/videoretalking_swalwell_talking.mp4:29:10", "left", None,
     "swalwell"),
    ("tedlieu mouth held", "hold:face-video-2/edtalk_tedlieu_talking.mp4:14:18", "left", None, "tedlieu"),
    ("mcguinness mouth held", "hold:face-video-2/videoretalking_mcguinness_talking.mp4:67:90", "left", None,
     "mcguinness"),
]
# A second held-out set, each frame labelled by eye from crops of the face before any replay of it (what the
# frame shows); the neutral frame has the lips shut and the face at rest in about the expression frame's pose.
# Left out where the clip shows no clear one: biden, redhead, jackiechan (only a slight closed-lip smile),
# swalwell and tedlieu smile; biden and redhead open mouth (lips only a little apart while talking).
HELD_CASES_SECOND = [
    # 66: broad smile over the upper teeth, corners drawn up, cheeks raised, eyes open; 42: lips shut, eyes open
    # (brows still a little raised from the listening look), the same near-frontal pose.
    ("biden smile held 2", "hold:face-video-2/fantasyportrait_biden_reacting.mp4:42:66", "right", None, "biden"),
    # 120: a round open mouth, the lips well apart over the dark inside, frontal; 170: lips shut, eyes open.
    ("aoc mouth held 2", "hold:face-video-2/sadtalker_aoc_talking.mp4:170:120", "left", None, "aoc"),
    # 36: smile over both rows of teeth, the corners drawn up and out, cheeks raised, eyes half shut; 82: lips
    # shut, the same slight tilt.
    ("aoc smile held", "hold:face-video-2/sadtalker_aoc_talking.mp4:82:36", "right", None, "aoc"),
    # 51: broad smile over both rows of teeth, eyes open, frontal; 57: lips shut, frontal.
    ("xpman smile held 2", "hold:face-video-2/xportrait_xpman_reacting.mp4:57:51", "right", None, "xpman"),
    # 9: lips apart over the upper teeth and the dark inside, the corners not drawn out; 57 as above.
    ("xpman mouth held", "hold:face-video-2/xportrait_xpman_reacting.mp4:57:9", "left", None, "xpman"),
    # 198: broad smile over the upper teeth, the corners up, frontal; 116: lips shut, frontal.
    ("katiehill smile held 3", "hold:face-video-2/sadtalker_katiehill_talking.mp4:116:198", "right", None,
     "katiehill"),
    # 168: the mouth wide open, teeth and tongue showing, the corners not drawn out, frontal; 84: lips shut.
    ("katiehill mouth held", "hold:face-video-2/sadtalker_katiehill_talking.mp4:84:168", "left", None,
     "katiehill"),
    # 10: smile over the upper teeth, the corners drawn out, three-quarter view; 50: lips shut, the same view.
    ("redhead smile held 2", "hold:face-video-2/lia_redhead_talking.mp4:50:10", "right", None, "redhead"),
    # 88: the mouth plainly open over the teeth and the dark inside, frontal; 16: lips together, frontal.
    ("jackiechan mouth held 2", "hold:face-video-2/tpsmm_jackiechan_talking.mp4:16:88", "left", None,
     "jackiechan"),
    # 24: the mouth open, teeth and tongue showing, the head a little tilted; 29: lips shut.
    ("swalwell mouth held 2", "hold:face-video-2/videoretalking_swalwell_talking.mp4:29:24", "left", None,
     "swalwell"),
    # 147: the mouth wide open over the dark inside, frontal; 156: lips shut, frontal.
    ("tedlieu mouth held 2", "hold:face-video-2/edtalk_tedlieu_talking.mp4:156:147", "left", None, "tedlieu"),
    # 36: lips apart over both rows of teeth, the corners not drawn out; 67: lips shut, frontal.
    ("mcguinness mouth held 2", "hold:face-video-2/videoretalking_mcguinness_talking.mp4:67:36", "left", None,
     "mcguinness"),
    # 104: smile over the upper teeth, the corners drawn up; 67 as above.
    ("mcguinness smile held", "hold:face-video-2/videoretalking_mcguinness_talking.mp4:67:104", "right", None,
     "mcguinness"),
]
SECOND_SET = {case[0] for case in HELD_CASES_SECOND}
HELD_CASES += HELD_CASES_SECOND
# Chosen after the second set's replay, so no clean held-out figure: of its expression frames, those whose made
# hold changed the head's pose by more than the clicks allow and whose clip has a lips-shut frame in about the
# expression frame's pose (found by the replay's 68 points, then seen by eye), held after that frame instead.
HELD_CASES_POSED = [
    # 130: lips together, eyes half shut (a blink), the head turned as in 120.
    ("aoc mouth held 2, posed neutral", "hold:face-video-2/sadtalker_aoc_talking.mp4:130:120", "left", None, "aoc"),
    # 33: lips shut, eyes open, turned as in 51.
    ("xpman smile held 2, posed neutral", "hold:face-video-2/xportrait_xpman_reacting.mp4:33:51", "right", None,
     "xpman"),
    # 148: lips shut, eyes open, nearer 198's pose than 116.
    ("katiehill smile held 3, posed neutral", "hold:face-video-2/sadtalker_katiehill_talking.mp4:148:198", "right",
     None, "katiehill"),
]
POSED_SET = {case[0] for case in HELD_CASES_POSED}
HELD_CASES += HELD_CASES_POSED
# A third held-out set: the expression frames of tools/figures/face_neutrals.py (those of the first two sets of
# these persons, and new ones labelled by eye), each held after the neutral frame that tool's rule picks from Face
# Mesh's landmarks of the clip before any replay (the lips shut, the corners at rest, the eyes open, the pose
# nearest and within half the still-head limits); the pose differences below are Face Mesh's. Left out, no such
# frame: biden smile 84, biden smile 66, aoc mouth 120, aoc smile 36, katiehill smile 20, katiehill smile 198,
# katiehill mouth 168, redhead smile 10, jackiechan mouth 40, jackiechan mouth 88, tedlieu mouth 18, mcguinness
# mouth 36, mcguinness smile 104, biden smile 55, biden smile 76, aoc mouth 0, katiehill smile 28, katiehill smile
# 67, katiehill mouth 145, redhead smile 19, jackiechan smile 160.
HELD_CASES_THIRD = [
    # turn +0.055, roll -1.43 degrees, pitch -0.036 from the neutral frame
    ("aoc mouth 40, set 3", "hold:face-video-2/sadtalker_aoc_talking.mp4:62:40", "left", None, "aoc"),
    # turn -0.014, roll -0.22 degrees, pitch +0.014 from the neutral frame
    ("xpman smile 32, set 3", "hold:face-video-2/xportrait_xpman_reacting.mp4:33:32", "right", None, "xpman"),
    # turn +0.013, roll +0.02 degrees, pitch -0.055 from the neutral frame
    ("xpman smile 51, set 3", "hold:face-video-2/xportrait_xpman_reacting.mp4:33:51", "right", None, "xpman"),
    # turn +0.026, roll -1.65 degrees, pitch +0.007 from the neutral frame
    ("xpman mouth 9, set 3", "hold:face-video-2/xportrait_xpman_reacting.mp4:57:9", "left", None, "xpman"),
    # turn -0.045, roll -0.77 degrees, pitch +0.028 from the neutral frame
    ("katiehill smile 100, set 3", "hold:face-video-2/sadtalker_katiehill_talking.mp4:113:100", "right", None,
     "katiehill"),
    # turn +0.015, roll -0.44 degrees, pitch -0.024 from the neutral frame
    ("redhead smile 40, set 3", "hold:face-video-2/lia_redhead_talking.mp4:51:40", "right", None, "redhead"),
    # turn -0.026, roll -0.99 degrees, pitch -0.030 from the neutral frame
    ("swalwell mouth 10, set 3", "hold:face-video-2/videoretalking_swalwell_talking.mp4:28:10", "left", None,
     "swalwell"),
    # turn +0.006, roll -0.70 degrees, pitch +0.015 from the neutral frame
    ("swalwell mouth 24, set 3", "hold:face-video-2/videoretalking_swalwell_talking.mp4:28:24", "left", None,
     "swalwell"),
    # turn +0.026, roll -0.31 degrees, pitch -0.040 from the neutral frame
    ("tedlieu mouth 147, set 3", "hold:face-video-2/edtalk_tedlieu_talking.mp4:156:147", "left", None, "tedlieu"),
    # turn -0.013, roll -0.10 degrees, pitch -0.024 from the neutral frame
    ("mcguinness mouth 90, set 3", "hold:face-video-2/videoretalking_mcguinness_talking.mp4:25:90", "left", None,
     "mcguinness"),
    # turn -0.031, roll -0.29 degrees, pitch -0.028 from the neutral frame
    ("aoc mouth 65, set 3", "hold:face-video-2/sadtalker_aoc_talking.mp4:61:65", "left", None, "aoc"),
    # turn -0.034, roll +1.16 degrees, pitch +0.005 from the neutral frame
    ("aoc mouth 189, set 3", "hold:face-video-2/sadtalker_aoc_talking.mp4:61:189", "left", None, "aoc"),
    # turn +0.059, roll -0.01 degrees, pitch -0.049 from the neutral frame
    ("katiehill smile 45, set 3", "hold:face-video-2/sadtalker_katiehill_talking.mp4:61:45", "right", None,
     "katiehill"),
]
THIRD_SET = {case[0] for case in HELD_CASES_THIRD}
HELD_CASES += HELD_CASES_THIRD
# Faces where nobody commands that are no talk or reaction: signers, a hand held up to the camera, bodies that
# move or stand, by folder of the shared media and person (none of them in a choice).
GESTURE_CLIPS = {
    "hand-video": {"asl_bird_index_thumb_pinch_at_mouth_640x480.mkv": "asl_greyshirt_man",
                   "asl_no_index_middle_tap_thumb_640x480.mkv": "asl_greyshirt_man",
                   "asl_book_two_palms_open_like_book_640x480.mkv": "asl_hoodie_woman",
                   "asl_want_two_open_palms_up_640x480.mkv": "asl_plaid_man",
                   "asl_yes_raised_fist_nodding_640x480.mkv": "asl_yes_man",
                   "mediapipe_fist_then_thumbs_up_woman_1280x720.mp4": "thumbsup_woman"},
    "body-video": {"liveportrait_s13_woman_full_body_raising_arms_720x1080.mp4": "s13_woman",
                   "tfjs_pexels_woman_squats_frontal_fullbody_720x1280.mp4": "squats_woman",
                   "tfjs_synthetic_person_one_leg_arms_raise_overhead_576x576.mp4": "synthetic_person",
                   "intel_three_people_standing_idle_waist_up_480x270.gif": "three_people",
                   "intel_one_by_one_person_walking_into_room_768x432.mp4": "room_walkers",
                   "pose2sim_man_one_leg_balance_arms_up_elevated_cam_1080x1920.mp4": "pose2sim_man"},
}


def person_of(media, clip):
    manifest = os.path.join(media, "manifest.tsv")
    if os.path.exists(manifest):
        with open(manifest) as f:
            for line in f.read().splitlines()[1:]:
                cells = line.split("\t")
                if cells[0] == clip:
                    return cells[3]
    names = {"dpe_anchorman": "anchorman", "edtalk_smilewoman": "smilewoman", "real3dportrait_may": "may",
             "videoretalking_vrt1man": "vrt1man", "videoretalking_vrt4woman": "vrt4woman", "_d10_": "d10woman",
             "_d11_": "d11girl", "_d20_": "d20man", "_d0_": "d0man", "_d12_": "d12man", "_d18_": "d18man",
             "pyfeat_singleface": "singleface"}
    for key, person in names.items():
        if key in clip:
            return person
    if clip.startswith("lipnetgrid_grid"):
        return "grid" + clip[len("lipnetgrid_grid")]
    return clip.rsplit(".", 1)[0]


def acts_of(frames):
    """(source frame, what) of every button press, wheel turn, key and mode change of a replay."""
    out, mode = [], frames[0]["mode"]
    for fr in frames:
        for call in fr["desktop"]:
            if call["call"] != "send_input":
                continue
            for i in call["args"]["inputs"]:
                if i["type"] != "mouse":
                    out.append((fr["source_frame"], "key"))
                    continue
                for flag, what in ((LEFTDOWN, "left"), (RIGHTDOWN, "right"), (MIDDLEDOWN, "middle"),
                                   (WHEEL, "wheel"), (HWHEEL, "hwheel")):
                    if i["dwFlags"] & flag:
                        out.append((fr["source_frame"], what))
        if fr["mode"] != mode:
            mode = fr["mode"]
            out.append((fr["source_frame"], "mode " + mode))
    return out


def make_hold(clip_tool, video, neutral, expression, out_dir):
    """An image folder of frame `neutral` of the video held HOLD_SECONDS, then frame `expression` as long."""
    subprocess.run([clip_tool, "hold", video, os.path.join(out_dir, "frame_%05d.png"), "--neutral", str(neutral),
                    "--expression", str(expression), "--seconds", str(HOLD_SECONDS)],
                   check=True, capture_output=True)
    return out_dir


def replay_source(binary, data, source, mode):
    """replay() for a video, or for an image folder (its frames at 30 fps)."""
    if not os.path.isdir(source):
        return replay(binary, data, source, mode)
    work = tempfile.mkdtemp(prefix="face_figures_")
    try:
        copy = os.path.join(work, "data")
        shutil.copytree(data, copy, symlinks=True, ignore=shutil.ignore_patterns("ml_models"))
        os.symlink(os.path.abspath(os.path.join(data, "ml_models")), os.path.join(copy, "ml_models"))
        out = subprocess.run([binary, "--images", source, "--data", copy, "--mode", mode], capture_output=True,
                             text=True, check=False)
        return replay_output(out, source, mode)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def pose_jump(frames, start):
    """A made hold's change of head pose from its neutral frames to its expression frames (medians of the replay's
    68 points): the turn (2 tanh of half the log of d(30, 1) / d(30, 15)), the roll of the eye line in degrees and
    the pitch (log of the eye-line-to-nose length over the eye distance), as the head's rest measures them. A hold
    whose frames differ by more than the expression clicks allow (turn 0.15, roll 8 degrees, pitch 0.15) tests the
    head held still, not the expression."""
    def pose(lm):
        def mid(a, b):
            return ((lm[a][0] + lm[b][0]) / 2, (lm[a][1] + lm[b][1]) / 2)
        right, left = mid(36, 39), mid(42, 45)
        ux, uy = left[0] - right[0], left[1] - right[1]
        eyes = math.hypot(ux, uy)
        centre = ((right[0] + left[0]) / 2, (right[1] + left[1]) / 2)
        nose = ((lm[33][0] - centre[0]) * -uy + (lm[33][1] - centre[1]) * ux) / eyes
        return (2 * math.tanh(math.log(math.dist(lm[30], lm[1]) / math.dist(lm[30], lm[15])) / 2),
                math.degrees(math.atan2(uy, ux)), math.log(max(1e-6, nose) / eyes))
    poses = [(fr["source_frame"], pose(fr["head"]["landmarks"])) for fr in frames if fr.get("head")]
    before = [p for f, p in poses if start // 2 <= f < start]
    after = [p for f, p in poses if f >= start + 10]
    if not before or not after:
        return None
    return {k: round(statistics.median(p[i] for p in after) - statistics.median(p[i] for p in before), 3)
            for i, k in enumerate(("turn", "roll", "pitch"))}


def drag_of(frames):
    """head_drag: the presses and releases (source frames) of the left button."""
    downs, ups = [], []
    for fr in frames:
        for call in fr["desktop"]:
            if call["call"] != "send_input":
                continue
            for i in call["args"]["inputs"]:
                if i["type"] == "mouse" and i["dwFlags"] & LEFTDOWN:
                    downs.append(fr["source_frame"])
                if i["type"] == "mouse" and i["dwFlags"] & 0x0004:
                    ups.append(fr["source_frame"])
    return downs, ups


def commands(args):
    media = [m for m in args.commands.split(",") if m]
    clips = []
    for folder in media:
        for clip in sorted(os.listdir(folder)):
            if not clip.endswith(".mp4") or args.only not in clip or args.held_only:
                continue
            if os.path.exists(os.path.join(folder, "manifest.tsv")) or role_of(clip) == "talk":
                clips.append((folder, clip))
    root = os.path.dirname(os.path.abspath(media[0]))
    if args.gestures and not args.held_only:
        for folder, named in GESTURE_CLIPS.items():
            clips += [(os.path.join(root, folder), c) for c in sorted(named) if args.only in c]
    fps_of = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = {(f, c, m): pool.submit(replay, args.replay, args.data, os.path.join(f, c), m)
                for f, c in clips for m in SIX_MODES}
        held_jobs = {}
        sources = {}
        work = tempfile.mkdtemp(prefix="face_holds_")
        for name, source, kind, start, person in HELD_CASES:
            if args.only not in name or args.talk_only:
                continue
            if source.startswith("hold:"):
                _, video, n, m = source.split(":")
                path = make_hold(args.clip_tool, os.path.join(root, video), int(n), int(m),
                                 tempfile.mkdtemp(dir=work))
                start = (int(HOLD_SECONDS * 30), int(2 * HOLD_SECONDS * 30) - 1)
            else:
                path = os.path.join(root, source)
            sources[name] = source
            held_jobs[name] = (kind, start, person, {m: pool.submit(replay_source, args.replay, args.data, path, m)
                                                     for m in ("head_mouse", "head_drag")})
        totals = {}
        for f, c in clips:
            gesture = GESTURE_CLIPS.get(os.path.basename(f.rstrip("/")), {})
            person = gesture.get(c) or person_of(f, c)
            split = "choice" if person in CHOICE_PERSONS else "held-out"
            if c in gesture:
                split = "gesture"
            per_mode = {}
            seconds = 0
            for m in SIX_MODES:
                frames, summary = jobs[(f, c, m)].result()
                acts = acts_of(frames)
                per_mode[m] = acts
                face_share = round(sum("head" in fr for fr in frames) / max(1, len(frames)), 2)
                seconds = len(frames) / max(1e-9, summary.get("source_fps", 0) or 30.0)
            fps_of[c] = seconds
            t = totals.setdefault(split, {"acts": 0, "clips": 0, "clips_with_acts": 0, "seconds": 0.0})
            n = sum(len(a) for a in per_mode.values())
            t["acts"] += n
            t["clips"] += 1
            t["clips_with_acts"] += n > 0
            t["seconds"] += seconds
            print(json.dumps({"clip": c, "person": person, "split": split, "seconds": round(seconds, 2),
                              "face_share": face_share, "acts": {m: a for m, a in per_mode.items() if a}}), flush=True)
        held = {}
        for name, (kind, start, person, mode_jobs) in held_jobs.items():
            source = sources[name]
            frames, summary = mode_jobs["head_mouse"].result()
            fps = summary.get("source_fps", 0) or 30.0
            start, end = start[0] / fps, start[1] / fps
            acts = [(fr / fps, what) for fr, what in acts_of(frames) if what in ("left", "right", "middle")]
            # Two left presses in one frame are a double click.
            clicks = []
            for t_s, what in acts:
                if what == "left" and clicks and clicks[-1] == (t_s, "left"):
                    clicks[-1] = (t_s, "double")
                else:
                    clicks.append((t_s, what))
            after = [(t_s, w) for t_s, w in clicks if start - 0.1 <= t_s <= end + 0.1]
            before = [(t_s, w) for t_s, w in clicks if not source.startswith("hold:") and t_s < start - 0.1 and
                      t_s > start - 1.0]
            if source.startswith("hold:"):
                before = [(t_s, w) for t_s, w in clicks if t_s < start - 0.1]
            right = [t_s for t_s, w in after if w in kind.split("|")][:1]
            wrong = [w for t_s, w in after if w not in kind.split("|")] + [w for _, w in before] + \
                [w for t_s, w in after if w in kind.split("|")][1:]
            delay = round(right[0] - start, 2) if right else None
            downs, ups = drag_of(mode_jobs["head_drag"].result()[0])
            downs = [d for d in downs if start - 0.1 <= d / fps <= end + 0.1]
            split = "choice" if person in CHOICE_PERSONS else "held-out"
            if name in SECOND_SET:
                split = "held-out 2"
            if name in POSED_SET:
                split = "posed after"
            if name in THIRD_SET:
                split = "held-out 3"
            jump = pose_jump(frames, int(round(start * fps))) if source.startswith("hold:") else None
            held[name] = {"person": person, "split": split, "kind": kind, "pose_jump": jump, "clicks": clicks,
                          "right": len(right),
                          "wrong": wrong, "delay_s": delay, "in_time": delay is not None and delay <= 1.2 + 1e-9,
                          "drag_downs": [round(d / fps, 2) for d in downs], "drag_ups": [round(u / fps, 2) for u in ups]}
            print(json.dumps({"held": name, **held[name]}), flush=True)
        shutil.rmtree(work, ignore_errors=True)
    for split, t in sorted(totals.items()):
        print("{}: {} clips, {:.1f} min of faces, {} with an act, {} acts ({:.2f} per minute)".format(
            split, t["clips"], t["seconds"] / 60, t["clips_with_acts"], t["acts"],
            t["acts"] / max(1e-9, t["seconds"] / 60)))
    for split in ("choice", "held-out", "held-out 2", "posed after", "held-out 3"):
        hs = [h for h in held.values() if h["split"] == split]
        if hs:
            print("{}: held expressions clicked right within 1.2 s {}/{}, wrong clicks {}, missed {}".format(
                split, sum(h["in_time"] for h in hs), len(hs), sum(len(h["wrong"]) for h in hs),
                sum(1 for h in hs if not h["right"])))
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")
    print("CPU: {} (load {:.1f})".format(model, os.getloadavg()[0]))

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--write-measures")
    ap.add_argument("--media")
    ap.add_argument("--references")
    ap.add_argument("--data", default=os.path.join(ROOT, "data"))
    ap.add_argument("--replay", default=os.path.join(ROOT, "tools", "replay.sh"),
                    help="the replay program (default: tools/replay.sh, which builds it when missing)")
    ap.add_argument("--only", default="")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--table", action="store_true", help="after the JSON lines, a table of them all")
    ap.add_argument("--all-modes", action="store_true",
                    help="also replay " + ", ".join(MODE_MODES) + " for their mode changes")
    ap.add_argument("--commands", help="comma-separated media folders: the six head and eye modes on their "
                    "talking and reacting faces, and the held expressions of HELD_CASES (no references needed)")
    ap.add_argument("--gestures", action="store_true", help="with --commands: also the signers, the hand held "
                    "up and the bodies of GESTURE_CLIPS (folders beside the first media folder)")
    ap.add_argument("--held-only", action="store_true", help="with --commands: the held expressions alone")
    ap.add_argument("--talk-only", action="store_true", help="with --commands: the faces without a command alone")
    ap.add_argument("--clip-tool", default=os.path.join(ROOT, "build", "tools", "clip_tool", "clip_tool"))
    args = ap.parse_args()
    if args.commands:
        commands(args)
        return
    if not args.references or not os.path.isdir(args.references):
        sys.exit(f"no Face Mesh references in {args.references or '(no --references given)'}: this tool compares with them (references/face/ of the shared fixtures)")
    if args.write_measures:
        write_measures(args.references, args.write_measures)
        return
    if not args.media:
        sys.exit("--media is needed")
    videos = sorted(v for v in os.listdir(args.media) if args.only in v and
                    os.path.exists(os.path.join(args.references, v + ".json")))
    results = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = {}
        for v in videos:
            path = os.path.join(args.media, v)
            modes = ["head_expressions"] + BUTTON_MODES + (MODE_MODES if args.all_modes else [])
            jobs[v] = {mode: pool.submit(replay, args.replay, args.data, path, mode) for mode in modes}
        for v in videos:
            done = {mode: job.result() for mode, job in jobs[v].items()}
            frames = {mode: f for mode, (f, _) in done.items()}
            cpu = {mode: round(1000.0 * s["cpu"]["seconds"] / max(1, s["after_first_frame"]["frames"]), 2)
                   for mode, (_, s) in done.items()}
            entries = load_reference(os.path.join(args.references, v + ".json"))
            w, h = frames["head_expressions"][0]["image"]["source"]
            rows = reference_measures(entries, w, h)
            result = judge(v, rows, reference_fps(entries), frames["head_expressions"], frames["head_nose_pointer"],
                           {m: frames[m] for m in BUTTON_MODES}, {m: frames[m] for m in MODE_MODES if m in frames},
                           cpu)
            results.append(result)
            print(json.dumps(result), flush=True)
    if args.table:
        print(table(results))


if __name__ == "__main__":
    main()
