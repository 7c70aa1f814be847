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
// The pixels cut_roi cuts, as a rectangle of an image of `size` (empty when the crop is).
cv::Rect roi_rect(cv::Size size, const FaceResult& roi);
std::vector<cv::Mat> cut_rois(const cv::Mat& image, const std::vector<FaceResult>& rois);

// The image resized (bilinear, only when its size differs) to the height and width of target_shape
// (n, c, h, w) and laid out channels first as float values, unscaled. ValueError for an empty image, a
// shape without four entries, or one whose n x c differs from the image's channels.
NdArray resize_input(const cv::Mat& image, const std::vector<std::int64_t>& target_shape);

// A frame mirrored left to right, made only where it is read: a frame whose face is followed needs
// the face region and the eye boxes, not the whole picture.
//
//   mirror.reset(frame);                       // nothing mirrored yet
//   const cv::Mat& m = mirror.with(rect);      // rect (pixels of the mirrored frame) now mirrored
//   const cv::Mat& all = mirror.whole();       // every pixel mirrored
//
// Both return the same image, of the frame's size; outside what was asked for its pixels are stale.
class MirroredFrame {
public:
    void reset(const cv::Mat& frame);
    const cv::Mat& with(const cv::Rect& rect);
    const cv::Mat& whole();
    // The image, mirrored only where it was asked for.
    const cv::Mat& image() const { return _mirrored; }

private:
    cv::Mat _frame;
    cv::Mat _mirrored;
    bool _whole = false;
    std::vector<cv::Rect> _done;
};

// Height x width x channels 8-bit image -> 1 x channels x height x width floats.
NdArray to_planar(const cv::Mat& image);

}  // namespace gestrel
