#!/usr/bin/env python3
"""How far above what is around it a guarded phrase must stand, chosen by folds of speakers and noises.

    tools/figures/speech_guard_snr.py NOISY_DIR [--scores build/tools/speech_scores/speech_scores] [--data data]
                              [--fixtures ../shared/fixtures] [--work DIR] [--jobs 4]

NOISY_DIR is made by tools/figures/speech_noise.py --phrases (with the guarded phrases). speech_scores hears, in
every shipped phrase set, the real talk quiet and in noise, and, in the phrase set of the clicks, the
guarded phrases said by the espeak-ng voices quiet and in noise; each guarded phrase weighed lists its
ratio above what is around it ("snr", see speech_module/speech_guard.hpp) and what the guard would
have decided without it ("without_snr"), so the choice does not depend on the ratio built in. The folds are those of
speech_guard_cv.py --oneshot: 5 of speakers (voices) times the groups of noises, quiet held per speaker
fold. For each held fold the least ratio (GRID) is chosen on the others: the most phrases heard at
10 dB and above and in quiet, with at most one false command per hour of training talk at 5 dB and
above and in quiet, summed over the phrase sets. Prints, without the ratio and with the one chosen,
summed over the held folds per noise and level: false guarded commands per 30 minutes of talk (summed
over the phrase sets) and the guarded phrases heard; then the ratio chosen on everything.

With --mode-changes: the spoken mode changes only (the phrases of ModeChange and IterativeModeChange
events), the other guarded phrases' ratio held at kGuardedMinSnr; their own least ratio (MODE_GRID) is
chosen by the same folds, with no false mode change allowed on the training talk at 5 dB and above
and in quiet, its ratios counted --margin dB higher. --talk DIR adds the talk of another
speech_noise.py folder (other levels put each clip in other noises); a clip of both is counted once.
"""
import argparse
import collections
import csv
import os
import sys
import types
from concurrent.futures import ThreadPoolExecutor

from figures_common import TOOLS as HERE  # noqa: E402
from figures_common import require_shared  # noqa: E402
sys.path.insert(0, HERE)
import speech_guard_cv as cv  # noqa: E402
import speech_oneshot_cv as oneshot  # noqa: E402

GRID = [-1e9, 8.0, 10.0, 12.0, 14.0, 16.0, 18.0, 20.0]
# The longest a phrase's words may last per phone (frames). A phrase said counts as heard under a cap
# only when said RATE_MARGIN slower it would still be under it, so that the cap keeps its distance from
# the voices' speaking rates.
FPP_GRID = [14.0, 16.0, 18.0, 20.0, 24.0, 1e9]
RATE_MARGIN = 0.15
SILENCE_AFTER = 0.75  # kGuardedSilenceAfter


# The ratio chosen before the length cap was (kGuardedMinSnr), with no cap.
SHIPPED = (16.0, 1e9)
MODE_GRID = [16.0, 18.0, 20.0, 22.0, 24.0, 26.0, 28.0, 30.0]
MODE_HANDLERS = {"ModeChange", "IterativeModeChange"}


def mode_phrases(data):
    """The phrases of the speech events that change the mode."""
    import json
    events = json.load(open(os.path.join(data, "events.json")))
    return {p for e in events.values() if e.get("type") == "SpeechEvent"
            for p, t in e["triggers"].items() if t[0] in MODE_HANDLERS}


def known(margin):
    """A margin of 1e9 (no other phrase gave a path: the search of the others lost its way) as none."""
    return -1e9 if margin >= 1e9 else margin


def would_take(c):
    """Whether the guard took the phrase, or would have, but for its ratio to what is around it (those
    that wait for the silence after them when it lasted)."""
    v = c.get("without_snr")
    return v == "now" or (v == "after_silence" and c.get("silence_after", 0) >= SILENCE_AFTER)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("noisy")
    ap.add_argument("--scores", default=os.path.join(HERE, "..", "build", "tools", "speech_scores", "speech_scores"))
    ap.add_argument("--data", default=os.path.join(HERE, "..", "data"))
    ap.add_argument("--fixtures", default=os.path.join(HERE, "..", "..", "shared", "fixtures"))
    ap.add_argument("--work", default="/tmp/speech_guard_snr")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--budget", type=float, default=60.0,
                    help="minutes of training talk (summed over the phrase sets) per false command allowed")
    ap.add_argument("--ratios", default="", help="the ratios to choose from (dB, comma-separated; default GRID)")
    ap.add_argument("--caps", default="", help="the frames a phone to choose from (comma-separated; default FPP_GRID)")
    ap.add_argument("--mode-changes", action="store_true", help="choose the spoken mode changes' own least ratio")
    ap.add_argument("--margin", type=float, default=3.0, help="with --mode-changes: dB added to the talk's ratios")
    ap.add_argument("--talk", action="append", default=[], help="another speech_noise.py folder's talk")
    ap.add_argument("--least-margin", choices=["margin", "margin_word"], default=None,
                    help="choose a least margin to the second-best phrase (per frame of the utterance or of the words)")
    ap.add_argument("--margin-slack", type=float, default=0.0,
                    help="with --least-margin: added to the talk's margins when choosing")
    ap.add_argument("--context", action="store_true",
                    help="choose a least context measure (voicing around, phones of the phone loop, the live "
                    "utterance's length) for the guarded phrases, each alone and with the ratio")
    ap.add_argument("--light", action="store_true",
                    help="speech_scores without --weigh-all: the guarded phrases' checks only (no margin)")
    ap.add_argument("--clean", action="store_true",
                    help="the recogniser takes the steady noise out first (speech_scores --clean)")
    a = ap.parse_args()
    require_shared(a.fixtures)
    if a.ratios:
        GRID[:] = [float(x) for x in a.ratios.split(",")]
    if a.caps:
        FPP_GRID[:] = [float(x) for x in a.caps.split(",")]
    os.makedirs(a.work, exist_ok=True)
    args = types.SimpleNamespace(scores=a.scores, work=a.work, jobs=a.jobs,
                                 scores_args=["--clean"] if a.clean else [], light=a.light)
    sets, starts = cv.phrase_sets(a.data)
    clips = cv.talk_clips(a.fixtures)
    seconds = {}
    for c in clips:
        seconds[c["speaker"]] = seconds.get(c["speaker"], 0.0) + c["seconds"]
    speaker_fold = cv.folds_of(seconds, 5)
    voice_fold = cv.folds_of({v: 1.0 for v in cv.VOICES}, 5)
    talk = [(c["path"], c["speaker"], "quiet", None, c["seconds"]) for c in clips]
    noisy = [(os.path.join(a.noisy, "talk", "wav", r["file"]), r["speaker"], r["noise"], float(r["snr"]),
              float(r["seconds"])) for r in oneshot.read_tsv(os.path.join(a.noisy, "talk", "manifest.tsv"))]
    talk += sorted(noisy, key=lambda t: (t[2], -t[3], t[0]))
    # The other folders' talk, each heard as a list of its own; a clip already heard is not counted again.
    extra, seen = [], {os.path.basename(t[0]) for t in talk}
    for folder in a.talk:
        rows = [(os.path.join(folder, "talk", "wav", r["file"]), r["speaker"], r["noise"], float(r["snr"]),
                 float(r["seconds"])) for r in oneshot.read_tsv(os.path.join(folder, "talk", "manifest.tsv"))]
        extra.append(sorted(rows, key=lambda t: (t[2], -t[3], t[0])))
    guarded = {p for _, ph in sets.values() for p, k in ph if k == "!"}
    if a.mode_changes:
        guarded &= mode_phrases(a.data)
    said = [r for r in oneshot.read_tsv(os.path.join(a.noisy, "said", "manifest.tsv")) if r["phrase"] in guarded]
    said.sort(key=lambda r: (r["noise"] != "quiet", r["noise"], -float(r["snr"] or 0), r["file"]))
    said_paths = [os.path.join(a.noisy, "said", "wav", r["file"]) for r in said]
    negc = []  # (fold, noise, snr, check, phrase set, clip)
    posc = []  # (fold, noise, snr, check or None)
    neg = []  # (fold, noise, snr, ratio, frames per phone)
    negm = []  # (fold, noise, snr, ratio, margin, phrase set, phrase, clip)
    minutes = collections.defaultdict(float)
    jobs = []
    for name, (modes, phrases) in sets.items():
        pf = os.path.join(a.work, "%s.phrases" % name)
        with open(pf, "w") as f:
            for p, kind in phrases:
                f.write(("!" if p in starts else "") + kind + p + "\n")
        jobs.append(("guarded_talk_" + name, pf, [t[0] for t in talk]))
        for i, rows in enumerate(extra):
            jobs.append(("guarded_talk_%s_%d" % (name, i + 1), pf, [t[0] for t in rows]))
    keys_file = os.path.join(a.work, "%s.phrases" % oneshot.SHIPPED_SET)
    jobs.append(("guarded_said", keys_file, said_paths))
    # The lists side by side, each in --jobs pieces.
    with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        done = dict(zip([j[0] for j in jobs], pool.map(lambda j: oneshot.scores(args, j[0], j[1], j[2], a.jobs), jobs)))
    for name in sets:
        lines = {l["clip"]: l for l in done["guarded_talk_" + name]}
        heard = list(talk)
        for i, rows in enumerate(extra):
            lines.update({l["clip"]: l for l in done["guarded_talk_%s_%d" % (name, i + 1)]})
            for t in rows:
                if os.path.basename(t[0]) not in seen:
                    heard.append(t)
        for path, spk, noise, snr, sec in heard:
            minutes[(speaker_fold[spk], noise, snr)] += sec / 60.0
            d = lines[path]
            for c in d["checks"]:
                if not c.get("one_shot") and "snr" in c and would_take(c) and c["heard"][0] in guarded:
                    neg.append((speaker_fold[spk], noise, snr, c["snr"], c.get("frames_per_phone", 0.0)))
                    negc.append((speaker_fold[spk], noise, snr, c, name, os.path.basename(path)))
                    negm.append((speaker_fold[spk], noise, snr, c["snr"], known(c.get(a.least_margin or "margin", -1e9)),
                                 name, c["heard"][0], os.path.basename(path)))
    lines = {l["clip"]: l for l in done["guarded_said"]}
    pos = []  # (fold, noise, snr, heard, ratio, frames per phone)
    posm = []  # (fold, noise, snr, heard, ratio, margin)
    for r, path in zip(said, said_paths):
        d = lines[path]
        ch = [c for c in d["checks"] if not c.get("one_shot") and c["heard"] == [r["phrase"]] and "snr" in c
              and would_take(c)]
        posc.append((voice_fold[r["voice"]], r["noise"], float(r["snr"]) if r["snr"] else None, ch[0] if ch else None))
        pos.append((voice_fold[r["voice"]], r["noise"], float(r["snr"]) if r["snr"] else None, bool(ch),
                    ch[0]["snr"] if ch else None, ch[0].get("frames_per_phone", 0.0) if ch else None))
        posm.append((voice_fold[r["voice"]], r["noise"], float(r["snr"]) if r["snr"] else None, bool(ch),
                     ch[0]["snr"] if ch else None, known(ch[0].get(a.least_margin or "margin", -1e9)) if ch else None))
    groups = oneshot.NOISE_GROUPS

    def group_of(n):
        return next((i for i, g in enumerate(groups) if n in g), None)

    def heard_under(x, fpp, S, cap, margin):
        return x is not None and x >= S and fpp * (1.0 + margin) <= cap

    def choose(train):
        best = None
        allowed = int(sum(m for (f, n, s), m in minutes.items() if train(f, n) and (n == "quiet" or s >= 5)) / a.budget)
        for S in GRID:
            for cap in FPP_GRID:
                false = sum(1 for f, n, s, x, fpp in neg if train(f, n) and (n == "quiet" or s >= 5) and x >= S
                            and fpp <= cap)
                if false > allowed:
                    continue
                heard = sum(1 for f, n, s, h, x, fpp in pos if train(f, n) and (n == "quiet" or s >= 10) and h
                            and heard_under(x, fpp, S, cap, RATE_MARGIN))
                # The most heard; then the least ratio and the longest words allowed.
                if best is None or (heard, -S, cap) > best[0]:
                    best = ((heard, -S, cap), (S, cap))
        return best[1] if best else (GRID[-1], FPP_GRID[0])

    if a.context:
        return choose_context(negc, posc, minutes, group_of, groups)
    if a.least_margin:
        return choose_margin(a, negm, posm, minutes, group_of, groups)
    if a.mode_changes:
        return choose_mode_changes(a, neg, pos, minutes, group_of, groups)
    for label in ("without", "shipped", "chosen"):
        held = collections.defaultdict(lambda: [0, 0.0, 0, 0])
        for k, g, test, train in held_folds(groups, group_of):
            S, cap = {"without": (-1e9, 1e9), "shipped": SHIPPED}.get(label) or choose(train)
            if label == "chosen":
                print("fold %d, held %s: %g dB, at most %g frames a phone" % (
                    k, "quiet" if g is None else "+".join(groups[g]), S, cap))
            count_fold(held, test, neg, pos, minutes, lambda x, fpp: x >= S and fpp <= cap,
                       lambda x, fpp: heard_under(x, fpp, S, cap, 0.0))
        print("-- %s, summed over the held folds (false guarded commands in all phrase sets; "
              "guarded phrases said heard):" % {"without": "without the ratio or a length cap",
                                                 "shipped": "the ratio before the length cap"}.get(label, label))
        print_held(held)
    S, cap = choose(lambda f, n: True)
    print("chosen on everything: %g dB, at most %g frames a phone" % (S, cap))


def held_folds(groups, group_of):
    """The folds: five speaker parts, each held in quiet and with each noise group; (k, g, test, train)."""
    for k in range(5):
        for g in [None] + list(range(len(groups))):
            def test(f, n, k=k, g=g):
                return f == k and (n == "quiet" if g is None else group_of(n) == g)

            def train(f, n, k=k, g=g):
                return f != k and (g is None or group_of(n) != g)
            yield k, g, test, train


def count_fold(held, test, neg, pos, minutes, taken, heard):
    """Adds a held fold's false commands, set-minutes and said phrases heard to `held`, per (noise, level)."""
    for f, n, s, x, fpp in neg:
        if test(f, n) and taken(x, fpp):
            held[(n, s)][0] += 1
    for (f, n, s), m in minutes.items():
        if test(f, n):
            held[(n, s)][1] += m
    for f, n, s, h, x, fpp in pos:
        if test(f, n):
            held[(n, s)][3] += 1
            held[(n, s)][2] += 1 if h and heard(x, fpp) else 0


def print_held(held):
    """Per level and in bands: false commands per 30 set-minutes and the said phrases heard."""
    bands = collections.defaultdict(lambda: [0, 0.0, 0, 0])
    for key in sorted(held, key=lambda k: (k[0] != "quiet", k[0], k[1] or 0)):
        fa, m, h, t = held[key]
        print("  %-6s %4s: false %2d in %.1f set-minutes (%.2f per 30 min); heard %d/%d" % (
            key[0], "" if key[1] is None else "%g" % key[1], fa, m, fa / max(m, 1e-9) * 30, h, t))
        b = bands["quiet" if key[0] == "quiet" else "5 dB and above" if key[1] >= 5 else "0 dB"]
        for i, v in enumerate((fa, m, h, t)):
            b[i] += v
    for band, (fa, m, h, t) in bands.items():
        print("  %s: false %d in %.1f set-minutes (%.2f per 30 min); heard %d/%d" % (
            band, fa, m, fa / max(m, 1e-9) * 30, h, t))


def choose_mode_changes(a, neg, pos, minutes, group_of, groups):
    """The spoken mode changes' own least ratio by the folds (see --mode-changes)."""
    base = SHIPPED[0]

    def choose(train):
        best = None
        for S in MODE_GRID:
            false = sum(1 for f, n, s, x, fpp in neg if train(f, n) and (n == "quiet" or s >= 5) and x + a.margin >= S
                        and x >= base)
            heard = sum(1 for f, n, s, h, x, fpp in pos if train(f, n) and (n == "quiet" or s >= 10) and h and x >= S)
            # The fewest false mode changes; then the most heard, the least ratio.
            if best is None or (-false, heard, -S) > best[0]:
                best = ((-false, heard, -S), S)
        return best[1]

    for label in ("shipped", "chosen"):
        held = collections.defaultdict(lambda: [0, 0.0, 0, 0])
        for k, g, test, train in held_folds(groups, group_of):
            S = base if label == "shipped" else max(base, choose(train))
            if label == "chosen":
                print("fold %d, held %s: %g dB" % (k, "quiet" if g is None else "+".join(groups[g]), S))
            count_fold(held, test, neg, pos, minutes, lambda x, fpp: x >= S, lambda x, fpp: x >= S)
        print("-- %s, summed over the held folds (false mode changes in all phrase sets; mode names said heard):" % (
            "the guarded phrases' ratio" if label == "shipped" else "the mode changes' own ratio chosen"))
        print_held(held)
    print("chosen on everything: %g dB" % max(base, choose(lambda f, n: True)))


MARGIN_GRID = {"margin": [-1e9, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0, 1e8],
               "margin_word": [-1e9, 0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0, 12.0, 16.0, 20.0, 1e8]}


def choose_margin(a, negm, posm, minutes, group_of, groups):
    """A least margin to the second-best phrase (see --least-margin): alone (no ratio to the surroundings) and
    with the guarded phrases' ratio (kGuardedMinSnr), each chosen by the folds: the fewest false commands on
    the training talk at 5 dB and above and in quiet (its margins counted --margin-slack higher), then the most
    phrases said heard at 10 dB and above and in quiet, then the least margin. Prints each rule alone and both
    together, summed over the held folds, and the false commands each lets through."""
    base = SHIPPED[0]
    grid = MARGIN_GRID[a.least_margin]

    def choose(train, S):
        best = None
        for M in grid:
            false = sum(1 for f, n, s, x, m, *_ in negm if train(f, n) and (n == "quiet" or s >= 5) and x >= S
                        and m + a.margin_slack >= M)
            heard = sum(1 for f, n, s, h, x, m in posm if train(f, n) and (n == "quiet" or s >= 10) and h and x >= S
                        and m >= M)
            if best is None or (-false, heard, -M) > best[0]:
                best = ((-false, heard, -M), M)
        return best[1]

    rules = [("neither rule", -1e9, lambda t: -1e9), ("the ratio to the surroundings alone (%g dB)" % base, base,
                                                      lambda t: -1e9),
             ("the least %s alone, chosen by the folds" % a.least_margin, -1e9, lambda t: choose(t, -1e9)),
             ("both: %g dB and the least %s chosen with it" % (base, a.least_margin), base, lambda t: choose(t, base))]
    for label, S, pick in rules:
        held = collections.defaultdict(lambda: [0, 0.0, 0, 0])
        let = []
        chosen = []
        for k, g, test, train in held_folds(groups, group_of):
            M = pick(train)
            chosen.append(M)
            for f, n, s, x, m, setname, phrase, clip in negm:
                if test(f, n) and x >= S and m >= M:
                    held[(n, s)][0] += 1
                    let.append("%s %s in %s (%s %g): %.1f dB, %s %.2f" % (
                        phrase, clip, setname, n, s or 0, x, a.least_margin, m))
            for (f, n, s), mins in minutes.items():
                if test(f, n):
                    held[(n, s)][1] += mins
            for f, n, s, h, x, m in posm:
                if test(f, n):
                    held[(n, s)][3] += 1
                    held[(n, s)][2] += 1 if h and x >= S and m >= M else 0
        print("-- %s; least margins chosen per held fold: %s" % (
            label, ", ".join("%g" % M for M in sorted(set(chosen)))))
        print_held(held)
        for line in let:
            print("    false: " + line)
    print("chosen on everything: alone %g, with %g dB %g" % (
        choose(lambda f, n: True, -1e9), base, choose(lambda f, n: True, base)))
    # The margins of the false commands and of the phrases said, for reading.
    print("talk's false guarded commands (ratio >= %g dB), %s:" % (base, a.least_margin),
          sorted(round(m, 2) for f, n, s, x, m, *_ in negm if x >= base and (n == "quiet" or s >= 5)))
    said = sorted(round(m, 2) for f, n, s, h, x, m in posm if h and x >= base and (n == "quiet" or s >= 10))
    print("phrases said heard (ratio >= %g dB), %s: %d, tenth percentiles %s" % (
        base, a.least_margin, len(said), [said[int(i * len(said) / 10)] for i in range(10)] if said else []))


def per_phone(key):
    return lambda c: c.get(key, 0) / max(c.get("phones") or 0, 1)


# What sets a phrase found inside other speech apart from one said alone: a measure of the check and the
# most it may be for the phrase to be taken (each grid ends with no limit).
SHARES = [0.0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5, 1e9]
CONTEXT = {
    "voiced_before": (lambda c: c.get("voiced_before", 1.0), SHARES),
    "voiced_after": (lambda c: c.get("voiced_after", 1.0), SHARES),
    "voiced_around": (lambda c: max(c.get("voiced_before", 1.0), c.get("voiced_after", 1.0)), SHARES),
    "loop_per_phone": (per_phone("loop_phones"), [0.8, 1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 1e9]),
    "loop_in_words_per_phone": (per_phone("loop_phones_in_words"), [0.8, 1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 1e9]),
    "live_rest": (lambda c: (c.get("live_frames", 0) - c.get("live_in_words", 0)) / max(c.get("live_frames", 0), 1),
                  [0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1e9]),
    "live_per_phone": (per_phone("live_frames"), [8.0, 10.0, 12.0, 15.0, 20.0, 25.0, 30.0, 40.0, 1e9]),
    # A phrase that waits for the silence after it, the silence it needs (seconds, as minus; a phrase taken
    # at once needs none). The silence after is counted as the recogniser counts it (to where it saw speech
    # begin again).
    "wait": (lambda c: -c.get("silence_after", 0.0) if c.get("without_snr") == "after_silence" else -1e9,
             [-3.0, -2.5, -2.0, -1.75, -1.5, -1.25, -1.0, -SILENCE_AFTER]),
}


def choose_context(negc, posc, minutes, group_of, groups):
    """Each context measure's most (CONTEXT) for the guarded phrases, chosen by the folds: the fewest false
    commands on the training talk at 5 dB and above and in quiet, then the most phrases said heard at 10 dB and
    above and in quiet, then the loosest. Alone (no ratio to the surroundings) and with kGuardedMinSnr."""
    base = SHIPPED[0]

    def choose(train, S, value, grid):
        best = None
        for T in grid:
            false = sum(1 for f, n, s, c, *_ in negc if train(f, n) and (n == "quiet" or s >= 5) and c["snr"] >= S
                        and value(c) <= T)
            heard = sum(1 for f, n, s, c in posc if train(f, n) and (n == "quiet" or s >= 10) and c is not None
                        and c["snr"] >= S and value(c) <= T)
            if best is None or (-false, heard, T) > best[0]:
                best = ((-false, heard, T), T)
        return best[1]

    rules = [("neither", -1e9, None), ("the ratio alone (%g dB)" % base, base, None)]
    for name in CONTEXT:
        rules += [("%s alone" % name, -1e9, name), ("%s with %g dB" % (name, base), base, name)]
    for label, S, name in rules:
        value, grid = CONTEXT[name] if name else (lambda c: 0.0, [1e9])
        held = collections.defaultdict(lambda: [0, 0.0, 0, 0])
        let, chosen = [], []
        for k, g, test, train in held_folds(groups, group_of):
            T = choose(train, S, value, grid)
            chosen.append(T)
            for f, n, s, c, setname, clip in negc:
                if test(f, n) and c["snr"] >= S and value(c) <= T:
                    held[(n, s)][0] += 1
                    let.append("%s %s in %s (%s %g): %.1f dB, %s %.2f" % (
                        c["heard"][0], clip, setname, n, s or 0, c["snr"], name or "-", value(c)))
            for (f, n, s), mins in minutes.items():
                if test(f, n):
                    held[(n, s)][1] += mins
            for f, n, s, c in posc:
                if test(f, n):
                    held[(n, s)][3] += 1
                    held[(n, s)][2] += 1 if c is not None and c["snr"] >= S and value(c) <= T else 0
        print("-- %s; chosen per held fold: %s; on everything: %g" % (
            label, ", ".join("%g" % T for T in sorted(set(chosen))), choose(lambda f, n: True, S, value, grid)))
        print_held(held)
        for line in let:
            print("    false: " + line)
    for name, (value, grid) in CONTEXT.items():
        talk = sorted(round(value(c), 2) for f, n, s, c, *_ in negc if n == "quiet" or s >= 5)
        said = sorted(round(value(c), 2) for f, n, s, c in posc if c is not None and (n == "quiet" or s >= 10))
        print("%s: talk's false %s; said heard (%d), tenth percentiles %s" % (
            name, talk, len(said), [said[int(i * len(said) / 10)] for i in range(10)] if said else []))


if __name__ == "__main__":
    main()
