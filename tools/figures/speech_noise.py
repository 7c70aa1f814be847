#!/usr/bin/env python3
"""Noisy versions of real talk and of spoken commands, made with sox.

    tools/figures/speech_noise.py [--fixtures ../shared/fixtures] OUT_DIR [--levels 0,5,10,15]
                          [--said-levels 10,15] [--jobs 4] [--all-noises] [--phrases "A,B,..."]
                          [--noises dishes,bike,...]

Noises (beds of two minutes each, 16 kHz mono, in OUT_DIR/noise/):
  dishes, bike, white, pink  the background-noise recordings of the speech fixtures, looped;
  tap, miaow                 the other two such recordings (a running tap, a person miaowing), only with
                             --noises;
  babble                     four talkers of speech-talk-2 summed, each at the same level (a clip
                             gets a bed none of whose talkers is its own speaker);
  video                      the soundtracks of the fixture videos that have one (ffmpeg reads them),
                             one after another.
Each clip is mixed with a piece of a bed (where it starts follows a hash of the clip's name) so that
the level of the clip's speech (its RMS over the 10 ms hops within 30 dB of its loudest) over the
noise piece's RMS level (sox `stats`) is the signal-to-noise ratio, and `sox -G` keeps the sum from
clipping.

Made:
  OUT_DIR/talk/manifest.tsv and wav/: every clip of real talk of speech/, speech-talk/ and
    speech-talk-2/ that is no command word or noise, at each level of --levels; with --rotate (the
    default) at each level in one noise, the noises taking turns over the clips and levels (so each
    noise and level holds about a sixth of the talk), with --all-noises in every noise. Columns: file,
    original, folder, speaker, noise, snr, seconds.
  OUT_DIR/speech-<noise>-<snr>/manifest.tsv and wav/: the speech folder (words, sentences, noise)
    with each clip in that noise at that level, for tools/figures/speech_figures.py --speech, at each level
    of --said-levels.
  lead/ beside each wav/ folder: for each clip the same noise bed at the same level for the 1.5 s before
    the piece under the clip (shorter where the piece starts sooner), the room as heard before a word
    (speech_scores --leads); a folder made before leads existed gets them on the next run.
  OUT_DIR/said/manifest.tsv and wav/ (with --phrases): each phrase said by the espeak-ng voices of
    VOICES, each at one of 140, 165 and 190 words a minute (taking turns), as said and in every noise
    at each level of --said-levels. Columns: file, phrase, voice, rate, noise (quiet for none), snr.
The same inputs give the same files.
"""
import argparse
import array
import csv
import hashlib
import math
import os
import shutil
import subprocess
import sys
import tempfile
import wave
from concurrent.futures import ThreadPoolExecutor

NOISE_FILES = {"dishes": "scbg_doing_the_dishes_36-39s.wav", "bike": "scbg_exercise_bike_20-23s.wav",
               "white": "scbg_white_noise_10-12s.wav", "pink": "scbg_pink_noise_10-12s.wav",
               "tap": "scbg_running_tap_40-43s.wav", "miaow": "scbg_dude_miaowing_17.5-20.5s.wav"}
# The noises made by default; --noises names others (tap and miaow, the speech fixtures' other two
# background recordings, are only made when named, so that the default folders stay as they were).
NOISES = ["dishes", "bike", "white", "pink", "babble", "video"]
FOLDERS = ["speech", "speech-talk", "speech-talk-2"]
BED_SECONDS = 120
LEAD_SECONDS = 1.5
BABBLE_BEDS = 4
BABBLE_TALKERS = 4
VOICES = ["en-us", "en-us+f3", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp", "en-gb-x-gbclan",
          "en-gb-x-gbcwmd+f2", "en-us-nyc", "en-us+m2"]
RATES = [140, 165, 190]


def sox(*args):
    subprocess.run(["sox", "-V1"] + [str(a) for a in args], check=True)


def rms_db(path):
    out = subprocess.run(["sox", path, "-n", "stats"], capture_output=True, text=True, check=True).stderr
    for line in out.splitlines():
        if line.startswith("RMS lev dB"):
            return float(line.split()[3])
    raise RuntimeError("no level of " + path)


def active_db(path):
    """The level of the speech in a clip: the RMS (dB of full scale) over its 10 ms hops within 30 dB of
    its loudest, so that the pauses around a word do not lower it."""
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1, path
        x = array.array("h", w.readframes(w.getnframes()))
    hops = [sum(v * v for v in x[i:i + 160]) / 160.0 for i in range(0, len(x) - 159, 160)]
    if not hops or max(hops) <= 0:
        return -120.0
    floor = max(hops) / 1000.0
    loud = [e for e in hops if e >= floor]
    return 10 * math.log10(sum(loud) / len(loud) / (32768.0 ** 2))


def seconds_of(path):
    return float(subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True).stdout)


def h(text):
    return int(hashlib.sha1(text.encode()).hexdigest()[:8], 16)


def manifest(folder):
    return list(csv.DictReader(open(os.path.join(folder, "manifest.tsv")), delimiter="\t"))


def speaker_of(folder, row):
    s = row["speaker"].lower()
    if folder == "speech" and row["file"].startswith("libri_"):
        s = "ls" + s
    return s


def loop_to(src, out, seconds, tmp):
    """src looped to `seconds`, at 16 kHz mono."""
    one = os.path.join(tmp, os.path.basename(out) + ".one.wav")
    sox(src, "-r", 16000, "-c", 1, "-b", 16, one)
    n = int(seconds / max(0.1, seconds_of(one))) + 1
    sox(one, out, "repeat", n, "trim", 0, seconds)


def make_beds(fixtures, out, tmp):
    """The noise beds; babble beds with the speakers in each."""
    os.makedirs(out, exist_ok=True)
    beds = {}
    for name, f in NOISE_FILES.items():
        if name not in NOISES:
            continue
        path = os.path.join(out, name + ".wav")
        if not os.path.exists(path):
            loop_to(os.path.join(fixtures, "speech", "wav", f), path, BED_SECONDS, tmp)
        beds[name] = [(path, set())]
    if "babble" in NOISES:
        make_babble(fixtures, out, tmp, beds)
    if "video" in NOISES:
        make_video(fixtures, out, tmp, beds)
    return beds


def make_babble(fixtures, out, tmp, beds):
    """Babble: talkers of speech-talk-2 with the most talk, each the concatenation of their clips."""
    rows = manifest(os.path.join(fixtures, "speech-talk-2"))
    by_speaker = {}
    for r in rows:
        if r["category"] in ("word", "noise"):
            continue
        by_speaker.setdefault(speaker_of("speech-talk-2", r), []).append(r)
    talkers = sorted(by_speaker, key=lambda s: (-sum(float(r["duration_s"]) for r in by_speaker[s]), s))
    talkers = talkers[:BABBLE_BEDS * BABBLE_TALKERS]
    beds["babble"] = []
    for b in range(BABBLE_BEDS):
        mine = talkers[b::BABBLE_BEDS][:BABBLE_TALKERS]
        path = os.path.join(out, "babble%d.wav" % b)
        if not os.path.exists(path):
            streams = []
            for k, s in enumerate(mine):
                files = [os.path.join(fixtures, "speech-talk-2", "wav", r["file"])
                         for r in sorted(by_speaker[s], key=lambda r: r["file"])]
                joined = os.path.join(tmp, "talker%d_%d.wav" % (b, k))
                sox(*files, joined) if len(files) > 1 else sox(files[0], joined)
                looped = os.path.join(tmp, "talker%d_%d_loop.wav" % (b, k))
                loop_to(joined, looped, BED_SECONDS, tmp)
                level = os.path.join(tmp, "talker%d_%d_level.wav" % (b, k))
                sox(looped, level, "gain", -20.0 - rms_db(looped))
                streams.append(level)
            sox("-m", *streams, path)
        beds["babble"].append((path, set(mine)))


def make_video(fixtures, out, tmp, beds):
    """The soundtracks of the fixture videos, one after another."""
    path = os.path.join(out, "video.wav")
    if not os.path.exists(path):
        if not shutil.which("ffmpeg"):
            sys.exit("speech_noise: ffmpeg is needed for the videos' soundtracks")
        tracks = []
        for sub in ("face-video", "hand-video", "body-video", "body-exercise"):
            d = os.path.join(fixtures, sub)
            if not os.path.isdir(d):
                continue
            for f in sorted(os.listdir(d)):
                if not f.endswith((".mp4", ".mov", ".mkv", ".webm", ".avi")):
                    continue
                t = os.path.join(tmp, "track%d.wav" % len(tracks))
                r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", os.path.join(d, f), "-vn", "-ac", "1",
                                    "-ar", "16000", "-sample_fmt", "s16", t], capture_output=True)
                if r.returncode == 0 and os.path.exists(t) and seconds_of(t) > 0.5 and rms_db(t) > -60:
                    level = t + ".level.wav"
                    sox(t, level, "gain", -20.0 - rms_db(t))
                    tracks.append(level)
        if not tracks:
            sys.exit("speech_noise: no fixture video has a soundtrack")
        joined = os.path.join(tmp, "video_joined.wav")
        sox(*tracks, joined)
        loop_to(joined, path, BED_SECONDS, tmp)
    beds["video"] = [(path, set())]


def lead_of(out):
    """Where mix puts the noise that came before a clip: `lead/` beside its `wav/` folder."""
    return os.path.join(os.path.dirname(os.path.dirname(out)), "lead", os.path.basename(out))


def mix(clip, speaker, noise, snr, beds, out, tmp):
    lead = lead_of(out)
    if os.path.exists(out) and os.path.exists(lead):
        return
    choices = [b for b in beds[noise] if speaker not in b[1]]
    bed, _ = choices[h(clip + noise) % len(choices)]
    length = seconds_of(clip)
    start = (h(os.path.basename(clip) + noise) % 1000) / 1000.0 * max(0.0, BED_SECONDS - length - 1)
    base = os.path.join(tmp, "%x" % h(out))
    piece = base + "_piece.wav"
    sox(bed, piece, "trim", "%.3f" % start, "%.3f" % length)
    gain = active_db(clip) - snr - rms_db(piece)
    volume = "%.6f" % (10 ** (gain / 20.0))
    if not os.path.exists(out):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        sox("-G", "-m", clip, "-v", volume, piece, "-b", 16, out + ".tmp.wav")
        os.rename(out + ".tmp.wav", out)
    # The same bed at the same level for up to LEAD_SECONDS before the clip (the room heard before it).
    before = min(start, LEAD_SECONDS)
    if before > 0.1:
        os.makedirs(os.path.dirname(lead), exist_ok=True)
        sox("-v", volume, bed, "-b", 16, lead + ".tmp.wav", "trim", "%.3f" % (start - before), "%.3f" % before)
        os.rename(lead + ".tmp.wav", lead)
    os.remove(piece)


def main():
    from figures_common import TOOLS as here
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fixtures", default=os.path.join(here, "..", "..", "shared", "fixtures"))
    ap.add_argument("out")
    ap.add_argument("--levels", default="0,5,10,15")
    ap.add_argument("--said-levels", default="10,15")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--all-noises", action="store_true")
    ap.add_argument("--phrases", default="", help="phrases said by espeak-ng, comma-separated")
    ap.add_argument("--noises", default=",".join(NOISES),
                    help="the noises to mix in, comma-separated (default %s; also tap, miaow)" % ",".join(NOISES))
    args = ap.parse_args()
    NOISES[:] = [n for n in args.noises.split(",") if n]
    unknown = [n for n in NOISES if n not in NOISE_FILES and n not in ("babble", "video")]
    if unknown:
        sys.exit("speech_noise: no such noise: %s" % ", ".join(unknown))
    from figures_common import require_shared
    require_shared(args.fixtures)
    if not shutil.which("sox"):
        sys.exit("speech_noise: sox is needed (apt install sox)")
    levels = [float(x) for x in args.levels.split(",") if x]
    said_levels = [float(x) for x in args.said_levels.split(",") if x]
    tmp = tempfile.mkdtemp(prefix="speech_noise_")
    beds = make_beds(args.fixtures, os.path.join(args.out, "noise"), tmp)
    jobs, talk_rows = [], []
    k = 0
    for folder in FOLDERS:
        for r in manifest(os.path.join(args.fixtures, folder)):
            if r["category"] in ("word", "noise"):
                continue
            clip = os.path.join(args.fixtures, folder, "wav", r["file"])
            spk = speaker_of(folder, r)
            for li, snr in enumerate(levels):
                noises = NOISES if args.all_noises else [NOISES[(h(r["file"]) + li) % len(NOISES)]]
                for noise in noises:
                    name = "%s_%s_%g.wav" % (os.path.splitext(r["file"])[0], noise, snr)
                    jobs.append((clip, spk, noise, snr, os.path.join(args.out, "talk", "wav", name)))
                    talk_rows.append([name, r["file"], folder, spk, noise, "%g" % snr, r["duration_s"]])
            k += 1
    speech_rows = manifest(os.path.join(args.fixtures, "speech"))
    for noise in NOISES:
        for snr in said_levels:
            d = os.path.join(args.out, "speech-%s-%g" % (noise, snr))
            for r in speech_rows:
                jobs.append((os.path.join(args.fixtures, "speech", "wav", r["file"]), speaker_of("speech", r), noise,
                             snr, os.path.join(d, "wav", r["file"])))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "manifest.tsv"), "w", newline="") as f:
                w = csv.DictWriter(f, fieldnames=list(speech_rows[0].keys()), delimiter="\t")
                w.writeheader()
                w.writerows(speech_rows)
    said_rows = []
    phrases = [p.strip() for p in args.phrases.split(",") if p.strip()]
    if phrases:
        d = os.path.join(args.out, "said", "wav")
        os.makedirs(d, exist_ok=True)
        for v in VOICES:
            for p in phrases:
                rate = RATES[h(v + p) % len(RATES)]
                base = "%s_%d_%s" % (v.replace("+", "-"), rate, p.replace(" ", "-"))
                said = os.path.join(args.out, "said", base + "_said.wav")
                if not os.path.exists(said):
                    raw = said + ".raw.wav"
                    subprocess.run(["espeak-ng", "-v", v, "-s", str(rate), "-w", raw, p], check=True)
                    # A second of silence before it: a command is said after a pause.
                    sox(raw, "-r", 16000, "-c", 1, "-b", 16, said, "pad", 1.0, 0.3)
                    os.remove(raw)
                shutil.copyfile(said, os.path.join(d, base + "_quiet.wav"))
                said_rows.append([base + "_quiet.wav", p, v, rate, "quiet", ""])
                for noise in NOISES:
                    for snr in said_levels:
                        name = "%s_%s_%g.wav" % (base, noise, snr)
                        jobs.append((said, v, noise, snr, os.path.join(d, name)))
                        said_rows.append([name, p, v, rate, noise, "%g" % snr])
        with open(os.path.join(args.out, "said", "manifest.tsv"), "w", newline="") as f:
            w = csv.writer(f, delimiter="\t")
            w.writerow(["file", "phrase", "voice", "rate", "noise", "snr"])
            w.writerows(said_rows)
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        list(pool.map(lambda j: mix(j[0], j[1], j[2], j[3], beds, j[4], tmp), jobs))
    os.makedirs(os.path.join(args.out, "talk"), exist_ok=True)
    with open(os.path.join(args.out, "talk", "manifest.tsv"), "w", newline="") as f:
        w = csv.writer(f, delimiter="\t")
        w.writerow(["file", "original", "folder", "speaker", "noise", "snr", "seconds"])
        w.writerows(talk_rows)
    shutil.rmtree(tmp)
    print("speech_noise: %d files in %s (%d talk clips in %d levels)" % (len(jobs), args.out, k, len(levels)))


if __name__ == "__main__":
    main()
