#pragma once
// Starts programs without a shell: the argument vector reaches the program unchanged, so no text
// of it can change what runs. Children are reaped on a detached thread; nothing waits for them.
#include <optional>
#include <string>
#include <vector>

namespace gestrel::platform {

class ProcessLauncher {
public:
    // Finds `program`: a name with a slash is taken relative to working_dir; a bare name is looked
    // for in working_dir, then on PATH. None when no executable file is found.
    static std::optional<std::string> resolve(const std::string& program, const std::string& working_dir);
    // Starts argv (argv[0] resolved as above) in working_dir; false when it could not be started.
    static bool start(const std::vector<std::string>& argv, const std::string& working_dir);
    // Whether `target` is an address ("https://...", "mailto:...") rather than a file path.
    static bool is_address(const std::string& target);
    // Opens a file or an address with the desktop's default program ("xdg-open"). Waits up to 1.5 s
    // for the opener's answer. Throws FileNotFoundError for a missing file, RuntimeError when the
    // opener cannot be started or ends with a failure (e.g. no program for that kind of file).
    static void open(const std::string& target);
};

}  // namespace gestrel::platform
