// Records a custom hand gesture from a video into the data folder (see tools/README.md).
#include <filesystem>
#include <iostream>
#include <string>

#include "config/config.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "config/paths.hpp"
#include "customize/customize_gesture_recorder.hpp"
#include "tool_output.hpp"

namespace {

// Collects the command line into one JSON object of parameters, checks that the required ones are
// there, and passes it with a recorder and three editors to record_gesture_from_parameters, whose
// result goes to stdout. A data folder given by option is set before the configuration and the
// editors are created. Bad usage exits with 2, a failure while recording with 1.
constexpr const char* kUsage =
    "usage: record_gesture --video FILE --name NAME --phrase PHRASE --action ACTION\n"
    "                      [--hand Left|Right|Both] [--focus LANDMARK] [--palm-turns] [--data DIR]\n"
    "  ACTION: Double Click, Zoom, Scroll, Point, Up, Down, Right, Left, Delete\n"
    "  defaults: --hand Right, --focus index_tip, the program's data folder\n";

}  // namespace

int main(int argc, char** argv) {
    // Options only overwrite these defaults, so file_path, name, tag and event stay absent until
    // given. "angle" holds the text "True" or "False", not a JSON boolean.
    gestrel::Json params = {{"hand", "Right"}, {"focus", "index_tip"}, {"angle", "False"}, {"event_type", "hand"}};
    std::string data;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i onto the value so the loop does not read it as an option: for "--name wave" at i
        // = 1, i becomes 2 and the loop goes on at 3.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        try {
            // Made absolute against the current directory: clip.mp4 given in /tmp becomes
            // /tmp/clip.mp4.
            if (a == "--video")
                params["file_path"] = std::filesystem::absolute(value()).string();
            else if (a == "--name")
                params["name"] = value();
            else if (a == "--phrase")
                params["tag"] = value();
            else if (a == "--action")
                params["event"] = value();
            else if (a == "--hand")
                params["hand"] = value();
            else if (a == "--focus")
                params["focus"] = value();
            else if (a == "--palm-turns")
                params["angle"] = "True";
            else if (a == "--data")
                data = value();
            else if (a == "--help" || a == "-h") {
                std::cout << kUsage;
                return 0;
            } else {
                throw std::invalid_argument("unknown option " + a);
            }
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n" << kUsage;
            return 2;
        }
    }
    // These are the JSON keys of --video, --name, --phrase and --action. Only presence is tested,
    // so an empty value passes.
    for (const char* key : {"file_path", "name", "tag", "event"}) {
        if (!params.contains(key)) {
            std::cerr << kUsage;
            return 2;
        }
    }
    try {
        // Has to stay ahead of the configuration and editors below; without --data the default
        // folder stays in use.
        if (!data.empty()) gestrel::set_data_dir(std::filesystem::absolute(data));
        gestrel::Config::instance();
        gestrel::GestureEditor gestures;
        gestrel::ModeEditor modes;
        gestrel::EventEditor events;
        gestrel::CustomizeGestureRecorder recorder;
        // Progress goes to stderr, which leaves stdout to the result.
        std::cerr << "[record] reading " << params["file_path"].get<std::string>() << std::endl;
        std::cout << gestrel::record_gesture_from_parameters(params, recorder, gestures, modes, events) << std::endl;
        std::cout << "Say \"" << params["tag"].get<std::string>() << "\" in the mode \"customize\" to arm it."
                  << std::endl;
        return gestrel::tool::output_complete("record_gesture") ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "Record gesture failed: " << e.what() << std::endl;
        return 1;
    }
}
