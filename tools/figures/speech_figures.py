#!/usr/bin/env python3
"""Voice-command figures through the replay harness, on the real recordings of a speech folder.

    tools/figures/speech_figures.py [--replay build/tools/replay/replay] [--data data]
                            --speech DIR [--only tune|held|all]

The folder holds wav/ and manifest.tsv (file, transcript, speaker, category word/speech/noise, ...).
Clips are joined into one recording per run with 1.5 s of silence after each, on a black picture at
25 fps, and the whole program hears them (replay --audio). Printed, for each part (tune: the word
speakers whose id begins with 0-7 and the LibriSpeech/AMI sentences; held: the other speakers, never
used for tuning):
  - words: share of command-word clips whose only command is their word (a test mode with one speech
    event per word, plus the control phrases)
  - false/min: commands per minute of ordinary speech in the shipped mode "hand_mouse", and in the
    words mode
  - noise: commands on background noise (both modes)
  - control: "stop transcribe" heard while dictating, spoken by espeak-ng (no real recording of the
    phrase exists here) after each sentence
  - latency: median and 95th percentile from the end of a right word's speech to its event (ms,
    in steps of a frame, 40 ms)
  - cpu: process CPU seconds per second of audio in the word run, and those of the speech engine's
    thread alone

With --talk DIR (repeatable: folders of real talk, none of it a command; every clip of
category other than word/noise is used) the tool prints instead, per shipped mode with speech
events, the speech events, dictation starts and keys typed on all of that talk, and with --stop
the share of tries in which "transcribe", a real sentence, a pause of 0.5, 1 or 2 s and "stop
transcribe" (espeak-ng voices) stop dictation, with what was typed after the stop phrase began
and whether the sentence's own text was typed.

With --guarded: the spoken mode changes of --stop-mode (guarded phrases), each said by the --stop-voices
after a second of silence, in that mode (a mode change switches to the mode itself): how many are heard,
and the median and 95th percentile from the end of the phrase's speech to its event.
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import wave
import zlib

FPS = 25.0
EXITS = []  # replays that ended with a failure status after their summary
GAP = 1.5
WORDS = ["up", "down", "left", "right", "yes", "no", "go", "stop", "on", "off", "forward", "backward"]


def tune_part(row):
    if row["category"] == "word":
        return row["speaker"][0] in "01234567"
    if row["category"] == "speech":
        return not row["file"].startswith("vctk")
    return True


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2, path
        rate, ch = w.getframerate(), w.getnchannels()
        data = struct.unpack("<%dh" % (w.getnframes() * ch), w.readframes(w.getnframes()))
    if ch > 1:
        data = [sum(data[i:i + ch]) // ch for i in range(0, len(data), ch)]
    if rate != 16000:  # linear resampling is enough for a figure
        n = int(len(data) * 16000 / rate)
        data = [data[min(len(data) - 1, int(i * rate / 16000))] for i in range(n)]
    return list(data)


def speech_end(samples):
    """Seconds from the clip's start to the end of its loudest stretch (10 ms frames within 25 dB of the peak)."""
    frames = [sum(x * x for x in samples[i:i + 160]) / 160.0 for i in range(0, len(samples) - 159, 160)]
    if not frames:
        return len(samples) / 16000.0
    peak = max(frames) or 1.0
    last = max(i for i, e in enumerate(frames) if e >= peak * 10 ** (-2.5))
    return (last + 1) * 0.01


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def black_png(path):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + b"\x00" * (64 * 3) for _ in range(48))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 48, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def espeak(text, voice, tmp):
    out = os.path.join(tmp, "espeak.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-w", out, text], check=True)
    return read_wav(out)


class Run:
    """One recording of pieces (name, samples, speech end in the piece), each followed by the gap."""

    def __init__(self):
        self.samples, self.pieces = [], []

    def add(self, name, samples, end=None):
        start = len(self.samples) / 16000.0
        self.samples += samples + [0] * int(GAP * 16000)
        self.pieces.append({"name": name, "start": start, "end": start + len(samples) / 16000.0,
                            "speech_end": start + (end if end is not None else speech_end(samples)),
                            "until": len(self.samples) / 16000.0, "events": []})


def keys_typed(calls):
    """The text a frame's desktop calls typed (a character per key pressed down, letters in lower case,
    shift left out, '?' for other keys) and the number of keyboard inputs sent."""
    text, keys = "", 0
    keyed = []
    for c in calls:
        a = c["args"]
        if c["call"] == "keybd_event":
            keyed.append((a["vk"], a["flags"], a["scan"]))
        if c["call"] == "send_input":
            keyed += [(i["wVk"], i["dwFlags"], i["wScan"]) for i in a["inputs"] if i.get("type") == "keyboard"]
    for vk, flags, scan in keyed:
        keys += 1
        if flags & 2:
            continue
        if flags & 4:
            text += chr(scan)
        elif 0x41 <= vk <= 0x5A:
            text += chr(vk).lower()
        elif 0x30 <= vk <= 0x39 or vk == 0x20:
            text += chr(vk)
        elif vk == 0x0D:
            text += "\n"
        elif vk == 0xDE:
            text += "'"
        elif vk not in (0x10, 0xA0, 0xA1):
            text += "?"
    return text, keys


def black_images(tmp, frames):
    """A folder of at least `frames` black pictures (hard links of one picture per 50000, as a file
    system allows only so many links to one file)."""
    images = os.path.join(tmp, "images")
    os.makedirs(images, exist_ok=True)
    have = len(os.listdir(images))
    for i in range(have, frames):
        first = os.path.join(images, "%06d.png" % (i - i % 50000))
        if i % 50000 == 0:
            black_png(first)
        else:
            os.link(first, os.path.join(images, "%06d.png" % i))
    return images


def replay(args, tmp, data, mode, run, label):
    wav = os.path.join(tmp, label + ".wav")
    write_wav(wav, [0] * int(GAP * 16000) + run.samples)  # the recogniser settles on silence first
    shift = GAP
    frames = int((len(run.samples) / 16000.0 + GAP) * FPS) + 2
    images = black_images(tmp, frames)
    cmd = [args.replay, "--images", images, "--fps", str(FPS), "--data", data, "--mode", mode, "--audio", wav,
           "--max-frames", str(frames)]
    p = subprocess.run(cmd, capture_output=True, text=True)
    lines = [json.loads(l) for l in p.stdout.splitlines() if l.startswith("{")]
    if not lines or "summary" not in lines[-1]:
        sys.exit("replay failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stderr[-3000:]))
    if p.returncode != 0:
        EXITS.append("%s: status %d" % (label, p.returncode))
    for line in lines[:-1]:
        t = (line["frame"] + 1) / FPS - shift  # the audio of frame i ends at (i + 1) / fps
        typed, keys = keys_typed(line["desktop"])
        for piece in run.pieces:
            if piece["start"] <= t < piece["until"]:
                piece.setdefault("typed", []).append((typed, t)) if typed else None
                piece["keys"] = piece.get("keys", 0) + keys
                break
        for e in line["events_started"]:
            if not e.startswith("speech_"):
                continue
            for piece in run.pieces:
                if piece["start"] <= t < piece["until"]:
                    piece["events"].append((e, t))
                    break
    summary = lines[-1]["summary"]
    seconds = len(run.samples) / 16000.0 + GAP
    run.speech_cpu = summary["cpu"].get("threads_seconds", {}).get("Thread Sevra", 0.0) / seconds
    return summary["cpu"]["seconds"] / seconds


def make_data(args, tmp):
    data = os.path.join(tmp, "data")
    shutil.copytree(args.data, data, ignore=shutil.ignore_patterns("ml_models"), symlinks=True)
    os.symlink(os.path.abspath(os.path.join(args.data, "ml_models")), os.path.join(data, "ml_models"))
    with open(os.path.join(data, "events.json")) as f:
        events = json.load(f)
    with open(os.path.join(data, "gestures.json")) as f:
        gestures = json.load(f)
    with open(os.path.join(data, "mode_controller.json")) as f:
        modes = json.load(f)
    word_events = []
    for w in WORDS + [""]:
        name = "speech_word_" + (w or "start_dictation")
        trigger = ["Keyboard", "hotkey_combination"] if w else ["Transcriber", "start_transcribe"]
        args_ = {"phrase": w, "hotkey_combo": ["shift"]} if w else {"phrase": w}
        events[name] = {"type": "SpeechEvent", "args": args_, "bodypart_names_to_type": {"speech": "speech"},
                        "triggers": {w: trigger}}
        gestures["speech"][w] = {w: True}
        if w:
            word_events.append(name)
    controls = [n for n, e in events.items() if e.get("type") == "SpeechEvent" and e["args"]["phrase"] in (
        "stop speaker identify", "disable speaker mode", "remove locked speaker", "speaker identify")]
    modes["modes"]["speech_words"] = word_events + controls
    modes["modes"]["speech_dictation"] = ["speech_word_start_dictation", "speech_stop_transcribe"]
    for name, obj in (("events.json", events), ("gestures.json", gestures), ("mode_controller.json", modes)):
        with open(os.path.join(data, name), "w") as f:
            json.dump(obj, f, indent=4)
    return data


def speech_modes(data):
    """The shipped modes with speech events (those of the data folder given, not the tool's own)."""
    with open(os.path.join(data, "events.json")) as f:
        events = json.load(f)
    with open(os.path.join(data, "mode_controller.json")) as f:
        modes = json.load(f)["modes"]
    return [m for m, names in modes.items()
            if any(events.get(n, {}).get("type") == "SpeechEvent" for n in names)]


def talk_rows(folders):
    rows = []
    import csv
    for folder in folders:
        with open(os.path.join(folder, "manifest.tsv")) as f:
            for r in csv.DictReader(f, delimiter="\t"):
                if r["category"] not in ("word", "noise"):
                    rows.append((folder, r))
    return rows


def staying_data(tmp, data, mode):
    """A copy of the data whose spoken mode changes switch to `mode` itself, so that a false one is
    counted and the rest of the talk is still heard in the mode measured."""
    out = os.path.join(tmp, "data_" + mode)
    shutil.copytree(data, out, ignore=shutil.ignore_patterns("ml_models"), symlinks=True)
    os.symlink(os.path.realpath(os.path.join(data, "ml_models")), os.path.join(out, "ml_models"))
    with open(os.path.join(out, "events.json")) as f:
        events = json.load(f)
    for e in events.values():
        if e.get("type") == "SpeechEvent":
            for phrase, trigger in e["triggers"].items():
                if trigger[0] in ("ModeChange", "IterativeModeChange"):
                    e["triggers"][phrase] = ["ModeChange", mode]
    with open(os.path.join(out, "events.json"), "w") as f:
        json.dump(events, f, indent=4)
    return out


def talk_figures(args, tmp, data):
    """Speech events, dictation starts and keys on real talk, per shipped speech mode."""
    rows = talk_rows(args.talk)
    audio = [(r["file"], read_wav(os.path.join(folder, "wav", r["file"]))) for folder, r in rows]
    seconds = sum(float(r["duration_s"]) for _, r in rows)
    from concurrent.futures import ThreadPoolExecutor

    def one(mode):
        run = Run()
        for name, samples in audio:
            run.add(name, samples)
        replay(args, tmp, staying_data(tmp, data, mode), mode, run, "talk_" + mode)
        events = [(p["name"], e) for p in run.pieces for e, _ in p["events"]]
        return {"mode": mode, "clips": len(run.pieces), "talk_minutes": round(seconds / 60.0, 2),
                "false_commands": len(events),
                "false_commands_per_min": round(len(events) / (seconds / 60.0), 3),
                "dictation_starts": sum(1 for _, e in events if e == "speech_transcribe"),
                "keys": sum(p.get("keys", 0) for p in run.pieces),
                "typed_chars": sum(len(t) for p in run.pieces for t, _ in p.get("typed", [])),
                "events": events}

    black_images(tmp, int((sum(len(a) for _, a in audio) / 16000.0 + GAP * (len(audio) + 1)) * FPS) + 2)
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for out in pool.map(one, speech_modes(args.data)):
            print(json.dumps(out), flush=True)


def stop_figures(args, tmp, data):
    """"transcribe", a real sentence (as recorded and in its harder versions), a pause, "stop transcribe":
    does dictation stop every time?"""
    versions = args.versions
    conditions = args.conditions.split(",")
    originals = {}
    for folder, r in talk_rows(args.talk):
        originals[os.path.splitext(r["file"])[0]] = os.path.join(folder, "wav", r["file"])
    stems = sorted({f.rsplit("_", 1)[0] for f in os.listdir(versions) if f.endswith("_quiet.wav")})
    missing = [s for s in stems if s not in originals]
    if missing:
        sys.exit("the originals of %s are not in the --talk folders" % ", ".join(missing))
    voices = args.stop_voices.split(",")
    run = Run()
    tries = []
    stops, starts = {}, {}
    for v, voice in enumerate(voices):
        start = starts[voice] = espeak("transcribe", voice, tmp)
        stop = stops[voice] = espeak("stop transcribe", voice, tmp)
        for condition in conditions:
            for stem in stems:
                path = originals[stem] if condition == "plain" else os.path.join(versions, "%s_%s.wav" % (stem, condition))
                sentence = read_wav(path)
                for pause in (0.0, 0.5, 1.0, 2.0, 3.0):
                    samples = start + [0] * 16000 + sentence + [0] * int(pause * 16000)
                    stop_at = len(samples) / 16000.0
                    samples = samples + stop
                    run.add("%s|%s|%s|%.1f" % (stem, condition, voice, pause), samples, end=len(samples) / 16000.0)
                    tries.append((stem, condition, voice, pause, stop_at))
    replay(args, tmp, data, args.stop_mode, run, "stop")
    reference = {}
    results = []
    for piece, (clip, condition, voice, pause, stop_at) in zip(run.pieces, tries):
        names = [e for e, _ in piece["events"]]
        t_stop = next((t for e, t in piece["events"] if e == "speech_stop_transcribe"), None)
        typed = piece.get("typed", [])
        before = "".join(t for t, at in typed if t_stop is None or at <= t_stop)
        after = "".join(t for t, at in typed if t_stop is not None and at > t_stop)
        if pause == 3.0:
            reference[(clip, condition, voice)] = before
        said_end = piece["start"] + stop_at + speech_end(stops[voice])
        t_start = next((t for e, t in piece["events"] if e == "speech_transcribe"), None)
        results.append({"clip": clip, "condition": condition, "voice": voice, "pause": pause,
                        "started": "speech_transcribe" in names,
                        "start_latency_ms": None if t_start is None else round(
                            1000.0 * (t_start - piece["start"] - speech_end(starts[voice]))),
                        "latency_ms": None if t_stop is None else round(1000.0 * (t_stop - said_end)),
                        "stopped": t_stop is not None and t_stop >= piece["start"] + stop_at,
                        "typed": before, "typed_after_stop": after, "events": names})

    def words(text):
        return text.lower().replace("\n", " ").split()

    def subsequence(a, b):
        it = iter(b)
        return all(w in it for w in a)
    for r in results:
        ref = words(reference.get((r["clip"], r["condition"], r["voice"]), ""))
        r["only_sentence_words"] = subsequence(words(r["typed"]), ref)
        # Words like the stop phrase's that the same sentence, dictated with a long pause before the
        # stop phrase, did not give (a sentence may hold such a word: "stuff" heard as "stop").
        def stop_words(ws):
            return sum(1 for w in ws if w == "stop" or "transcri" in w)
        r["stop_words_typed"] = stop_words(words(r["typed"])) > stop_words(ref)
    for condition in conditions:
        for pause in (0.0, 0.5, 1.0, 2.0):
            mine = [r for r in results if r["pause"] == pause and r["condition"] == condition]
            print(json.dumps({"condition": condition, "pause_s": pause, "tries": len(mine),
                              "started": sum(r["started"] for r in mine),
                              "stopped": sum(r["stopped"] for r in mine),
                              "typed_after_stop": sum(1 for r in mine if r["typed_after_stop"]),
                              "stop_phrase_typed": sum(1 for r in mine if r["stop_words_typed"]),
                              "words_not_of_the_sentence": sum(1 for r in mine if not r["only_sentence_words"]),
                              "stop_latency_ms_median": statistics.median(
                                  [r["latency_ms"] for r in mine if r["latency_ms"] is not None] or [0]),
                              "start_latency_ms_median": statistics.median(
                                  [r["start_latency_ms"] for r in mine if r["start_latency_ms"] is not None] or [0]),
                              "failures": [r for r in mine if not r["stopped"] or r["typed_after_stop"]
                                           or r["stop_words_typed"]]}), flush=True)


def guarded_figures(args, tmp, data):
    """The guarded phrases of a mode (its spoken mode changes), each said by the espeak-ng voices after a
    second of silence: how many are heard and how long after the end of their speech the event comes."""
    mode = args.stop_mode
    with open(os.path.join(data, "events.json")) as f:
        events = json.load(f)
    with open(os.path.join(data, "mode_controller.json")) as f:
        names = json.load(f)["modes"][mode]
    phrases = {}
    for n in names:
        e = events.get(n, {})
        if e.get("type") != "SpeechEvent":
            continue
        for phrase, trigger in e["triggers"].items():
            if trigger[0] in ("ModeChange", "IterativeModeChange"):
                phrases["speech_" + n if not n.startswith("speech_") else n] = phrase
    if not phrases:
        sys.exit("%s has no spoken mode change" % mode)
    staying = staying_data(tmp, data, mode)
    run = Run()
    tries = []
    for voice in args.stop_voices.split(","):
        for event, phrase in sorted(phrases.items(), key=lambda kv: kv[1]):
            run.add("%s|%s" % (voice, phrase), [0] * 16000 + espeak(phrase, voice, tmp))
            tries.append((voice, phrase, event))
    cpu = replay(args, tmp, staying, mode, run, "guarded")
    latencies, heard, per_phrase = [], 0, {}
    for piece, (voice, phrase, event) in zip(run.pieces, tries):
        t = next((t for e, t in piece["events"] if e == event), None)
        per_phrase.setdefault(phrase, [0, 0])[1] += 1
        if t is not None:
            heard += 1
            per_phrase[phrase][0] += 1
            latencies.append(1000.0 * (t - piece["speech_end"]))
    latencies.sort()
    print(json.dumps({"mode": mode, "tries": len(tries), "heard": heard,
                      "latency_ms": {"median": round(statistics.median(latencies)) if latencies else None,
                                     "p95": round(latencies[int(0.95 * (len(latencies) - 1))]) if latencies
                                     else None},
                      "per_phrase": {p: "%d/%d" % tuple(v) for p, v in sorted(per_phrase.items())},
                      "cpu_cores": round(cpu, 3), "speech_engine_cores": round(run.speech_cpu, 3),
                      "failed_exits": EXITS}), flush=True)


def main():
    from figures_common import TOOLS as here
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--replay", default=os.path.join(here, "..", "build", "tools", "replay", "replay"))
    ap.add_argument("--data", default=os.path.join(here, "..", "data"))
    ap.add_argument("--speech", help="a folder of recordings with manifest.tsv and wav/")
    ap.add_argument("--talk", action="append", help="a folder of real talk (manifest.tsv, wav/); repeatable")
    ap.add_argument("--stop", action="store_true", help="with --talk: the stop phrase while dictating")
    ap.add_argument("--guarded", action="store_true",
                    help="the spoken mode changes of --stop-mode said by the --stop-voices: heard and latency")
    ap.add_argument("--stop-voices", default="en-us,en-us+f3,en-gb,en-gb-scotland,en-029,en-gb-x-rp")
    ap.add_argument("--versions", default=os.path.join(here, "..", "tests", "fixtures", "speech-versions"),
                    help="with --stop: the harder versions of sentences (tools/figures/speech_versions.py)")
    ap.add_argument("--stop-mode", default="hand_mouse")
    ap.add_argument("--conditions", default="plain,quiet,noisy,reverb",
                    help="with --stop: the versions of the sentences heard (plain: as recorded; loud, quiet, "
                         "noisy, reverb: those of --versions)")
    ap.add_argument("--sentences", type=int, default=6)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--only", default="all", choices=["tune", "held", "all"])
    ap.add_argument("--voices", default="en-us,en+f2,en-gb-x-rp,en+m3")
    args = ap.parse_args()
    import csv
    if args.guarded:
        tmp = tempfile.mkdtemp(prefix="speech-figures-")
        try:
            guarded_figures(args, tmp, make_data(args, tmp))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        return
    if args.talk:
        tmp = tempfile.mkdtemp(prefix="speech-figures-")
        try:
            data = make_data(args, tmp)
            stop_figures(args, tmp, data) if args.stop else talk_figures(args, tmp, data)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        return
    if not args.speech:
        ap.error("--speech or --talk is needed")
    with open(os.path.join(args.speech, "manifest.tsv")) as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    tmp = tempfile.mkdtemp(prefix="speech-figures-")
    try:
        data = make_data(args, tmp)
        parts = {"tune": [True], "held": [False], "all": [True, False]}[args.only]
        for part in parts:
            mine = [r for r in rows if tune_part(r) == part]
            audio = {r["file"]: read_wav(os.path.join(args.speech, "wav", r["file"])) for r in mine}
            noise = [r for r in mine if r["category"] == "noise"]
            # Words (and noise) in the words mode.
            words = Run()
            for r in mine:
                if r["category"] in ("word", "noise"):
                    words.add(r["file"], audio[r["file"]])
            cpu = replay(args, tmp, data, "speech_words", words, "words")
            by_name = {r["file"]: r for r in mine}
            right, n, latencies, noise_commands = 0, 0, [], 0
            for piece in words.pieces:
                r = by_name[piece["name"]]
                if r["category"] == "noise":
                    noise_commands += len(piece["events"])
                    continue
                n += 1
                want = "speech_word_" + r["transcript"]
                if [e for e, _ in piece["events"]] == [want]:
                    right += 1
                    latencies.append(1000.0 * (piece["events"][0][1] - piece["speech_end"]))
            # Ordinary speech (and noise) in the shipped mode.
            talk = Run()
            seconds = 0.0
            for r in mine:
                if r["category"] in ("speech", "noise"):
                    talk.add(r["file"], audio[r["file"]])
                    seconds += float(r["duration_s"]) if r["category"] == "speech" else 0.0
            replay(args, tmp, data, "hand_mouse", talk, "talk")
            false_commands = [(p["name"], [e for e, _ in p["events"]]) for p in talk.pieces
                              if by_name[p["name"]]["category"] == "speech" and p["events"]]
            noise_commands += sum(len(p["events"]) for p in talk.pieces if by_name[p["name"]]["category"] == "noise")
            # The same speech in the words mode, whose one-word phrases are the easiest to find in it.
            for p in talk.pieces:
                p["events"] = []
            replay(args, tmp, data, "speech_words", talk, "talk_words")
            false_words = [(p["name"], [e for e, _ in p["events"]]) for p in talk.pieces
                           if by_name[p["name"]]["category"] == "speech" and p["events"]]
            noise_commands += sum(len(p["events"]) for p in talk.pieces if by_name[p["name"]]["category"] == "noise")
            # "stop transcribe" after each sentence while dictating.
            dictation = Run()
            voices = args.voices.split(",")
            sentences = [r for r in mine if r["category"] == "speech"]
            for i, r in enumerate(sentences):
                stop = espeak("stop transcribe", voices[i % len(voices)], tmp)
                joined = audio[r["file"]] + [0] * 8000 + stop
                dictation.add(r["file"], joined, end=(len(joined) / 16000.0))
            replay(args, tmp, data, "speech_dictation", dictation, "dictation")
            stopped = sum(1 for p in dictation.pieces if any(e == "speech_stop_transcribe" for e, _ in p["events"]))
            out = {
                "part": "tune" if part else "held",
                "words_right": "%d/%d = %.2f" % (right, n, right / n if n else 0.0),
                "false_commands_per_min": round(len(false_commands) and sum(len(e) for _, e in false_commands) / (seconds / 60.0), 2),
                "false_commands": false_commands,
                "false_commands_per_min_words_mode": round(sum(len(e) for _, e in false_words) / (seconds / 60.0), 2),
                "false_commands_words_mode": false_words,
                "noise_commands": noise_commands,
                "control_while_dictating": "%d/%d" % (stopped, len(dictation.pieces)),
                "latency_ms": {"median": round(statistics.median(latencies)) if latencies else None,
                               "p95": round(sorted(latencies)[int(0.95 * (len(latencies) - 1))]) if latencies else None},
                "cpu_cores_while_listening": round(cpu, 3),
                "speech_engine_cores": round(words.speech_cpu, 3),
                "speech_seconds": round(seconds, 1),
                "failed_exits": list(EXITS),
            }
            EXITS.clear()
            print(json.dumps(out), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
