#pragma once
// The extremity trigger targets: filled discs, green while activated and red otherwise, with the hit
// count written inside. The radius is read from the settings in every frame.
#include <string>
#include <vector>

#include "view/display_element.hpp"

namespace gestrel {

class ExtremityCirclesElement : public DisplayElement {
public:
    struct Circle {
        std::string name;
        cv::Point centre;
        bool activated = false;
        long long count = 0;
    };

    explicit ExtremityCirclesElement(SettingsReader settings);

    // update(extremity_circles_dict): map of trigger name to [[x, y], activated, count], required;
    // replaces the circles whole.
    void update(const Json& args) override;
    // Reads "modules/body/extremity_circle_radius" first, in every frame; a negative radius draws nothing.
    void update_display(cv::Mat& image) override;

    const std::vector<Circle>& circles() const { return _extremity_circles_dict; }
    // Where the count text of a disc at `centre` starts: measured at scale 0.8, drawn at 0.6.
    cv::Point count_origin(cv::Point centre, long long count) const;
    static cv::Point count_origin(cv::Point centre, cv::Size measured) {
        return {centre.x - measured.width / 2, centre.y + measured.height / 2};
    }

private:
    SettingsReader _settings;
    std::vector<Circle> _extremity_circles_dict;
};

}  // namespace gestrel
