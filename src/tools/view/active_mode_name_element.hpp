#pragma once
// The current mode's name in the top-left corner; sent by the mode controller.
#include <optional>
#include <string>

#include "tools/view/display_element.hpp"

namespace gestrel {

class ActiveModeNameElement : public DisplayElement {
public:
    // update(name): text, required; no value keeps the shown name.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    const std::optional<std::string>& active_mode_text() const { return _active_mode_text; }

private:
    std::optional<std::string> _active_mode_text;
};

}  // namespace gestrel
