/*
 * Registers three gesture handlers and ties them to objects kept in the HandlerContext's slots.
 * register_keyboard_handlers checks the correction rules, adds the data checks, then gives each
 * handler its function names and a factory that turns a context into callable functions. The
 * "Keyboard" and "InAirKeyboard" factories both go through shared_keyboard, so physical key
 * actions and in-air typing end at one Keyboard per context. The in-air keyboard also gets its
 * transcriber from a process-wide source, which has to be set before that keyboard's slot is first
 * filled.
 */
#include "gesture_event_handlers/keyboard_handlers.hpp"

#include <mutex>

#include "gesture_event_handlers/correction_mode.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/in_air_keyboard.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "gesture_event_handlers/keyboard_loader.hpp"

namespace gestrel {

namespace {

// Guards g_transcriber_source, which is written by the setter and read by the in-air keyboard's
// factory. It is held just long enough to copy the function in or out.
std::mutex g_source_mutex;
TranscriberSource g_transcriber_source;

// Wraps a static Keyboard method, which is an ordinary function pointer. The compiler picks
// between the two overloads by the type of the pointer: &Keyboard::copy is static and lands here,
// while &Keyboard::spiderman_run is a member function and takes the overload below. Making a
// method static or non-static therefore needs no change in the table of actions.
TriggerFunction action(const char* name, const std::shared_ptr<Keyboard>& kb, void (*op)()) {
    return TriggerFunction(
        name, {}, [op](const TriggerArgs&) { op(); }, std::nullopt, kb.get());
}

// A keyboard method: the function refers to the keyboard it belongs to, which outlives it.
TriggerFunction action(const char* name, const std::shared_ptr<Keyboard>& kb, void (Keyboard::*op)()) {
    // The lambda keeps a plain pointer and takes no share in the ownership, so the function must
    // not be called once the keyboard is gone.
    Keyboard* keyboard = kb.get();
    return TriggerFunction(
        name, {}, [keyboard, op](const TriggerArgs&) { (keyboard->*op)(); }, std::nullopt, keyboard);
}

}  // namespace

// Both the "Keyboard" handler and the in-air keyboard come through here, so their keys go through
// the same worker queue and the same list of held keys. The mode-switch hook is added inside the
// factory, which ties one hook to each keyboard made rather than one to each call.
std::shared_ptr<Keyboard> shared_keyboard(HandlerContext& ctx) {
    return ctx.slot<Keyboard>("keyboard", [&ctx] {
        auto keyboard = std::make_shared<Keyboard>();
        // A mode switch drops the old mode's queued keys and their pauses and lets go of held keys.
        ctx.on_mode_switch([weak = std::weak_ptr<Keyboard>(keyboard)] {
            // The hook holds a weak pointer so that it doesn't keep the keyboard alive. If the
            // keyboard has already been destroyed, lock() gives null and nothing is left to do, as
            // its destructor has released the held keys.
            if (auto kb = weak.lock()) kb->drop_queued_and_release();
        });
        return keyboard;
    });
}

// Replaces the source for in-air keyboards made later. One that already exists keeps the
// transcriber it was built with, because the source is asked only in the slot's factory.
void set_in_air_keyboard_transcriber_source(TranscriberSource source) {
    std::lock_guard lock(g_source_mutex);
    g_transcriber_source = std::move(source);
}

void register_keyboard_handlers() {
    // Runs before anything is registered, so a missing rules file ends the call with no handler
    // added.
    CorrectionMode::check_rules_file();
    // The layouts and the rules are read when the first mode that uses them starts: checked at start-up,
    // so that a damaged file refuses those modes, by its file and key, before any of them is asked for.
    GestureEventHandlers::register_data_check("InAirKeyboard", [] { KeyboardLoader{}; });
    // The object is built just for the errors its constructor may throw and is dropped at once. No
    // view exists at this point, hence the null, where the handler below passes the context's
    // view.
    GestureEventHandlers::register_data_check("CorrectionMode", [] { CorrectionMode{nullptr}; });

    // The names listed here are the ones the factory returns functions for, in the same order. A
    // new action has to be added in both places, with the same spelling.
    GestureEventHandlers::register_handler(
        "Keyboard", " from Keyboard",
        {"up_arrow_press",
         "down_arrow_press",
         "right_arrow_press",
         "left_arrow_press",
         "cut",
         "copy",
         "vs_open_all_windows",
         "vs_maximize",
         "vs_minimize",
         "vs_zoom_in",
         "vs_zoom_out",
         "vs_reset_zoom",
         "vs_insert_to_editor",
         "vs_copy_to_clipboard",
         "switch",
         "help",
         "settings",
         "hashtag",
         "windows_key",
         "windows_run",
         "macros",
         "right_arrow",
         "left_arrow",
         "up_arrow",
         "down_arrow",
         "escape",
         "enter",
         "space",
         "page_up",
         "page_down",
         "volume_up",
         "volume_down",
         "delete",
         "backspace",
         "capital_letters",
         "hotkey_combination",
         "key_combination",
         "key_down",
         "key_up",
         "key_press",
         "qorvex_game_e",
         "qorvex_game_q",
         "spiderman_shoot",
         "spiderman_throw",
         "spiderman_step",
         "spiderman_strike",
         "spiderman_run",
         "spiderman_walk",
         "spiderman_jump"},
        [](HandlerContext& ctx) {
            auto kb = shared_keyboard(ctx);
            // Function names mostly equal the method names. "switch" and "delete" can't, since
            // both are C++ keywords, so they map to switch_ and delete_press.
            return HandlerFunctions{
                action("up_arrow_press", kb, &Keyboard::up_arrow_press),
                action("down_arrow_press", kb, &Keyboard::down_arrow_press),
                action("right_arrow_press", kb, &Keyboard::right_arrow_press),
                action("left_arrow_press", kb, &Keyboard::left_arrow_press),
                action("cut", kb, &Keyboard::cut),
                action("copy", kb, &Keyboard::copy),
                action("vs_open_all_windows", kb, &Keyboard::vs_open_all_windows),
                action("vs_maximize", kb, &Keyboard::vs_maximize),
                action("vs_minimize", kb, &Keyboard::vs_minimize),
                action("vs_zoom_in", kb, &Keyboard::vs_zoom_in),
                action("vs_zoom_out", kb, &Keyboard::vs_zoom_out),
                action("vs_reset_zoom", kb, &Keyboard::vs_reset_zoom),
                action("vs_insert_to_editor", kb, &Keyboard::vs_insert_to_editor),
                action("vs_copy_to_clipboard", kb, &Keyboard::vs_copy_to_clipboard),
                action("switch", kb, &Keyboard::switch_),
                trigger_method("help", kb, &Keyboard::help),
                trigger_method("settings", kb, &Keyboard::settings),
                trigger_method("hashtag", kb, &Keyboard::hashtag),
                action("windows_key", kb, &Keyboard::windows_key),
                action("windows_run", kb, &Keyboard::windows_run),
                trigger_method("macros", kb, &Keyboard::macros),
                action("right_arrow", kb, &Keyboard::right_arrow),
                action("left_arrow", kb, &Keyboard::left_arrow),
                action("up_arrow", kb, &Keyboard::up_arrow),
                action("down_arrow", kb, &Keyboard::down_arrow),
                action("escape", kb, &Keyboard::escape),
                action("enter", kb, &Keyboard::enter),
                action("space", kb, &Keyboard::space),
                action("page_up", kb, &Keyboard::page_up),
                action("page_down", kb, &Keyboard::page_down),
                action("volume_up", kb, &Keyboard::volume_up),
                action("volume_down", kb, &Keyboard::volume_down),
                trigger_method("delete", kb, &Keyboard::delete_press),
                action("backspace", kb, &Keyboard::backspace),
                action("capital_letters", kb, &Keyboard::capital_letters),
                TriggerFunction(
                    "hotkey_combination", {},
                    [](const TriggerArgs& args) {
                        // The argument count is free: each argument is one key name. The whole
                        // list is converted before any key is sent, so an argument that isn't text
                        // throws while no key is down yet.
                        std::vector<std::string> keys;
                        for (const Json& a : args) keys.push_back(a.get<std::string>());
                        Keyboard::hotkey_combination(keys);
                    },
                    ArgKind::text, kb.get()),
                TriggerFunction(
                    "key_combination", {Param{"keys", ArgKind::any, std::nullopt, false}},
                    [kb](const TriggerArgs& args) { kb->key_combination(args.at(0)); }, std::nullopt, kb.get()),
                trigger_method("key_down", kb, &Keyboard::key_down, {arg("key")}),
                trigger_method("key_up", kb, &Keyboard::key_up, {arg("key")}),
                trigger_method("key_press", kb, &Keyboard::key_press, {arg("key")}),
                action("qorvex_game_e", kb, &Keyboard::qorvex_game_e),
                action("qorvex_game_q", kb, &Keyboard::qorvex_game_q),
                action("spiderman_shoot", kb, &Keyboard::spiderman_shoot),
                action("spiderman_throw", kb, &Keyboard::spiderman_throw),
                action("spiderman_step", kb, &Keyboard::spiderman_step),
                action("spiderman_strike", kb, &Keyboard::spiderman_strike),
                action("spiderman_run", kb, &Keyboard::spiderman_run),
                action("spiderman_walk", kb, &Keyboard::spiderman_walk),
                action("spiderman_jump", kb, &Keyboard::spiderman_jump),
            };
        });

    // "clear" is bound to clear_keyboard_keys; the other three names equal their methods.
    GestureEventHandlers::register_handler(
        "InAirKeyboard", " from InAirKeyboard", {"click", "release", "key_selection", "clear"},
        [](HandlerContext& ctx) {
            // The factory fills the "keyboard" slot while it is itself filling "in_air_keyboard",
            // so slot() has to allow such nested calls with a different name.
            auto keyboard = ctx.slot<InAirKeyboard>("in_air_keyboard", [&] {
                auto kb = shared_keyboard(ctx);
                TranscriberSource source;
                {
                    // The source is copied under the lock and called after it is released. Calling
                    // it inside would deadlock if the source itself set a new one, as std::mutex
                    // can't be locked twice by one thread.
                    std::lock_guard lock(g_source_mutex);
                    source = g_transcriber_source;
                }
                // The transcriber is null both when no source was set and when the source finds
                // none; the in-air keyboard is still made and its other keys work.
                std::shared_ptr<TranscriptionControl> transcriber = source ? source(ctx) : nullptr;
                return std::make_shared<InAirKeyboard>(ctx.view(), kb, transcriber);
            });
            return HandlerFunctions{
                trigger_method("click", keyboard, &InAirKeyboard::click,
                               {arg("hand"), arg("gesture"), arg("time_held")}),
                trigger_method("release", keyboard, &InAirKeyboard::release, {arg("hand"), arg("gesture")}),
                trigger_method("key_selection", keyboard, &InAirKeyboard::key_selection, {arg("landmarks")}),
                trigger_method("clear", keyboard, &InAirKeyboard::clear_keyboard_keys),
            };
        });

    GestureEventHandlers::register_handler(
        "CorrectionMode", " from Sevra Correction", {"start_correction_mode", "stop_correction_mode"},
        [](HandlerContext& ctx) {
            // This slot's object is separate from the CorrectionMode that a Keyboard holds as a
            // member. Both functions below share it, so stopping acts on the same object that was
            // started.
            auto mode = ctx.slot<CorrectionMode>("correction_mode",
                                                 [&] { return std::make_shared<CorrectionMode>(&ctx.view()); });
            return HandlerFunctions{
                trigger_method("start_correction_mode", mode, &CorrectionMode::start_correction_mode),
                trigger_method("stop_correction_mode", mode, &CorrectionMode::stop_correction_mode),
            };
        });
}

}  // namespace gestrel
