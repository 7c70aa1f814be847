/*
 * Turns screen points into touch frames for the desktop, keeping one record per contact that is
 * rewritten before a frame goes out. An update first settles whether one or several points are in
 * use, then picks down or update flags, moves the records and injects copies of them. The flags
 * left in the records tell touchup which contacts still need lifting, so records and frames have
 * to change together.
 */
#include "gesture_event_handlers/touch.hpp"

#include <algorithm>
#include <iostream>
#include <string>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_event_handlers/desktop_pixels.hpp"
#include "gesture_event_handlers/pointer_settings.hpp"

namespace gestrel {

using namespace platform;

namespace {

constexpr std::uint32_t kOrientation = 90;
constexpr std::uint32_t kRequestedPressure = 32000;

}  // namespace

Touch::Touch(int finger_radius, Desktop& desktop)
    : _desktop(desktop), _touchup_on_fail(touchup_on_fail_setting()), _finger_radius(finger_radius) {
    _pointer_info.pointerType = PT_TOUCH;
    _pointer_info.pointerId = 0;
    _pointer_info.ptPixelLocation = {950, 540};
    // Copies the pointer position and the finger radius into the contacts, so both must be set
    // before this call.
    initialise_contacts();
    if (_desktop.initialize_touch_injection(num_touches, TOUCH_FEEDBACK_DEFAULT)) {
        std::cout << "Initialized Touch Injection" << std::endl;
    }
}

void Touch::initialise_contacts() {
    const int r = _finger_radius;
    const Point p = _pointer_info.ptPixelLocation;
    for (int k = 0; k < num_touches; ++k) {
        PointerTouchInfo contact{};
        contact.pointerInfo.pointerType = PT_TOUCH;
        contact.pointerInfo.pointerId = static_cast<std::uint32_t>(k);
        contact.pointerInfo.ptPixelLocation = p;
        contact.pointerInfo.pointerFlags = POINTER_FLAG_NONE;
        contact.touchFlags = TOUCH_FLAG_NONE;
        contact.touchMask = TOUCH_MASK_ALL;
        // A square around the point: with radius 5 at (950, 540) it runs from (945, 535) to (955,
        // 545).
        contact.rcContact = {p.x - r, p.y - r, p.x + r, p.y + r};
        contact.rcContactRaw = {};
        contact.orientation = kOrientation;
        // The smaller value wins: min(32000, 1024) gives 1024, which stays within the accepted
        // range.
        contact.pressure = std::min(kRequestedPressure, max_pressure);
        _contacts[static_cast<std::size_t>(k)] = contact;
    }
}

void Touch::set_contacts(Point coordinate, int index) {
    // The checked access throws std::out_of_range for an index outside 0 to 2; a negative index
    // becomes a huge one and fails too.
    PointerTouchInfo& contact = _contacts.at(static_cast<std::size_t>(index));
    const int r = _finger_radius;
    contact.pointerInfo.ptPixelLocation = coordinate;
    contact.rcContact.left = coordinate.x - r;
    contact.rcContact.right = coordinate.x + r;
    contact.rcContact.top = coordinate.y - r;
    contact.rcContact.bottom = coordinate.y + r;
}

void Touch::check_number_of_touchpoints(const std::vector<Point>& coordinates) {
    const std::size_t n = coordinates.size();
    if (n > 1 && !_multitouch_activated) {
        // Lifts a single touch still held by contact 0. This runs before the flag is raised
        // because touchup looks at contact 0 alone while the flag is false.
        touchup(std::nullopt);
        _multitouch_activated = true;
    } else if (n > 1) {
        // Reached from the second frame with several points on; update may then send update flags
        // for them. An empty list changes neither flag.
        _multiple_flags_updated = true;
    } else if (n == 1) {
        _multitouch_activated = false;
        _multiple_flags_updated = false;
    }
}

bool Touch::_inject(std::span<const PointerTouchInfo> frame, const char* failure_prefix) {
    if (_desktop.inject_touch_input(frame)) return true;
    print_injection_failure(_desktop, failure_prefix);
    return false;
}

bool Touch::update(const std::vector<Point>& coordinates, bool press) {
    const std::size_t n = coordinates.size();
    std::vector<PointerTouchInfo> frame(n);
    check_number_of_touchpoints(coordinates);
    for (std::size_t k = 0; k < n; ++k) {
        if (k >= static_cast<std::size_t>(num_touches)) {
            throw ValueError("Touch input takes at most " + std::to_string(num_touches) + " points, got " +
                             std::to_string(n));
        }
        PointerTouchInfo& contact = _contacts[k];
        // With press true, a first frame of two points still gets down flags for both, since
        // contact 1 was never down; the next such frame gets update flags.
        if (!press || (_multitouch_activated && n > 1 && !_multiple_flags_updated)) {
            contact.pointerInfo.pointerFlags = down_flags;
        } else {
            contact.pointerInfo.pointerFlags = update_flags;
        }
        set_contacts(coordinates[k], static_cast<int>(k));
        frame[k] = contact;
    }
    const bool ok = _inject(frame);
    // The records already carry in-contact flags although the frame was refused, so touchup sends
    // a lift for them. The caller still gets the result of the refused frame.
    if (!ok && _touchup_on_fail && n > 0) {
        touchup(coordinates.front());
    }
    return ok;
}

bool Touch::touchup(std::optional<Point> move_cursor_to) {
    // Lifts the contacts in use (contact 0 alone, or all three while several are) that are down: a
    // contact that is not down gets no up, and with none down no frame goes out.
    const std::size_t in_use = _multitouch_activated ? _contacts.size() : 1;
    std::vector<PointerTouchInfo> frame;
    for (std::size_t k = 0; k < in_use; ++k) {
        if ((_contacts[k].pointerInfo.pointerFlags & POINTER_FLAG_INCONTACT) == 0) continue;
        frame.push_back(_contacts[k]);
        frame.back().pointerInfo.pointerFlags = up_flags;
    }
    // The records are marked up before the injection and whatever its result, so a second touchup
    // finds nothing to lift.
    for (PointerTouchInfo& contact : _contacts) contact.pointerInfo.pointerFlags = up_flags;
    if (frame.empty()) return true;
    const bool ok = _inject(frame);
    if (move_cursor_to) mousejiggle(*move_cursor_to);
    return ok;
}

bool Touch::singletap(Point coordinates) {
    set_contacts(coordinates, 0);
    _contacts[0].pointerInfo.pointerFlags = down_flags;
    const bool down_ok = _inject({_contacts.data(), 1}, " ");
    // The up frame goes out even when the down frame failed, and the result needs both.
    _contacts[0].pointerInfo.pointerFlags = up_flags;
    const bool up_ok = _inject({_contacts.data(), 1});
    mousejiggle(coordinates);
    return down_ok && up_ok;
}

void Touch::mousejiggle(Point coordinates) { jiggle_cursor(_desktop, coordinates.x, coordinates.y); }

}  // namespace gestrel
