#!/usr/bin/env python3
"""Cuts MediaPipe Hands' reference landmarks (the JSON files of mp-hands-ref) into the small table the
hand pose tests read: tests/fixtures/hand/reference/reference_hand_landmarks.csv.

    tools/hand_reference/cut_landmarks.py REFERENCE_DIR [OUT]

One line per hand and frame: clip, frame (0-based; 0 for a still), label ("Left"/"Right", the hand
solution's on the mirrored frame), score, then x, y, z of the 21 landmarks in the model's order, in units
of 1e-4 (x and y fractions of the mirrored frame, z MediaPipe's relative depth)."""
import json
import os
import sys


def main():
    if len(sys.argv) < 2 or not os.path.isdir(sys.argv[1]):
        sys.exit("usage: cut_landmarks.py REFERENCE_DIR [OUT] (the reference folder is missing)")
    ref = sys.argv[1]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        root, "tests", "fixtures", "hand", "reference", "reference_hand_landmarks.csv")
    lines = []
    for name in sorted(os.listdir(ref)):
        if not name.endswith(".json"):
            continue
        for k, entry in enumerate(json.load(open(os.path.join(ref, name)))):
            image = entry["image"]
            if "__" in image:
                clip, frame = image.split("__")[0], int(image.split("__")[1].split(".")[0])
            else:
                clip, frame = image[: -len(".png")], 0
            for hand, lms in zip(entry["handedness"], entry["landmarks"]):
                values = []
                for p in lms:
                    values += [round(p["x"] * 1e4), round(p["y"] * 1e4), round(p["z"] * 1e4)]
                lines.append("%s,%d,%s,%.3f,%s" % (clip, frame, hand["label"], hand["score"],
                                                    ",".join(str(v) for v in values)))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("%d hands written to %s" % (len(lines), out))


if __name__ == "__main__":
    main()
