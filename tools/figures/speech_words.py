#!/usr/bin/env python3
"""The real command words said alone: how many the command recogniser gives right and alone, and what the
acoustic model alone would choose.

    tools/figures/speech_words.py [--scores BIN] [--fixtures DIR] [--noisy NOISY_DIR] [--misses] [--jobs 4]
                                  [--work DIR] [--hearing in-a-row|fresh|after-others] [--even-means]
                                  [--warps W,...] [--unrounded] [--talk [--talk-sets SET,...] [--data DIR]]
                                  [--word-rules] [--margin-rule] [--raw | --reducer F,S,...]
                                  [--forced-clean] [--leads]

The word clips of the shared `speech/` folder (quiet, and with --noisy the `speech-NOISE-SNR` folders made by
speech_noise.py), each list heard by one `speech_scores --forced` in a set of the twelve command words and
the control phrases (as the words mode of speech_figures.py). Per
level and part (tune: speakers whose id begins with 0-7; held: the others): the clips whose only command is
their word, those given another command, those given nothing, and those whose word the phrases-only
decoding of the whole clip prefers ("forced": the best word however badly it fits, so the most that any
rule of the recogniser could give right on that decoding). --hearing: how a clip is heard by the live
decoder, whose cepstral mean follows the speech it heard before: in-a-row (one recogniser for the list, each
clip after other speakers' clips), fresh (each clip the first utterance of a recogniser of its own) or
after-others (each clip heard by a recogniser of its own after that speaker's other clips of the list, the clip
itself left out: a command said after the same user's earlier ones, as the program hears it); --even-means: the
utterances heard again as a whole normalised by their own cepstral mean evened with that of the speech heard
before them; --warps W,... a word said alone heard again with each of those front-end warps (vocal tract length
normalisation), the best-fitting kept; --unrounded the words also spelt as a speaker who says "caught" as "cot".
--talk: the real talk of speech_guard_cv.py heard in the words' set and each shipped phrase set, the commands
given per set. --misses lists each quiet clip not given right
and alone: the paths of its utterances and what each decoder heard, with the ratios to any sequence of
sounds per frame and the rules that refused it. --word-rules: every list and the talk heard again with
--weigh-all, each rule of a word said alone (the voiced run, the rival's margin) swept with the other as shipped.
--raw: no noise front end; --reducer: its settings (speech_scores --reducer); --forced-clean: the forced
decoding hears the clip through the front end too (the ceiling with it); --leads: each noisy clip heard after
the room's noise before it (speech_noise.py's lead/ folders), as the program hears the room all the time.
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


def scores(args, paths, hearing):
    flags = {"in-a-row": [], "fresh": ["--fresh"], "after-others": ["--after-others"]}[hearing]
    flags += ["--even-means"] if args.even_means else []
    flags += ["--warps", args.warps] if args.warps else []
    flags += ["--unrounded"] if args.unrounded else []
    flags += ["--clean"] if args.clean else []
    flags += ["--raw"] if args.raw else []
    flags += ["--reducer", args.reducer] if args.reducer else []
    flags += ["--forced-clean"] if args.forced_clean else []
    flags += ["--leads"] if args.leads else []
    r = subprocess.run([args.scores, "--forced"] + flags + [os.path.join(args.work, "words.phrases")] + paths,
                       capture_output=True, text=True, check=True)
    return [json.loads(l) for l in r.stdout.splitlines() if l.strip()]


def heard(args, label, folder, rows, pool):
    """What speech_scores gives for each row's clip in the folder, in the order of the rows."""
    out = os.path.join(args.work, label + "." + args.hearing + (".even" if args.even_means else "") +
                       (".warps" + args.warps if args.warps else "") +
                       (".unrounded" if args.unrounded else "") +
                       (".clean" if args.clean else "") + (".raw" if args.raw else "") +
                       (".reducer" + args.reducer if args.reducer else "") +
                       (".forcedclean" if args.forced_clean else "") + (".leads" if args.leads else "") + ".jsonl")
    paths = [os.path.join(folder, r["file"]) for r in rows]
    if args.hearing == "after-others":
        speakers = {}
        for i, r in enumerate(rows):
            speakers.setdefault(r["speaker"], []).append(i)
        groups = list(speakers.values())
        done = pool.map(lambda g: scores(args, [paths[i] for i in g], "after-others"), groups)
        lines = [None] * len(rows)
        for g, got in zip(groups, done):
            for i, line in zip(g, got):
                lines[i] = line
    elif args.hearing == "fresh":
        n = max(1, args.jobs)
        size = (len(paths) + n - 1) // n
        pieces = [list(range(i, min(len(paths), i + size))) for i in range(0, len(paths), size)]
        lines = [l for got in pool.map(lambda g: scores(args, [paths[i] for i in g], "fresh"), pieces) for l in got]
    else:
        lines = scores(args, paths, "in-a-row")
    with open(out, "w") as f:
        f.write("".join(json.dumps(l) + "\n" for l in lines))
    return lines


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
    ap.add_argument("--hearing", choices=["in-a-row", "fresh", "after-others"], default="in-a-row")
    ap.add_argument("--even-means", action="store_true",
                    help="each utterance heard again as a whole normalised by its own cepstral mean evened with "
                    "that of the speech heard before it")
    ap.add_argument("--warps", help="front-end warps a word said alone is heard again with (speech_scores --warps)")
    ap.add_argument("--unrounded", action="store_true",
                    help="the words also spelt as a speaker who says 'caught' as 'cot' (speech_scores --unrounded)")
    ap.add_argument("--talk", action="store_true",
                    help="also the real talk that is no command, heard in the words' set and each shipped phrase set")
    ap.add_argument("--talk-sets", help="with --talk: only these sets (words and shipped set names, comma-separated)")
    ap.add_argument("--data", default=os.path.join(TOOLS, "..", "data"))
    ap.add_argument("--clean", action="store_true",
                    help="the recogniser takes the steady noise out first (speech_scores --clean)")
    ap.add_argument("--raw", action="store_true",
                    help="the recogniser hears the audio as it came, no noise front end (speech_scores --raw)")
    ap.add_argument("--reducer", help="the front end's settings (speech_scores --reducer F,S,SM,FULL,NONE,QUIET,NOISY)")
    ap.add_argument("--forced-clean", action="store_true",
                    help="the forced decoding hears the clip through the front end (speech_scores --forced-clean)")
    ap.add_argument("--leads", action="store_true",
                    help="each noisy clip heard after its room's noise (speech_noise.py's lead/, speech_scores --leads)")
    ap.add_argument("--word-rules", action="store_true",
                    help="each rule of a word said alone alone: the voiced frames in a row and the margin of another "
                    "phrase heard as a whole that drops it, every command weighed (speech_scores --weigh-all)")
    ap.add_argument("--margin-rule", action="store_true",
                    help="weigh letting a word the rules refuse through on a wide margin to the second best")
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
        done = [heard(args, l[0], l[2], rows, pool) for l in lists] if args.hearing != "in-a-row" else list(
            pool.map(lambda l: heard(args, l[0], l[2], rows, None), lists))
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
    if args.margin_rule:
        margin_rule(args, rows)
    if args.word_rules:
        word_rules(args, rows, lists)
    if args.talk:
        talk_commands(args)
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


def talk_commands(args):
    """The commands given on the real talk (speech_guard_cv's clips), heard in a row by one recogniser per piece of
    the list, in the words' set and in each shipped phrase set: per set the commands per 30 minutes, summed over
    the speaker folds 0-2 and 3-4 of speech_guard_cv, and each command with its clip."""
    clips = cv.talk_clips(args.fixtures)
    seconds = {}
    for c in clips:
        seconds[c["speaker"]] = seconds.get(c["speaker"], 0.0) + c["seconds"]
    fold = cv.folds_of(seconds, 5)
    sets, starts = cv.phrase_sets(args.data)
    files = {"words": os.path.join(args.work, "words.phrases")}
    for name, (_, phrases) in sets.items():
        files[name] = os.path.join(args.work, "set_%s.phrases" % name)
        with open(files[name], "w") as f:
            f.write("".join(("!" if p in starts else "") + k + p + "\n" for p, k in phrases))
    if args.talk_sets:
        files = {k: v for k, v in files.items() if k in args.talk_sets.split(",")}
    n = max(1, args.jobs)
    size = (len(clips) + n - 1) // n
    pieces = [clips[i:i + size] for i in range(0, len(clips), size)]
    tag = (".warps" + args.warps if args.warps else "") + (".unrounded" if args.unrounded else "")

    def run(job):
        name, piece = job
        flags = (["--warps", args.warps] if args.warps else []) + (["--unrounded"] if args.unrounded else [])
        r = subprocess.run([args.scores] + flags + [files[name]] + [c["path"] for c in piece], capture_output=True,
                           text=True, check=True)
        return [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
    jobs = [(name, piece) for name in files for piece in pieces]
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        done = list(pool.map(run, jobs))
    by_set = {}
    for (name, piece), lines in zip(jobs, done):
        for c, line in zip(piece, lines):
            by_set.setdefault(name, []).extend((c, g) for g in line["commands"])
    with open(os.path.join(args.work, "talk%s.json" % tag), "w") as f:
        json.dump({k: [[c["file"], g] for c, g in v] for k, v in by_set.items()}, f)
    print("\ntalk (%d clips, %.1f min): commands given per set (per 30 min), folds 0-2 / 3-4" % (
        len(clips), sum(seconds.values()) / 60))
    for name in files:
        given = by_set.get(name, [])
        parts = []
        for tf in ((0, 1, 2), (3, 4)):
            minutes = sum(c["seconds"] for c in clips if fold[c["speaker"]] in tf) / 60.0
            k = sum(1 for c, _ in given if fold[c["speaker"]] in tf)
            parts.append("%d in %.1f min (%.2f)" % (k, minutes, k / minutes * 30))
        print("  %-15s %s; %s" % (name, " / ".join(parts), ", ".join("%s:%s" % (c["file"], g) for c, g in given)))


MARGIN_GRID = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0, 15.0, 20.0, 1e8]
QUIET_SNR = 20.0  # kOneShotMinSnr: a room quiet enough that the live decoder hears well


def weighed_all(args, label, paths):
    """speech_scores --forced --weigh-all over the paths in --jobs pieces; kept in --work."""
    out = os.path.join(args.work, label + ".jsonl")
    if os.path.exists(out):
        return [json.loads(l) for l in open(out)]
    n = max(1, min(args.jobs, len(paths)))
    size = (len(paths) + n - 1) // n

    def run(piece):
        r = subprocess.run([args.scores, "--forced", "--weigh-all", os.path.join(args.work, "words.phrases")] + piece,
                           capture_output=True, text=True, check=True)
        return [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
    with ThreadPoolExecutor(max_workers=n) as pool:
        lines = [l for part in pool.map(run, [paths[i:i + size] for i in range(0, len(paths), size)]) for l in part]
    with open(out, "w") as f:
        f.write("".join(json.dumps(l) + "\n" for l in lines))
    return lines


def known(margin):
    """A margin of 1e9 (no other phrase gave a path: the search of the others lost its way) as none."""
    return -1e9 if margin >= 1e9 else margin


def refused_wide(line, margin):
    """The plain words this clip's refused checks would give, taken in a quiet room on a margin of at least
    `margin` to the second best."""
    out = []
    for c in line["checks"]:
        if c.get("taken") or len(c.get("heard", [])) != 1 or c["heard"][0] not in WORDS:
            continue
        if c.get("snr", -1e9) >= QUIET_SNR and known(c.get("margin", -1e9)) >= margin:
            out.append(c["heard"][0])
    return out


def talk_folds(args):
    """The held-out talk clips, their speakers' folds (5 by seconds of talk) and each clip heard weighing all."""
    clips = cv.talk_clips(args.fixtures)
    seconds = {}
    for c in clips:
        seconds[c["speaker"]] = seconds.get(c["speaker"], 0.0) + c["seconds"]
    return clips, cv.folds_of(seconds, 5), weighed_all(args, "margin_talk", [c["path"] for c in clips])


def margin_rule(args, rows):
    """A quiet word the rules refuse, taken on a wide margin: chosen on the tune speakers' words and the talk of
    speaker folds 0-2 (the most words right and alone gained with no false command added on that talk), counted on
    the held speakers' words and the talk of folds 3-4."""
    words = weighed_all(args, "margin_words", [os.path.join(args.fixtures, "speech", "wav", r["file"]) for r in rows])
    clips, fold, talk = talk_folds(args)

    def count(M, part, talk_folds):
        right = gained = wrong = 0
        for r, line in zip(rows, words):
            if ("tune" if tune_part(r["speaker"]) else "held") != part:
                continue
            given = line["commands"] + refused_wide(line, M)
            right += given == [r["transcript"]]
            gained += given == [r["transcript"]] and line["commands"] != given
            wrong += any(g != r["transcript"] for g in refused_wide(line, M))
        false = sum(len(refused_wide(line, M)) for c, line in zip(clips, talk) if fold[c["speaker"]] in talk_folds)
        minutes = sum(c["seconds"] for c in clips if fold[c["speaker"]] in talk_folds) / 60.0
        n = sum(1 for r in rows if ("tune" if tune_part(r["speaker"]) else "held") == part)
        return right, n, gained, wrong, false, minutes

    print("\na quiet word the rules refuse taken on a margin of at least M (snr >= %g dB):" % QUIET_SNR)
    for M in MARGIN_GRID:
        for part, tf in (("tune", (0, 1, 2)), ("held", (3, 4))):
            right, n, gained, wrong, false, minutes = count(M, part, tf)
            print("  M %-5g %s: right and alone %d/%d (+%d), another word %d; talk (folds %s, %.1f min): %d false "
                  "words added" % (M, part, right, n, gained, wrong, ",".join(map(str, tf)), minutes, false))
    best = max(MARGIN_GRID, key=lambda M: (count(M, "tune", (0, 1, 2))[4] == 0, count(M, "tune", (0, 1, 2))[2], M))
    right, n, gained, wrong, false, minutes = count(best, "held", (3, 4))
    print("chosen on the tune part: M %g; held: right and alone %d/%d (+%d), %d false words added in %.1f min of "
          "talk" % (best, right, n, gained, false, minutes))


VOICED_GRID = [1, 2, 3, 4]
RIVAL_GRID = [-1.0, 0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0, 1e8]


def word_given(line, voiced, rival):
    """The commands of a clip weighed by --weigh-all, with a word said alone needing `voiced` voiced frames in a
    row and dropped when heard as a whole as one other phrase ahead by `rival` (the other rules as shipped)."""
    out = []
    for c in line["checks"]:
        if c.get("path") != "word" or "alone" not in c or "one_shot_taken" not in c:
            out += c["heard"] if c.get("taken") else []
            continue
        a = c["alone"]
        refused = [r for r in (c["refused"] if isinstance(c.get("refused"), list) else [])
                   if r not in ("voiced", "rivalled")]
        margin = a.get("margin", -1e9)
        whole = a.get("whole", [])
        rivalled = len(whole) == 1 and whole != c["heard"] and rival <= margin < 1e9
        if not refused and c["one_shot_taken"] and a.get("voiced_run", 0) >= voiced and not rivalled:
            out += c["heard"]
    return out


def word_rules(args, rows, lists):
    """Each setting of the voiced run and of the rival margin alone (the other at its shipped value), on the
    words of each part quiet and in noise (each list heard in a row by one recogniser) and on the real talk in
    the words' set (speaker folds 0-2 and 3-4)."""
    def one(label, folder):
        out = os.path.join(args.work, "rules_" + label + ".jsonl")
        if not os.path.exists(out):
            r = subprocess.run([args.scores, "--forced", "--weigh-all", os.path.join(args.work, "words.phrases")] +
                               [os.path.join(folder, r["file"]) for r in rows], capture_output=True, text=True,
                               check=True)
            with open(out, "w") as f:
                f.write(r.stdout)
        return [json.loads(l) for l in open(out) if l.strip()]
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        heard = dict(zip([l[0] for l in lists], pool.map(lambda l: one(l[0], l[2]), lists)))
    clips, fold, talk = talk_folds(args)
    shipped = {"voiced": 2, "rival": 5.0}

    def count(voiced, rival):
        s = {}
        for label, lines in heard.items():
            level = "quiet" if label == "quiet" else "noise"
            for r, line in zip(rows, lines):
                given = word_given(line, voiced, rival)
                kind = "right" if given == [r["transcript"]] else "other" if any(
                    g != r["transcript"] for g in given) else "nothing"
                key = (level, "tune" if tune_part(r["speaker"]) else "held")
                s.setdefault(key, {"right": 0, "other": 0, "nothing": 0})[kind] += 1
        false = [sum(len(word_given(line, voiced, rival)) for c, line in zip(clips, talk) if fold[c["speaker"]] in tf)
                 for tf in ((0, 1, 2), (3, 4))]
        return s, false
    print("\neach rule of a word said alone (the other as shipped); right / another / nothing; talk in the words' set:")
    for name, grid in (("voiced", VOICED_GRID), ("rival", RIVAL_GRID)):
        for v in grid:
            setting = dict(shipped, **{name: v})
            s, false = count(setting["voiced"], setting["rival"])
            print("  %-6s %-5g %s; talk false commands folds 0-2 %d, 3-4 %d" % (name, v, ", ".join(
                "%s %s %d/%d/%d" % (k[0], k[1], x["right"], x["other"], x["nothing"]) for k, x in sorted(s.items())),
                false[0], false[1]))


if __name__ == "__main__":
    main()
