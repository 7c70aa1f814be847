// Pen injection frames and the desktop pen handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gesture_event_handlers/area_of_interest.hpp"
#include "gesture_event_handlers/desktop_pen_input.hpp"
#include "gesture_event_handlers/fail_safe_switches.hpp"
#include "gesture_event_handlers/monitor_tracker.hpp"
#include "gesture_event_handlers/pen.hpp"
#include "platform/system_messages.hpp"
#include "pointer_test_support.hpp"

namespace gestrel::test {
namespace {

using namespace platform;

// Down and update frames share the low bits 0x6, which the lift frame lacks. Frames are compared
// for exact equality, so one extra or missing flag bit fails a test.
constexpr std::uint32_t kDown = 0x10006;
constexpr std::uint32_t kUpdate = 0x20006;
constexpr std::uint32_t kUp = 0x40000;

// The members of one pen frame that the pen writes.
struct PenFrame {
    // Pointer flags tell the phase of the stroke, while pen_flags further down carries the eraser
    // state. They vary independently, so each expected frame spells out both.
    std::uint32_t flags;
    int x, y;
    std::uint32_t pressure;
    std::uint32_t pen_flags;
    // Comparing two frame vectors with EXPECT_EQ relies on this; all five members have to match.
    friend bool operator==(const PenFrame&, const PenFrame&) = default;
};

// GoogleTest picks this up when a comparison fails and prints readable frames instead of raw
// bytes. Each std::dec undoes the std::hex before it, because the base sticks to the stream and
// would otherwise turn the coordinates and the pressure into hex.
std::ostream& operator<<(std::ostream& os, const PenFrame& f) {
    return os << "{0x" << std::hex << f.flags << std::dec << ", " << f.x << ", " << f.y << ", p" << f.pressure
              << ", pen 0x" << std::hex << f.pen_flags << std::dec << "}";
}

class PenTest : public PointerTest {
protected:
    // Besides converting the recorded frames, this checks what every one of them must have in
    // common, so any test that calls it also verifies the pointer type and the pressure mask. Call
    // clear_calls() first to see only the frames of one step.
    std::vector<PenFrame> frames() const {
        std::vector<PenFrame> out;
        for (const auto& frame : desktop->pen_frames()) {
            EXPECT_EQ(frame.size(), 1u) << "one pointer per frame";
            // EXPECT_EQ above does not stop the function, so at() is what turns an empty frame
            // into a thrown exception instead of a read past the end.
            const PointerTypeInfo& p = frame.at(0);
            EXPECT_EQ(p.type, PT_PEN);
            EXPECT_EQ(p.penInfo.pointerInfo.pointerType, PT_PEN);
            EXPECT_EQ(p.penInfo.penMask, PEN_MASK_PRESSURE);
            out.push_back({p.penInfo.pointerInfo.pointerFlags, p.penInfo.pointerInfo.ptPixelLocation.x,
                           p.penInfo.pointerInfo.ptPixelLocation.y, p.penInfo.pressure, p.penInfo.penFlags});
        }
        return out;
    }
    // Counts all recorded input records, not just the matching ones: anything other than an
    // absolute move over the virtual desktop raises a failure here and still adds to the count.
    std::size_t cursor_moves() const {
        std::size_t n = 0;
        for (const auto& in : inputs()) {
            EXPECT_EQ(in.mi.dwFlags, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK);
            ++n;
        }
        return n;
    }
};

TEST_F(PenTest, ConstructionCreatesOneDeviceDisarmsTheScanCodeFailSafeAndInjectsNothing) {
    ConsoleCapture console;
    Pen pen(*desktop);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Initalised Pen Input"}));
    const auto created = desktop->calls_named("create_synthetic_pointer_device");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].args["pointer_type"], PT_PEN);
    EXPECT_EQ(created[0].args["max_count"], 1);
    EXPECT_EQ(created[0].args["feedback_mode"], POINTER_FEEDBACK_DEFAULT);
    EXPECT_NE(pen.device(), 0);
    EXPECT_TRUE(desktop->pen_frames().empty());
    // A plain Pen disarms just one of the two fail-safes; the DesktopPenInput test below expects
    // both to be off.
    EXPECT_FALSE(scan_code_fail_safe_armed());
    EXPECT_TRUE(virtual_key_fail_safe_armed());

    // A refused device does not make the constructor throw. The pen then exists with device 0 and
    // prints no start message.
    desktop->fail_next("create_synthetic_pointer_device", ERROR_ACCESS_DENIED);
    ConsoleCapture quiet;
    Pen without_device(*desktop);
    EXPECT_TRUE(quiet.lines().empty());
    EXPECT_EQ(without_device.device(), 0);
}

TEST_F(PenTest, TapGoesDownAndLiftsAgainThenShowsTheCursor) {
    Pen pen(*desktop);
    desktop->clear_calls();
    ConsoleCapture console;
    EXPECT_TRUE(pen.pentap({400, 300}, 700, true));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Pen Down Succeeded!"}));
    // The lift repeats the point, pressure and eraser flag of the down frame, since both come from
    // one record.
    EXPECT_EQ(frames(),
              (std::vector<PenFrame>{{kDown, 400, 300, 700, PEN_FLAG_ERASER}, {kUp, 400, 300, 700, PEN_FLAG_ERASER}}));
    EXPECT_EQ(cursor_moves(), 1u);
    // The eraser flag stays on the record until the next stroke starts.
    desktop->clear_calls();
    // An update writes position and pressure but leaves the pen flags alone, so the eraser set by
    // the tap is still there. Only the next pendown, here with false, resets it.
    pen.update_pen_info({410, 300}, 600);
    pen.penup({410, 300});
    EXPECT_EQ(frames(), (std::vector<PenFrame>{{kUpdate, 410, 300, 600, PEN_FLAG_ERASER},
                                               {kUp, 410, 300, 600, PEN_FLAG_ERASER}}));
    desktop->clear_calls();
    pen.pendown({420, 300}, 600, false);
    EXPECT_EQ(frames().at(0).pen_flags, PEN_FLAG_NONE);
}

TEST_F(PenTest, StrokeFrames) {
    struct Case {
        const char* name;
        std::function<void(Pen&)> run;
        // The expected frames, console lines and cursor moves all cover the whole run of calls,
        // not just the last one.
        std::vector<PenFrame> frames;
        std::vector<std::string> lines;
        std::size_t cursor_moves;
    };
    const std::vector<Case> cases = {
        {"up before any call: nothing is in contact, nothing is sent",
         [](Pen& p) {
             p.penup({100, 100});
         },
         {},
         {},
         0},
        {"down then up at the same place",
         [](Pen& p) {
             p.pendown({200, 250}, 500, false);
             // The lift is handed (999, 999), yet the up frame is expected at (200, 250): its
             // position comes from the last recorded point, not from the argument.
             p.penup({999, 999});
         },
         {{kDown, 200, 250, 500, PEN_FLAG_NONE}, {kUp, 200, 250, 500, PEN_FLAG_NONE}},
         {"released pen"},
         1},
        {"down, draw, lift",
         [](Pen& p) {
             p.pendown({200, 250}, 500, false);
             p.update_pen_info({210, 260}, 520);
             p.update_pen_info({220, 270}, 540);
             // penup takes no pressure, so the up frame keeps 540 from the last update.
             p.penup({220, 270});
         },
         {{kDown, 200, 250, 500, PEN_FLAG_NONE},
          {kUpdate, 210, 260, 520, PEN_FLAG_NONE},
          {kUpdate, 220, 270, 540, PEN_FLAG_NONE},
          {kUp, 220, 270, 540, PEN_FLAG_NONE}},
         {"released pen"},
         1},
        {"two lifts in a row: the second finds nothing in contact",
         [](Pen& p) {
             p.pendown({1, 1}, 500, false);
             p.penup({1, 1});
             p.penup({1, 1});
         },
         {{kDown, 1, 1, 500, PEN_FLAG_NONE}, {kUp, 1, 1, 500, PEN_FLAG_NONE}},
         {"released pen"},
         1},
        {"a lift after a tap sends nothing",
         [](Pen& p) {
             p.pentap({1, 1}, 500, false);
             // The tap has already ended the contact with its own up frame, so there is nothing
             // left to lift, and neither a frame nor a "released pen" line follows.
             p.penup({1, 1});
         },
         {{kDown, 1, 1, 500, PEN_FLAG_NONE}, {kUp, 1, 1, 500, PEN_FLAG_NONE}},
         {"Pen Down Succeeded!"},
         1},
        {"update while idle is still an in-contact frame",
         [](Pen& p) {
             p.update_pen_info({30, 40}, 10);
         },
         {{kUpdate, 30, 40, 10, PEN_FLAG_NONE}},
         {},
         0},
    };
    for (const auto& c : cases) {
        // A new pen per case keeps contact and eraser state from leaking into the next one. The
        // calls are cleared and the console captured only after construction, so the device
        // creation and the start message stay out of the results.
        Pen pen(*desktop);
        desktop->clear_calls();
        ConsoleCapture console;
        c.run(pen);
        EXPECT_EQ(console.lines(), c.lines) << c.name;
        EXPECT_EQ(frames(), c.frames) << c.name;
        EXPECT_EQ(cursor_moves(), c.cursor_moves) << c.name;
    }
}

TEST_F(PenTest, PressureIsHeldInTheAcceptedRange) {
    // The limit has to be applied while the value is still signed: -5 converted to 32 unsigned
    // bits first would be 4294967291 and end up as 1024 instead of 0.
    const std::vector<std::pair<std::int64_t, std::uint32_t>> cases = {
        {0, 0}, {1, 1}, {1024, 1024}, {1025, 1024}, {5000000000, 1024}, {-5, 0}};
    for (const auto& [given, sent] : cases) {
        Pen pen(*desktop);
        desktop->clear_calls();
        pen.pendown({0, 0}, given, false);
        // Both entry points take a pressure, so each value goes through pendown and
        // update_pen_info.
        pen.update_pen_info({1, 1}, given);
        const auto f = frames();
        // Stops the test here if a frame is missing, because the lines below index f[0] and f[1].
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].pressure, sent) << given;
        EXPECT_EQ(f[1].pressure, sent) << given;
    }
}

TEST_F(PenTest, FailedFramesAreReportedAndALiftOnlyAnnouncedWhenItWorked) {
    // The expected text is put together at run time, so the test does not hard-code the wording of
    // the system message.
    const std::string text = "Failed with Error: " + system_message_text(ERROR_INVALID_HANDLE);
    Pen pen(*desktop);
    struct Case {
        const char* name;
        std::function<bool(Pen&)> run;
        // How many injections in a row are refused; 0 lets them all through.
        int refusals;
        std::vector<std::string> lines;
    };
    // All cases share one pen, so their order matters: the lift has something to send only because
    // the refused down before it left the record in contact.
    const std::vector<Case> cases = {
        {"down",
         [](Pen& p) {
             return p.pendown({5, 5}, 1, false);
         },
         1,
         {text}},
        {"lift (the refused down left the record in contact)",
         [](Pen& p) {
             return p.penup({5, 5});
         },
         1,
         {text}},
        {"update",
         [](Pen& p) {
             return p.update_pen_info({5, 5}, 1);
         },
         1,
         {text}},
        {"tap, both frames",
         [](Pen& p) {
             // A refused down does not cut the tap short. The lift is still attempted, so two
             // refusals give two error lines.
             return p.pentap({5, 5}, 1, false);
         },
         2,
         {text, text}},
        {"tap, lift only",
         [](Pen& p) {
             return p.pentap({5, 5}, 1, false);
         },
         0,
         {}},
    };
    for (const auto& c : cases) {
        desktop->clear_calls();
        if (c.refusals > 0) desktop->fail_next("inject_synthetic_pointer_input", ERROR_INVALID_HANDLE, c.refusals);
        ConsoleCapture console;
        // Each call returns true only if none of its frames was refused.
        EXPECT_EQ(c.run(pen), c.refusals == 0) << c.name;
        EXPECT_EQ(console.lines(), c.refusals == 0 ? std::vector<std::string>{"Pen Down Succeeded!"} : c.lines)
            << c.name;
    }
    // A refused lift still shows the cursor again.
    pen.pendown({960, 540}, 1, false);
    desktop->clear_calls();
    desktop->fail_next("inject_synthetic_pointer_input", ERROR_INVALID_HANDLE);
    ConsoleCapture console;
    pen.penup({960, 540});
    EXPECT_EQ(console.lines(), (std::vector<std::string>{text}));
    EXPECT_EQ(cursor_moves(), 1u);
    // (960, 540) is the centre of a 1920x1080 screen, so both axes give the same number. Scaling
    // by 65536 / 1920 or 65536 / 1080 gives exactly 32768, and the expected value is one above
    // that.
    EXPECT_EQ(inputs().at(0).mi.dx, 32769);
    EXPECT_EQ(inputs().at(0).mi.dy, 32769);
}

class DesktopPenInputTest : public PointerTest {
protected:
    // Same conversion as in PenTest, without the checks on pointer type, mask and frame size.
    std::vector<PenFrame> frames() const {
        std::vector<PenFrame> out;
        for (const auto& frame : desktop->pen_frames()) {
            const PointerTypeInfo& p = frame.at(0);
            out.push_back({p.penInfo.pointerInfo.pointerFlags, p.penInfo.pointerInfo.ptPixelLocation.x,
                           p.penInfo.pointerInfo.ptPixelLocation.y, p.penInfo.pressure, p.penInfo.penFlags});
        }
        return out;
    }
};

TEST_F(DesktopPenInputTest, DefaultsAndTheEraserAppliedWhenAStrokeStarts) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    // Pressure and eraser are left at their defaults, which the first stroke shows to be 500 and
    // no eraser.
    DesktopPenInput handler(aoi);
    EXPECT_FALSE(virtual_key_fail_safe_armed());
    EXPECT_FALSE(scan_code_fail_safe_armed());
    desktop->set_cursor({300, 200});
    desktop->clear_calls();
    handler.press();
    // Switching the eraser during a stroke changes nothing until the next press: the update and
    // lift that follow still carry PEN_FLAG_NONE, and the second stroke starts with the eraser.
    // Likewise, switching it off below leaves that second stroke erasing.
    handler.eraser_activate();
    handler.update_pen();
    handler.release();
    handler.press();
    handler.eraser_deactivate();
    // Pressure, unlike the eraser, takes effect within the running stroke, at the next update.
    handler.update_pressure(0);
    handler.update_pen();
    EXPECT_EQ(frames(), (std::vector<PenFrame>{{kDown, 300, 200, 500, PEN_FLAG_NONE},
                                               {kUpdate, 300, 200, 500, PEN_FLAG_NONE},
                                               {kUp, 300, 200, 500, PEN_FLAG_NONE},
                                               {kDown, 300, 200, 500, PEN_FLAG_ERASER},
                                               {kUpdate, 300, 200, 0, PEN_FLAG_ERASER}}));
}

TEST_F(DesktopPenInputTest, PenActsWhereTheCursorIsAtTheCall) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    DesktopPenInput handler(aoi, 800, true, *desktop);
    desktop->set_cursor({10, 20});
    desktop->clear_calls();
    handler.press();  // before any move: wherever the cursor already is
    desktop->set_cursor({30, 40});
    handler.update_pen();
    // There is no release before this tap, and no extra lift is sent for the open stroke: a second
    // down frame directly follows the update.
    handler.tap();
    EXPECT_EQ(frames(), (std::vector<PenFrame>{{kDown, 10, 20, 800, PEN_FLAG_ERASER},
                                               {kUpdate, 30, 40, 800, PEN_FLAG_ERASER},
                                               {kDown, 30, 40, 800, PEN_FLAG_ERASER},
                                               {kUp, 30, 40, 800, PEN_FLAG_ERASER}}));
}

TEST_F(DesktopPenInputTest, MoveIsMappedAndSmoothedOnItsOwn) {
    set("handlers/mouse/smoothing", 3);
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    DesktopPenInput handler(aoi, 500, false, *desktop);
    // Camera x 0 maps to pixel 0 (clamped); the third point maps to pixel 301: mean 100.33 -> 100.
    const double x301 = 0.5 + (301.0 / 1920 - 0.5) * aoi.current_width_spacing();
    handler.move_cursor(0.0, 0.5);
    handler.move_cursor(0.0, 0.5);
    handler.move_cursor(x301, 0.5);
    // The window of three holds 0, 0 and 301 on the x axis, and 301 / 3 is cut to 100. The y axis
    // stays at 540 because all three inputs are the same.
    EXPECT_EQ(cursor_sets(), (std::vector<Point>{{0, 540}, {0, 540}, {100, 540}}));
    // Moving only places the cursor; a pen frame takes a press, update, tap or release.
    EXPECT_TRUE(desktop->pen_frames().empty());
}

}  // namespace
}  // namespace gestrel::test
