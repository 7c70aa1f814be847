#pragma once
// Bringing a camera image to the configured frame size, mirrored, in one pass over the pixels, and
// mapping positions in the prepared frame back to the image they came from.
#include <opencv2/core.hpp>

namespace gestrel {

// How a source image became the prepared frame: its centre part of the frame's aspect ratio (the
// rest is cropped away) scaled by `scale`, then mirrored. Positions are those of the mirrored images.
struct FrameFit {
    cv::Size source;     // the image as the device handed it out
    cv::Size frame;      // the prepared frame (the configured size)
    double scale = 1.0;  // prepared pixels per source pixel
    cv::Point2d offset;  // top-left corner of the kept part, in mirrored source pixels

    // The fit of a source size into a frame size (both non-empty).
    static FrameFit of(cv::Size source, cv::Size frame);
    bool identity() const { return source == frame; }
    // A position in the prepared frame, normalised to its size, as normalised position in the
    // mirrored source image.
    cv::Point2d to_source_normalized(cv::Point2d frame_normalized) const;
};

// The source brought to `fit.frame` and mirrored into `out` (a new image when `out` is shared or of
// another size). 8-bit 3-channel images; others fall back to OpenCV's resize and flip.
void prepare_frame(const cv::Mat& source, const FrameFit& fit, cv::Mat& out);

// `out` = `source` mirrored around its vertical axis, as fast as a copy where the CPU allows.
void mirror_copy(const cv::Mat& source, cv::Mat& out);
// `source` mirrored into the pixels of `out`, an image of the same size and type (a part of a larger image
// may be written this way); the same pixels as mirror_copy.
void mirror_into(const cv::Mat& source, cv::Mat& out);

}  // namespace gestrel
