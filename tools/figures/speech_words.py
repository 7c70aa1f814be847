#!/usr/bin/env python3
"""The real command words said alone: how many the command recogniser gives right and alone, and what the
acoustic model alone would choose.

    tools/figures/speech_words.py [--scores BIN] [--fixtures DIR] [--noisy NOISY_DIR] [--misses] [--jobs 4]
                                  [--work DIR]

The word clips of the shared `speech/` folder (quiet, and with --noisy the `speech-NOISE-SNR` folders made by
speech_noise.py), each list heard by one `speech_scores --forced` in a set of the twelve command words and
the control phrases (as the words mode of speech_figures.py). Per
level and part (tune: speakers whose id begins with 0-7; held: the others): the clips whose only command is
their word, those given another command, those given nothing, and those whose word the phrases-only
decoding of the whole clip prefers ("forced": the best word however badly it fits, so the most that any
rule of the recogniser could give right on that decoding). --misses lists each quiet clip not given right
and alone: the paths of its utterances and what each decoder heard, with the ratios to any sequence of
sounds per frame and the rules that refused it.
"""
import argparse
import csv
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures_common import TOOLS, require_shared  # noqa: E402
import speech_guard_cv as cv  # noqa: E402

WORDS = ["up", "down", "left", "right", "yes", "no", "go", "stop", "on", "off", "forward", "backward"]


def tune_part(speaker):
    return speaker[0] in "01234567"


def heard(args, label, folder, rows):
    out = os.path.join(args.work, label + ".jsonl")
    paths = [os.path.join(folder, r["file"]) for r in rows]
    r = subprocess.run([args.scores, "--forced", os.path.join(args.work, "words.phrases")] + paths,
                       capture_output=True, text=True, check=True)
    with open(out, "w") as f:
        f.write(r.stdout)
    return [json.loads(l) for l in r.stdout.splitlines() if l.strip()]


def short(v):
    return round(v, 2) if isinstance(v, float) else v


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--scores", default=os.path.join(TOOLS, "..", "build", "tools", "speech_scores", "speech_scores"))
    ap.add_argument("--fixtures", default=next(
        (f for f in (os.path.join(TOOLS, "..", "..", "shared", "fixtures"),
                     os.path.join(TOOLS, "..", "..", "..", "shared", "fixtures")) if os.path.isdir(f)),
        os.path.join(TOOLS, "..", "..", "shared", "fixtures")))
    ap.add_argument("--noisy", help="a folder of speech_noise.py (speech-NOISE-SNR/wav)")
    ap.add_argument("--misses", action="store_true")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--work", default="/tmp/speech-words")
    args = ap.parse_args()
    require_shared(os.path.join(args.fixtures, "speech"))
    os.makedirs(args.work, exist_ok=True)
    with open(os.path.join(args.work, "words.phrases"), "w") as f:
        f.write("\n".join(WORDS + ["!" + c for c in cv.CONTROLS]) + "\n")
    with open(os.path.join(args.fixtures, "speech", "manifest.tsv")) as f:
        rows = [r for r in csv.DictReader(f, delimiter="\t") if r["category"] == "word"]
    lists = [("quiet", "quiet", os.path.join(args.fixtures, "speech", "wav"))]
    if args.noisy:
        for d in sorted(os.listdir(args.noisy)):
            if d.startswith("speech-"):
                lists.append((d, d.split("-")[2] + " dB", os.path.join(args.noisy, d, "wav")))
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        done = list(pool.map(lambda l: heard(args, l[0], l[2], rows), lists))
    sums = {}
    misses = []
    for (label, level, _), lines in zip(lists, done):
        for r, line in zip(rows, lines):
            part = "tune" if tune_part(r["speaker"]) else "held"
            s = sums.setdefault((level, part), {"right": 0, "other": 0, "nothing": 0, "forced": 0, "clips": 0})
            s["clips"] += 1
            given = line["commands"]
            kind = "right" if given == [r["transcript"]] else "other" if any(
                c != r["transcript"] for c in given) else "nothing"
            s[kind] += 1
            s["forced"] += line.get("forced", {}).get("hyp") == r["transcript"]
            if label == "quiet" and kind != "right":
                misses.append((part, r, line))
    order = {"quiet": 0}
    for (level, part), s in sorted(sums.items(), key=lambda kv: (order.get(kv[0][0], 1), kv[0][0], kv[0][1])):
        n = s["clips"]
        print("%-6s %-4s right and alone %3d/%3d = %.3f, another command %3d, nothing %3d; forced right %3d/%3d = %.3f"
              % (level, part, s["right"], n, s["right"] / n, s["other"], s["nothing"], s["forced"], n,
                 s["forced"] / n))
    if not args.misses:
        return
    print("\nquiet clips not given right and alone:")
    for part, r, line in misses:
        print("%s %s (%s): given %s, forced %s" % (part, r["file"], r["transcript"], line["commands"],
                                                   line.get("forced", {}).get("hyp")))
        for a in line["alone"]:
            print("    word decoder: %s" % json.dumps({k: short(v) for k, v in a.items()}))
        for c in line["checks"]:
            keep = ("path", "heard", "at_once", "taken", "snr", "live_frames", "live_in_words", "whole", "over_all",
                    "phones_over", "frames_per_phone", "part")
            print("    check: %s" % json.dumps({k: short(c[k]) for k in keep if k in c}))


if __name__ == "__main__":
    main()
