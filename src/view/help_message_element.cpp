#include "view/help_message_element.hpp"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {
namespace {

constexpr double kShownSeconds = 10.0;
// A longer pause between two drawn frames is time the preview was not on screen (the program waited on a
// dialog, the view was hidden): it does not count towards the hint's ten seconds.
constexpr double kMaxFrameGap = 1.0;

}  // namespace

HelpMessageElement::HelpMessageElement(SecondsClock clock) : _clock(std::move(clock)), _start_time(_clock()) {}

void HelpMessageElement::update(const Json& args) {
    UpdateArgs(args, {});
    const double now = _clock();
    if (_last_update && now - *_last_update > kMaxFrameGap) _start_time += now - *_last_update;
    _last_update = now;
    if (_show && now - _start_time > kShownSeconds) _show = false;
}

void HelpMessageElement::update_display(cv::Mat& image) {
    if (!_show) return;
    const char* text = "Press ? for Help";
    const double scale = frame_scale(image, 0.6);
    int baseline = 0;
    const int width = cv::getTextSize(text, _font, scale, frame_thickness(image, 3), &baseline).width;
    const cv::Point corner = frame_point(image, {630, 22});
    const cv::Point at{std::max(0, corner.x - width), corner.y};
    draw_kept_texts(image, {{text, at, scale, cv::Scalar(0, 0, 0), frame_thickness(image, 3), cv::LINE_AA},
                            {text, at, scale, cv::Scalar(255, 255, 255), frame_thickness(image, 1), cv::LINE_AA}});
}

}  // namespace gestrel
