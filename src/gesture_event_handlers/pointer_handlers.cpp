/*
 * Connects the mouse, touch, pen, monitor and area-of-interest classes to the handler registry.
 * Each registration gives a name, a label, the function names on offer and a factory. A factory
 * takes its object from a context slot, creating it together with what it depends on when needed,
 * and returns trigger functions bound to it. The code also answers which mode is in force, either
 * through a source that was set or from the modes file, and hands that query to AOIMouse.
 */
#include "gesture_event_handlers/pointer_handlers.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "config/checked_value.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/paths.hpp"
#include "gesture_event_handlers/aoi_mouse.hpp"
#include "gesture_event_handlers/area_of_interest.hpp"
#include "gesture_event_handlers/desktop_mouse.hpp"
#include "gesture_event_handlers/desktop_pen_input.hpp"
#include "gesture_event_handlers/desktop_touch.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/monitor_tracker.hpp"

namespace gestrel {

namespace {

// Guards g_mode_source, which may be replaced while another thread asks for the mode.
std::mutex g_mode_mutex;
// Empty until set_pointer_mode_source is called; empty means the modes file is read.
CurrentModeSource g_mode_source;

// "current_mode" of the modes file, read again only when the file changed.
std::string mode_from_file() {
    // Guards the cached values below, which are shared by all callers of this function.
    static std::mutex cache_mutex;
    static std::filesystem::path cached_path;
    static std::filesystem::file_time_type cached_time{};
    static std::uintmax_t cached_size = 0;
    static std::string cached_mode;
    static bool cached = false;

    const std::filesystem::path path = data_dir() / "mode_controller.json";
    std::error_code ec;
    // The error_code form does not throw, so a file that can't be queried is reported as
    // FileNotFoundError with its path, not as a filesystem exception.
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec) throw FileNotFoundError("Missing data file: " + path.string());
    const auto size = std::filesystem::file_size(path, ec);
    std::lock_guard lock(cache_mutex);
    // Path, time and size must all match. Comparing the path too means that a changed data_dir()
    // is not answered with the mode of the previous file.
    if (cached && path == cached_path && time == cached_time && size == cached_size) return cached_mode;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const Json doc = JSONEditor::parse_document(text.str(), path);
    // A document that is not an object is treated like one without the key, so both end in the
    // same TypeError saying "nothing".
    const auto mode = doc.is_object() ? doc.find("current_mode") : doc.end();
    if (mode == doc.end() || !mode->is_string()) {
        throw TypeError(value_place(path, "current_mode") + " must be a text, got " +
                        (mode == doc.end() ? std::string("nothing") : mode->dump()));
    }
    // The cache is filled only after the checks passed. A file with a bad mode is therefore read
    // again, and refused again, on the next call.
    cached_mode = mode->get<std::string>();
    cached_path = path;
    cached_time = time;
    cached_size = size;
    cached = true;
    return cached_mode;
}

// The names mouse_functions hands out.
const std::vector<std::string> kMouseFunctions{
    "move_cursor", "move_cursor_relative", "left_click",   "left_press", "left_release", "right_click",
    "right_press", "right_release",        "double_click", "scroll",     "zoom",
};

// The mouse operations shared by both mouse handlers, under their function names.
template <class Mouse>
HandlerFunctions mouse_functions(const std::shared_ptr<Mouse>& mouse) {
    // The same object seen through its base class: both pointers share ownership, so any one of
    // the bound functions keeps the mouse alive.
    std::shared_ptr<BaseMouse> base = mouse;
    // Only move_cursor is bound through the concrete class; the rest come from BaseMouse. The
    // names must stay in step with kMouseFunctions, which is what gets registered for both mice. A
    // call without a speed scrolls or zooms with 5.0.
    return {
        trigger_method("move_cursor", mouse, &Mouse::move_cursor, {arg("x"), arg("y")}),
        trigger_method("move_cursor_relative", base, &BaseMouse::move_cursor_relative,
                       {arg("change_x"), arg("change_y")}),
        trigger_method("left_click", base, &BaseMouse::left_click),
        trigger_method("left_press", base, &BaseMouse::left_press),
        trigger_method("left_release", base, &BaseMouse::left_release),
        trigger_method("right_click", base, &BaseMouse::right_click),
        trigger_method("right_press", base, &BaseMouse::right_press),
        trigger_method("right_release", base, &BaseMouse::right_release),
        trigger_method("double_click", base, &BaseMouse::double_click),
        trigger_method("scroll", base, &BaseMouse::scroll, {arg("speed", 5.0)}),
        trigger_method("zoom", base, &BaseMouse::zoom, {arg("speed", 5.0)}),
    };
}

}  // namespace

// Replaces the source for later queries; passing an empty function goes back to reading the file.
void set_pointer_mode_source(CurrentModeSource source) {
    std::lock_guard lock(g_mode_mutex);
    g_mode_source = std::move(source);
}

std::string pointer_current_mode() {
    // The source is copied under the lock and called after it is released. A slow source then
    // doesn't hold up others, and one that itself calls set_pointer_mode_source doesn't deadlock.
    CurrentModeSource source;
    {
        std::lock_guard lock(g_mode_mutex);
        source = g_mode_source;
    }
    return source ? source() : mode_from_file();
}

// Every user goes through this one slot name and factory, which is what makes the tracker common
// to all handlers of a registry.
std::shared_ptr<MonitorTracker> shared_monitor_tracker(HandlerContext& ctx) {
    return ctx.slot<MonitorTracker>("monitor_tracker", [] { return std::make_shared<MonitorTracker>(); });
}

std::shared_ptr<AreaOfInterest> shared_area_of_interest(HandlerContext& ctx) {
    // The factory asks for another slot while this one is being created, so HandlerContext::slot
    // has to allow nested calls.
    return ctx.slot<AreaOfInterest>("aoi", [&] {
        auto tracker = shared_monitor_tracker(ctx);
        // The area of interest holds the tracker by reference; the registry keeps both for the run.
        return std::shared_ptr<AreaOfInterest>(new AreaOfInterest(ctx.view(), *tracker),
                                               [tracker](AreaOfInterest* aoi) { delete aoi; });
    });
}

// The function names are given up front, apart from the factory that later builds the functions.
// When adding or renaming a function, change the list and the factory's return value together.
void register_pointer_handlers() {
    GestureEventHandlers::register_handler(
        "MonitorTracker", " from MonitorTracker", {"change_monitor"}, [](HandlerContext& ctx) {
            auto tracker = shared_monitor_tracker(ctx);
            return HandlerFunctions{trigger_method("change_monitor", tracker, &MonitorTracker::change_monitor)};
        });

    GestureEventHandlers::register_handler(
        "AreaOfInterest", " from AreaOfInterest", {"update_spacing_level"}, [](HandlerContext& ctx) {
            auto aoi = shared_area_of_interest(ctx);
            // The null default lets update_spacing_level be triggered without a level.
            return HandlerFunctions{trigger_method("update_spacing_level", aoi, &AreaOfInterest::update_spacing_level,
                                                   {arg("level", nullptr)})};
        });

    GestureEventHandlers::register_handler(
        "DesktopMouse", " from DesktopMouse", kMouseFunctions, [](HandlerContext& ctx) {
            auto mouse = ctx.slot<DesktopMouse>("mouse", [&] {
                auto tracker = shared_monitor_tracker(ctx);
                // DesktopMouse is built on a plain reference to the tracker, so the deleter
                // carries a shared pointer to it. Captures of a deleter are destroyed after it has
                // run, which means the tracker outlives the mouse. The touch, pen and AOIMouse
                // factories hold the area of interest in the same way.
                return std::shared_ptr<DesktopMouse>(new DesktopMouse(*tracker),
                                                     [tracker](DesktopMouse* m) { delete m; });
            });
            return mouse_functions(mouse);
        });

    GestureEventHandlers::register_handler("AOIMouse", " from AOIMouse", kMouseFunctions, [](HandlerContext& ctx) {
        // A slot of its own, separate from "mouse", so the two mouse handlers keep separate
        // objects and can both exist.
        auto mouse = ctx.slot<AOIMouse>("aoi_mouse", [&] {
            auto aoi = shared_area_of_interest(ctx);
            // The function itself is passed, not its current result, so a mode source set after
            // this mouse was made is still honoured.
            return std::shared_ptr<AOIMouse>(new AOIMouse(*aoi, pointer_current_mode),
                                             [aoi](AOIMouse* m) { delete m; });
        });
        return mouse_functions(mouse);
    });

    GestureEventHandlers::register_handler(
        "DesktopTouch", " from DesktopTouch", {"move_cursor", "singletap", "tap", "press", "triple_swipe", "release"},
        [](HandlerContext& ctx) {
            auto touch = ctx.slot<DesktopTouch>("touch", [&] {
                auto aoi = shared_area_of_interest(ctx);
                return std::shared_ptr<DesktopTouch>(new DesktopTouch(*aoi), [aoi](DesktopTouch* t) { delete t; });
            });
            // Turns the optional list into one of the two press overloads. No value or null calls
            // press() without a point, [0.2, 0.7] calls it with the pair (0.2, 0.7), and a list of
            // one or three numbers is refused before anything is pressed.
            auto press = [touch](std::optional<std::vector<double>> off_hand_coords) {
                if (!off_hand_coords) return touch->press();
                if (off_hand_coords->size() != 2) {
                    throw TypeError("press(): off_hand_coords must be a pair (x, y), got " +
                                    std::to_string(off_hand_coords->size()) + " values");
                }
                touch->press(std::make_pair((*off_hand_coords)[0], (*off_hand_coords)[1]));
            };
            // triple_swipe is built by hand instead of through trigger_method: its function
            // receives the trigger's arguments and ignores them.
            return HandlerFunctions{
                trigger_method("move_cursor", touch, &DesktopTouch::move_cursor, {arg("cam_x"), arg("cam_y")}),
                trigger_method("singletap", touch, &DesktopTouch::singletap),
                trigger_method("tap", touch, &DesktopTouch::tap),
                trigger_lambda("press", press, {arg("off_hand_coords", nullptr)}),
                TriggerFunction(
                    "triple_swipe", {}, [touch](const TriggerArgs&) { touch->triple_swipe(); }, ArgKind::any,
                    touch.get()),
                trigger_method("release", touch, &DesktopTouch::release),
            };
        });

    GestureEventHandlers::register_handler(
        "DesktopPenInput", " from DesktopPenInput",
        {"move_cursor", "tap", "press", "release", "update_pressure", "eraser_activate", "eraser_deactivate",
         "update_pen"},
        [](HandlerContext& ctx) {
            // The slot keeps the pen object between activations, so whatever state it holds
            // carries over to the next use in the same registry.
            auto pen = ctx.slot<DesktopPenInput>("pen", [&] {
                auto aoi = shared_area_of_interest(ctx);
                return std::shared_ptr<DesktopPenInput>(new DesktopPenInput(*aoi),
                                                        [aoi](DesktopPenInput* p) { delete p; });
            });
            return HandlerFunctions{
                trigger_method("move_cursor", pen, &DesktopPenInput::move_cursor, {arg("cam_x"), arg("cam_y")}),
                trigger_method("tap", pen, &DesktopPenInput::tap),
                trigger_method("press", pen, &DesktopPenInput::press),
                trigger_method("release", pen, &DesktopPenInput::release),
                trigger_method("update_pressure", pen, &DesktopPenInput::update_pressure, {arg("pressure")}),
                trigger_method("eraser_activate", pen, &DesktopPenInput::eraser_activate),
                trigger_method("eraser_deactivate", pen, &DesktopPenInput::eraser_deactivate),
                trigger_method("update_pen", pen, &DesktopPenInput::update_pen),
            };
        });
}

}  // namespace gestrel
