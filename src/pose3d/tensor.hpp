#pragma once
// A dense float array laid out channels x rows x columns, the form of the pose network's output maps.
#include <cstddef>
#include <opencv2/core/mat.hpp>
#include <vector>

namespace gestrel::pose3d {

struct Tensor3 {
    int channels = 0;
    int rows = 0;
    int cols = 0;
    std::vector<float> data;

    Tensor3() = default;
    Tensor3(int c, int r, int w, float fill = 0.0f)
        : channels(c), rows(r), cols(w), data(static_cast<std::size_t>(c) * r * w, fill) {}

    float& at(int c, int r, int w) { return data[(static_cast<std::size_t>(c) * rows + r) * cols + w]; }
    float at(int c, int r, int w) const { return data[(static_cast<std::size_t>(c) * rows + r) * cols + w]; }
    // One channel as a rows x cols matrix sharing this tensor's memory.
    cv::Mat channel(int c) {
        return cv::Mat(rows, cols, CV_32F, data.data() + static_cast<std::size_t>(c) * rows * cols);
    }
    const cv::Mat channel(int c) const {
        return cv::Mat(rows, cols, CV_32F, const_cast<float*>(data.data()) + static_cast<std::size_t>(c) * rows * cols);
    }
};

}  // namespace gestrel::pose3d
