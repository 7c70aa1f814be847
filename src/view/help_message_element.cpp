#include "view/help_message_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

HelpMessageElement::HelpMessageElement(SecondsClock clock) : _clock(std::move(clock)), _start_time(_clock()) {}

void HelpMessageElement::update(const Json& args) {
    UpdateArgs(args, {});
    if (_show && _clock() - _start_time > 10.0) _show = false;
}

void HelpMessageElement::update_display(cv::Mat& image) {
    if (!_show) return;
    const char* text = "Press ? for Help";
    cv::putText(image, text, {470, 22}, _font, 0.6, cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
    cv::putText(image, text, {470, 22}, _font, 0.6, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
}

}  // namespace gestrel
