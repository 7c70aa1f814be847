#!/usr/bin/env python3
"""Harder versions of real sentences, made with sox, for the stop-phrase tests and figures.

    tools/figures/speech_versions.py --talk OTHER_TALK.wav OUT_DIR SENTENCE.wav...

For each 16 kHz mono sentence, writes into OUT_DIR:
  <name>_loud.wav    12 dB louder, its peaks held below full scale by a limiter (sox gain -l 12);
  <name>_quiet.wav   20 dB quieter (sox gain -20);
  <name>_noisy.wav   another person's talk mixed in at 10 dB below the sentence (RMS over the sentence
                     whole; the talk from its start, as long as the sentence; sox -m);
  <name>_reverb.wav  in a reverberant room (sox reverb 50 50 100), its tail of 0.3 s kept.
Needs sox (apt-get install sox).
"""
import argparse
import math
import os
import shutil
import struct
import subprocess
import sys
import wave


def rms(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1, path
        data = struct.unpack("<%dh" % w.getnframes(), w.readframes(w.getnframes()))
    return math.sqrt(sum(x * x for x in data) / max(1, len(data))), len(data) / 16000.0


def sox(*args):
    subprocess.run(["sox", "-D"] + [str(a) for a in args], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--talk", required=True, help="the other talk mixed into the noisy versions (16 kHz mono)")
    ap.add_argument("out")
    ap.add_argument("sentences", nargs="+")
    args = ap.parse_args()
    if not shutil.which("sox"):
        sys.exit("speech_versions: sox is needed (apt-get install sox)")
    os.makedirs(args.out, exist_ok=True)
    talk_rms, talk_seconds = rms(args.talk)
    for path in args.sentences:
        name = os.path.splitext(os.path.basename(path))[0]
        level, seconds = rms(path)
        if seconds > talk_seconds:
            sys.exit("speech_versions: %s is longer than the other talk" % path)
        out = lambda kind: os.path.join(args.out, "%s_%s.wav" % (name, kind))
        sox(path, out("loud"), "gain", "-l", 12)
        sox(path, out("quiet"), "gain", "-20")
        # The talk scaled to 10 dB below the sentence, cut to its length.
        scale = level / talk_rms * 10 ** (-10 / 20.0)
        sox("-m", "-v", 1, path, "-v", "%.6f" % scale, args.talk, out("noisy"), "trim", 0, "%.6f" % seconds)
        sox(path, out("reverb"), "pad", 0, 0.3, "reverb", 50, 50, 100)
        print(name, "rms %.0f" % level, "talk scaled by %.3f" % scale)


if __name__ == "__main__":
    main()
