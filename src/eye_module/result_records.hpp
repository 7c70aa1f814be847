#pragma once
// What the eye networks return: a face detection (turned into a region of frame pixels), the head pose
// angles of a face, and the facial points of a face (fractions of the face region).
#include <array>
#include <span>
#include <vector>

#include "pose3d/inference_network.hpp"

namespace gestrel {

class FaceResult {
public:
    static constexpr int OUTPUT_SIZE = 7;

    // One detection row: image id, label, confidence, then the corners as fractions of the frame.
    // ValueError for fewer than seven values.
    explicit FaceResult(std::span<const float> output);

    // Fractions to pixels: position becomes the top-left corner, size the width and height.
    void resize_roi(double frame_width, double frame_height);
    // Grows or shrinks the box about its centre.
    void rescale_roi(double roi_scale_factor = 1.0);
    // Bounds position and size, each element to 0..width or 0..height.
    void clip(double width, double height);

    float image_id;
    int label;
    float confidence;
    std::array<float, 2> position;
    std::array<float, 2> size;
};

struct HeadResult {
    // The first value of "angle_y_fc", "angle_p_fc" and "angle_r_fc" (KeyError for a missing one).
    explicit HeadResult(const NamedArrays& output);
    float head_position_x;  // yaw, degrees
    float head_position_y;  // pitch
    float head_position_z;  // roll
};

class LandMarkResult {
public:
    using Point = std::array<float, 2>;
    // N points (x, y) as fractions of the face region; ValueError for fewer than five.
    explicit LandMarkResult(std::vector<Point> points);

    const Point& operator[](std::size_t index) const;  // ValueError past the last point
    std::vector<std::array<double, 2>> get_array() const;
    std::size_t size() const { return _points.size(); }

    Point left_eye;
    Point right_eye;
    Point nose_tip;
    Point left_lip_corner;
    Point right_lip_corner;

private:
    std::vector<Point> _points;
};

}  // namespace gestrel
