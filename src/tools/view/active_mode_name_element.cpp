#include "tools/view/active_mode_name_element.hpp"

#include <opencv2/imgproc.hpp>

#include "tools/view/update_args.hpp"

namespace gestrel {

void ActiveModeNameElement::update(const Json& args) {
    UpdateArgs a(args, {"name"});
    if (!a.is_none("name")) _active_mode_text = a.text("name");
}

void ActiveModeNameElement::update_display(cv::Mat& image) {
    if (!_active_mode_text) return;
    cv::putText(image, *_active_mode_text, {8, 22}, _font, 0.6, colour("black"), 1, cv::LINE_AA);
}

}  // namespace gestrel
