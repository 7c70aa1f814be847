#pragma once
// The first-run welcome box: shown once, in a modal message box, while "general/show_welcome_msg" is
// true; dismissing it switches the setting off and saves the settings file.
#include <functional>
#include <string>

#include "config/json_editors/config_editor.hpp"
#include "platform/desktop.hpp"

namespace gestrel {

inline constexpr const char* kWelcomeTitle = "Welcome to Brenmoor Gestrel v3.1!";

class WelcomeMsg {
public:
    // A line added under the welcome text when the box shows (asked only then); empty adds nothing.
    using Note = std::function<std::string()>;

    // Shows the box when the settings ask for it and returns when it has been dismissed.
    WelcomeMsg(ConfigEditor& editor, platform::Desktop& desktop, Note note = {});

    // Shows the box unconditionally, then switches the setting off and saves the settings file.
    void welcome_message();

    bool show_welcome_msg() const { return _show_welcome_msg; }

private:
    ConfigEditor& _editor;
    platform::Desktop& _desktop;
    Note _note;
    bool _show_welcome_msg;
};

}  // namespace gestrel
