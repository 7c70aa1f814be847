#pragma once
// The frame rate in the bottom-right corner; the view computes it and sends it as text.
#include <optional>
#include <string>

#include "view/display_element.hpp"

namespace gestrel {

class DrawFPSElement : public DisplayElement {
public:
    // update(fps): text, required; no value keeps the shown text.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    const std::optional<std::string>& fps_text() const { return _fps; }

private:
    std::optional<std::string> _fps;
};

}  // namespace gestrel
