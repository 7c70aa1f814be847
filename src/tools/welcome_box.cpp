#include "tools/welcome_box.hpp"

#include <mutex>

namespace gestrel {
namespace {
std::mutex g_lock;  // only the welcome box takes it, around its update and save
}

WelcomeMsg::WelcomeMsg(ConfigEditor& editor, platform::Desktop& desktop)
    : _editor(editor), _desktop(desktop), _show_welcome_msg(editor.get_data("general/show_welcome_msg").get<bool>()) {
    if (_show_welcome_msg) welcome_message();
}

void WelcomeMsg::welcome_message() {
    const std::string text = _editor.get_data("general/welcome_msg").get<std::string>();
    // Whatever closes the box counts as seen.
    _desktop.message_box(text, kWelcomeTitle, platform::MB_OK | platform::MB_SETFOREGROUND | platform::MB_TOPMOST);
    std::lock_guard lock(g_lock);
    _editor.update("general/show_welcome_msg", Json("false"));
    _editor.save();
}

}  // namespace gestrel
