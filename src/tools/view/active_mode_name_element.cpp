/*
 * Remembers the last mode name sent and draws it on the image given; until a first name arrives,
 * nothing is drawn.
 */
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
    draw_text(image, *_active_mode_text, {8, 22}, 0.6, colour("black"));
}

}  // namespace gestrel
