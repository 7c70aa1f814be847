#pragma once
// The depth calibration's frame source over the program's shared camera. Header-only so that the
// hand library does not link the camera; the start-up routine installs it:
//   DepthCalibration::set_frame_source_factory(hand::camera_frame_source);
#include "camera/camera.hpp"
#include "hand_module/depth_calibration.hpp"

namespace gestrel::hand {

inline DepthCalibration::FrameSource camera_frame_source() {
    return [](cv::Mat& frame) {
        auto [image, status] = Camera::instance().read();
        if (!status.pass.load() || image.empty()) return false;
        image.copyTo(frame);  // the calibration draws on its copy
        return true;
    };
}

}  // namespace gestrel::hand
