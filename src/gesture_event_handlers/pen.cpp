/*
 * Drives one synthetic pen by rewriting a single pointer record and injecting it as frames.
 * Strokes run pendown, then any number of update_pen_info, then penup; pentap is a complete stroke
 * by itself. The flags of the last frame stay in the record, and penup reads them to decide
 * whether there is anything to lift. Lifting ends with a mouse move to the caller's point.
 */
#include "gesture_event_handlers/pen.hpp"

#include <algorithm>
#include <iostream>

#include "gesture_event_handlers/desktop_pixels.hpp"
#include "gesture_event_handlers/fail_safe_switches.hpp"

namespace gestrel {

using namespace platform;

Pen::Pen(Desktop& desktop) : _desktop(desktop) {
    disarm_scan_code_fail_safe();
    _pointer_type_info.type = PT_PEN;
    PointerPenInfo& pen = _pointer_type_info.penInfo;
    pen.pointerInfo.pointerType = PT_PEN;
    pen.pointerInfo.pointerId = 0;
    pen.pointerInfo.ptPixelLocation = {950, 540};
    pen.pointerInfo.pointerFlags = POINTER_FLAG_NONE;
    pen.penFlags = PEN_FLAG_NONE;
    pen.penMask = PEN_MASK_PRESSURE;
    pen.pressure = 1000;
    pen.rotation = 0;
    pen.tiltX = 0;
    pen.tiltY = 0;
    // A zero handle only skips the message: the object is still built and later calls still try to
    // inject with it.
    _dev = _desktop.create_synthetic_pointer_device(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT);
    if (_dev != 0) {
        std::cout << "Initalised Pen Input" << std::endl;
    }
}

// Clamps while the value is still signed and 64 bits wide. Narrowing first would turn -5 into a
// huge pressure; here -5 gives 0 and 1500 gives 1024.
std::uint32_t Pen::clamp_pressure(std::int64_t pressure) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(pressure, 0, max_pressure));
}

bool Pen::_inject() {
    if (_desktop.inject_synthetic_pointer_input(_dev, {&_pointer_type_info, 1})) return true;
    print_injection_failure(_desktop);
    return false;
}

void Pen::_write_stroke_start(Point coordinates, std::int64_t pressure, bool erase) {
    PointerPenInfo& pen = _pointer_type_info.penInfo;
    pen.penFlags = erase ? PEN_FLAG_ERASER : PEN_FLAG_NONE;
    pen.pointerInfo.ptPixelLocation = coordinates;
    pen.pressure = clamp_pressure(pressure);
    pen.penMask = PEN_MASK_PRESSURE;
    pen.pointerInfo.pointerFlags = down_flags;
}

bool Pen::pentap(Point coordinates, std::int64_t pressure, bool erase) {
    _write_stroke_start(coordinates, pressure, erase);
    const bool down_ok = _inject();
    if (down_ok) std::cout << "Pen Down Succeeded!" << std::endl;
    // A tap lifts the pen again, so it does not stay in contact.
    _pointer_type_info.penInfo.pointerInfo.pointerFlags = up_flags;
    // Sent even when the down frame failed. The record keeps up_flags afterwards, so a penup
    // following a tap does nothing.
    const bool up_ok = _inject();
    mousejiggle(coordinates);
    return down_ok && up_ok;
}

bool Pen::pendown(Point coordinates, std::int64_t pressure, bool erase) {
    _write_stroke_start(coordinates, pressure, erase);
    const bool ok = _inject();
    // Set whether or not the down frame went in. These flags include POINTER_FLAG_INCONTACT, so
    // the next penup sends its up frame.
    _pointer_type_info.penInfo.pointerInfo.pointerFlags = update_flags;
    return ok;
}

bool Pen::update_pen_info(Point coordinates, std::int64_t pressure) {
    PointerPenInfo& pen = _pointer_type_info.penInfo;
    pen.pointerInfo.pointerFlags = update_flags;
    pen.pressure = clamp_pressure(pressure);
    pen.pointerInfo.ptPixelLocation = coordinates;
    return _inject();
}

bool Pen::penup(Point coordinates) {
    // Only a pen in contact (the last frame said so) is lifted.
    if ((_pointer_type_info.penInfo.pointerInfo.pointerFlags & POINTER_FLAG_INCONTACT) == 0) return true;
    // The pixel location is left alone: the up frame goes to the last written point, and
    // `coordinates` serves only the mouse move.
    _pointer_type_info.penInfo.pointerInfo.pointerFlags = up_flags;
    const bool ok = _inject();
    if (ok) std::cout << "released pen" << std::endl;
    mousejiggle(coordinates);
    return ok;
}

void Pen::mousejiggle(Point coordinates) { jiggle_cursor(_desktop, coordinates.x, coordinates.y); }

}  // namespace gestrel
