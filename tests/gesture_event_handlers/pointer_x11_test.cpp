// The mouse handler on a real X display (xvfb-run): the pointer goes to the mapped monitor position
// and the clicks reach the window under it. Checks read back through a connection of their own.
#include <gtest/gtest.h>
// Xlib's macros must come after the test framework's headers.
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "gesture_event_handlers/aoi_mouse.hpp"
#include "gesture_event_handlers/area_of_interest.hpp"
#include "gesture_event_handlers/desktop_mouse.hpp"
#include "gesture_event_handlers/monitor_tracker.hpp"
#include "gesture_event_handlers/touch.hpp"
#include "platform/x11_desktop.hpp"
#include "support/temp_data_dir.hpp"
#include "support/x11_test_window.hpp"

namespace gestrel::test {
namespace {

using namespace std::chrono_literals;

class NullDisplay : public gestrel::Display {
public:
    void update_display_element(const std::string&, const Json&) override {}
};

// A window of its own connection that collects button events.
class ClickWindow : public X11TestWindow {
public:
    ClickWindow(int x, int y, int w, int h) : X11TestWindow(x, y, w, h, ButtonPressMask | ButtonReleaseMask, false) {}

    // (type, button, x, y) of the button events that arrive until `count` are in or the limit passes.
    std::vector<std::vector<int>> buttons(std::size_t count) {
        std::vector<std::vector<int>> out;
        poll(
            [&](const XEvent& ev) {
                if (ev.type == ButtonPress || ev.type == ButtonRelease)
                    out.push_back({ev.type, static_cast<int>(ev.xbutton.button), ev.xbutton.x, ev.xbutton.y});
            },
            [&] { return out.size() >= count; });
        return out;
    }

    std::pair<int, int> pointer() {
        ::Window root, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display(), DefaultRootWindow(display()), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
};

class PointerX11Test : public testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_tests();
        Config::get_editor().update("handlers/mouse/smoothing", 1);
        desktop = platform::X11Desktop::open();
        ASSERT_TRUE(desktop) << "no X display (run under xvfb-run)";
    }
    void TearDown() override { Config::reset_for_tests(); }

    TempDataDir data;
    std::shared_ptr<platform::X11Desktop> desktop;
};

TEST_F(PointerX11Test, MouseMovesToTheMappedMonitorPositionAndClicks) {
    MonitorTracker tracker(*desktop);
    const auto [width, height] = tracker.get_monitor_size();
    ASSERT_GT(width, 0);
    const auto& area = tracker.monitors().at(0);
    DesktopMouse mouse(tracker, *desktop);

    const int x = area.left + width / 4;
    const int y = area.top + height * 3 / 4;
    ClickWindow window(x - 100, y - 100, 200, 200);
    ASSERT_TRUE(window.ok());
    mouse.move_cursor(0.25, 0.75);
    EXPECT_EQ(window.pointer(), std::make_pair(x, y));
    EXPECT_EQ(desktop->get_cursor_pos(), (platform::Point{x, y}));

    mouse.left_click();
    mouse.right_click();
    mouse.double_click();
    const auto events = window.buttons(8);
    const std::vector<std::vector<int>> expected = {{ButtonPress, 1, 100, 100}, {ButtonRelease, 1, 100, 100},
                                                    {ButtonPress, 3, 100, 100}, {ButtonRelease, 3, 100, 100},
                                                    {ButtonPress, 1, 100, 100}, {ButtonRelease, 1, 100, 100},
                                                    {ButtonPress, 1, 100, 100}, {ButtonRelease, 1, 100, 100}};
    EXPECT_EQ(events, expected);
}

TEST_F(PointerX11Test, AreaOfInterestCentreAndTheTouchCursorMoveLandOnTheRealPointer) {
    NullDisplay view;
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    AOIMouse mouse(
        aoi, [] { return std::string("hand"); }, *desktop);
    ClickWindow probe(0, 0, 1, 1);
    ASSERT_TRUE(probe.ok());
    mouse.move_cursor(0.5, 0.5);
    const auto [cx, cy] = tracker.convert_xy(0.5, 0.5);
    EXPECT_EQ(probe.pointer(), std::make_pair(static_cast<int>(cx), static_cast<int>(cy)));

    // The absolute move that shows the cursor after touch input, normalised on the virtual desktop.
    Config::get_editor().update("general/touchup_on_fail", false);
    Touch touch(5, *desktop);
    touch.mousejiggle({300, 200});
    const auto [px, py] = probe.pointer();
    EXPECT_NEAR(px, 300, 1);
    EXPECT_NEAR(py, 200, 1);
}

}  // namespace
}  // namespace gestrel::test
