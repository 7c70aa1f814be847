// The input events the uinput devices would write, captured instead of written.
#include "platform/uinput_devices.hpp"

#include <gtest/gtest.h>
#include <linux/input.h>

namespace gestrel::platform {
namespace {

using Event = UinputDevice::Event;
using Events = std::vector<Event>;

// The flags alone decide whether the record stands for a press, a move or a lift. Pressure is
// fixed at 32000, which is why the expected lists of pressing and moving contacts carry that value
// in ABS_MT_PRESSURE.
PointerTouchInfo contact(std::uint32_t id, Point p, std::uint32_t flags) {
    PointerTouchInfo t;
    t.pointerInfo = {PT_TOUCH, id, 0, flags, p, 0};
    t.pressure = 32000;
    return t;
}

constexpr std::uint32_t kDown = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_DOWN;
constexpr std::uint32_t kUpdate = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_UPDATE;
constexpr std::uint32_t kUp = POINTER_FLAG_UP;

// The steps run in order on one open device and build on each other: the drag needs the contact of
// the step before it, and tracking ids go on counting 1, 2, 3 across lifts. Reordering the table
// changes the expected events.
TEST(UinputTouchScreenTest, FramesBecomeMultiTouchSlots) {
    UinputTouchScreen touch;
    touch.capture();
    // Three contacts are announced, so ids 0 to 2 have a slot and the id 3 of the last step is the
    // first one past the end.
    ASSERT_TRUE(touch.open({0, 0, 1920, 1080}, 3));
    const Point origin{0, 0};
    struct Step {
        const char* what;
        std::vector<PointerTouchInfo> frame;
        Events expected;
    };
    // Lists are compared event by event, so order counts: a slot is chosen before its values, and
    // SYN_REPORT closes the frame. A tracking id of -1 frees the slot. With two fingers down,
    // ABS_X and ABS_Y follow slot 0 only, and BTN_TOUCH is written once for the frame, staying 1
    // while a finger is left.
    const Step steps[] = {
        {"one finger down",
         {contact(0, {100, 200}, kDown)},
         {{EV_ABS, ABS_MT_SLOT, 0},
          {EV_ABS, ABS_MT_TRACKING_ID, 1},
          {EV_ABS, ABS_MT_POSITION_X, 100},
          {EV_ABS, ABS_MT_POSITION_Y, 200},
          {EV_ABS, ABS_MT_PRESSURE, 32000},
          {EV_ABS, ABS_X, 100},
          {EV_ABS, ABS_Y, 200},
          {EV_KEY, BTN_TOUCH, 1},
          {EV_SYN, SYN_REPORT, 0}}},
        {"drag keeps the contact",
         {contact(0, {110, 200}, kUpdate)},
         {{EV_ABS, ABS_MT_SLOT, 0},
          {EV_ABS, ABS_MT_POSITION_X, 110},
          {EV_ABS, ABS_MT_POSITION_Y, 200},
          {EV_ABS, ABS_MT_PRESSURE, 32000},
          {EV_ABS, ABS_X, 110},
          {EV_ABS, ABS_Y, 200},
          {EV_KEY, BTN_TOUCH, 1},
          {EV_SYN, SYN_REPORT, 0}}},
        {"lift",
         {contact(0, {110, 200}, kUp)},
         {{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, -1}, {EV_KEY, BTN_TOUCH, 0}, {EV_SYN, SYN_REPORT, 0}}},
        {"two fingers down get fresh tracking ids",
         {contact(0, {10, 20}, kDown), contact(1, {30, 40}, kDown)},
         {{EV_ABS, ABS_MT_SLOT, 0},
          {EV_ABS, ABS_MT_TRACKING_ID, 2},
          {EV_ABS, ABS_MT_POSITION_X, 10},
          {EV_ABS, ABS_MT_POSITION_Y, 20},
          {EV_ABS, ABS_MT_PRESSURE, 32000},
          {EV_ABS, ABS_X, 10},
          {EV_ABS, ABS_Y, 20},
          {EV_ABS, ABS_MT_SLOT, 1},
          {EV_ABS, ABS_MT_TRACKING_ID, 3},
          {EV_ABS, ABS_MT_POSITION_X, 30},
          {EV_ABS, ABS_MT_POSITION_Y, 40},
          {EV_ABS, ABS_MT_PRESSURE, 32000},
          {EV_KEY, BTN_TOUCH, 1},
          {EV_SYN, SYN_REPORT, 0}}},
        {"lifting one of two keeps the touch",
         {contact(1, {30, 40}, kUp)},
         {{EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_TRACKING_ID, -1}, {EV_KEY, BTN_TOUCH, 1}, {EV_SYN, SYN_REPORT, 0}}},
        {"a contact beyond the announced count refuses the frame", {contact(3, {1, 1}, kDown)}, {}},
    };
    for (const auto& step : steps) {
        touch.clear_captured();
        const bool ok = touch.inject(step.frame, origin);
        // An empty expected list stands for a refused frame: inject must return false and must not
        // leave even a SYN_REPORT behind.
        EXPECT_EQ(ok, !step.expected.empty()) << step.what;
        EXPECT_EQ(touch.captured(), step.expected) << step.what;
    }
}

TEST(UinputTouchScreenTest, DesktopPointsAreShiftedToTheScreen) {
    UinputTouchScreen touch;
    touch.capture();
    ASSERT_TRUE(touch.open({0, 0, 3200, 1080}, 1));
    // Primary monitor at root x 1280: desktop x -1280 is the screen's left edge.
    ASSERT_TRUE(touch.inject(std::vector<PointerTouchInfo>{contact(0, {-1280, 5}, kDown)}, {1280, 0}));
    const auto& ev = touch.captured();
    // Slot and tracking id come first, so the position sits at index 2 and 3; the size is asserted
    // because the indexing below is unchecked. X is -1280 + 1280 = 0 and y is 5 + 0 = 5.
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[2], (Event{EV_ABS, ABS_MT_POSITION_X, 0}));
    EXPECT_EQ(ev[3], (Event{EV_ABS, ABS_MT_POSITION_Y, 5}));
}

TEST(UinputPenTest, StrokesCarryToolPressureAndContact) {
    UinputPen pen;
    pen.capture();
    ASSERT_TRUE(pen.open({0, 0, 1920, 1080}));
    PointerPenInfo info;
    info.pointerInfo = {PT_PEN, 0, 0, kDown, {640, 480}, 0};
    // The mask marks the pressure field as filled in. The same record is changed in place for the
    // later injects, so values not overwritten carry over from one to the next.
    info.penMask = PEN_MASK_PRESSURE;
    info.pressure = 700;
    ASSERT_TRUE(pen.inject(info, {0, 0}));
    EXPECT_EQ(pen.captured(), (Events{{EV_KEY, BTN_TOOL_PEN, 1},
                                      {EV_ABS, ABS_X, 640},
                                      {EV_ABS, ABS_Y, 480},
                                      {EV_ABS, ABS_PRESSURE, 700},
                                      {EV_KEY, BTN_TOUCH, 1},
                                      {EV_SYN, SYN_REPORT, 0}}));
    // Pressure beyond the pen range is held at its top; switching to the eraser lifts the tip tool.
    pen.clear_captured();
    info.pointerInfo.pointerFlags = kUpdate;
    info.pressure = 5000;
    info.penFlags = PEN_FLAG_ERASER;
    ASSERT_TRUE(pen.inject(info, {0, 0}));
    // The old tool goes to 0 before the new one goes to 1, so the two are not in range together,
    // while BTN_TOUCH stays 1 through the change.
    EXPECT_EQ(pen.captured(), (Events{{EV_KEY, BTN_TOOL_PEN, 0},
                                      {EV_KEY, BTN_TOOL_RUBBER, 1},
                                      {EV_ABS, ABS_X, 640},
                                      {EV_ABS, ABS_Y, 480},
                                      {EV_ABS, ABS_PRESSURE, 1024},
                                      {EV_KEY, BTN_TOUCH, 1},
                                      {EV_SYN, SYN_REPORT, 0}}));
    pen.clear_captured();
    // The record still holds the eraser flag and a pressure of 5000. The lift therefore ends
    // BTN_TOOL_RUBBER, not the pen, and reports a pressure of 0 whatever the field says.
    info.pointerInfo.pointerFlags = kUp;
    ASSERT_TRUE(pen.inject(info, {0, 0}));
    EXPECT_EQ(
        pen.captured(),
        (Events{
            {EV_KEY, BTN_TOUCH, 0}, {EV_ABS, ABS_PRESSURE, 0}, {EV_KEY, BTN_TOOL_RUBBER, 0}, {EV_SYN, SYN_REPORT, 0}}));
}

TEST(UinputGamepadTest, ReportsBecomeButtonsHatSticksAndTriggers) {
    UinputGamepad pad;
    pad.capture();
    ASSERT_TRUE(pad.open());
    XusbReport r;
    r.wButtons = XUSB_GAMEPAD_A | XUSB_GAMEPAD_DPAD_UP | XUSB_GAMEPAD_DPAD_LEFT | XUSB_GAMEPAD_BACK;
    r.sThumbLX = -32768;
    // Y axes are negated on the way out: 32767 becomes -32767. Negating -32768 would give 32768,
    // one more than 16 signed bits hold, so the right stick is expected at 32767. X axes pass
    // unchanged, down to -32768.
    r.sThumbLY = 32767;  // up
    r.sThumbRX = 32767;
    r.sThumbRY = -32768;  // fully down: the device's axis grows downwards
    r.bLeftTrigger = 200;
    r.bRightTrigger = 0;
    ASSERT_TRUE(pad.send(r));
    const auto& ev = pad.captured();
    // Finds the first event with this type and code. A missing event adds a failure and yields
    // -99999, which matches none of the expected values.
    auto value = [&](std::uint16_t type, std::uint16_t code) {
        for (const auto& e : ev)
            if (e.type == type && e.code == code) return e.value;
        ADD_FAILURE() << "no event " << type << "/" << code;
        return -99999;
    };
    const std::pair<int, int> buttons[] = {{BTN_A, 1},      {BTN_B, 0},      {BTN_X, 0},     {BTN_Y, 0},
                                           {BTN_TL, 0},     {BTN_TR, 0},     {BTN_START, 0}, {BTN_SELECT, 1},
                                           {BTN_THUMBL, 0}, {BTN_THUMBR, 0}, {BTN_MODE, 0}};
    for (const auto& [code, expected] : buttons)
        EXPECT_EQ(value(EV_KEY, static_cast<std::uint16_t>(code)), expected) << code;
    const std::pair<int, int> axes[] = {{ABS_HAT0X, -1}, {ABS_HAT0Y, -1}, {ABS_X, -32768}, {ABS_Y, -32767},
                                        {ABS_RX, 32767}, {ABS_RY, 32767}, {ABS_Z, 200},    {ABS_RZ, 0}};
    for (const auto& [code, expected] : axes)
        EXPECT_EQ(value(EV_ABS, static_cast<std::uint16_t>(code)), expected) << code;
    EXPECT_EQ(ev.back(), (Event{EV_SYN, SYN_REPORT, 0}));
}

TEST(UinputDeviceTest, AMissingNodeIsNotAvailable) {
    EXPECT_FALSE(UinputDevice::available("/nonexistent/uinput"));
    UinputGamepad pad;
    EXPECT_FALSE(pad.is_open());
    EXPECT_FALSE(pad.send(XusbReport{}));
}

}  // namespace
}  // namespace gestrel::platform
