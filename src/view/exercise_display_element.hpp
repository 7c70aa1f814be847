#pragma once
// One line per exercise of the current mode with its repetition count.
#include <string>
#include <utility>
#include <vector>

#include "view/display_element.hpp"

namespace gestrel {

class ExerciseDisplayElement : public DisplayElement {
public:
    // update(exericses_repeats_dict): map of exercise name to count, required (the name is spelled so
    // by its senders); replaces the list whole.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    const std::vector<std::pair<std::string, long long>>& repeats() const { return _exercise_repeats_dict; }

private:
    std::vector<std::pair<std::string, long long>> _exercise_repeats_dict;
};

}  // namespace gestrel
