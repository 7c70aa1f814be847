#pragma once
// Which of the two nose ranges have been calibrated.
#include <string>

#include "view/display_element.hpp"

namespace gestrel {

class NoseBoundElement : public DisplayElement {
public:
    // update(direction): "none", "both", "right" or "left", required.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    const std::string& direction() const { return _direction; }
    const std::string& presented_text() const { return _presented_text; }

private:
    std::string _direction = "None";
    std::string _presented_text;
};

}  // namespace gestrel
