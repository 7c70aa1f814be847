#pragma once
// A modal dialog in a small window of its own: text, an optional one-line entry and a row of
// buttons. Keys: Tab / Left / Right choose a button, Return or space presses it (Return presses
// the first button while the entry has focus), Escape or closing the window cancels. Blocks the
// calling thread; each dialog opens its own display connection.
#include <optional>
#include <string>
#include <vector>

namespace gestrel::platform {

struct DialogSpec {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // at least one
    bool entry = false;
    std::string entry_text;
    int timeout_ms = 0;  // 0: no time-out
};

struct DialogResult {
    std::optional<std::size_t> button;  // index pressed; none when closed, cancelled or timed out
    std::string entry;
    bool timed_out = false;
};

class X11Dialog {
public:
    // Throws RuntimeError when the display cannot be opened.
    static DialogResult run(const std::string& display_name, const DialogSpec& spec);
};

}  // namespace gestrel::platform
