#pragma once
// The current mode's name in the top-left corner, and lower down for a few seconds a notice of the mode
// controller (a mode switch that was refused, and why); sent by the mode controller.
#include <optional>
#include <string>

#include "view/display_element.hpp"

namespace gestrel {

class ActiveModeNameElement : public DisplayElement {
public:
    static constexpr double kNoticeSeconds = 10.0;

    // Without a clock: the steady clock.
    explicit ActiveModeNameElement(SecondsClock clock = {});

    // update(name, notice): name text, required; no value keeps the shown name. notice: optional text,
    // shown for kNoticeSeconds from this update; no value or "" removes it.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    const std::optional<std::string>& active_mode_text() const { return _active_mode_text; }
    // The notice while it is shown.
    std::optional<std::string> notice() const;

private:
    SecondsClock _clock;
    std::optional<std::string> _active_mode_text;
    std::optional<std::string> _notice;
    double _notice_since = 0.0;
};

}  // namespace gestrel
