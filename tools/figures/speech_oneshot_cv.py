"""The rule of the commands that are not guarded (clicks, words said alone), chosen by folds of speakers
and of noises. Used by tools/figures/speech_guard_cv.py --oneshot NOISY_DIR (NOISY_DIR made by
tools/figures/speech_noise.py with --phrases).

Tries: the one-shot phrases of the shipped phrase sets said by the espeak-ng voices (NOISY_DIR/said)
and the command words of the real word speakers of the speech fixtures (as said and in
NOISY_DIR/speech-<noise>-<snr>), in quiet and in each noise; talk: every clip of real talk in quiet and
in NOISY_DIR/talk. `speech_scores --weigh-all` hears them (the four lists side by side, each in --jobs pieces), so
that each command given lists what was around it and the measures of its utterance heard again as
a whole. A command that only the utterance heard again as a whole found (path "whole") is never taken
at once.

A command is taken at once when it stands snr_at_once dB above what is around it and no more than
rest of its utterance is not its words; else when its utterance heard as a whole is the phrase again,
its score against any sequence of sounds per frame is at least over_all (and per aligned phone at
least phones_over) and it stands min_snr dB above what is around it. The folds: speakers (and
voices) in --folds folds, noises in groups (NOISE_GROUPS); each held fold is one speaker fold in one noise
group, chosen on the other speakers in the other noises and quiet; quiet is held per speaker fold,
chosen on the other speakers in every noise. Chosen: the most tries heard at 10 dB and above and in
quiet, with at most one false command per --budget minutes of the training talk at 5 dB and above
and in quiet, in the shipped phrase set of the clicks; then the fewest tries in quiet heard only
after weighing (they wait for it); then the strictest.
"""
import csv
import json
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

# The running tap and the miaowing are only in folders made with speech_noise.py --noises tap,miaow.
NOISE_GROUPS = [["dishes", "babble"], ["bike", "video"], ["white", "pink"], ["tap", "miaow"]]
WORDS = ["up", "down", "left", "right", "yes", "no", "go", "stop", "on", "off", "forward", "backward"]
GRID = {
    "snr_at_once": [10.0, 14.0, 18.0, 20.0, 22.0, 24.0, 26.0, 28.0, 30.0, 35.0, 1e9],
    "rest": [0.3, 0.45, 0.6, 1.0],
    "over_all": [-1e9, -8.0, -6.0, -4.0, -2.0, 0.0, 2.0, 4.0],
    "phones_over": [-1e9, -8.0, -6.0, -4.0, -2.0, 0.0, 2.0, 4.0],
    "min_snr": [-1e9, 5.0, 8.0, 10.0, 12.0, 15.0],
    "quiet_over_all": [-1e9, -4.0, -2.0, 0.0, 2.0, 4.0],
}
SHIPPED_SET = "hand_keyboard"
# The body modes' set: few phrases, so that its one one-shot phrase ("calibrate body") meets little
# competition; its false commands count with the clicks'.
BODY_SET = "body_equipment"
NEG_SETS = (SHIPPED_SET, BODY_SET)


def read_tsv(path):
    return list(csv.DictReader(open(path), delimiter="\t"))


def scores(args, label, phrases_file, paths, chunks):
    """speech_scores --weigh-all over the paths in `chunks` pieces side by side; kept in --work."""
    import hashlib
    extra = ([] if getattr(args, "light", False) else ["--weigh-all"]) + list(getattr(args, "scores_args", None) or [])
    h = hashlib.sha1(open(args.scores, "rb").read())
    h.update(open(phrases_file, "rb").read())
    h.update(" ".join(extra).encode())
    for p in paths:
        h.update(p.encode())
    out = os.path.join(args.work, "oneshot_%s_%s.jsonl" % (label, h.hexdigest()[:12]))
    if os.path.exists(out):
        return [json.loads(l) for l in open(out)]
    if getattr(args, "reuse", False):
        import glob
        for kept in sorted(glob.glob(os.path.join(args.work, "oneshot_%s_*.jsonl" % label)), key=os.path.getmtime,
                           reverse=True):
            lines = [json.loads(l) for l in open(kept)]
            if [l["clip"] for l in lines] == paths:
                return lines
    n = max(1, min(chunks, len(paths)))
    # In runs of the list, so that each piece keeps the stretches of one noise together.
    size = (len(paths) + n - 1) // n
    pieces = [paths[i * size:(i + 1) * size] for i in range(n) if paths[i * size:(i + 1) * size]]

    def run(piece):
        r = subprocess.run([args.scores] + extra + [phrases_file] + piece, capture_output=True, text=True,
                           check=True)
        return [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
    with ThreadPoolExecutor(max_workers=n) as pool:
        lines = [l for part in pool.map(run, pieces) for l in part]
    with open(out + ".tmp", "w") as f:
        for l in lines:
            f.write(json.dumps(l) + "\n")
    os.rename(out + ".tmp", out)
    return lines


class Item:
    """A check of a one-shot command with what it was heard in."""
    __slots__ = ("check", "speaker", "noise", "snr", "kind", "try_id", "set")

    def __init__(self, check, speaker, noise, snr, kind, try_id, set_name):
        self.check, self.speaker, self.noise, self.snr = check, speaker, noise, snr
        self.kind, self.try_id, self.set = kind, try_id, set_name


def bits(items, pred):
    m = 0
    for i, it in enumerate(items):
        if pred(it.check):
            m |= 1 << i
    return m


def rest_share(c):
    f = c.get("live_frames") or 0
    return (f - (c.get("live_in_words") or 0)) / f if f else 2.0


def masks(items):
    M = {}
    # A command heard only when its utterance was heard again as a whole is never taken at once.
    M["snr_at_once"] = {t: bits(items, lambda c, t=t: c["snr"] >= t and c["path"] != "whole")
                        for t in GRID["snr_at_once"]}
    M["rest"] = {t: bits(items, lambda c, t=t: rest_share(c) <= t) for t in GRID["rest"]}
    M["over_all"] = {t: bits(items, lambda c, t=t: c.get("over_all", -1e9) >= t and c.get("whole") == c["heard"]
                             and c.get("phones", 0) > 0) for t in GRID["over_all"]}
    M["phones_over"] = {t: bits(items, lambda c, t=t: c.get("phones_over", -1e9) >= t) for t in GRID["phones_over"]}
    M["min_snr"] = {t: bits(items, lambda c, t=t: c["snr"] >= t) for t in GRID["min_snr"]}
    # Weighed in quiet (standing at least snr_at_once above its surroundings, where the live decoder
    # hears well): the utterance heard as a whole must score at least this.
    M["quiet_over_all"] = {(t, q): bits(items, lambda c, t=t, q=q: c["snr"] < q or c.get("over_all", -1e9) >= t)
                           for t in GRID["quiet_over_all"] for q in GRID["snr_at_once"]}
    return M


def taken_mask(M, p):
    return ((M["snr_at_once"][p["snr_at_once"]] & M["rest"][p["rest"]]) |
            (M["over_all"][p["over_all"]] & M["phones_over"][p["phones_over"]] & M["min_snr"][p["min_snr"]] &
             M["quiet_over_all"].get((p["quiet_over_all"], p["snr_at_once"]), -1)))


def pop(x):
    return x.bit_count()


def choose(items, M, train, minutes, budget):
    """train: mask of the items chosen on; minutes: the training talk's at 5 dB and above and quiet."""
    neg = train & sum(1 << i for i, it in enumerate(items)
                      if it.kind == "talk" and it.set in NEG_SETS and (it.noise == "quiet" or it.snr >= 5))
    pos = train & sum(1 << i for i, it in enumerate(items) if it.kind == "try" and (it.noise == "quiet" or it.snr >= 10))
    quiet_pos = pos & sum(1 << i for i, it in enumerate(items) if it.noise == "quiet")
    # The budget holds in each of the sets (a user is in one mode at a time).
    allowed = int(minutes / budget)
    negs = [neg & sum(1 << i for i, it in enumerate(items) if it.set == name) for name in NEG_SETS]
    best = None
    for q in GRID["snr_at_once"]:
        for r in GRID["rest"]:
            at_once = M["snr_at_once"][q] & M["rest"][r]
            if any(pop(at_once & n) > allowed for n in negs):
                continue
            for oa in GRID["over_all"]:
                for po in GRID["phones_over"]:
                    b = M["over_all"][oa] & M["phones_over"][po]
                    for ms in GRID["min_snr"]:
                        c = b & M["min_snr"][ms]
                        for qa in GRID["quiet_over_all"]:
                            t = at_once | (c & M["quiet_over_all"][(qa, q)])
                            if any(pop(t & n) > allowed for n in negs):
                                continue
                            heard = pop(t & pos)
                            waits = pop(quiet_pos & t & ~at_once)
                            strict = (oa, po, ms, qa, -r, q)
                            key = (heard, -waits, strict)
                            if best is None or key > best[0]:
                                best = (key, {"snr_at_once": q, "rest": r, "over_all": oa, "phones_over": po,
                                              "min_snr": ms, "quiet_over_all": qa})
    # Nothing keeps to the budget: the strictest rule (commands taken at once only).
    return best[1] if best else {"snr_at_once": max(GRID["snr_at_once"]), "rest": min(GRID["rest"]),
                                 "over_all": 1e9, "phones_over": 1e9, "min_snr": 1e9, "quiet_over_all": 1e9}


def run(args, fixtures, sets, starts, clips, speaker_fold, voice_fold):
    # Thresholds held where they are (name=value,...): only the others are chosen.
    for kv in filter(None, (getattr(args, "fix", "") or "").split(",")):
        name, value = kv.split("=")
        GRID[name] = [float(value)]
    noisy = args.oneshot
    os.makedirs(args.work, exist_ok=True)
    # The phrase sets: the shipped one of the clicks and a words set (one event per command word).
    keys_file = os.path.join(args.work, "oneshot_keys.phrases")
    with open(keys_file, "w") as f:
        for p, kind in sets[SHIPPED_SET][1]:
            f.write(("!" if p in starts else "") + kind + p + "\n")
    body_file = os.path.join(args.work, "oneshot_body.phrases")
    with open(body_file, "w") as f:
        for p, kind in sets[BODY_SET][1]:
            f.write(("!" if p in starts else "") + kind + p + "\n")
    words_file = os.path.join(args.work, "oneshot_words.phrases")
    with open(words_file, "w") as f:
        for w in WORDS:
            f.write(w + "\n")
    one_shot_phrases = [p for p, kind in sets[SHIPPED_SET][1] if kind == ""]
    # Talk: (path, speaker, noise, snr, seconds).
    # Each noise and level heard as one stretch, as a room's noise lasts: the recogniser's running
    # estimates (the cepstral mean) follow it.
    talk = [(c["path"], c["speaker"], "quiet", None, c["seconds"]) for c in clips]
    noisy_talk = [(os.path.join(noisy, "talk", "wav", r["file"]), r["speaker"], r["noise"], float(r["snr"]),
                   float(r["seconds"])) for r in read_tsv(os.path.join(noisy, "talk", "manifest.tsv"))]
    talk += sorted(noisy_talk, key=lambda t: (t[2], -t[3], t[0]))
    said = [r for r in read_tsv(os.path.join(noisy, "said", "manifest.tsv")) if r["phrase"] in one_shot_phrases]
    said.sort(key=lambda r: (r["noise"] != "quiet", r["noise"], -float(r["snr"] or 0), r["file"]))
    said_paths = [os.path.join(noisy, "said", "wav", r["file"]) for r in said]
    word_rows = [r for r in read_tsv(os.path.join(fixtures, "speech", "manifest.tsv")) if r["category"] == "word"]
    words = [(os.path.join(fixtures, "speech", "wav", r["file"]), r, "quiet", None) for r in word_rows]
    for d in sorted(os.listdir(noisy)):
        if not d.startswith("speech-"):
            continue
        _, noise, snr = d.split("-")
        words += [(os.path.join(noisy, d, "wav", r["file"]), r, noise, float(snr)) for r in word_rows]
    jobs = [("talk_keys", keys_file, [t[0] for t in talk]), ("talk_words", words_file, [t[0] for t in talk]),
            ("talk_body", body_file, [t[0] for t in talk]),
            ("said", keys_file, said_paths), ("words", words_file, [w[0] for w in words])]
    with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        done = list(pool.map(lambda j: scores(args, j[0], j[1], j[2], args.jobs), jobs))
    out = {label: {l["clip"]: l for l in lines} for (label, _, _), lines in zip(jobs, done)}
    # Speaker folds of the word speakers (their own ids).
    word_seconds = {}
    for r in word_rows:
        word_seconds["w" + r["speaker"]] = word_seconds.get("w" + r["speaker"], 0) + 1.0
    from figures_common import folds_of
    word_fold = folds_of(word_seconds, args.folds)
    items = []
    for label, set_name in (("talk_keys", SHIPPED_SET), ("talk_words", "words"), ("talk_body", BODY_SET)):
        for path, spk, noise, snr, sec in talk:
            for c in out[label][path]["checks"]:
                if c.get("one_shot") and not c.get("refused"):
                    items.append(Item(c, ("fold", speaker_fold[spk]), noise, snr, "talk", None, set_name))
    tries = []  # (try id, fold, noise, snr, kind of try)
    for r, path in zip(said, said_paths):
        tid = len(tries)
        tries.append((tid, voice_fold[r["voice"]], r["noise"], float(r["snr"]) if r["snr"] else None, "said"))
        for c in out["said"][path]["checks"]:
            if c.get("one_shot") and not c.get("refused") and c["heard"] == [r["phrase"]]:
                items.append(Item(c, ("fold", voice_fold[r["voice"]]), r["noise"], tries[tid][3], "try", tid,
                                  SHIPPED_SET))
                break
    for path, r, noise, snr in words:
        tid = len(tries)
        fold = word_fold["w" + r["speaker"]]
        tries.append((tid, fold, noise, snr, "word"))
        for c in out["words"][path]["checks"]:
            if c.get("one_shot") and not c.get("refused") and c["heard"] == [r["transcript"]]:
                items.append(Item(c, ("fold", fold), noise, snr, "try", tid, "words"))
                break
    M = masks(items)
    # When choosing, the talk's measures count args.margin higher (its ratio in dB and its scores), so
    # that a threshold keeps its distance from the talk instead of fitting between its few commands.
    def raised(c):
        c = dict(c)
        for k in ("snr", "over_all", "phones_over"):
            if k in c and c[k] is not None:
                c[k] += args.margin
        return c
    M_train = masks([Item(raised(it.check) if it.kind == "talk" else it.check, it.speaker, it.noise, it.snr, it.kind,
                          it.try_id, it.set) for it in items]) if args.margin else M
    everything = (1 << len(items)) - 1

    def sel(pred):
        return sum(1 << i for i, it in enumerate(items) if pred(it))

    def talk_minutes(pred):
        return sum(sec for path, spk, noise, snr, sec in talk if pred(speaker_fold[spk], noise, snr)) / 60.0

    print("\n== one-shot commands: %d checks (%d on talk), %d tries" % (
        len(items), sum(1 for it in items if it.kind == "talk"), len(tries)))
    before = {"snr_at_once": -1e9, "rest": 1.0, "over_all": 1e9, "phones_over": 1e9, "min_snr": 1e9,
              "quiet_over_all": -1e9}
    # The rule of the last choosing, without the rule for quiet.
    earlier = {"snr_at_once": 20.0, "rest": 1.0, "over_all": -4.0, "phones_over": 0.0, "min_snr": 15.0,
               "quiet_over_all": -1e9}
    M["snr_at_once"][-1e9] = bits(items, lambda c: c["path"] != "whole")
    M["over_all"][1e9] = 0
    M["phones_over"][1e9] = 0
    M["min_snr"][1e9] = 0

    held = {}  # (noise, snr) -> [false keys, false words, minutes, heard said, said tries, heard words, word tries]

    def count(p, test_pred, test_talk_pred, try_pred):
        t = taken_mask(M, p)
        for i, it in enumerate(items):
            if not test_pred(it) or not (t >> i) & 1:
                continue
            key = (it.noise, it.snr)
            h = held.setdefault(key, [0, 0, 0.0, 0, 0, 0, 0, 0])
            if it.kind == "talk":
                h[0 if it.set == SHIPPED_SET else 7 if it.set == BODY_SET else 1] += 1
            else:
                h[3 if tries[it.try_id][4] == "said" else 5] += 1
        for path, spk, noise, snr, sec in talk:
            if test_talk_pred(speaker_fold[spk], noise, snr):
                held.setdefault((noise, snr), [0, 0, 0.0, 0, 0, 0, 0, 0])[2] += sec / 60.0
        for tid, fold, noise, snr, kind in tries:
            if try_pred(fold, noise):
                held.setdefault((noise, snr), [0, 0, 0.0, 0, 0, 0, 0, 0])[4 if kind == "said" else 6] += 1

    def group_of(noise):
        return next((g for g, ns in enumerate(NOISE_GROUPS) if noise in ns), None)

    for name in ("before", "earlier", "chosen"):
        held.clear()
        for k in range(args.folds):
            for g in [None] + list(range(len(NOISE_GROUPS))):
                # g None: quiet held; else the noise group g held.
                def in_test(fold, noise, k=k, g=g):
                    return fold == k and (noise == "quiet" if g is None else group_of(noise) == g)

                def in_train(fold, noise, k=k, g=g):
                    return fold != k and (g is None or group_of(noise) != g)
                if name != "chosen":
                    p = before if name == "before" else earlier
                else:
                    train = sel(lambda it: in_train(it.speaker[1], it.noise))
                    minutes = talk_minutes(lambda f, n, s: in_train(f, n) and (n == "quiet" or s >= 5))
                    p = choose(items, M_train, train, minutes, args.budget) or before
                    print("fold %d, held %s: chosen %s" % (k, "quiet" if g is None else "+".join(NOISE_GROUPS[g]),
                                                           json.dumps(p)))
                count(p, lambda it: in_test(it.speaker[1], it.noise), lambda f, n, s: in_test(f, n),
                      lambda f, n: in_test(f, n))
        print("-- %s, summed over the held folds (noise, snr: false commands per 30 min in %s, in %s and in the "
              "words set; talk minutes; said one-shot phrases heard; real command words heard):" % (
                  name, SHIPPED_SET, BODY_SET))
        sums = {}
        for key in sorted(held, key=lambda k: (k[0] != "quiet", k[0], k[1] or 0)):
            fk, fw, mins, hs, ts, hw, tw, fb = held[key]
            print("  %-6s %4s: false %3d (%.2f per 30 min), body set %3d (%.2f), words set %3d (%.2f); %.1f min; "
                  "said %d/%d = %.2f; words %d/%d = %.2f" % (
                      key[0], "" if key[1] is None else "%g" % key[1], fk, fk / max(mins, 1e-9) * 30, fb,
                      fb / max(mins, 1e-9) * 30, fw, fw / max(mins, 1e-9) * 30, mins, hs, ts, hs / max(ts, 1), hw,
                      tw, hw / max(tw, 1)))
            band = "quiet" if key[0] == "quiet" else "5 dB and above" if key[1] >= 5 else "0 dB"
            sm = sums.setdefault(band, [0, 0, 0.0, 0, 0])
            sm[0] += fk
            sm[1] += fb
            sm[2] += mins
            if key[1] == 15:
                sm[3] += hw
                sm[4] += tw
        for band, (fk, fb, mins, hw, tw) in sums.items():
            print("  %s: false %d in %s (%.2f per 30 min), %d in %s (%.2f)%s" % (
                band, fk, SHIPPED_SET, fk / max(mins, 1e-9) * 30, fb, BODY_SET, fb / max(mins, 1e-9) * 30,
                "; words at 15 dB %d/%d = %.2f" % (hw, tw, hw / max(tw, 1)) if tw else ""))
    all_train = everything
    minutes = talk_minutes(lambda f, n, s: n == "quiet" or s >= 5)
    p = choose(items, M_train, all_train, minutes, args.budget)
    print("chosen on all folds and noises: %s" % json.dumps(p))
