// libFuzzer target over the readers of the data files. The first byte picks the file, the rest is its
// text; each reader must load it or refuse it with one of the program's errors, never crash, hang or
// touch memory it does not own. The other data files are the shipped ones (GESTREL_FUZZ_DATA).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "config/paths.hpp"
#include "gesture_event_handlers/correction_mode.hpp"
#include "gesture_event_handlers/keyboard_loader.hpp"

namespace fs = std::filesystem;
using namespace gestrel;

namespace {

// Each fuzz input replaces one data file in a private folder, runs the reader of that file over
// it, then puts the shipped text back. The order of these names is a contract: an index into the
// array is also the case number in read_with_its_reader, so the two must change together. The
// folder is made on first use and shared by the whole process, while the shipped texts are cached
// from the source folder.
const char* const kFiles[] = {"config.json",          "gestures.json",        "events.json",
                              "mode_controller.json", "in_air_keyboard.json", "correction_data.json"};

// Removes the private copy when the run ends.
struct RemovedAtExit {
    fs::path dir;
    ~RemovedAtExit() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal without throwing, since an
        // exception leaving a destructor would end the process.
        fs::remove_all(dir, ignored);
    }
};

// A private copy of the shipped data files, made the data folder.
const fs::path& data_folder() {
    // Declared before dir because the initialiser below stores the path in it.
    static RemovedAtExit copy;
    static const fs::path dir = [] {
        const char* source = std::getenv("GESTREL_FUZZ_DATA");
        const fs::path from = source ? source : "data";
        // The process id keeps fuzzers running side by side out of each other's files.
        const fs::path to = fs::temp_directory_path() / ("gestrel-data-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(to);
        for (const char* f : kFiles) fs::copy_file(from / f, to / f, fs::copy_options::overwrite_existing);
        set_data_dir(to);
        copy.dir = to;
        return to;
    }();
    return dir;
}

// The temporary stream closes at the end of the statement, so the text is on disk before a reader
// opens the file.
void put(const char* name, const std::string& text) { std::ofstream(data_folder() / name, std::ios::binary) << text; }

std::string shipped(const char* name) {
    static std::string texts[std::size(kFiles)];
    for (std::size_t i = 0; i < std::size(kFiles); ++i) {
        if (std::string(kFiles[i]) != name) continue;
        if (texts[i].empty()) {
            const char* source = std::getenv("GESTREL_FUZZ_DATA");
            // Read from the source folder, not the private copy, which already holds fuzz text by
            // the time this is called.
            std::ifstream in(fs::path(source ? source : "data") / name, std::ios::binary);
            texts[i].assign(std::istreambuf_iterator<char>(in), {});
        }
        return texts[i];
    }
    return {};
}

void read_with_its_reader(std::size_t which) {
    switch (which) {
        case 0: {
            // Drops the settings loaded for an earlier input, so that the editor reads the file
            // just written.
            Config::reset_for_tests();
            ConfigEditor& editor = Config::get_editor();
            (void)editor.get_activated_gesture_names("extremity_triggers");
            (void)editor.get_activated_gestures("body");
            (void)Config::integer("handlers/mouse/smoothing", 1, 1000);
            (void)Config::number("modules/hand/min_detection_confidence", 0, 1);
            (void)JSONEditor::serialise(editor.get_all_data());
            break;
        }
        case 1: {
            GestureEditor editor;
            (void)editor.get_all_primitives();
            break;
        }
        case 2: {
            EventEditor editor;
            for (auto it = editor.get_all_data().begin(); it != editor.get_all_data().end(); ++it) {
                // A copy, so adding the name leaves the editor's document and the running iterator
                // alone.
                Json event = it.value();
                if (event.is_object()) event["name"] = it.key();
                // Caught per event, so one refused event does not keep the later ones from being
                // checked.
                try {
                    (void)EventEditor::validate_event(event);
                } catch (const Error&) {
                }
            }
            break;
        }
        case 3: {
            ModeEditor editor;
            (void)JSONEditor::serialise(editor.get_all_data());
            break;
        }
        case 4: {
            Config::reset_for_tests();
            KeyboardLoader loader;
            break;
        }
        default: {
            Config::reset_for_tests();
            // Set before the mode is built, and only in memory, as nothing here saves it.
            Config::get_editor().update("modules/speech/correction_enabled", Json(true));
            CorrectionMode mode;
            (void)mode.transform_current_phrase("teh quick brown fox");
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no file to pick, and size - 1 below would wrap around.
    if (size == 0) return 0;
    // With six names, a first byte of 8 gives 2, which is events.json.
    const std::size_t which = data[0] % std::size(kFiles);
    const char* name = kFiles[which];
    data_folder();
    put(name, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    try {
        read_with_its_reader(which);
    } catch (const Error&) {
        // refused with a message: fine
    }
    // Also reached after a refusal, so the next input again meets shipped files everywhere but in
    // its own place.
    put(name, shipped(name));
    return 0;
}
