#pragma once
// "Press ? for Help" in the top-right corner during the first ten seconds the preview is on screen after
// the element was made.
#include <optional>

#include "view/display_element.hpp"

namespace gestrel {

class HelpMessageElement : public DisplayElement {
public:
    explicit HelpMessageElement(SecondsClock clock);

    // update(): takes no names; one step of the ten-second timer.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    bool shown() const { return _show; }

private:
    SecondsClock _clock;
    double _start_time;
    std::optional<double> _last_update;
    bool _show = true;
};

}  // namespace gestrel
