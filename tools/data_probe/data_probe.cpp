/*
 * Tries the program on damaged data files and grades what it says about them. make_variants walks
 * a JSON document and yields copies with one change each; run_variant writes one into a temporary
 * copy of the data directory and starts the program on it in a forked child. The child works with
 * a dark camera, a silent microphone, a recording desktop and a headless window, and sends its
 * result as JSON through a pipe. The parent turns that answer, or a timeout, signal or unreadable
 * reply, into an Outcome. judge looks at a single message: whether it names the file and the key,
 * and whether its wording comes from a language runtime or library.
 */
#include "data_probe/data_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>

#include "camera/camera.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/model.hpp"
#include "core/module.hpp"
#include "core/module_registry.hpp"
#include "gestrel_api.hpp"
#include "platform/recording_desktop.hpp"
#include "speech_module/audio_source.hpp"
#include "speech_module/sevra.hpp"
#include "view/headless_window.hpp"
#include "view/view.hpp"
#include "view/view_window.hpp"

namespace gestrel::probe {
namespace {

namespace fs = std::filesystem;

// ---- variants ----

std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "/" + key; }

// One way to alter a value; `what` becomes the description in the Variant that walk builds from
// it.
struct Change {
    std::string what;
    std::optional<Json> value;  // none: the key is removed
};

// One value of each wrong kind, and for numbers the far ends of the double range and a fraction for a whole
// number: values no range of a setting takes and that an int cannot hold.
std::vector<Change> changes_of(const Json& value, bool removable) {
    std::vector<Change> out;
    if (removable) out.push_back({"removed", std::nullopt});
    switch (value.type()) {
        case Json::value_t::boolean: out.push_back({"text \"yes\"", Json("yes")}); break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            out.push_back({"text \"7\"", Json("7")});
            out.push_back({"null", Json(nullptr)});
            out.push_back({"1e308", Json(1e308)});
            out.push_back({"-1e300", Json(-1e300)});
            // 3 becomes 3.9, which a plain cast to int would quietly turn back into 3.
            out.push_back({"fraction", Json(value.get<double>() + 0.9)});
            break;
        case Json::value_t::number_float:
            out.push_back({"text \"0.5\"", Json("0.5")});
            out.push_back({"null", Json(nullptr)});
            out.push_back({"1e308", Json(1e308)});
            out.push_back({"-1e300", Json(-1e300)});
            break;
        case Json::value_t::string:
            out.push_back({"number 12345", Json(12345)});
            out.push_back({"text \"\"", Json("")});
            out.push_back({"text \"qq\"", Json("qq")});
            break;
        case Json::value_t::array:
            out.push_back({"object", Json::object()});
            // Skipped for a list that is empty already, as the variant would equal the original.
            // The empty object below follows the same rule.
            if (!value.empty()) out.push_back({"empty list", Json::array()});
            break;
        case Json::value_t::object:
            out.push_back({"list", Json::array()});
            if (!value.empty()) out.push_back({"empty object", Json::object()});
            break;
        case Json::value_t::null: out.push_back({"text \"x\"", Json("x")}); break;
        default: break;
    }
    return out;
}

// Adds the variants of the value at `pointer`, then goes into its members, so a container's own
// variants come before those of its children. Each variant holds a full copy of the document with
// one change in it. `pointer` addresses the value inside that copy; `path` is the same place as
// plain text, without a leading slash, for reports and for judge.
void walk(const std::string& file, const Json& document, Json::json_pointer pointer, const std::string& path,
          bool removable, std::vector<Variant>& out) {
    const Json& value = document.at(pointer);
    for (const Change& change : changes_of(value, removable)) {
        Json changed = document;
        if (!change.value) {
            // Needs a value that has a parent. The root has none, which is why make_variants
            // passes false for `removable`.
            Json& parent = changed.at(pointer.parent_pointer());
            if (parent.is_object()) {
                parent.erase(pointer.back());
            } else {
                // The pointer's last part is text, such as "2", while erasing from a list takes a
                // number. The items after it move down by one.
                parent.erase(static_cast<std::size_t>(std::stoul(pointer.back())));
            }
        } else {
            // With the root's empty pointer this replaces the whole document.
            changed.at(pointer) = *change.value;
        }
        out.push_back(Variant{file, path, change.what, std::move(changed)});
    }
    if (value.is_object()) {
        for (const auto& [key, child] : value.items()) walk(file, document, pointer / key, join(path, key), true, out);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Items are removed only from lists of up to four, which keeps the number of runs
            // down: a list of 4 gives four removals, a list of 5 none. The items of a longer list
            // still get their wrong-kind variants.
            walk(file, document, pointer / i, join(path, std::to_string(i)), value.size() <= 4, out);
        }
    }
}

// ---- the child ----

// A camera that shows a dark, empty room.
class DarkRoom : public CaptureDevice {
public:
    bool is_open() const override { return true; }
    void set_frame_size(int width, int height) override {
        _width = width;
        _height = height;
    }
    bool read(cv::Mat& frame) override {
        // Holds a reading loop to at most about 200 frames a second, so it does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A new Mat for each frame: pixels handed out earlier are not written over while someone
        // still holds them.
        frame = cv::Mat(_height, _width, CV_8UC3, cv::Scalar(20, 20, 20));
        return true;
    }
    void release() override {}

private:
    int _width = 640;
    int _height = 480;
};

// Opens and closes like a real source but drops the callback, so no sound is ever delivered.
class SilentMicrophone : public speech::AudioSource {
public:
    int default_sample_rate() override { return 16000; }
    void open(int, int, Callback) override { _open = true; }
    void close() override { _open = false; }
    bool is_open() const override { return _open; }

private:
    bool _open = false;
};

// Reports no primitive and no landmark whatever it is given, so nothing is ever recognised through
// it.
class NoPosition : public Position {
public:
    NoPosition(const LandmarkMapPtr&, const NameSet*) {}
    PrimitiveState get_primitive(const std::string&) const override { return std::nullopt; }
    std::optional<Coordinates> get_landmark(const std::string&) const override { return std::nullopt; }
    const NameSet& get_primitives_names() const override { return _names; }

private:
    NameSet _names;
};

class NoDetector : public LandmarkDetector {
public:
    void get_raw_data(RawData&, cv::Mat&) override {}
};

// The class description is built on the first call and shared from then on; each StubModule is
// constructed with a reference to this one instance.
ModuleClass& stub_module_class() {
    static ModuleClass instance([] {
        ModuleClass::Attributes a;
        a.name = "StubModule";
        a.position_class = position_class<NoPosition>();
        a.landmark_detector_class = [] { return std::make_unique<NoDetector>(); };
        return a;
    }());
    return instance;
}

// child_run registers this under five module names when options.stub_modules is set.
class StubModule : public Module {
public:
    StubModule() : Module(stub_module_class()) {}
};

std::unique_ptr<View> hidden_view(bool hidden) {
    auto script = std::make_shared<HeadlessWindow::Script>();
    // Nothing here reads the recorded calls, so they are not collected.
    script->record_calls = false;
    View::Services services;
    services.window = std::make_unique<HeadlessWindow>(script);
    return std::make_unique<View>(true, hidden, std::move(services));
}

// The refusal line the mode controller says on the console for `mode`, or "".
std::string refusal_of(const std::string& console, const std::string& mode) {
    const std::string start = "Mode " + mode + " could not be started";
    std::istringstream lines(console);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        // Matches at the start of a line only, and does not stop at a hit: the last refusal of the
        // mode is returned.
        if (line.rfind(start, 0) == 0) found = line;
    }
    return found;
}

// The mode the modes file of `data` says to start in, if it says one.
std::optional<std::string> saved_mode(const fs::path& data) {
    std::ifstream in(data / "mode_controller.json");
    // Parsing with exceptions off: a missing or broken file gives a discarded value, which is no
    // object, so the answer is "none" and not an exception.
    const Json modes = Json::parse(in, nullptr, false);
    if (!modes.is_object() || !modes.contains("current_mode") || !modes["current_mode"].is_string()) return {};
    return modes["current_mode"].get<std::string>();
}

// Runs the program once in this process: load, start, some frames in each wanted mode, stop. It
// belongs in a forked child, because it changes the console streams, the data directory and
// several factories for the whole process and does not put them back. The result begins as
// "accepted"; a refusal or failure replaces it and adds a message, while what did load stays
// listed.
Json child_run(const fs::path& data, const RunOptions& options) {
    Json result{{"result", "accepted"},
                {"stage", ""},
                {"messages", Json::array()},
                {"modes_loaded", Json::array()},
                {"gestures_of_mode", Json::object()}};
    // All three streams go into one buffer, because refusals are read back from the console text
    // by refusal_of.
    std::ostringstream console;
    std::cout.rdbuf(console.rdbuf());
    std::clog.rdbuf(console.rdbuf());
    std::cerr.rdbuf(console.rdbuf());
    auto refuse = [&](const std::string& result_kind, const std::string& stage, const std::string& message) {
        result["result"] = result_kind;
        result["stage"] = stage;
        result["messages"].push_back(message);
    };
    // The directory and the replaced devices have to be in place before load_system, so that the
    // load already meets the damaged copy and no real camera, microphone or desktop.
    set_data_dir(data);
    platform::set_desktop(std::make_shared<platform::RecordingDesktop>());
    Camera::set_instance_factory([] {
        return std::make_unique<Camera>([](int) { return std::make_unique<DarkRoom>(); }, Config::get_editor());
    });
    speech::SpeechBackends backends = speech::Sevra::default_backends();
    // Only the audio source is exchanged; the other speech backends keep their defaults.
    backends.audio = [] { return std::make_unique<SilentMicrophone>(); };
    speech::Sevra::set_backends(backends);
    GestrelAPI::Parts parts;
    parts.view = hidden_view;
    try {
        load_system(std::move(parts));
    } catch (const std::exception& e) {
        refuse("refused", "load", e.what());
        return result;
    }
    if (options.stub_modules) {
        for (const char* name : {"hand", "head", "eye", "body", "speech"}) {
            ModuleRegistry::register_module(
                name, [] { return std::make_shared<StubModule>(); }, nullptr);
        }
    }
    GestrelAPI::hide_view();
    try {
        GestrelAPI::start();
    } catch (const std::exception& e) {
        refuse("refused", "start", e.what());
        // What was started is still stopped, but an error from that is dropped, so the reason the
        // start failed remains the one message reported.
        try {
            GestrelAPI::_stop();
        } catch (const std::exception&) {
        }
        return result;
    }
    auto note_gestures = [&](const std::string& mode) {
        Json names = Json::array();
        // Without a model the list stays empty, yet the mode is still noted as loaded.
        if (Model* model = GestrelAPI::model()) {
            for (const auto& [gesture, module] : model->get_gesture_to_module()) names.push_back(gesture);
        }
        result["gestures_of_mode"][mode] = names;
        result["modes_loaded"].push_back(mode);
    };
    // A saved mode that cannot start is left for hand_mouse, and the start says why: a refusal too.
    if (std::optional<std::string> saved = saved_mode(data); saved && GestrelAPI::active_mode() != saved) {
        const std::string line = refusal_of(console.str(), *saved);
        result["result"] = "refused";
        result["stage"] = "start";
        result["messages"].push_back(line.empty() ? "(no refusal said for mode " + *saved + ")" : line);
    }
    if (auto mode = GestrelAPI::active_mode()) note_gestures(*mode);
    for (const std::string& mode : options.modes) {
        try {
            // Marks where the console text ends before the switch, so that a refusal said by this
            // switch can be told from an older one.
            const std::size_t said = console.str().size();
            GestrelAPI::change_mode(mode);
            // Runs at least one frame even if frames_per_mode is 0 or less, and ends early once
            // the system stops. The active mode is compared after these frames, not right after
            // the switch.
            for (int i = 0; i < std::max(1, options.frames_per_mode) && GestrelAPI::is_active(); ++i) GestrelAPI::run();
            if (GestrelAPI::active_mode() == mode) {
                note_gestures(mode);
            } else {
                // A mode that cannot be made is said once, at the start; later switches stay quiet.
                std::string line = refusal_of(console.str().substr(said), mode);
                if (line.empty()) line = refusal_of(console.str().substr(0, said), mode);
                result["result"] = "refused";
                // The first refusal sets the stage and later ones only add messages: if modes a
                // and b are both refused, the stage is "mode a" and there are two messages.
                if (result["stage"].get<std::string>().empty()) result["stage"] = "mode " + mode;
                result["messages"].push_back(line.empty() ? "(no refusal said for mode " + mode + ")" : line);
            }
        } catch (const std::exception& e) {
            refuse("failed", "frame in " + mode, e.what());
            break;
        }
        if (!GestrelAPI::is_active()) {
            refuse("failed", "frame in " + mode, "the system stopped");
            break;
        }
    }
    try {
        GestrelAPI::_stop();
    } catch (const std::exception& e) {
        // Overwrites what was found before: even an accepted run counts as failed if it cannot
        // stop.
        refuse("failed", "stop", e.what());
    }
    return result;
}

// write may take fewer bytes than it was given, so the loop goes on from where the last call
// ended. An interrupted call is repeated; another error gives false, with part of the text perhaps
// already sent.
bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A missing result counts as "crashed", so an incomplete answer cannot pass as accepted. A field
// of the wrong type throws, which run_in_child catches and reports as no result.
Outcome outcome_of(const Json& j) {
    Outcome o;
    o.result = j.value("result", "crashed");
    o.stage = j.value("stage", "");
    const Json messages = j.value("messages", Json::array());
    const Json modes = j.value("modes_loaded", Json::array());
    // Kept in a variable because items() only refers to its object; a temporary would be gone
    // before the loop below reads it.
    const Json gestures = j.value("gestures_of_mode", Json::object());
    for (const Json& m : messages) o.messages.push_back(m.get<std::string>());
    for (const Json& m : modes) o.modes_loaded.insert(m.get<std::string>());
    for (const auto& [mode, names] : gestures.items()) {
        // A mode without gestures gets no entry in the map, as the entry is made by the first
        // insert. modes_loaded still has the mode.
        for (const Json& n : names) o.gestures_of_mode[mode].insert(n.get<std::string>());
    }
    return o;
}

// ---- judging ----

bool is_index(const std::string& segment) {
    // Judges by the digits alone: "12" is an index, "" and "-1" are not, and an object's key made
    // of digits counts as one too.
    return !segment.empty() && segment.find_first_not_of("0123456789") == std::string::npos;
}

// The cast is needed because isalnum is undefined for negative values, which bytes of non-ASCII
// text have where char is signed.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

// `key` occurs in `text` as a whole key path, or as the start of a key path below it (with `below`): not
// inside a longer name or path.
bool names_path(const std::string& text, const std::string& key, bool below = false) {
    // Every occurrence is tried, as the first may lie inside a longer name: for "hand" in
    // "left_hand and hand", the one at 5 fails because of the underscore before it and the one at
    // 14 matches.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::size_t end = at + key.size();
        const bool left_ok = at == 0 || (!is_word_char(text[at - 1]) && text[at - 1] != '/');
        // With `below`, "a/b" is found in "a/b/c"; without it the slash rules that out. "a/bc"
        // matches in neither case.
        const bool right_ok = end == text.size() || (!is_word_char(text[end]) && (text[end] != '/' || below));
        if (left_ok && right_ok) return true;
    }
    return false;
}

}  // namespace

// The files the probe knows about; judge searches messages for these names to see whether another
// file is blamed.
const std::vector<std::string>& data_file_names() {
    static const std::vector<std::string> names{"config.json",         "mode_controller.json", "events.json",
                                                "gestures.json",       "in_air_keyboard.json", "speakers_data.json",
                                                "correction_data.json"};
    return names;
}

// The document {"a": 1} gives eight variants: a list and an empty object in place of the root, and
// for "a" its removal, the text "7", null, 1e308, -1e300 and 1.9.
std::vector<Variant> make_variants(const std::string& file, const Json& document) {
    std::vector<Variant> out;
    walk(file, document, Json::json_pointer(), "", false, out);
    return out;
}

// Forks, runs child_run in the child and collects its answer until the pipe ends or the time is
// up. Once the fork has succeeded, the child is always waited for, so no zombie is left. Failures
// of the probe itself come back as "crashed" with the stage "pipe" or "fork".
Outcome run_in_child(const fs::path& data, const RunOptions& options) {
    int pipe_fds[2];
    // O_CLOEXEC keeps the pipe out of programs the child may start. One that outlived the child
    // would hold the write end open and delay the end of the answer.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Outcome{"crashed", "pipe", {"cannot make a pipe"}, {}, {}};
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return Outcome{"crashed", "fork", {"cannot fork"}, {}, {}};
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        // child_run redirects only the C++ streams; this also silences code that writes to
        // descriptors 1 and 2 directly.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        std::string text;
        try {
            // A message can quote bytes that are not valid UTF-8. dump would throw on them by
            // default; here they are replaced, so the rest of the result survives.
            text = child_run(data, options).dump(-1, ' ', false, Json::error_handler_t::replace);
        } catch (const std::exception& e) {
            text = Json{{"result", "crashed"}, {"stage", "probe"}, {"messages", {e.what()}}}.dump();
        }
        write_all(pipe_fds[1], text);
        ::close(pipe_fds[1]);
        ::_exit(0);  // threads the program left running end with the process
    }
    ::close(pipe_fds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    bool timed_out = false;
    for (;;) {
        // Worked out anew in each round, so interruptions and partial reads do not lengthen the
        // wait: with a limit of 30 s and 12 s gone, poll gets 18000 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // When poll runs out of time it returns 0, and the next round finds nothing left and sets
        // timed_out.
        if (ready <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // 0 is the end of the answer, seen once no write end is open. That is why the parent
        // closes its own right after the fork; otherwise each run would last until the deadline.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // Has to come before waitpid, which would wait without limit for a child that hangs.
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Asked before the signal, because a child killed for lateness also ends by a signal and would
    // be reported as crashed.
    if (timed_out)
        return Outcome{"timeout", "", {"no answer in " + std::to_string(options.timeout_seconds) + " s"}, {}, {}};
    if (WIFSIGNALED(status)) {
        return Outcome{"crashed", "", {std::string("signal ") + strsignal(WTERMSIG(status))}, {}, {}};
    }
    try {
        // An empty or cut-off answer does not parse and ends in the handler below, with the exit
        // status as the only clue.
        return outcome_of(Json::parse(text));
    } catch (const std::exception&) {
        return Outcome{
            "crashed", "", {"no result from the child (status " + std::to_string(WEXITSTATUS(status)) + ")"}, {}, {}};
    }
}

// Files are copied, so a run can rewrite them without changing the originals. Directories are only
// linked, which is quick, but a write through such a link reaches the original directory.
// "logging" is not linked, so logs do not go there by that way.
DataCopy::DataCopy(const fs::path& from) {
    std::random_device rd;
    _path = fs::temp_directory_path() / ("gestrel-probe-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(_path);
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path name = entry.path().filename();
        if (entry.is_directory()) {
            // The link needs an absolute target: a relative one would be resolved from the
            // temporary directory.
            if (name != "logging") fs::create_directory_symlink(fs::canonical(entry.path()), _path / name);
        } else {
            fs::copy(entry.path(), _path / name);
        }
    }
}

DataCopy::~DataCopy() {
    std::error_code ec;
    // Deletes the links themselves and does not follow them, so the linked directories keep their
    // contents. The error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(_path, ec);
}

// The first wanted mode is written into the modes file, so the program starts in it, and is taken
// off the list: modes a and b mean a start in a and one switch to b. If the modes file is itself
// the variant, it must stay as damaged, and all the modes are reached by switching. `options` is a
// copy, so the caller's list is unchanged.
Outcome run_variant(const fs::path& data, const Variant& variant, RunOptions options) {
    DataCopy copy(data);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the child reads it.
    std::ofstream(copy.path() / variant.file) << variant.document.dump(4) << "\n";
    if (!options.modes.empty() && variant.file != "mode_controller.json") {
        Json modes;
        {
            // The inner block closes this reader before the same file is opened for writing.
            std::ifstream in(copy.path() / "mode_controller.json");
            modes = Json::parse(in);
        }
        modes["current_mode"] = options.modes.front();
        std::ofstream(copy.path() / "mode_controller.json") << modes.dump(4) << "\n";
        options.modes.erase(options.modes.begin());
    }
    return run_in_child(copy.path(), options);
}

// Returns the piece of the message that matched, or "" if none did: "x is not iterable" gives "is
// not iterable". The patterns are tried in list order, so the first in the list wins and not the
// earliest in the text. They are compiled once, on the first call.
std::string foreign_wording(const std::string& message) {
    static const std::vector<std::pair<std::regex, std::string>> patterns = [] {
        std::vector<std::pair<std::regex, std::string>> p;
        for (const char* text : {
                 R"(\w\(\) takes)",                  // "f() takes 2 positional arguments"
                 R"(\w\(\):? got an unexpected)",    // keyword arguments
                 R"(\w\(\) missing \d* ?required)",  // "f() missing required argument"
                 R"(\w\(\): argument)",              // "f(): argument 'x' must be"
                 R"(argument after \*\*)",           // "argument after ** must be a mapping"
                 R"(\bset\(\))",                     // the empty set's repr
                 R"(\{'[^']*'(, '[^']*')*\})",       // a set's or dict's repr
                 R"(unhashable type)",
                 R"(is not subscriptable)",
                 R"(indices must be integers)",
                 R"(is not iterable)",
                 R"(does(n't| not) support item)",
                 R"(\bNoneType\b)",
                 R"(\b(of type|not) '?(str|int|float|dict|list|tuple|bool)'?\b)",
                 R"('(str|int|float|dict|list|tuple|set)' object)",
                 R"(could not convert string to)",
                 R"(malformed node or string)",
                 R"(is not JSON serializable)",
                 R"(must be of type dict)",
                 R"(\[json\.exception)",
                 R"(type must be \w+, but is)",
                 R"(cannot use operator\[\])",
                 R"(\bkey '[^']*' not found)",
                 R"(std::|basic_string|_M_range_check|map::at|stoi|stod|bad_any_cast|bad_optional_access)",
                 R"(bad_function_call|vector::)",
                 R"(\b(KeyError|TypeError|ValueError|RuntimeError)\b)",
                 R"((^|: )'[^']+': )",  // a key error's repr: "'name': ..."
                 R"(get_handler_func)",
             }) {
            p.emplace_back(std::regex(text), text);
        }
        return p;
    }();
    for (const auto& [re, text] : patterns) {
        std::smatch m;
        if (std::regex_search(message, m, re)) return m.str();
    }
    return "";
}

// Grades one message against the change that was made. The three findings on place and the one on
// wording are independent, so a message can name the right key and still be foreign.
Verdict judge(const Variant& variant, const std::string& message) {
    Verdict v;
    v.names_file = message.find(variant.file) != std::string::npos;
    for (const std::string& other : data_file_names()) {
        // Naming another file counts as wrong only if the right one is not named as well.
        // names_file must therefore be settled before this loop.
        if (other != variant.file && message.find(other) != std::string::npos) v.wrong_file = !v.names_file;
    }
    // The key path or one below it (the member an emptied object lacks), or the list it is an item of, or
    // its parent's key path and its own name in quotes.
    std::string key = variant.key_path;
    if (key.empty()) {
        v.names_key = true;  // the whole document: the file is the place
    } else {
        // For "a/list/2" the first round accepts "a/list/2" and paths below it. The index is then
        // cut off and "a/list" is accepted, but only as a whole, or "a/list/5" would pass for item
        // 2. It ends there, since "list" is no index.
        for (bool below = true;; below = false) {
            if (names_path(message, key, below)) {
                v.names_key = true;
                break;
            }
            const std::size_t slash = key.rfind('/');
            if (slash == std::string::npos || !is_index(key.substr(slash + 1))) break;
            key.erase(slash);
        }
        const std::size_t slash = variant.key_path.rfind('/');
        if (!v.names_key && slash != std::string::npos) {
            // For "a/b" this accepts a message such as: a: "b" is missing. Both parts are
            // required, and a key at the top level has no parent path to name, so it is left out.
            v.names_key = names_path(message, variant.key_path.substr(0, slash)) &&
                          message.find("\"" + variant.key_path.substr(slash + 1) + "\"") != std::string::npos;
        }
    }
    v.foreign = foreign_wording(message);
    return v;
}

}  // namespace gestrel::probe
