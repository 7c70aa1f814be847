#pragma once
// The synthetic pen: one pen device and one prepared pointer record that every frame sends, so the
// record is the pen's state. Each operation sends one frame (a tap two: down and up). Not safe for
// concurrent calls; the frame thread runs every operation.
#include <cstdint>

#include "platform/desktop.hpp"

namespace gestrel {

class Pen {
public:
    static constexpr std::uint32_t down_flags =
        platform::POINTER_FLAG_DOWN | platform::POINTER_FLAG_INRANGE | platform::POINTER_FLAG_INCONTACT;
    static constexpr std::uint32_t update_flags =
        platform::POINTER_FLAG_UPDATE | platform::POINTER_FLAG_INRANGE | platform::POINTER_FLAG_INCONTACT;
    static constexpr std::uint32_t up_flags = platform::POINTER_FLAG_UP;
    // The pressure range the injection interface accepts; other values are held at its ends.
    static constexpr std::int64_t max_pressure = 1024;

    // Disarms the scan-code key sender's corner fail-safe, prepares the record and creates the pen
    // device (prints "Initalised Pen Input" when it exists). Injects nothing.
    explicit Pen(platform::Desktop& desktop = platform::desktop());

    // Pen down and up again at the point ("Pen Down Succeeded!" after a good down frame), then the
    // cursor there. Returns whether both frames went in.
    bool pentap(platform::Point coordinates, std::int64_t pressure, bool erase);
    // Starts a stroke: one down frame; the record is then set for updates. Returns whether it went in.
    bool pendown(platform::Point coordinates, std::int64_t pressure, bool erase);
    // One in-contact update frame at the point with the pressure.
    bool update_pen_info(platform::Point coordinates, std::int64_t pressure);
    // One up frame where the pen last was ("released pen" once it went in), then the cursor to
    // `coordinates`; nothing at all (and true) when the pen is not in contact.
    bool penup(platform::Point coordinates);
    // The absolute mouse move that shows the cursor again after pen input.
    void mousejiggle(platform::Point coordinates);

    const platform::PointerTypeInfo& record() const { return _pointer_type_info; }
    platform::PointerDeviceHandle device() const { return _dev; }

    static std::uint32_t clamp_pressure(std::int64_t pressure);

private:
    bool _inject();
    void _write_stroke_start(platform::Point coordinates, std::int64_t pressure, bool erase);

    platform::Desktop& _desktop;
    platform::PointerTypeInfo _pointer_type_info{};
    platform::PointerDeviceHandle _dev = 0;
};

}  // namespace gestrel
