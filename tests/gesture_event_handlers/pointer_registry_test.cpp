// The pointer handlers as the handler registry hands them out: function tables, shared objects,
// argument handling and the mode source of the AOI mouse.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/pointer_handlers.hpp"
#include "pointer_test_support.hpp"

namespace gestrel::test {
namespace {

using namespace platform;

// Handlers are asked for by name through get(), as the program does, so construction, sharing and
// argument conversion are all exercised along with the calls. The results are read from the
// recording desktop and view of the base fixture.
class PointerRegistryTest : public PointerTest {
protected:
    // The base set-up must come first: it installs the recording desktop as the default one, which
    // the handlers that the registry makes then use.
    void SetUp() override {
        PointerTest::SetUp();
        register_pointer_handlers();
        // A null source means none is set by the program, so the mode comes from the modes file
        // until a test sets a source.
        set_pointer_mode_source(nullptr);
        registry = std::make_unique<GestureEventHandlers>([](std::optional<std::string>) {}, view);
    }
    void TearDown() override {
        // The source outlives a test, and one test sets a lambda that refers to its own local
        // string. Clearing it here keeps a later call from reading that dead string.
        set_pointer_mode_source(nullptr);
        PointerTest::TearDown();
    }
    TriggerFunction get(const std::string& handler, const std::string& function) {
        return registry->get_handler_func(handler, function);
    }
    // Changes "current_mode" alone; the rest of the document is read and written back, so the mode
    // definitions stay intact.
    void write_current_mode(const std::string& mode) {
        const auto path = data / "mode_controller.json";
        Json doc;
        {
            // The inner scope closes the reader before the same file is opened for writing.
            std::ifstream in(path);
            doc = Json::parse(in);
        }
        doc["current_mode"] = mode;
        // The temporary stream is closed at the end of this statement, so the next handler call
        // finds the complete file.
        std::ofstream(path) << doc.dump(4);
    }

    std::unique_ptr<GestureEventHandlers> registry;
};

TEST_F(PointerRegistryTest, EveryListedFunctionNameIsBoundAndOthersAreRefused) {
    // Both mouse handlers must offer the same names, hence one list for the two table rows.
    const std::vector<std::string> mouse = {
        "move_cursor", "move_cursor_relative", "left_click",   "left_press", "left_release", "right_click",
        "right_press", "right_release",        "double_click", "scroll",     "zoom"};
    const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
        {"MonitorTracker", {"change_monitor"}},
        {"AreaOfInterest", {"update_spacing_level"}},
        {"DesktopMouse", mouse},
        {"AOIMouse", mouse},
        {"DesktopTouch", {"move_cursor", "singletap", "tap", "press", "triple_swipe", "release"}},
        {"DesktopPenInput",
         {"move_cursor", "tap", "press", "release", "update_pressure", "eraser_activate", "eraser_deactivate",
          "update_pen"}},
    };
    for (const auto& [handler, functions] : tables) {
        for (const auto& function : functions) {
            // Only the binding is tested; nothing is called, as some of these functions need
            // arguments.
            const TriggerFunction f = get(handler, function);
            EXPECT_TRUE(static_cast<bool>(f)) << handler << "." << function;
        }
    }
    // Some of these names are valid for another handler, such as "tap", which DesktopTouch has. A
    // lookup that ignored the handler name would bind them.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"DesktopMouse", "tap"},          {"AOIMouse", "move_cursor_pixel"}, {"AOIMouse", "_smooth_mouse"},
        {"DesktopTouch", "touchup"},      {"DesktopTouch", "update"},        {"DesktopPenInput", "pentap"},
        {"MonitorTracker", "convert_xy"}, {"AreaOfInterest", "convert_xy"},  {"DesktopMouse", ""},
    };
    for (const auto& [handler, function] : refused) {
        // The exception is caught by hand because its text is compared too, and that text must
        // name both the function and the handler.
        try {
            get(handler, function);
            ADD_FAILURE() << handler << "." << function << " was bound";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Attempt to get an undefined event handler function:" + function + " from " + handler);
        }
    }
}

TEST_F(PointerRegistryTest, OneTrackerAndOneAreaOfInterestAreShared) {
    get("DesktopTouch", "tap");
    get("DesktopPenInput", "tap");
    get("AOIMouse", "move_cursor");
    get("AreaOfInterest", "update_spacing_level");
    get("DesktopMouse", "left_click");
    // Sharing is measured by side effects: a second tracker would enumerate the monitors again,
    // and a second area of interest would add another view update.
    EXPECT_EQ(desktop->calls_named("enum_display_monitors").size(), 1u) << "one monitor tracker";
    EXPECT_EQ(view.updates.size(), 1u) << "one area of interest, shown once at level 0";
    for (const char* slot : {"monitor_tracker", "aoi", "touch", "pen", "aoi_mouse", "mouse"}) {
        EXPECT_TRUE(registry->has_slot(slot)) << slot;
    }
    // A level set through "AreaOfInterest" applies to the touch handler's mapping.
    get("AreaOfInterest", "update_spacing_level").call(1);  // height 0.3
    get("DesktopTouch", "move_cursor").call(0.5, 0.5 + 0.15);
    // With height 0.3 an offset of 0.15 below the centre is half the area, so y is the bottom
    // edge, 1080. At level 0, with height 0.5, the same offset would give 0.15 / 0.5 + 0.5 = 0.8,
    // or 864.
    EXPECT_EQ(cursor_sets().back(), (Point{960, 1080}));
    // A second request hands out operations of the same objects and makes nothing new.
    EXPECT_EQ(get("DesktopTouch", "tap").bound_object(), get("DesktopTouch", "release").bound_object());
    // The earlier requests for touch and pen functions must not have prepared injection or made a
    // pen device again.
    EXPECT_EQ(desktop->calls_named("initialize_touch_injection").size(), 1u);
    EXPECT_EQ(desktop->calls_named("create_synthetic_pointer_device").size(), 1u);
}

TEST_F(PointerRegistryTest, MonitorChangeReachesTheMouseHandlers) {
    desktop->set_monitors(
        {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true), monitor({-1280, 0, 0, 1024}, {-1280, 0, 0, 1024})});
    // A new registry starts without handlers, so its tracker is made after the second monitor was
    // added.
    registry = std::make_unique<GestureEventHandlers>([](std::optional<std::string>) {}, view);
    // Both functions are fetched before the monitor changes. They follow the change only because
    // their handlers consult the shared tracker at call time.
    const TriggerFunction move = get("DesktopMouse", "move_cursor");
    const TriggerFunction aoi_move = get("AOIMouse", "move_cursor");
    move.call(0.5, 0.5);
    get("MonitorTracker", "change_monitor").call();
    move.call(0.5, 0.5);
    aoi_move.call(0.5, 0.5);
    // The second monitor spans x from -1280 to 0 and y from 0 to 1024, so its centre is (-640,
    // 512). The centre of the area of interest maps to that same point.
    EXPECT_EQ(cursor_sets(), (std::vector<Point>{{960, 540}, {-640, 512}, {-640, 512}}));
}

TEST_F(PointerRegistryTest, ArgumentsDefaultsAndShapes) {
    set("handlers/scroll/speed", 2.0);
    registry = std::make_unique<GestureEventHandlers>([](std::optional<std::string>) {}, view);
    get("AOIMouse", "scroll")();  // default 5.0
    get("AOIMouse", "scroll").call(-1);
    ASSERT_EQ(inputs().size(), 2u);
    // The amount is multiplied by the speed and by 120 per wheel notch: 5.0 x 2.0 x 120 = 1200,
    // and -1 x 2.0 x 120 = -240.
    EXPECT_EQ(inputs()[0].mi.mouseData, 1200);
    EXPECT_EQ(inputs()[1].mi.mouseData, -240);

    const TriggerFunction level = get("AreaOfInterest", "update_spacing_level");
    level();
    EXPECT_TRUE(view.updates.back().second.empty()) << "no level hides the box";
    level.call(2);
    EXPECT_DOUBLE_EQ(view.updates.back().second["height_spacing"].get<double>(), 0.8);
    try {
        // Three levels are configured, so 2 is the last valid index.
        level.call(5);
        ADD_FAILURE() << "level 5 accepted";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Attempt to set AOI to an invalid spacing level: 5. Available levels are 0 - 2");
    }

    const TriggerFunction move = get("DesktopTouch", "move_cursor");
    const TriggerFunction press = get("DesktopTouch", "press");
    // A press sends nothing until a first move has given the finger a position, so this move is
    // needed before the frames are counted.
    move.call(0.5, 0.5);
    desktop->clear_calls();
    press();
    // A null argument counts as no argument, so this is a single-finger press like the one before.
    // A pair gives the position of the off hand.
    press(TriggerArgs{Json(nullptr)});
    press(TriggerArgs{Json::array({0.5, 0.5})});
    // An array of the wrong length is refused before a frame is sent; the count of four below
    // depends on that.
    EXPECT_THROW(press(TriggerArgs{Json::array({0.1, 0.2, 0.3})}), TypeError);
    EXPECT_EQ(desktop->touch_frames().size(), 4u) << "two single drags, then the up frame and two fingers down";
    get("DesktopTouch", "triple_swipe")(TriggerArgs{Json("anything"), Json(3), Json(nullptr)});
    // The three arguments passed to triple_swipe are accepted and have no effect on the fingers.
    EXPECT_EQ(desktop->touch_frames().back().size(), 3u);
}

TEST_F(PointerRegistryTest, PenFromTheRegistryStartsAt500WithoutEraser) {
    // The pen needs no earlier move_cursor: pressing works with the desktop cursor alone.
    desktop->set_cursor({100, 100});
    get("DesktopPenInput", "press")();
    get("DesktopPenInput", "update_pressure").call(0);
    get("DesktopPenInput", "update_pen")();
    const auto frames = desktop->pen_frames();
    // Three calls leave two frames. The first has the starting pressure, the second the 0 set in
    // between.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][0].penInfo.pressure, 500u);
    EXPECT_EQ(frames[0][0].penInfo.penFlags, PEN_FLAG_NONE);
    EXPECT_EQ(frames[1][0].penInfo.pressure, 0u);
}

TEST_F(PointerRegistryTest, AFailedConstructionLeavesTheSlotEmptyUntilTheCauseIsGone) {
    set("handlers/touch/smoothing", 0);
    // The failure is not remembered: after the setting is corrected, the same registry makes the
    // handler at the next request.
    EXPECT_THROW(get("DesktopTouch", "tap"), ValueError);
    EXPECT_FALSE(registry->has_slot("touch"));
    EXPECT_TRUE(registry->has_slot("aoi")) << "shared objects made before it stay";
    set("handlers/touch/smoothing", 2);
    get("DesktopTouch", "tap");
    EXPECT_TRUE(registry->has_slot("touch"));
}

TEST_F(PointerRegistryTest, AOIMouseFollowsTheModeInForce) {
    // Without a source set by the program, the modes file's "current_mode" is read when it changes.
    write_current_mode("hand_mouse");
    // Fetched once and called under three modes, which shows that the mode is looked up at the
    // call and not when the function is bound.
    const TriggerFunction move = get("AOIMouse", "move_cursor");
    move.call(0.5, 0.5);
    write_current_mode("fps_mode");
    move.call(0.5, 0.5);
    move.call(0.51, 0.5);
    // Only the hand_mouse call set an absolute position. In fps_mode the repeated 0.5 adds no
    // input, and the step to 0.51 gives one relative move.
    EXPECT_EQ(cursor_sets().size(), 1u);
    ASSERT_EQ(inputs().size(), 1u);
    EXPECT_EQ(inputs()[0].mi.dx, 38);
    // A source set by the program wins over the file.
    std::string mode = "hand_mouse";
    // The file still says fps_mode here, so the second absolute position below can come only from
    // this source.
    set_pointer_mode_source([&mode] { return mode; });
    move.call(0.5, 0.5);
    EXPECT_EQ(cursor_sets().size(), 2u);
    EXPECT_EQ(pointer_current_mode(), "hand_mouse");
}

// The shipped settings, unchanged, make every pointer handler.
class ShippedPointerSettingsTest : public testing::Test {
protected:
    void SetUp() override { Config::reset_for_tests(); }
    void TearDown() override {
        platform::set_desktop(previous);
        Config::reset_for_tests();
        // Making the touch handler disarms the process-wide fail-safes, so they are armed again
        // for the tests that follow.
        rearm_fail_safes_for_tests();
    }
    TempDataDir data;
    // Member initialisers run before SetUp, so the recording desktop is in place before a handler
    // is made. The returned desktop is kept to be put back.
    std::shared_ptr<platform::Desktop> previous = platform::set_desktop(std::make_shared<RecordingDesktop>());
};

TEST_F(ShippedPointerSettingsTest, EveryHandlerIsMade) {
    register_pointer_handlers();
    RecordingDisplay view;
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    for (const char* handler : {"DesktopMouse", "AOIMouse", "DesktopTouch", "DesktopPenInput"}) {
        // Each handler is also called once, so a shipped value that fails only in the mapping
        // would show as well.
        EXPECT_NO_THROW(registry.get_handler_func(handler, "move_cursor").call(0.5, 0.5)) << handler;
    }
    EXPECT_NO_THROW(registry.get_handler_func("AreaOfInterest", "update_spacing_level").call(0));
    EXPECT_NO_THROW(registry.get_handler_func("MonitorTracker", "change_monitor")());
}

}  // namespace
}  // namespace gestrel::test
