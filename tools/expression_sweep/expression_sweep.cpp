// Developer tool for choosing the expression settings: runs the head's rest and the expression judgement
// on the faces a replay found (its JSON lines, as tools/replay prints them in any head mode), the way the head
// module does, and prints for each file when each expression turned on and off (source frames).
//   expression_sweep [--fps F] [--hold S] [--rise R] [--smile-rise R] [--seen-open-rise R] [--dark-open D]
//                    [--dark-steady D] [--band B] [--open T] [--smile T] [--brow T]
//                    [--still-degrees D] [--still-turn T] [--still-height H] [--still-pitch P]
//                    [--away-degrees D] [--away-turn T] [--away-pitch P] [--pose jaw|bridge|both]
//                    [--pitch-pose jaw|bridge|both] [--bridge-still-turn T]
//                    [--bridge-still-pitch P] [--bridge-away-turn T] [--bridge-away-pitch P] [--bridge-frames N]
//                    [--scale nose|eye_corners] [--frames] FILE...
// --scale: the length the measures' heights are in (ExpressionMeasures::FaceScale).
// --pose and the --bridge- limits: which head pose the plateau's still-head and away tests read
// (FaceExpressions::Settings::pose, the pitch's too unless --pitch-pose names the pitch's alone; without either, the
// shipped turn and pitch poses) and the limits on the eyes' and bridge's
// pose.
// --frames: also a line per frame with the expressions' values (in thresholds), what is on, the pose, the mouth's
// shape, the image's dark inside of the mouth ("dark": the replay's "mouth_dark", 0 without it) and the inner
// lips' and lower lip's changes from the neutral face.
// Defaults: the shipped settings of data/config.json (thresholds 0.6, 0.3, 0.23) and the replay's clock (its
// source frame over the rate its summary gives, else 30 a second).
//   {"file": ..., "open_mouth": [[on, off], ...], "smiling": [...], "raise_eyebrow": [...]}
// "off" is -1 for an expression still on at the end.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "head_module/face_expressions.hpp"
#include "head_module/head_rest.hpp"
#include "tool_output.hpp"

namespace {

using gestrel::Coordinates;
using gestrel::FaceExpressions;
using gestrel::HeadRest;
using gestrel::Json;

Json sweep(const std::string& path, double fps, const FaceExpressions::Settings& s, bool each_frame) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    FaceExpressions expressions;
    HeadRest rest;
    Json out = {
        {"file", path}, {"open_mouth", Json::array()}, {"smiling", Json::array()}, {"raise_eyebrow", Json::array()}};
    bool was[3] = {false, false, false};
    const char* names[3] = {"open_mouth", "smiling", "raise_eyebrow"};
    std::vector<Json> frames;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("{\"frame\"", 0) == 0) frames.push_back(Json::parse(line));
        if (line.rfind("{\"summary\"", 0) == 0 && fps <= 0) {
            const Json summary = Json::parse(line)["summary"];
            if (summary.contains("source_fps")) fps = summary["source_fps"].get<double>();
        }
    }
    if (fps <= 0) fps = 30.0;
    for (const Json& frame : frames) {
        const int index = frame["source_frame"].get<int>();
        const double now = index / fps;
        std::optional<HeadRest::Pose> pose;
        std::optional<gestrel::ExpressionMeasures> measures;
        if (frame.contains("head")) {
            std::vector<Coordinates> pts;
            for (const Json& p : frame["head"]["landmarks"]) pts.emplace_back(p[0].get<double>(), p[1].get<double>());
            pose = HeadRest::pose_of(pts, frame["head"]["nose_point"][1].get<double>());
            measures = gestrel::ExpressionMeasures::of(pts, s.scale);
            if (measures && frame["head"].contains("mouth_dark"))
                measures->dark = frame["head"]["mouth_dark"].get<double>();
        }
        const FaceExpressions::Readings r = expressions.update(measures, now, s, rest.against(pose));
        rest.update(pose, now, r.smiling.on);
        const bool on[3] = {r.open_mouth.on, r.smiling.on, r.raise_eyebrow.on};
        if (each_frame) {
            const HeadRest::Reading h = rest.against(pose);
            std::cout << Json{{"f", index},
                              {"open", r.open_mouth.value / s.open_mouth},
                              {"smile", r.smiling.value / s.smiling},
                              {"brow", r.raise_eyebrow.value / s.raise_eyebrow},
                              {"on", {on[0], on[1], on[2]}},
                              {"talking", r.talking},
                              {"lips_apart", r.lips_apart},
                              {"learnt", r.learnt},
                              {"rest", h.known},
                              {"roll", h.roll_degrees},
                              {"turn", h.turn},
                              {"pitch", h.pitch},
                              {"bridge_turn", h.face_turn},
                              {"bridge_pitch", h.face_pitch},
                              {"aspect", measures ? measures->aspect : 0.0},
                              {"dark", measures && measures->dark ? *measures->dark : 0.0},
                              {"dgap", measures ? measures->gap - expressions.neutral().gap : 0.0},
                              {"ddrop", measures ? measures->drop - expressions.neutral().drop : 0.0}}
                             .dump()
                      << "\n";
        }
        for (int i = 0; i < 3; ++i) {
            if (on[i] && !was[i]) out[names[i]].push_back(Json::array({index, -1}));
            if (!on[i] && was[i]) out[names[i]].back()[1] = index;
            was[i] = on[i];
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    FaceExpressions::Settings s{0.6, 0.3, 0.23, 0.6};
    double fps = 0;
    std::vector<std::string> files;
    bool each_frame = false;
    bool pitch_pose_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        double* value = a == "--fps"                  ? &fps
                        : a == "--hold"               ? &s.hold_seconds
                        : a == "--rise"               ? &s.rise
                        : a == "--band"               ? &s.band
                        : a == "--smile-rise"         ? &s.smile_rise
                        : a == "--seen-open-rise"     ? &s.seen_open_rise
                        : a == "--dark-open"          ? &s.dark_open
                        : a == "--dark-steady"        ? &s.dark_steady
                        : a == "--open"               ? &s.open_mouth
                        : a == "--smile"              ? &s.smiling
                        : a == "--brow"               ? &s.raise_eyebrow
                        : a == "--still-degrees"      ? &s.still_degrees
                        : a == "--still-turn"         ? &s.still_turn
                        : a == "--still-height"       ? &s.still_height
                        : a == "--still-pitch"        ? &s.still_pitch
                        : a == "--away-degrees"       ? &s.away_degrees
                        : a == "--away-turn"          ? &s.away_turn
                        : a == "--away-pitch"         ? &s.away_pitch
                        : a == "--bridge-still-turn"  ? &s.bridge_still_turn
                        : a == "--bridge-still-pitch" ? &s.bridge_still_pitch
                        : a == "--bridge-away-turn"   ? &s.bridge_away_turn
                        : a == "--bridge-away-pitch"  ? &s.bridge_away_pitch
                                                      : nullptr;
        if (a == "--frames") {
            each_frame = true;
        } else if (a == "--bridge-frames" && i + 1 < argc) {
            s.bridge_frames = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        } else if (a == "--scale" && i + 1 < argc) {
            const std::string scale = argv[++i];
            if (scale != "nose" && scale != "eye_corners") {
                std::cerr << "expression_sweep: --scale is nose or eye_corners\n";
                return 2;
            }
            s.scale = scale == "nose" ? gestrel::ExpressionMeasures::FaceScale::nose
                                      : gestrel::ExpressionMeasures::FaceScale::eye_corners;
        } else if ((a == "--pose" || a == "--pitch-pose") && i + 1 < argc) {
            const std::string pose = argv[++i];
            if (pose != "jaw" && pose != "bridge" && pose != "both") {
                std::cerr << "expression_sweep: " << a << " is jaw, bridge or both\n";
                return 2;
            }
            const FaceExpressions::PlateauPose p = pose == "jaw"      ? FaceExpressions::PlateauPose::jaw
                                                   : pose == "bridge" ? FaceExpressions::PlateauPose::bridge
                                                                      : FaceExpressions::PlateauPose::both;
            if (a == "--pose") {
                s.pose = p;
                if (!pitch_pose_given) s.pitch_pose.reset();  // the pitch follows --pose
            } else {
                s.pitch_pose = p;
                pitch_pose_given = true;
            }
        } else if (value && i + 1 < argc) {
            *value = std::atof(argv[++i]);
        } else if (a.rfind("--", 0) == 0) {
            std::cerr << "usage: expression_sweep [--fps F] [--hold S] [--rise R] [--band B] [--open T] [--smile T] "
                         "[--brow T] FILE...\n";
            return 2;
        } else {
            files.push_back(a);
        }
    }
    try {
        for (const std::string& f : files) std::cout << sweep(f, fps, s, each_frame).dump() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "expression_sweep: " << e.what() << "\n";
        return 1;
    }
    return gestrel::tool::output_complete("expression_sweep") ? 0 : 1;
}
