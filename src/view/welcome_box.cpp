#include "view/welcome_box.hpp"

#include <iostream>
#include <mutex>

#include "config/checked_value.hpp"
#include "config/errors.hpp"

namespace gestrel {
namespace {
std::mutex g_lock;  // only the welcome box takes it, around its update and save

// The setting of the wrong type is refused naming the key and the settings file.
bool switch_setting(ConfigEditor& editor, const std::string& key) {
    const Json value = editor.get_data(key);
    if (!value.is_boolean())
        throw TypeError(value_place(editor.path(), key) + " must be true or false, got " + value.dump());
    return value.get<bool>();
}

std::string text_setting(ConfigEditor& editor, const std::string& key) {
    const Json value = editor.get_data(key);
    if (!value.is_string()) throw TypeError(value_place(editor.path(), key) + " must be a text, got " + value.dump());
    return value.get<std::string>();
}

}  // namespace

WelcomeMsg::WelcomeMsg(ConfigEditor& editor, platform::Desktop& desktop, Note note)
    : _editor(editor),
      _desktop(desktop),
      _note(std::move(note)),
      _show_welcome_msg(switch_setting(editor, "general/show_welcome_msg")) {
    if (_show_welcome_msg) welcome_message();
}

void WelcomeMsg::welcome_message() {
    std::string text = text_setting(_editor, "general/welcome_msg");
    if (_note) {
        const std::string note = _note();
        if (!note.empty()) text += "\n\n" + note;
    }
    // Whatever closes the box counts as seen.
    _desktop.message_box(text, kWelcomeTitle, platform::MB_OK | platform::MB_SETFOREGROUND | platform::MB_TOPMOST);
    std::lock_guard lock(g_lock);
    _editor.update("general/show_welcome_msg", Json("false"));
    try {
        _editor.save();
    } catch (const Error& e) {
        _save_failure = "The settings could not be saved after the welcome box (it shows again at the next start): " +
                        std::string(e.what());
        std::cout << _save_failure << std::endl;
    }
}

}  // namespace gestrel
