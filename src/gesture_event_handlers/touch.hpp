#pragma once
// The synthetic touch screen: up to three contacts injected as touch frames. One prepared record
// per contact is overwritten in place, so the records are the touch's state. Not safe for
// concurrent calls; the caller's frame thread runs every operation.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop.hpp"

namespace gestrel {

class Touch {
public:
    static constexpr int num_touches = 3;
    static constexpr std::uint32_t down_flags =
        platform::POINTER_FLAG_INRANGE | platform::POINTER_FLAG_INCONTACT | platform::POINTER_FLAG_DOWN;
    static constexpr std::uint32_t update_flags =
        platform::POINTER_FLAG_INRANGE | platform::POINTER_FLAG_INCONTACT | platform::POINTER_FLAG_UPDATE;
    static constexpr std::uint32_t up_flags = platform::POINTER_FLAG_UP;
    // The pressure range the injection interface accepts.
    static constexpr std::uint32_t max_pressure = 1024;

    // Reads "general/touchup_on_fail", prepares the contacts and initialises touch injection
    // (prints "Initialized Touch Injection" when that succeeds).
    explicit Touch(int finger_radius = 5, platform::Desktop& desktop = platform::desktop());

    // One frame with contact k at point k: down flags to start a touch (`press` false), update
    // flags to drag a held one. More than three points fail with a ValueError before any frame.
    // Returns whether the frame was injected.
    bool update(const std::vector<platform::Point>& coordinates, bool press);
    // Lifts the contacts that are down where they last were (of contact 0 alone, or of all three while
    // several are in use), then moves the cursor to `move_cursor_to` when given. Returns whether the
    // frame was injected; with no contact down it sends nothing and returns true.
    bool touchup(std::optional<platform::Point> move_cursor_to);
    // Contact 0 down and up at the point, then the cursor there. Returns whether both frames went in.
    bool singletap(platform::Point coordinates);
    void check_number_of_touchpoints(const std::vector<platform::Point>& coordinates);
    void set_contacts(platform::Point coordinate, int index);
    // Absolute mouse move to the point, which shows the cursor again after touch input.
    void mousejiggle(platform::Point coordinates);
    void initialise_contacts();

    const std::array<platform::PointerTouchInfo, num_touches>& contacts() const { return _contacts; }
    bool multitouch_activated() const { return _multitouch_activated; }
    bool multiple_flags_updated() const { return _multiple_flags_updated; }
    int finger_radius() const { return _finger_radius; }

private:
    bool _inject(std::span<const platform::PointerTouchInfo> frame, const char* failure_prefix = "");

    platform::Desktop& _desktop;
    bool _touchup_on_fail;
    int _finger_radius;
    bool _multitouch_activated = false;
    bool _multiple_flags_updated = false;
    platform::PointerInfo _pointer_info;
    std::array<platform::PointerTouchInfo, num_touches> _contacts{};
};

}  // namespace gestrel
