#pragma once
// What handlers, events and the mode controller see of the preview window: named overlays changed
// by a map of properties. Called from the frame thread and from worker threads; must not block long.
#include <atomic>
#include <string>

#include "config/json.hpp"

namespace gestrel {

class Display {
public:
    virtual ~Display() = default;
    virtual void update_display_element(const std::string& element_name, const Json& properties) = 0;
};

// The preview window of the running program, for parts that get no display handed to them (the eye
// calibration); null while none runs. The facade sets it when it starts and clears it when it stops.
inline std::atomic<Display*>& preview_display_slot() {
    static std::atomic<Display*> slot{nullptr};
    return slot;
}
inline Display* preview_display() { return preview_display_slot().load(); }
inline void set_preview_display(Display* display) { preview_display_slot().store(display); }

}  // namespace gestrel
