#pragma once
// The first-run welcome box: shown once, in a modal message box, while "general/show_welcome_msg" is
// true; dismissing it switches the setting off and saves the settings file. A save that fails (a read-only
// or full data folder) is said once and does not stop the start.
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
    // Why the save after the box failed (said on the console when it happened); empty when it did not.
    // The run goes on: the setting stays switched off in memory, and the box shows again at the next
    // start if no later save succeeds.
    const std::string& save_failure() const { return _save_failure; }

private:
    ConfigEditor& _editor;
    platform::Desktop& _desktop;
    Note _note;
    bool _show_welcome_msg;
    std::string _save_failure;
};

}  // namespace gestrel
