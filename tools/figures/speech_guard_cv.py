#!/usr/bin/env python3
"""The guard of the voice commands chosen by cross-validation over speakers.

    tools/figures/speech_guard_cv.py [--scores build/tools/speech_scores/speech_scores] [--data data]
                             [--fixtures ../shared/fixtures] [--work DIR] [--folds 5] [--jobs 4]
                             [--rules NAME,...] [--budget MINUTES] [--margin M] [--rate-margin R]
                             [--reuse]

A guarded phrase (one that starts dictation or correction, identifies speakers, changes the language
or the mode) is taken only when the utterance, heard again as a whole, bears it out. This tool
chooses how, on recordings:

- real talk that is no command: every clip of `speech/`, `speech-talk/` and `speech-talk-2/` in the
  shared fixtures (`--fixtures`; the tool stops when they are missing) that is not a command word or
  noise, split into folds by speaker (the manifests name them; one reader in two folders is one
  speaker);
- the guarded phrases said alone by espeak-ng (no real recording of them exists): every English voice
  of VOICES at 140, 165 and 190 words a minute, split into folds by voice.

`speech_scores` hears the clips with the phrases of each shipped phrase set (the modes that listen for
the same phrases share one) and prints the measures of every utterance in which it found a guarded
phrase. For each family of rules, the tool chooses the rule's thresholds on the other folds (the most
phrases said heard, with no dictation start and at most one false command per --budget minutes of their
talk in any phrase set; among equals, the strictest) and counts on the held fold: dictation starts
and false commands per 10 minutes on its talk, and its voices' phrases heard. It prints per fold and
summed over the held folds, then the thresholds chosen on all folds. The outputs of speech_scores are
kept in `--work` (default: a folder in /tmp) and used again while the binary and clips are unchanged.
"""
import argparse
import csv
import hashlib
import itertools
import json
import math
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

VOICES = ["en-us", "en-us+f3", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp", "en-gb-x-gbclan",
          "en-gb-x-gbcwmd+f2", "en-us-nyc", "en-us+m2"]
RATES = [140, 150, 160, 170, 180, 190]
FOLDERS = ["speech", "speech-talk", "speech-talk-2"]
GUARDED_HANDLERS = {"Transcriber", "CorrectionMode", "SpeakerIdentification", "ModeChange", "IterativeModeChange"}
STOP_CALLS = {("Transcriber", "stop_transcribe"), ("CorrectionMode", "stop_correction_mode")}
CONTROLS = ["stop speaker identify", "disable speaker mode", "restart speaker mode", "remove locked speaker",
            "speaker identify"]


def phrase_sets(data):
    """The shipped phrase sets: {name: (modes, [(phrase, kind)])}, kind "!" guarded, "=" stop, "" other;
    and the phrases that start dictation."""
    events = json.load(open(os.path.join(data, "events.json")))
    modes = json.load(open(os.path.join(data, "mode_controller.json")))["modes"]
    guarded, stops, starts = set(CONTROLS), set(), set()
    for e in events.values():
        if e.get("type") != "SpeechEvent":
            continue
        for phrase, t in e["triggers"].items():
            if tuple(t[:2]) in STOP_CALLS:
                stops.add(phrase)
            elif t[0] in GUARDED_HANDLERS:
                guarded.add(phrase)
            if tuple(t[:2]) == ("Transcriber", "start_transcribe"):
                starts.add(phrase)
    sets = {}
    for mode, names in modes.items():
        phrases = [events[n]["args"]["phrase"] for n in names
                   if n in events and events[n].get("type") == "SpeechEvent"]
        if not phrases:
            continue
        phrases += [c for c in CONTROLS if c not in phrases]
        key = tuple(phrases)
        sets.setdefault(key, []).append(mode)
    out = {}
    for key, ms in sets.items():
        out[ms[0]] = (ms, [(p, "!" if p in guarded else "=" if p in stops else "") for p in key if p])
    return out, starts


def speaker_of(folder, row):
    """One id per person across the folders (LibriSpeech readers are "ls<n>" in speech-talk, "<n>" in speech)."""
    s = row["speaker"].lower()
    if folder == "speech" and row["file"].startswith("libri_"):
        s = "ls" + s
    return s


def talk_clips(fixtures):
    clips = []
    for folder in FOLDERS:
        manifest = os.path.join(fixtures, folder, "manifest.tsv")
        if not os.path.exists(manifest):
            sys.exit("speech_guard_cv: %s is missing (the shared fixtures are needed)" % manifest)
        for r in csv.DictReader(open(manifest), delimiter="\t"):
            if r["category"] in ("word", "noise"):
                continue
            clips.append({"path": os.path.join(fixtures, folder, "wav", r["file"]), "file": r["file"],
                          "speaker": speaker_of(folder, r), "seconds": float(r["duration_s"])})
    return clips


from figures_common import folds_of, require_shared  # noqa: E402


def espeak_positives(work, phrases):
    folder = os.path.join(work, "said")
    os.makedirs(folder, exist_ok=True)
    out = []
    for v in VOICES:
        for r in RATES:
            for p in phrases:
                f = os.path.join(folder, "%s_%d_%s.wav" % (v, r, p.replace(" ", "-")))
                if not os.path.exists(f):
                    subprocess.run(["espeak-ng", "-v", v, "-s", str(r), "-w", f, p], check=True)
                out.append({"path": f, "voice": v, "rate": r, "phrase": p})
    return out


def run_scores(args, starts, name, phrases, paths, label):
    """speech_scores over the clips, kept in the work folder while the binary and inputs are the same."""
    if args.reuse:
        import glob
        for kept in sorted(glob.glob(os.path.join(args.work, "%s_%s_*.jsonl" % (name, label))),
                           key=os.path.getmtime, reverse=True):
            lines = [json.loads(l) for l in open(kept)]
            if [l["clip"] for l in lines] == paths:
                return lines
    h = hashlib.sha1()
    h.update(open(args.scores, "rb").read())
    h.update(json.dumps(phrases).encode())
    for p in paths:
        h.update(p.encode())
        h.update(str(os.path.getsize(p)).encode())
    out = os.path.join(args.work, "%s_%s_%s.jsonl" % (name, label, h.hexdigest()[:12]))
    if not os.path.exists(out):
        pf = os.path.join(args.work, "%s_%s.phrases" % (name, label))
        with open(pf, "w") as f:
            for p, kind in phrases:
                f.write(("!" if p in starts else "") + kind + p + "\n")
        with open(out + ".tmp", "w") as f:
            subprocess.run([args.scores, pf] + paths, stdout=f, check=True)
        os.rename(out + ".tmp", out)
    return [json.loads(l) for l in open(out)]


# ---- rules ----------------------------------------------------------------------------------------

def feature(c, k):
    if k == "over_sum":  # over the whole utterance, not per frame (per second)
        return feature(c, "over_all") * feature(c, "frames") / 100.0
    if k == "phones_sum":
        return feature(c, "phones_over") * feature(c, "in_words") / 100.0
    v = c.get(k, -1e9)
    return -1e9 if v is None else v


def make_rule(family, params):
    """A rule: check -> taken. The kind "start" (phrases that start dictation) has thresholds of its own."""
    if family == "before":
        return lambda c, kind: (c["whole"] == c["heard"] and feature(c, "over_word") >= -1.0
                                and feature(c, "over_all") >= 3.0)

    if "after" in params:
        now = make_rule("vowels", {"start": params["start"], "other": params["other"]})
        later = make_rule("vowels", {"other": params["after"]})
        return lambda c, kind: now(c, kind) or (kind != "start" and later(c, "other"))

    def rule(c, kind):
        p = params[kind]
        oa, ph = ("over_sum", "phones_sum") if p.get("sums") else ("over_all", "phones_over")
        if c["whole"] != c["heard"]:
            return False
        if feature(c, oa) + p.get("weight", 0.0) * feature(c, ph) < p["over_all"]:
            return False
        if "phones_over" in p and feature(c, ph) < p["phones_over"]:
            return False
        if "min_fpp" in p and not (p["min_fpp"] <= feature(c, "frames_per_phone") <= p["max_fpp"]):
            return False
        if "silence" in p and feature(c, "silence_before") < p["silence"]:
            return False
        if "rest" in p and feature(c, "frames") - feature(c, "in_words") > p["rest"]:
            return False
        if "syl_short" in p and feature(c, "syllables") < feature(c, "vowels") - p["syl_short"]:
            return False
        if "syl_extra" in p and feature(c, "syllables") > feature(c, "vowels") + p["syl_extra"]:
            return False
        if "syl_min" in p and feature(c, "syllables") < min(feature(c, "vowels"), p["syl_min"]):
            return False
        if "vowel_loud" in p and feature(c, "vowel_loud") < p["vowel_loud"]:
            return False
        if "after" in p and feature(c, "silence_after") < p["after"]:
            return False
        if "vowel_voiced" in p and feature(c, "vowel_voiced") < p["vowel_voiced"]:
            return False
        if "alone" in p and len(c["heard"]) != 1:
            return False
        if "worst_word" in p and feature(c, "worst_word") < p["worst_word"]:
            return False
        if "worst_phone" in p and feature(c, "worst_phone") < p["worst_phone"]:
            return False
        return True
    return rule


FAMILIES = {
    # name: the grid of each kind's parameters
    "over_all": {"over_all": [x / 2.0 for x in range(-30, 21)]},
    "over_all+phones": {"over_all": [x / 2.0 for x in range(-30, 21)], "phones_over": [x / 2.0 for x in range(-10, 31)]},
    "over_all+phones+length": {"over_all": [x / 2.0 for x in range(-30, 21)],
                               "phones_over": [x / 2.0 for x in range(-10, 31)],
                               "min_fpp": [0.0, 5.0, 5.5, 6.0], "max_fpp": [14.0, 16.0, 99.0]},
    "over_all+phones+length+silence": {"over_all": [x / 2.0 for x in range(-30, 21)],
                                       "phones_over": [x / 2.0 for x in range(-10, 31)],
                                       "min_fpp": [0.0, 5.0, 5.5, 6.0], "max_fpp": [14.0, 16.0, 99.0],
                                       "silence": [0.0, 0.5, 0.75, 1.0, 1.25]},
    "over_all+phones+length+silence+rest": {"over_all": [x / 2.0 for x in range(-30, 21)],
                                            "phones_over": [x / 2.0 for x in range(-10, 31)],
                                            "min_fpp": [0.0, 5.0, 5.5, 6.0], "max_fpp": [14.0, 16.0, 99.0],
                                            "silence": [0.0, 0.5, 0.75, 1.0, 1.25], "rest": [60, 70, 80, 100, 1000]},
    "over_all+phones+length+silence+rest+worst": {"over_all": [x / 2.0 for x in range(-30, 21)],
                                                  "phones_over": [x / 2.0 for x in range(-10, 31)],
                                                  "min_fpp": [0.0, 6.0], "max_fpp": [14.0, 16.0, 99.0],
                                                  "silence": [0.0, 1.0, 1.25], "rest": [60, 70, 1000],
                                                  "worst_word": [-1e9, -30.0, -20.0, -10.0],
                                                  "worst_phone": [-1e9, -100.0, -60.0, -40.0]},
    "syllables": {"over_all": [x / 2.0 for x in range(-30, 21)], "phones_over": [x / 2.0 for x in range(-10, 31)],
                  "min_fpp": [0.0, 6.0], "max_fpp": [16.0, 99.0], "silence": [0.0, 1.0, 1.25],
                  "rest": [70, 1000], "syl_short": [0, 1, 2, 99], "syl_extra": [1, 2, 99], "alone": [1]},
    "one rule": {"one": True, "over_all": [x / 2.0 for x in range(-30, 21)],
                 "phones_over": [x / 2.0 for x in range(-10, 31)],
                 "min_fpp": [0.0, 6.0], "max_fpp": [16.0, 99.0], "silence": [0.0, 0.5, 0.75, 1.0],
                 "rest": [70, 1000], "syl_min": [1, 2, 3], "syl_extra": [1, 2, 99], "alone": [1]},
    "vowels": {"over_all": [x / 2.0 for x in range(-30, 21)], "phones_over": [x / 2.0 for x in range(-10, 31)],
               "min_fpp": [0.0, 6.0], "max_fpp": [16.0, 99.0], "silence": [0.5, 0.75, 1.0], "rest": [70],
               "syl_min": [3], "syl_extra": [1], "vowel_loud": [-1e9, -30.0, -20.0, -12.0],
               "vowel_voiced": [0.0, 0.2, 0.4], "alone": [1]},
    "vowels+silence after": {"over_all": [x / 2.0 for x in range(-30, 21)],
                             "phones_over": [x / 2.0 for x in range(-10, 31)],
                             "min_fpp": [0.0, 6.0], "max_fpp": [16.0, 99.0], "silence": [0.5, 0.75, 1.0], "rest": [70],
                             "syl_min": [3], "syl_extra": [1], "vowel_loud": [-1e9, -20.0, -12.0],
                             "vowel_voiced": [0.0, 0.2, 0.4], "after": [0.0, 0.35, 0.5, 0.75], "alone": [1]},
    "vowels, sums": {"sums": [True], "over_all": [x / 2.0 for x in range(-30, 21)],
                     "phones_over": [x / 2.0 for x in range(-10, 31)],
                     "min_fpp": [0.0, 6.0], "max_fpp": [16.0, 99.0], "silence": [0.5, 0.75, 1.0], "rest": [70],
                     "syl_min": [3], "syl_extra": [1], "vowel_loud": [-1e9, -30.0, -20.0, -12.0],
                     "vowel_voiced": [0.0, 0.2, 0.4], "alone": [1]},
    "vowels+after 0.35": {"over_all": [x / 2.0 for x in range(-30, 21)],
                          "phones_over": [x / 2.0 for x in range(-10, 31)],
                          "min_fpp": [0.0, 6.0], "max_fpp": [16.0, 99.0], "silence": [0.5, 0.75, 1.0], "rest": [70],
                          "syl_min": [3], "syl_extra": [1], "vowel_loud": [-1e9, -20.0, -12.0],
                          "vowel_voiced": [0.0, 0.2, 0.4], "after": [0.35], "alone": [1]},
    "vowels+after 0.5": {"over_all": [x / 2.0 for x in range(-30, 21)],
                         "phones_over": [x / 2.0 for x in range(-10, 31)],
                         "min_fpp": [0.0, 6.0], "max_fpp": [16.0, 99.0], "silence": [0.5, 0.75, 1.0], "rest": [70],
                         "syl_min": [3], "syl_extra": [1], "vowel_loud": [-1e9, -20.0, -12.0],
                         "vowel_voiced": [0.0, 0.2, 0.4], "after": [0.5], "alone": [1]},
    "syllable floor": {"over_all": [x / 2.0 for x in range(-30, 21)], "phones_over": [x / 2.0 for x in range(-10, 31)],
                       "min_fpp": [0.0, 6.0], "max_fpp": [16.0, 99.0], "silence": [0.0, 0.5, 0.75, 1.0],
                       "rest": [70, 1000], "syl_min": [1, 2, 3], "syl_extra": [1, 2, 99], "alone": [1]},
    "linear+length+silence": {"over_all": [x / 2.0 for x in range(-40, 41)], "weight": [0.25, 0.5, 1.0, 2.0],
                              "phones_over": [x / 2.0 for x in range(-10, 31)],
                              "min_fpp": [0.0, 5.0, 5.5, 6.0], "max_fpp": [14.0, 16.0, 99.0],
                              "silence": [0.0, 0.5, 0.75, 1.0, 1.25]},
}


# The rule of the phrases (not those that start dictation) taken once the silence after them lasted.
TIER_AFTER = {"over_all": [x / 2.0 for x in range(-30, 21)], "phones_over": [x / 2.0 for x in range(-10, 31)],
              "min_fpp": [0.0, 6.0], "max_fpp": [16.0, 99.0], "silence": [0.5, 0.75, 1.0], "rest": [70],
              "syl_min": [3], "syl_extra": [1], "vowel_loud": [-1e9, -20.0, -12.0],
              "vowel_voiced": [0.0, 0.2, 0.4], "after": [0.75], "alone": [1]}
FAMILIES["tiers"] = {}


class Data:
    def __init__(self, sets, starts, negatives, positives, talk_seconds, budget_minutes=20.0, margin=0.0,
                 rate_margin=0.0):
        self.budget_minutes = budget_minutes
        self.rate_margin = rate_margin
        self.margin = margin
        self.sets, self.starts = sets, starts
        self.negatives = negatives  # (set, speaker fold, check)
        self.positives = positives  # (set, voice fold, try key, phrase, [checks])
        self.talk_seconds = talk_seconds  # per fold


def kind_of(heard, starts):
    return "start" if any(h in starts for h in heard) else "other"


def evaluate(data, rule, folds):
    """On the folds given: per phrase set the dictation starts and false commands; the positives heard."""
    starts, false = {}, {}
    for s, f, c in data.negatives:
        if f not in folds:
            continue
        if rule(c, kind_of(c["heard"], data.starts)):
            false[s] = false.get(s, 0) + 1
            if kind_of(c["heard"], data.starts) == "start":
                starts[s] = starts.get(s, 0) + 1
    heard, tries = 0, 0
    for s, f, key, phrase, checks in data.positives:
        if f not in folds:
            continue
        tries += 1
        if any(c["heard"] == [phrase] and rule(c, kind_of(c["heard"], data.starts)) for c in checks):
            heard += 1
    return starts, false, heard, tries


def choose(data, family, train):
    """The parameters that hear the most training phrases with no training dictation start and at most
    one false command per `--budget` minutes of training talk in every phrase set; among equals the
    strictest of the other measures, and the middle of the scores' thresholds that hear as many.
    The family "tiers" chooses three rules: one for the phrases that start dictation, one for the
    others taken at once, and one for the others that the first missed, taken once the silence after
    them has lasted (the false commands of both count together)."""
    minutes = sum(data.talk_seconds[f] for f in train) / 60.0
    allowed_other = int(minutes / data.budget_minutes)
    if family == "tiers":
        spaces = {"start": FAMILIES["vowels"], "other": FAMILIES["vowels"], "after": TIER_AFTER}
    else:
        spaces = {k: FAMILIES[family] for k in ("start", "other")}
    negs_all = [(s, kind_of(c["heard"], data.starts) == "start", c) for s, f, c in data.negatives if f in train]
    if FAMILIES.get(family, {}).get("one"):
        pos = [(i, c) for i, (s, f, k, ph, cs) in enumerate(data.positives) if f in train
               for c in cs if c["heard"] == [ph]]
        p = choose_kind(data, spaces["start"], pos, negs_all, {s: allowed_other for s in data.sets})
        return {"start": p, "other": p}
    chosen = {}
    for kind, starting in (("start", True), ("other", False)):
        pos = [(i, c) for i, (s, f, k, ph, cs) in enumerate(data.positives)
               if f in train and (ph in data.starts) == starting for c in cs if c["heard"] == [ph]]
        neg = [(s, st, c) for s, st, c in negs_all if st == starting]
        chosen[kind] = choose_kind(data, spaces[kind], pos, neg, {s: allowed_other for s in data.sets})
    if "after" in spaces:
        now = make_rule("vowels", {"start": chosen["start"], "other": chosen["other"]})
        heard_now = {i for i, (s, f, k, ph, cs) in enumerate(data.positives)
                     if f in train and ph not in data.starts and any(c["heard"] == [ph] and now(c, "other") for c in cs)}
        pos = [(i, c) for i, (s, f, k, ph, cs) in enumerate(data.positives)
               if f in train and ph not in data.starts and i not in heard_now for c in cs if c["heard"] == [ph]]
        neg = [(s, st, c) for s, st, c in negs_all if not st and not now(c, "other")]
        used = {}
        for s, st, c in negs_all:
            if not st and now(c, "other"):
                used[s] = used.get(s, 0) + 1
        left = {s: allowed_other - used.get(s, 0) for s in data.sets}
        chosen["after"] = choose_kind(data, spaces["after"], pos, neg, left)
    return chosen


def choose_kind(data, space, pos, neg, allowed):
    """One kind's parameters over its space: pos (try index, check), neg (set, starts dictation,
    check); at most allowed[set] negatives of other kinds taken, none that starts dictation."""
    names = ("min_fpp", "max_fpp", "silence", "weight", "rest", "worst_word", "worst_phone", "syl_short",
             "syl_extra", "syl_min", "vowel_loud", "vowel_voiced", "after", "sums", "alone")
    outer = [dict(zip(names, values)) for values in itertools.product(*(space.get(n, [None]) for n in names))]
    phones_grid = space.get("phones_over", [None])

    def pre(p, c, rate=0.0):
        if c["whole"] != c["heard"]:
            return False
        fpp = feature(c, "frames_per_phone")
        if p["min_fpp"] is not None and not (p["min_fpp"] <= fpp * (1.0 - rate) and fpp * (1.0 + rate) <= p["max_fpp"]):
            return False
        if p["silence"] is not None and feature(c, "silence_before") < p["silence"]:
            return False
        if p["rest"] is not None and feature(c, "frames") - feature(c, "in_words") > p["rest"]:
            return False
        if p["syl_short"] is not None and feature(c, "syllables") < feature(c, "vowels") - p["syl_short"]:
            return False
        if p["syl_extra"] is not None and feature(c, "syllables") > feature(c, "vowels") + p["syl_extra"]:
            return False
        if p["syl_min"] is not None and feature(c, "syllables") < min(feature(c, "vowels"), p["syl_min"]):
            return False
        if p["vowel_loud"] is not None and feature(c, "vowel_loud") < p["vowel_loud"]:
            return False
        if p["after"] is not None and feature(c, "silence_after") < p["after"]:
            return False
        if p["vowel_voiced"] is not None and feature(c, "vowel_voiced") < p["vowel_voiced"]:
            return False
        if p["alone"] is not None and len(c["heard"]) != 1:
            return False
        if p["worst_word"] is not None and feature(c, "worst_word") < p["worst_word"]:
            return False
        if p["worst_phone"] is not None and feature(c, "worst_phone") < p["worst_phone"]:
            return False
        return True

    candidates = []  # (heard, outer index, over_all threshold, least and greatest phones threshold)
    for oi, o in enumerate(outer):
        w = o["weight"] or 0.0
        oa, phk = ("over_sum", "phones_sum") if o["sums"] else ("over_all", "phones_over")
        # A phrase said counts as heard only when it would be heard said that much faster or slower too.
        P = [(i, feature(c, oa) + w * feature(c, phk), feature(c, phk)) for i, c in pos
             if pre(o, c, data.rate_margin)]
        # The talk counts as taken a little before it is: a threshold keeps its distance from it.
        m = data.margin
        N = [(s, st, feature(c, oa) + w * feature(c, phk) + m * (1 + w), feature(c, phk) + m)
             for s, st, c in neg if pre(o, c)]
        for t_all in space["over_all"]:
            # The least phones threshold that lets no dictation start through and at most
            # allowed[set] other commands in every phrase set.
            need = -1e18
            others = {}
            for s, st, a, ph in N:
                if a < t_all:
                    continue
                if st:
                    need = max(need, ph)
                else:
                    others.setdefault(s, []).append(ph)
            for s, v in others.items():
                k = max(0, allowed.get(s, 0))
                if len(v) > k:
                    v.sort(reverse=True)
                    need = max(need, v[k])
            ok = [t for t in phones_grid if t is None or t > need]
            if not ok or (ok[0] is None and need > -1e18):
                continue

            def heard(t):
                return len({i for i, a, ph in P if a >= t_all and (t is None or ph >= t)})
            h = heard(ok[0])
            hi = ok[0]
            for t2 in ok[1:]:
                if heard(t2) != h:
                    break
                hi = t2
            candidates.append((h, oi, t_all, ok[0], hi))
    if not candidates:
        return {"over_all": 1e9}
    # The most phrases heard; then the strictest of the other measures; then, of the thresholds
    # that hear as many, the middle ones (as far from the phrases said as from the talk).
    best_h = max(c[0] for c in candidates)

    def outer_key(oi):
        p = outer[oi]
        return tuple((v if v is not None else -1e9) * (-1 if k in ("rest", "max_fpp", "syl_short", "syl_extra") else 1)
                     for k, v in p.items())
    oi = max({c[1] for c in candidates if c[0] == best_h}, key=outer_key)
    mine = sorted((c for c in candidates if c[0] == best_h and c[1] == oi), key=lambda c: c[2])
    _, _, t_all, lo, hi = mine[len(mine) // 2]
    p = {"over_all": t_all}
    if lo is not None:
        p["phones_over"] = math.floor((lo + hi) / 2.0 * 2) / 2.0
    for k2, v2 in outer[oi].items():
        if v2 is not None:
            p[k2] = v2
    return p


def main():
    from figures_common import TOOLS as here
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scores", default=os.path.join(here, "..", "build", "tools", "speech_scores", "speech_scores"))
    ap.add_argument("--data", default=os.path.join(here, "..", "data"))
    ap.add_argument("--fixtures", default=next(
        (f for f in (os.path.join(here, "..", "..", "shared", "fixtures"),
                     os.path.join(here, "..", "..", "..", "shared", "fixtures")) if os.path.isdir(f)),
        os.path.join(here, "..", "..", "shared", "fixtures")))
    ap.add_argument("--work", default="/tmp/speech_guard_cv")
    ap.add_argument("--folds", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--rules", default=",".join(["before"] + list(FAMILIES)))
    ap.add_argument("--budget", type=float, default=20.0,
                    help="minutes of training talk per false command allowed when choosing (default 20)")
    ap.add_argument("--margin", type=float, default=0.0,
                    help="when choosing, the talk's scores count as this much higher (a distance kept from it)")
    ap.add_argument("--rate-margin", type=float, default=0.0,
                    help="when choosing, a phrase said counts as heard only when its length per phone, this share "
                         "shorter and longer, is still allowed (a distance kept from the voices' speaking rates)")
    ap.add_argument("--silence", type=float,
                    help="the silence before a phrase (s) fixed, not chosen")
    ap.add_argument("--fix", default="", help="with --oneshot: thresholds held, name=value,... (the others are chosen)")
    ap.add_argument("--oneshot", metavar="NOISY_DIR",
                    help="choose the rule of the commands that are not guarded instead, by folds of speakers and "
                         "noises, on the noisy versions of NOISY_DIR (tools/figures/speech_noise.py; see "
                         "tools/figures/speech_oneshot_cv.py)")
    ap.add_argument("--reuse", action="store_true",
                    help="use the newest kept output of speech_scores for the same phrases and clips, even "
                         "when the binary changed since")
    args = ap.parse_args()
    require_shared(args.fixtures)
    if args.silence is not None:
        for space in list(FAMILIES.values()) + [TIER_AFTER]:
            if "silence" in space:
                space["silence"] = [args.silence]
    if not os.path.exists(args.scores):
        sys.exit("speech_guard_cv: %s is missing (build the target speech_scores)" % args.scores)
    os.makedirs(args.work, exist_ok=True)
    sets, starts = phrase_sets(args.data)
    clips = talk_clips(args.fixtures)
    seconds = {}
    for c in clips:
        seconds[c["speaker"]] = seconds.get(c["speaker"], 0.0) + c["seconds"]
    speaker_fold = folds_of(seconds, args.folds)
    voice_fold = folds_of({v: 1.0 for v in VOICES}, args.folds)
    talk_seconds = [0.0] * args.folds
    for c in clips:
        talk_seconds[speaker_fold[c["speaker"]]] += c["seconds"]
    if args.oneshot:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import speech_oneshot_cv
        if args.budget == 20.0:
            args.budget = 60.0
        speech_oneshot_cv.run(args, args.fixtures, sets, starts, clips, speaker_fold, voice_fold)
        return
    guarded = sorted({p for _, ph in sets.values() for p, k in ph if k == "!"})
    said = espeak_positives(args.work, guarded)

    jobs = []
    for name, (modes, phrases) in sets.items():
        mine = [s for s in said if (s["phrase"], "!") in phrases]
        jobs.append((name, phrases, [c["path"] for c in clips], "talk"))
        jobs.append((name, phrases, [s["path"] for s in mine], "said"))
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda j: run_scores(args, starts, *j), jobs))
    negatives, positives = [], []
    by_path = {c["path"]: c for c in clips}
    said_by_path = {s["path"]: s for s in said}
    for (name, phrases, paths, label), res in zip(jobs, results):
        for line in res:
            if label == "talk":
                c = by_path[line["clip"]]
                for ch in line["checks"]:
                    ch["clip"] = c["file"]
                    negatives.append((name, speaker_fold[c["speaker"]], ch))
            else:
                s = said_by_path[line["clip"]]
                positives.append((name, voice_fold[s["voice"]], line["clip"], s["phrase"], line["checks"]))
    data = Data(sets, starts, negatives, positives, talk_seconds, args.budget, args.margin, args.rate_margin)
    print("talk: %d clips, %d speakers, %.1f min in %d folds (%s min); said: %d tries in %d voices; "
          "%d guarded checks on talk" % (len(clips), len(seconds), sum(talk_seconds) / 60, args.folds,
                                         ", ".join("%.1f" % (t / 60) for t in talk_seconds), len(said),
                                         len(VOICES), len(negatives)))
    print("phrase sets: " + "; ".join("%s (%s)" % (n, ", ".join(m)) for n, (m, _) in sets.items()))
    for family in args.rules.split(","):
        print("\n== rule: %s" % family)
        total_starts, total_false, total_heard, total_tries = {}, {}, 0, 0
        held_voice = {}  # voice: heard, tries, of them starting dictation heard, tries; each in its held fold
        for k in range(args.folds):
            train = [f for f in range(args.folds) if f != k]
            params = None if family == "before" else choose(data, family, train)
            rule = make_rule(family, params)
            st, fa, heard, tries = evaluate(data, rule, [k])
            for s in sets:
                total_starts[s] = total_starts.get(s, 0) + st.get(s, 0)
                total_false[s] = total_false.get(s, 0) + fa.get(s, 0)
            total_heard += heard
            total_tries += tries
            for s_, f_, key, phrase, checks in positives:
                if f_ != k:
                    continue
                v = said_by_path[key]["voice"]
                ok = any(c["heard"] == [phrase] and rule(c, kind_of(c["heard"], starts)) for c in checks)
                a_ = held_voice.setdefault(v, [0, 0, 0, 0])
                a_[0] += ok
                a_[1] += 1
                if phrase in starts:
                    a_[2] += ok
                    a_[3] += 1
            voices = [v for v in VOICES if voice_fold[v] == k]
            print("fold %d (%.1f min, voices %s): dictation starts %s, false commands per 10 min %s; "
                  "phrases heard %d/%d%s" % (
                      k, talk_seconds[k] / 60, "+".join(voices),
                      {s: st.get(s, 0) for s in sets},
                      {s: round(fa.get(s, 0) / (talk_seconds[k] / 600), 2) for s in sets}, heard, tries,
                      "" if params is None else "; chosen " + json.dumps(params)))
        minutes = sum(talk_seconds) / 60
        print("held folds summed (%.1f min): dictation starts %s, false commands %s (per 10 min %s); phrases "
              "heard %d/%d = %.3f" % (minutes, total_starts, total_false,
                                     {s: round(v / (minutes / 10), 2) for s, v in total_false.items()},
                                     total_heard, total_tries, total_heard / max(1, total_tries)))
        print("held, per voice (all / starting dictation): " + ", ".join(
            "%s %d/%d %d/%d" % (v, *held_voice[v]) for v in VOICES if v in held_voice))
        if family != "before":
            params = choose(data, family, list(range(args.folds)))
            rule = make_rule(family, params)
            st, fa, heard, tries = evaluate(data, rule, list(range(args.folds)))
            per_voice = {}
            for s, f, key, phrase, checks in positives:
                v = said_by_path[key]["voice"]
                ok = any(c["heard"] == [phrase] and rule(c, kind_of(c["heard"], starts)) for c in checks)
                a = per_voice.setdefault(v, [0, 0, 0, 0])
                a[0] += ok
                a[1] += 1
                if phrase in starts:
                    a[2] += ok
                    a[3] += 1
            print("chosen on all folds: %s; on all: starts %s, false %s, heard %d/%d; per voice (all / start): %s" % (
                json.dumps(params), st, fa, heard, tries,
                ", ".join("%s %d/%d %d/%d" % (v, *a) for v, a in per_voice.items())))


if __name__ == "__main__":
    main()
