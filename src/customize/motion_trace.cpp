/*
 * Reduces a hand's position in chosen frames to two viewing angles and a depth, and compares the
 * movement of a live trace with that of a recorded one. key_frame_indices picks the frames,
 * attention_feature gives one feature per hand, and translate_into_diff subtracts the first key
 * frame, so that traces hold movement instead of position. check_similarity then asks for both a
 * small distance and a similar direction. to_file_text and from_json turn a trace into JSON text
 * and back from parsed JSON. No state is kept between calls.
 */
#include "customize/motion_trace.hpp"

#include <charconv>
#include <cmath>
#include <numbers>
#include <sstream>

#include "config/errors.hpp"

namespace gestrel::trace {

// Multiplying before dividing makes the last index exactly n − 1. With n = 20 and count = 16 the
// indices run 0, 1, 2, 3, 5 and on to 19; with n below count some repeat. An n of 0 would wrap, as
// the arithmetic is unsigned.
std::vector<std::size_t> key_frame_indices(std::size_t n, std::size_t count) {
    std::vector<std::size_t> indices;
    indices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) indices.push_back(count > 1 ? i * (n - 1) / (count - 1) : 0);
    return indices;
}

double distance(const Coordinates& a, const Coordinates& b) {
    const double dx = a.x() - b.x(), dy = a.y() - b.y(), dz = a.z() - b.z();
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::array<double, 2> calculate_angle(double x, double y, double r) {
    // The ratio r brings x to the same scale as y before the angle is taken: with r = 2 the point
    // (0.25, 0.5) gives atan(1) = 45° and atan(3), about 71.6°.
    constexpr double kDegrees = 180.0 / std::numbers::pi;
    return {std::atan(r * x / y) * kDegrees, std::atan(r * (1.0 - x) / y) * kDegrees};
}

Feature attention_feature(const Coordinates& wrist, const Coordinates& middle_base, const Coordinates& point,
                          double camera_w_h_ratio) {
    // The longer the wrist-to-knuckle distance, the smaller the depth: 0.2 gives 36 and 0.4 gives
    // 27.
    const double depth = (1.0 - distance(wrist, middle_base)) * kDepthScale;
    const auto angles = calculate_angle(point.x(), point.y(), camera_w_h_ratio);
    return {angles[0], angles[1], depth};
}

bool is_finite(const Feature& feature) {
    return std::isfinite(feature[0]) && std::isfinite(feature[1]) && std::isfinite(feature[2]);
}

Trace translate_into_diff(const std::vector<FrameFeatures>& key_frames) {
    Trace trace;
    // This return also keeps size() - 1 below from wrapping around.
    if (key_frames.empty()) return trace;
    for (const auto& [part, reference] : key_frames.front()) {
        std::vector<Vec3> diffs;
        diffs.reserve(key_frames.size() - 1);
        for (std::size_t k = 1; k < key_frames.size(); ++k) {
            const Feature* f = nullptr;
            // Found by name, so the hands may come in another order in each frame. A part that the
            // first frame lacks is ignored.
            for (const auto& [name, feature] : key_frames[k]) {
                if (name == part) f = &feature;
            }
            if (f == nullptr) throw ValueError("key frame " + std::to_string(k) + " has no feature of " + part);
            diffs.push_back({(*f)[0] - reference[0], (*f)[1] - reference[1], (*f)[2] - reference[2]});
        }
        trace.emplace_back(part, std::move(diffs));
    }
    return trace;
}

// The sums are of absolute offsets from the first key frame, not of net movement: 15 vectors with
// a d_depth of 2 add up to 30 and count as moving, even if the signs alternate.
bool check_if_static(const Trace& trace) {
    for (const auto& [part, diffs] : trace) {
        Vec3 sums{0, 0, 0};
        for (const Vec3& d : diffs) {
            for (int c = 0; c < 3; ++c) sums[c] += std::abs(d[c]);
        }
        for (double s : sums) {
            if (s > kStillLimit) return false;
        }
    }
    return true;
}

double calculate_trace_distance(const Vec3& a, const Vec3& b) {
    double sum = 0;
    for (int c = 0; c < 3; ++c) sum += (a[c] - b[c]) * (a[c] - b[c]);
    return std::sqrt(sum);
}

double calculate_cosine_similarity(const std::vector<double>& a, const std::vector<double>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const double s = std::sqrt(na) * std::sqrt(nb);
    // Avoids 0 / 0. The 0 lies below kSimilarityLimit, so a hand without any left-angle change
    // never passes check_similarity.
    return s == 0.0 ? 0.0 : dot / s;
}

double calculate_trace_similarity(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
    std::vector<double> fa, fb;
    for (const Vec3& v : a) fa.push_back(v[0]);
    for (const Vec3& v : b) fb.push_back(v[0]);
    return calculate_cosine_similarity(fa, fb);
}

namespace {

const std::vector<Vec3>& live_part(const Trace& live, const std::string& part, std::size_t length) {
    for (const auto& [name, diffs] : live) {
        if (name == part) {
            // A wrong length ends in the same ValueError as a missing part. trace_distance relies
            // on this check when it indexes both lists with one counter.
            if (diffs.size() != length) break;
            return diffs;
        }
    }
    throw ValueError("the live trace does not match the recorded trace's shape at " + part);
}

}  // namespace

double trace_distance(const Trace& live, const Trace& recorded) {
    // Infinity is below no threshold, so an empty recording matches nothing, and the division by
    // its size is avoided.
    if (recorded.empty()) return std::numeric_limits<double>::infinity();
    double total = 0;
    for (const auto& [part, recorded_diffs] : recorded) {
        const auto& live_diffs = live_part(live, part, recorded_diffs.size());
        double sum = 0;
        for (std::size_t i = 0; i < live_diffs.size(); ++i)
            sum += calculate_trace_distance(live_diffs[i], recorded_diffs[i]);
        total += live_diffs.empty() ? 0.0 : sum / static_cast<double>(live_diffs.size());
    }
    // Two hands with mean distances 10 and 6 average 8, which is halved to 4. Thresholds are on
    // this halved scale.
    return total / static_cast<double>(recorded.size()) / 2.0;
}

bool check_similarity(const Trace& live, const Trace& recorded, double threshold) {
    // Negated so that a NaN distance is refused too.
    if (!(trace_distance(live, recorded) < threshold)) return false;
    for (const auto& [part, recorded_diffs] : recorded) {
        // The cosine compares only the shape of the movement, whatever its size; the distance test
        // above limits the difference in size.
        if (calculate_trace_similarity(live_part(live, part, recorded_diffs.size()), recorded_diffs) <
            kSimilarityLimit) {
            return false;
        }
    }
    return true;
}

namespace {

std::string number_text(double v) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    // Without a precision, to_chars writes the shortest text that reads back to the same double. A
    // whole number comes out as "3" and gets its ".0" below.
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string to_file_text(const Trace& trace) {
    std::ostringstream out;
    out << '{';
    for (std::size_t p = 0; p < trace.size(); ++p) {
        if (p) out << ", ";
        // Dumping the name as JSON adds the quotes and escapes special characters.
        out << Json(trace[p].first).dump() << ": [";
        const auto& diffs = trace[p].second;
        for (std::size_t i = 0; i < diffs.size(); ++i) {
            if (i) out << ", ";
            out << '[' << number_text(diffs[i][0]) << ", " << number_text(diffs[i][1]) << ", "
                << number_text(diffs[i][2]) << ']';
        }
        out << ']';
    }
    out << '}';
    return out.str();
}

Trace from_json(const Json& document, const std::filesystem::path& file) {
    auto bad = [&file](const std::string& what) {
        return ValueError("The motion trace " + file.string() + " is not valid: " + what);
    };
    if (!document.is_object() || document.empty()) throw bad("expected an object of hands");
    Trace trace;
    for (const auto& [part, diffs] : document.items()) {
        // Vector counts are not compared with kKeyFrames here; a count that differs from the live
        // trace's surfaces later, as the ValueError of live_part.
        if (!diffs.is_array() || diffs.empty()) throw bad("\"" + part + "\" must be a list of difference vectors");
        std::vector<Vec3> vectors;
        for (const Json& v : diffs) {
            if (!v.is_array() || v.size() != 3) throw bad("\"" + part + "\" holds a vector that is not 3 numbers");
            Vec3 vec{};
            for (std::size_t c = 0; c < 3; ++c) {
                if (!v[c].is_number() || !std::isfinite(v[c].get<double>())) {
                    throw bad("\"" + part + "\" holds a value that is not a finite number");
                }
                vec[c] = v[c].get<double>();
            }
            vectors.push_back(vec);
        }
        trace.emplace_back(part, std::move(vectors));
    }
    return trace;
}

}  // namespace gestrel::trace
