/*
 * Checks raw network outputs for size and turns them into records. A FaceResult changes meaning
 * along the way: size holds the lower right corner as read and becomes width and height only in
 * resize_roi, which must therefore run once, before rescale_roi or clip.
 */
#include "eye_module/result_records.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "config/errors.hpp"

namespace gestrel {

FaceResult::FaceResult(std::span<const float> output) {
    if (output.size() < OUTPUT_SIZE) {
        throw ValueError("A face detection row needs 7 values, got " + std::to_string(output.size()));
    }
    image_id = output[0];
    label = static_cast<int>(std::trunc(output[1]));
    confidence = output[2];
    position = {output[3], output[4]};
    size = {output[5], output[6]};
}

void FaceResult::resize_roi(double frame_width, double frame_height) {
    position[0] = static_cast<float>(position[0] * frame_width);
    position[1] = static_cast<float>(position[1] * frame_height);
    // Subtracts the pixel position just computed: corners at 0.25 and 0.75 of a width of 640 give
    // position 160 and size 480 - 160 = 320.
    size[0] = static_cast<float>(size[0] * frame_width - position[0]);
    size[1] = static_cast<float>(size[1] * frame_height - position[1]);
}

void FaceResult::rescale_roi(double roi_scale_factor) {
    for (int i = 0; i < 2; ++i) {
        // Uses the old size, so it goes before the next line: position 100, size 50 and factor 1.2
        // give 95 and 60, the centre still at 125.
        position[i] = static_cast<float>(position[i] - size[i] * 0.5 * (roi_scale_factor - 1.0));
        size[i] = static_cast<float>(size[i] * roi_scale_factor);
    }
}

// Position and size are bounded apart, so the box can still pass the edge: with width 640,
// position 600 and size 100 both stay as they are.
void FaceResult::clip(double width, double height) {
    const double upper[2] = {width, height};
    for (int i = 0; i < 2; ++i) {
        // NaN, which a damaged model may give, counts as 0.
        position[i] =
            std::isnan(position[i]) ? 0.f : static_cast<float>(std::clamp<double>(position[i], 0.0, upper[i]));
        size[i] = std::isnan(size[i]) ? 0.f : static_cast<float>(std::clamp<double>(size[i], 0.0, upper[i]));
    }
}

namespace {

float first_value(const NamedArrays& output, const char* name) {
    const auto it = output.find(name);
    if (it == output.end()) throw KeyError(name);
    if (it->second.data.empty()) throw ValueError(std::string("Head pose output ") + name + " is empty");
    return it->second.data.front();
}

}  // namespace

HeadResult::HeadResult(const NamedArrays& output)
    : head_position_x(first_value(output, "angle_y_fc")),
      head_position_y(first_value(output, "angle_p_fc")),
      head_position_z(first_value(output, "angle_r_fc")) {}

LandMarkResult::LandMarkResult(std::vector<Point> points) : _points(std::move(points)) {
    // Tested on _points, since points has been moved from.
    if (_points.size() < 5) {
        throw ValueError("Facial landmarks need at least 5 points, got " + std::to_string(_points.size()));
    }
    left_eye = _points[0];
    right_eye = _points[1];
    nose_tip = _points[2];
    left_lip_corner = _points[3];
    right_lip_corner = _points[4];
}

const LandMarkResult::Point& LandMarkResult::operator[](std::size_t index) const {
    // The index is unsigned, so a negative one wraps to a huge value and is refused here too.
    if (index >= _points.size()) throw ValueError("Facial point index " + std::to_string(index) + " out of range");
    return _points[index];
}

std::vector<std::array<double, 2>> LandMarkResult::get_array() const {
    std::vector<std::array<double, 2>> out;
    out.reserve(_points.size());
    for (const Point& p : _points) out.push_back({p[0], p[1]});
    return out;
}

}  // namespace gestrel
