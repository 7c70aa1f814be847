#pragma once
// The hit-target circles on the preview window: trigger name -> [[x, y], activated, hits], pushed whole
// to the view's "extremity_circles_element" after every change. Target points are read from
// "body_gestures/extremity_triggers/<name>/coordinates" when a list of names is given. One instance is
// shared by every body and game handler.
#include <optional>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "view/display.hpp"

namespace gestrel {

class ExtremityCircles {
public:
    explicit ExtremityCircles(Display& view) : _view(view) {}

    // Shows the listed triggers' circles (or those of the last list), inactive with 0 hits.
    // RuntimeError for a name without an entry or coordinates, coordinates that are not two numbers,
    // or no list ever given; nothing is pushed then.
    void set_extremity_circles_dict(
        const std::optional<std::vector<std::string>>& activated_extremities = std::nullopt);
    // Shows a new state of one circle. A name without a circle (outside the last list) draws nothing.
    void update_extremity_circle(const std::string& extremity, long long repeats = 0, bool activated = false);
    // Hides the circles; they come back, as stored, with the next update.
    void clear_extremity_circles();

    // name -> value under `attr` of every activated trigger (KeyError when an entry lacks it).
    static Json _get_attr_of_activated_extremity(const std::string& attr);

    const Json& circles() const { return _extremity_circles_dict; }
    bool shown() const { return _shown; }

private:
    void _set_extremity_coordinates(const std::vector<std::string>& names);
    void _push(const Json& circles);

    Display& _view;
    std::optional<Json> _extremity_coordinates;  // name -> [x, y]
    Json _extremity_circles_dict = Json::object();
    bool _shown = false;
};

}  // namespace gestrel
