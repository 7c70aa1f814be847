#pragma once
// "Press ? for Help" during the first ten seconds after the element was made.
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
    bool _show = true;
};

}  // namespace gestrel
