#pragma once
// What the eye chain takes of the 68-point face shape (face::FaceLandmarker fitted in the detected face
// box): the five facial points the eye chain uses (eye corners of the eye on the image's left, then of the eye on the
// image's right, each from left to right, then the nose tip; as fractions of the face region), and the
// 3D nose point of the face from those landmarks (solvePnP against a generic face model).
#include <array>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <vector>

#include "eye_module/result_records.hpp"

namespace gestrel {

using FaceShape68 = std::array<cv::Point2f, 68>;

// The dlib indexes of the five points, in the order of the facial landmark record.
inline constexpr std::array<int, 5> kFivePointIndexes = {36, 39, 42, 45, 30};

// The five points as fractions of the face region (position, size of the face record).
LandMarkResult five_points(const FaceShape68& shape, const FaceResult& face);

// The nose tip in camera coordinates (cm; x with the column, y with the row, z forward) for a camera of
// focal length 0.8 x image width and principal point at the image centre; none when the fit fails.
std::optional<cv::Point3d> face_nose_point(const FaceShape68& shape, cv::Size image_size);
// The same as the 3D pose estimator reports it: (-z, x, -y); empty when none.
std::vector<float> face_nose3d(const FaceShape68& shape, cv::Size image_size);

}  // namespace gestrel
