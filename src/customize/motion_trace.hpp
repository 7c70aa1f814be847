#pragma once
// Motion traces of custom gestures: how one landmark of a hand (the attention point) moved over 16 key
// frames spread evenly over a gesture, as 15 difference vectors [d_angle_left, d_angle_right, d_depth]
// against the first key frame. The angles are the point's viewing angles from the image's top-left and
// top-right corners; the depth is 45 × (1 − wrist-to-knuckle distance). Shared by the recorder, which
// traces a video, and the customized gesture event, which traces live frames and compares.
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/json.hpp"
#include "core/raw_data.hpp"

namespace gestrel::trace {

constexpr std::size_t kKeyFrames = 16;
constexpr double kDepthScale = 45.0;
constexpr double kStillLimit = 25.0;
constexpr double kSimilarityLimit = 0.6;

using Vec3 = std::array<double, 3>;
// [angle_left, angle_right, depth] of one hand in one frame.
using Feature = Vec3;
// Body-part name -> feature, in recording order ("Left" before "Right").
using FrameFeatures = std::vector<std::pair<std::string, Feature>>;
// Body-part name -> difference vectors in key-frame order.
using Trace = std::vector<std::pair<std::string, std::vector<Vec3>>>;

// i × (n − 1) / (count − 1), truncated, for i = 0 .. count − 1 (n ≥ 1).
std::vector<std::size_t> key_frame_indices(std::size_t n, std::size_t count = kKeyFrames);

// Euclidean distance over the first three components.
double distance(const Coordinates& a, const Coordinates& b);
// [degrees(atan(r·x / y)), degrees(atan(r·(1 − x) / y))]; a point on the top edge gives ±90°.
std::array<double, 2> calculate_angle(double x, double y, double camera_w_h_ratio);
// The attention-point feature of a hand; not finite when the point sits in a top corner.
Feature attention_feature(const Coordinates& wrist, const Coordinates& middle_base, const Coordinates& point,
                          double camera_w_h_ratio);
bool is_finite(const Feature& feature);

// Each key frame after the first minus the first, per body part (the first frame's parts). ValueError
// when a later frame lacks a body part of the first.
Trace translate_into_diff(const std::vector<FrameFeatures>& key_frames);

// True when no body part's sum of absolute d_angle_left, d_angle_right or d_depth exceeds 25.
bool check_if_static(const Trace& trace);
double calculate_trace_distance(const Vec3& a, const Vec3& b);
// Cosine of two equally long sequences; 0 when either is all zeros.
double calculate_cosine_similarity(const std::vector<double>& a, const std::vector<double>& b);
// Cosine over the d_angle_left components of two vector lists.
double calculate_trace_similarity(const std::vector<Vec3>& a, const std::vector<Vec3>& b);
// Mean vector distance per hand, averaged over the hands and halved.
double trace_distance(const Trace& live, const Trace& recorded);
// A match: distance below `threshold` and every hand's similarity at least 0.6. The live trace must hold
// every body part of the recorded one with as many vectors (ValueError otherwise).
bool check_similarity(const Trace& live, const Trace& recorded, double threshold);

// The trace file: one JSON object on one line, ", " and ": " separators, numbers that read back to the
// same double (a whole number as 3.0).
std::string to_file_text(const Trace& trace);
// ValueError naming the file for anything but body parts holding lists of three numbers each.
Trace from_json(const Json& document, const std::filesystem::path& file);

}  // namespace gestrel::trace
