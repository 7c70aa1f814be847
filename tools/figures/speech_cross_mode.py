#!/usr/bin/env python3
"""Every shipped phrase said in every shipped phrase set: taken in its own, nothing in the others.

    tools/figures/speech_cross_mode.py [--scores build/tools/speech_scores/speech_scores] [--data data]
                               [--fixtures ../shared/fixtures] [--work DIR] [--voices V,...]
                               [--rates R,...] [--no-rivals] [--jobs 4]

The phrase sets are those the program listens for: per mode, the phrases of the events that the speech
module drives (a gesture of the speech module is named by its phrase), with the engine's control phrases;
the modes that listen for the same phrases share one set. Each phrase of any set is said alone by the
espeak-ng voices (speech_guard_cv.VOICES at --rates words a minute) and heard by `speech_scores` with
each set's phrases, the phrases of the other sets given as rivals ("~": in the grammar, heard as
nothing) unless --no-rivals. The real command words of `speech/` in the shared fixtures (category
"word") are heard in every shipped set (no shipped mode holds them) and in a set of the words
themselves. Printed per set: its own phrases right / taken for another / nothing; the phrases of other
sets (and the words) nothing / taken, with every confusion named; then the sums.
"""
import argparse
import csv
import hashlib
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_guard_cv as cv  # noqa: E402
from figures_common import TOOLS, require_shared  # noqa: E402

WORDS = ["up", "down", "left", "right", "yes", "no", "go", "stop", "on", "off", "forward", "backward"]


def program_sets(data):
    """{name: (modes, [(phrase, kind)])} as the program builds them, kind "!" guarded, "!!" starts
    dictation, "!>" changes the mode, "=" stop, "" other."""
    events = json.load(open(os.path.join(data, "events.json")))
    modes = json.load(open(os.path.join(data, "mode_controller.json")))["modes"]
    guarded, stops, starts, modes_changed = set(cv.CONTROLS), set(), set(), set()
    for e in events.values():
        if e.get("type") != "SpeechEvent":
            continue
        for phrase, t in e["triggers"].items():
            if tuple(t[:2]) in cv.STOP_CALLS:
                stops.add(phrase)
            elif t[0] in cv.GUARDED_HANDLERS:
                guarded.add(phrase)
            if tuple(t[:2]) == ("Transcriber", "start_transcribe"):
                starts.add(phrase)
            if t[0] in ("ModeChange", "IterativeModeChange"):
                modes_changed.add(phrase)
    sets = {}
    for mode, names in modes.items():
        phrases = []
        for n in names:
            e = events.get(n, {})
            if "speech" not in e.get("bodypart_names_to_type", {}).values():
                continue
            phrases += [p for p in e.get("triggers", {}) if p not in phrases]
        if not phrases:
            continue
        phrases += [c for c in cv.CONTROLS if c not in phrases]
        sets.setdefault(tuple(phrases), []).append(mode)

    def kind(p):
        if p in starts:
            return "!!"
        if p in guarded:
            return "!>" if p in modes_changed else "!"
        return "=" if p in stops else ""

    return {ms[0]: (ms, [(p, kind(p)) for p in key]) for key, ms in sets.items()}, kind


def said(work, voices, rates, phrases):
    folder = os.path.join(work, "said")
    os.makedirs(folder, exist_ok=True)
    out = []
    for v in voices:
        for r in rates:
            for p in phrases:
                f = os.path.join(folder, "%s_%d_%s.wav" % (v, r, p.replace(" ", "-")))
                if not os.path.exists(f):
                    subprocess.run(["espeak-ng", "-v", v, "-s", str(r), "-w", f, p], check=True)
                out.append({"path": f, "phrase": p, "who": v})
    return out


def real_words(fixtures):
    folder = os.path.join(fixtures, "speech")
    manifest = os.path.join(folder, "manifest.tsv")
    if not os.path.exists(manifest):
        return []
    return [{"path": os.path.join(folder, "wav", r["file"]), "phrase": r["transcript"], "who": r["speaker"]}
            for r in csv.DictReader(open(manifest), delimiter="\t") if r["category"] == "word"]


def heard(args, name, lines, clips):
    h = hashlib.sha1(open(args.scores, "rb").read())
    h.update(json.dumps([lines, [c["path"] for c in clips]]).encode())
    out = os.path.join(args.work, "cross_%s_%s.jsonl" % (name, h.hexdigest()[:12]))
    if not os.path.exists(out):
        pf = out + ".phrases"
        with open(pf, "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(out + ".tmp", "w") as f:
            subprocess.run([args.scores, pf] + [c["path"] for c in clips], stdout=f, check=True)
        os.rename(out + ".tmp", out)
    return [json.loads(l) for l in open(out)]


def main():
    here = TOOLS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scores", default=os.path.join(here, "..", "build", "tools", "speech_scores", "speech_scores"))
    ap.add_argument("--data", default=os.path.join(here, "..", "data"))
    ap.add_argument("--fixtures", default=os.path.join(here, "..", "..", "shared", "fixtures"))
    ap.add_argument("--work", default="/tmp/speech-cross-mode")
    ap.add_argument("--voices", default=",".join(cv.VOICES))
    ap.add_argument("--rates", default="165")
    ap.add_argument("--no-rivals", action="store_true")
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    require_shared(args.fixtures)
    os.makedirs(args.work, exist_ok=True)
    sets, kind = program_sets(args.data)
    universe = []
    for _, (_, ps) in sets.items():
        universe += [p for p, _ in ps if p not in universe]
    clips = said(args.work, args.voices.split(","), [int(r) for r in args.rates.split(",")], universe)
    words = real_words(args.fixtures)
    runs = {name: (modes, [p for p, _ in ps]) for name, (modes, ps) in sets.items()}
    runs["words"] = (["(the command words)"], WORDS + [c for c in cv.CONTROLS])

    def one(name):
        modes, phrases = runs[name]
        lines = [kind(p) + p for p in phrases]
        if not args.no_rivals:
            lines += ["~" + p for p in universe if p not in phrases]
        return name, heard(args, name, lines, clips + words)

    with ThreadPoolExecutor(args.jobs) as pool:
        results = dict(pool.map(one, runs))
    totals = {"own": 0, "own_right": 0, "own_other": 0, "out": 0, "out_taken": 0, "words_out": 0,
              "words_out_taken": 0, "words_own": 0, "words_own_right": 0, "words_own_other": 0}
    for name, (modes, phrases) in runs.items():
        t = {k: 0 for k in totals}
        confusions = {}
        for c, line in zip(clips + words, results[name]):
            got = line["commands"]
            real = c in words
            own = c["phrase"] in phrases
            key = ("words_" if real else "") + ("own" if own else "out")
            t[key] += 1
            if own:
                if got == [c["phrase"]]:
                    t[key + "_right"] += 1
                elif got:
                    t[key + "_other"] += 1
                    confusions.setdefault("%s -> %s" % (c["phrase"], " ".join(got)), []).append(c["who"])
            elif got:
                t[key + "_taken"] += 1
                confusions.setdefault("%s -> %s" % (c["phrase"], " ".join(got)), []).append(c["who"])
        for k in totals:
            totals[k] += t[k]
        print("%s (%s): said own %d/%d right, %d another; said of other sets %d of %d taken; "
              "real words own %d/%d right, %d another; real words not of the set %d of %d taken"
              % (name, ",".join(modes), t["own_right"], t["own"], t["own_other"], t["out_taken"], t["out"],
                 t["words_own_right"], t["words_own"], t["words_own_other"], t["words_out_taken"], t["words_out"]))
        for k, who in sorted(confusions.items()):
            print("    %s  (%s)" % (k, ", ".join(who)))
    print("all: said own %d/%d right, %d another; said of other sets %d of %d taken; real words own %d/%d, "
          "%d another; real words elsewhere %d of %d taken"
          % (totals["own_right"], totals["own"], totals["own_other"], totals["out_taken"], totals["out"],
             totals["words_own_right"], totals["words_own"], totals["words_own_other"], totals["words_out_taken"],
             totals["words_out"]))


if __name__ == "__main__":
    main()
