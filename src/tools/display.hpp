#pragma once
// What handlers, events and the mode controller see of the preview window: named overlays changed
// by a map of properties. Called from the frame thread and from worker threads; must not block long.
#include <string>

#include "tools/json.hpp"

namespace gestrel {

class Display {
public:
    virtual ~Display() = default;
    virtual void update_display_element(const std::string& element_name, const Json& properties) = 0;
};

}  // namespace gestrel
