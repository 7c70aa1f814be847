#pragma once
// A video as a folder of numbered pictures for the replay's --images, each frame changed on the way (a
// mirrored copy turns a right hand into a left one).
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace gestrel::test {

// Empty when the video cannot be read.
template <class Edit>
std::filesystem::path video_as_pictures(const std::filesystem::path& video, const std::filesystem::path& dir,
                                        Edit edit) {
    cv::VideoCapture capture(video.string());
    if (!capture.isOpened()) return {};
    std::filesystem::create_directories(dir);
    cv::Mat frame;
    for (int i = 0; capture.read(frame); ++i) {
        edit(frame);
        char file[32];
        std::snprintf(file, sizeof file, "frame_%04d.png", i);
        cv::imwrite((dir / file).string(), frame);
    }
    return dir;
}

inline std::filesystem::path mirrored_pictures(const std::filesystem::path& video, const std::filesystem::path& dir) {
    return video_as_pictures(video, dir, [](cv::Mat& f) { cv::flip(f, f, 1); });
}

}  // namespace gestrel::test
