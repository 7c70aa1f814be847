/*
 * Keeps a list of names and counts and writes it as blue lines from the top left, in the order the
 * map gave them.
 */
#include "view/exercise_display_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void ExerciseDisplayElement::update(const Json& args) {
    static constexpr const char* kName = "exericses_repeats_dict";
    UpdateArgs a(args, {kName});
    // Built aside and moved in at the end, so a bad count leaves the old list showing.
    std::vector<std::pair<std::string, long long>> repeats;
    for (const auto& [name, count] : a.object(kName).items()) {
        if (!count.is_number_integer()) a.fail(kName, "a map of exercise names to whole counts");
        repeats.emplace_back(name, count.get<long long>());
    }
    _exercise_repeats_dict = std::move(repeats);
}

void ExerciseDisplayElement::update_display(cv::Mat& image) {
    int i = 0;
    for (const auto& [name, count] : _exercise_repeats_dict) {
        // On a 480 high frame the lines stand at 55, 85, 115 and so on.
        const cv::Point origin = frame_point(image, {10, 30 * (i + 1) + 25});
        // The last argument is a line type without anti-aliasing, which lets draw_text() stamp
        // from masks.
        draw_text(image, name + ": " + std::to_string(count), origin, frame_scale(image, 0.8), colour("blue"),
                  frame_thickness(image, 2), 0);
        ++i;
    }
}

}  // namespace gestrel
