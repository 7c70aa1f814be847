#pragma once
// Face regions cut out of a camera image and images brought to a network's input shape.
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <vector>

#include "eye_module/result_records.hpp"
#include "pose3d/inference_network.hpp"

namespace gestrel {

// The region's pixels of the image (height x width x channels), sharing its memory: the corners are
// truncated toward zero and clipped to the image, so a region beyond an edge gives a smaller or empty
// crop.
cv::Mat cut_roi(const cv::Mat& image, const FaceResult& roi);
std::vector<cv::Mat> cut_rois(const cv::Mat& image, const std::vector<FaceResult>& rois);

// The image resized (bilinear, only when its size differs) to the height and width of target_shape
// (n, c, h, w) and laid out channels first as float values, unscaled. ValueError for an empty image, a
// shape without four entries, or one whose n x c differs from the image's channels.
NdArray resize_input(const cv::Mat& image, const std::vector<std::int64_t>& target_shape);

// Height x width x channels 8-bit image -> 1 x channels x height x width floats.
NdArray to_planar(const cv::Mat& image);

}  // namespace gestrel
