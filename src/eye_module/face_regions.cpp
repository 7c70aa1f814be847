/*
 * Cuts face regions out of images, converts images to planar network inputs and mirrors a frame
 * piece by piece, so that only the requested parts need flipping. Crops are views that share the
 * image's pixels until resize_input copies them into an array. MirroredFrame needs a reset for
 * each new frame before its pixels are requested.
 */
#include "eye_module/face_regions.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "camera/frame_fit.hpp"
#include "config/errors.hpp"

namespace gestrel {

cv::Rect roi_rect(cv::Size size, const FaceResult& roi) {
    const int w = size.width, h = size.height;
    const int x0 = std::clamp(static_cast<int>(std::trunc(roi.position[0])), 0, w);
    const int y0 = std::clamp(static_cast<int>(std::trunc(roi.position[1])), 0, h);
    // The far edge is truncated after adding: position 10.6 and size 20.6 end at 31, where
    // truncating each first would give 30.
    const int x1 = std::clamp(static_cast<int>(std::trunc(static_cast<double>(roi.position[0]) + roi.size[0])), 0, w);
    const int y1 = std::clamp(static_cast<int>(std::trunc(static_cast<double>(roi.position[1]) + roi.size[1])), 0, h);
    // A region wholly outside collapses: in a 640 wide image, x from 700 to 800 clamps to 640 at
    // both ends.
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

cv::Mat cut_roi(const cv::Mat& image, const FaceResult& roi) {
    const cv::Rect r = roi_rect(image.size(), roi);
    if (r.empty()) return cv::Mat(0, 0, image.type());
    return image(r);
}

void MirroredFrame::reset(const cv::Mat& frame) {
    _frame = frame;
    // The buffer is reused when size and type are unchanged, so it can still hold the previous
    // frame's pixels; clearing _done forces them to be mirrored again.
    _mirrored.create(frame.size(), frame.type());
    _whole = false;
    _done.clear();
}

// The result has the full frame size, but only the areas requested since reset are sure to hold
// this frame's pixels.
const cv::Mat& MirroredFrame::with(const cv::Rect& rect) {
    const cv::Rect r = rect & cv::Rect(0, 0, _frame.cols, _frame.rows);
    if (_whole || r.empty()) return _mirrored;
    for (const cv::Rect& d : _done) {
        if ((d & r) == r) return _mirrored;
    }
    cv::Mat out = _mirrored(r);
    // The source is the reflected column range: for width 640, x = 100 and width 50, it is columns
    // 490 to 539, and column 539 lands at 100.
    mirror_into(_frame(cv::Rect(_frame.cols - r.x - r.width, r.y, r.width, r.height)), out);
    _done.push_back(r);
    return _mirrored;
}

const cv::Mat& MirroredFrame::whole() {
    if (!_whole) {
        mirror_into(_frame, _mirrored);
        _whole = true;
    }
    return _mirrored;
}

std::vector<cv::Mat> cut_rois(const cv::Mat& image, const std::vector<FaceResult>& rois) {
    std::vector<cv::Mat> crops;
    crops.reserve(rois.size());
    // Empty crops are kept, so crop i belongs to region i.
    for (const FaceResult& roi : rois) crops.push_back(cut_roi(image, roi));
    return crops;
}

NdArray to_planar(const cv::Mat& image) {
    const int channels = image.channels();
    NdArray out{{1, channels, image.rows, image.cols}, {}};
    const std::size_t plane = static_cast<std::size_t>(image.rows) * image.cols;
    out.data.resize(plane * channels);
    for (int r = 0; r < image.rows; ++r) {
        const std::uint8_t* row = image.ptr<std::uint8_t>(r);
        for (int c = 0; c < image.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * image.cols + c;
            // Interleaved 8-bit values become one plane per channel, unscaled and in the same
            // channel order. In a 2 x 2 image, channel 2 of the pixel at row 1, column 0 goes to 2
            // * 4 + 2 = 10.
            for (int ch = 0; ch < channels; ++ch) out.data[ch * plane + i] = row[c * channels + ch];
        }
    }
    return out;
}

NdArray resize_input(const cv::Mat& image, const std::vector<std::int64_t>& target_shape) {
    if (image.empty()) throw ValueError("Cannot resize an empty image to a network input");
    // The image stands for a frame of the axes batch (always 1 here), channels, rows and columns.
    const int frame_axes = image.dims + 2;
    // This check also protects the four index reads below.
    if (target_shape.size() != static_cast<std::size_t>(frame_axes)) {
        throw ValueError("Expected a frame with " + std::to_string(target_shape.size()) + " dimensions, but got " +
                         std::to_string(frame_axes));
    }
    const std::int64_t n = target_shape[0], c = target_shape[1], h = target_shape[2], w = target_shape[3];
    if (n * c != image.channels()) {
        throw ValueError("Target shape " + std::to_string(n) + "x" + std::to_string(c) + "x" + std::to_string(h) + "x" +
                         std::to_string(w) + " needs " + std::to_string(n * c) + " channels, the frame has " +
                         std::to_string(image.channels()));
    }
    cv::Mat resized = image;
    if (h != image.rows || w != image.cols) {
        cv::resize(image, resized, cv::Size(static_cast<int>(w), static_cast<int>(h)));
    }
    NdArray out = to_planar(resized);
    // Since n * c equals the channel count, the new shape describes the same number of values.
    out.shape = target_shape;
    return out;
}

}  // namespace gestrel
