/*
 * Turns a map of triggers into a list of circles and paints each as a disc with its count on top.
 * Centres and radius are used as frame pixels, without the 640 by 480 scaling of the fixed
 * overlays.
 */
#include "view/extremity_circles_element.hpp"

#include <opencv2/imgproc.hpp>

#include "config/body_settings.hpp"
#include "config/errors.hpp"
#include "view/update_args.hpp"

namespace gestrel {

ExtremityCirclesElement::ExtremityCirclesElement(SettingsReader settings) : _settings(std::move(settings)) {}

void ExtremityCirclesElement::update(const Json& args) {
    static constexpr const char* kName = "extremity_circles_dict";
    UpdateArgs a(args, {kName});
    std::vector<Circle> circles;
    for (const auto& [name, triple] : a.object(kName).items()) {
        std::optional<cv::Point2d> centre;
        if (triple.is_array() && triple.size() == 3) centre = json_pair(triple[0]);
        // The centre stays empty unless the value is an array of three, so testing it first keeps
        // the indexing after it within bounds.
        if (!centre || !triple[1].is_boolean() || !triple[2].is_number_integer()) {
            a.fail(kName, "a map of trigger names to [[x, y], activated, count]");
        }
        circles.push_back({name, cv::Point(trunc_int(centre->x), trunc_int(centre->y)), triple[1].get<bool>(),
                           triple[2].get<long long>()});
    }
    _extremity_circles_dict = std::move(circles);
}

cv::Point ExtremityCirclesElement::count_origin(cv::Point centre, long long count) const {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(std::to_string(count), _font, 0.8, 2, &baseline);
    // For a centre of (100, 100) and a measured size of 20 by 16 the text starts at (90, 108), as
    // putText takes the lower left corner.
    return count_origin(centre, size);
}

void ExtremityCirclesElement::update_display(cv::Mat& image) {
    const int radius = trunc_int(extremity_circle_radius_of(_settings(kExtremityCircleRadiusKey)));
    if (_extremity_circles_dict.empty() || radius < 0) return;
    for (const Circle& c : _extremity_circles_dict) {
        // Thickness -1 fills the disc, so the count has to be written after it.
        cv::circle(image, c.centre, radius, colour(c.activated ? "green" : "red"), -1);
        cv::putText(image, std::to_string(c.count), count_origin(c.centre, c.count), _font, 0.6, colour("black"), 2, 0);
    }
}

}  // namespace gestrel
