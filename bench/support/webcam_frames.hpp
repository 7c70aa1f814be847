#pragma once
// A video's frames (or a photo) as a 640x480 webcam would give them: scaled into the frame on a grey ground,
// mirrored.
#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

namespace gestrel::bench {

inline cv::Mat webcam_frame(const cv::Mat& f) {
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar::all(90));
    const double s = std::min(640.0 / f.cols, 480.0 / f.rows);
    cv::Mat scaled;
    cv::resize(f, scaled, cv::Size(), s, s, cv::INTER_AREA);
    scaled.copyTo(canvas(cv::Rect((640 - scaled.cols) / 2, (480 - scaled.rows) / 2, scaled.cols, scaled.rows)));
    cv::flip(canvas, canvas, 1);
    return canvas;
}

inline std::vector<cv::Mat> webcam_frames(const std::string& video) {
    cv::VideoCapture cap(video);
    std::vector<cv::Mat> frames;
    cv::Mat f;
    while (cap.read(f)) frames.push_back(webcam_frame(f));
    return frames;
}

}  // namespace gestrel::bench
