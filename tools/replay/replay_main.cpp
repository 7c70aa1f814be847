// Runs the real start-up, facade and main loop on a recorded video or image folder, with the recording
// desktop, and prints one JSON line per frame and a summary with stage timings (see tools/README.md).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "body_module/body_landmark_detector.hpp"
#include "body_module/extremity_trigger_calibration.hpp"
#include "camera/camera.hpp"
#include "config/config.hpp"
#include "config/json.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/paths.hpp"
#include "config/regular_file.hpp"
#include "core/clock.hpp"
#include "core/model.hpp"
#include "core/stage_times.hpp"
#include "eye_module/eye_calibration.hpp"
#include "eye_module/eye_module.hpp"
#include "gestrel_api.hpp"
#include "gesture_event_handlers/game_input_senders.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "hand_module/hand_landmark_detector.hpp"
#include "hand_module/hand_position.hpp"
#include "nn/thread_pool.hpp"
#include "platform/recording_desktop.hpp"
#include "platform/x11_desktop.hpp"
#include "replay/replay_capture.hpp"
#include "speech_module/sevra.hpp"
#include "speech_module/wav_stream.hpp"
#include "stop_signals.hpp"
#include "tool_output.hpp"
#include "view/headless_window.hpp"
#include "view/view.hpp"
#include "view/view_window.hpp"

namespace fs = std::filesystem;
using gestrel::GestrelAPI;
using gestrel::Json;
using gestrel::replay::ReplaySource;

namespace {

const char* kUsage =
    "usage: replay (--video FILE | --images DIR) [--data DIR] [--mode NAME] [--realtime] [--fps N]\n"
    "              [--view hidden|headless|window] [--max-frames N] [--no-frames] [--frame-stages]\n"
    "              [--desktop recording|x11]\n"
    "              [--welcome] [--audio FILE.wav] [--loop N] [--lead-in SECONDS] [--no-game-controller]\n";

struct Options {
    fs::path source;
    fs::path data = gestrel::data_dir();  // "data" in the harness's own folder
    std::string mode;
    bool realtime = false;
    double fps = 30.0;
    bool fps_given = false;
    std::string view = "hidden";
    long max_frames = -1;
    bool frame_lines = true;
    bool frame_stages = false;  // every frame's stages in the summary
    std::string desktop = "recording";
    bool welcome = false;  // show the first-run box when the settings ask for it
    fs::path audio;
    int plays = 1;                // --loop: the recording played this many times
    double lead_in = 0.0;         // --lead-in: seconds of a dark, empty room before the recording
    bool game_controller = true;  // --no-game-controller: the recording desktop has none
};

// --mode names a mode of the data folder's modes file; one it lacks is the command line's fault. A modes
// file that cannot be read is left to the program's load, which names it.
void check_mode(const fs::path& data, const std::string& mode) {
    Json modes;
    try {
        const fs::path file = data / "mode_controller.json";
        modes = gestrel::JSONEditor::parse_document(gestrel::JSONEditor::read_document_text(file), file);
    } catch (const std::exception&) {
        return;
    }
    if (!modes.is_object() || !modes.contains("modes") || !modes["modes"].is_object()) return;
    if (modes["modes"].contains(mode)) return;
    std::string known;
    for (const auto& [name, events] : modes["modes"].items()) known += (known.empty() ? "" : ", ") + name;
    throw std::invalid_argument("--mode \"" + mode + "\" is not a mode of " + (data / "mode_controller.json").string() +
                                "; its modes are: " + known);
}

// An option's number: the whole text read as a number (a whole one when `whole`) from lo to hi, else an
// error naming the option, what it allows and what was given.
double option_number(const std::string& option, const std::string& text, double lo, double hi, bool whole,
                     const std::string& allowed) {
    double v = 0;
    std::size_t used = 0;
    bool read = false;
    try {
        v = std::stod(text, &used);
        read = used == text.size() && !text.empty() && text.find_first_of(" \t\n") == std::string::npos;
    } catch (const std::exception&) {
    }
    if (!read || !(v >= lo && v <= hi) || (whole && v != static_cast<double>(static_cast<long long>(v))))
        throw std::invalid_argument(option + " must be " + allowed + ", got \"" + text + "\"");
    return v;
}

// A file named on the command line is read as the program reads its files: a regular file only, so that
// a FIFO (which would wait for a writer) or a device is refused before anything waits. A missing file and a
// folder are left to their readers, which name them.
void check_input_file(const std::string& option, const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return;
    throw std::invalid_argument(option + " " + file.string() + ": it is " + gestrel::file_kind_of_mode(st.st_mode) +
                                ", not a regular file");
}

Options parse(int argc, char** argv) {
    Options o;
    std::string source_option;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--video" || a == "--images") {
            o.source = value();
            source_option = a;
        } else if (a == "--data")
            o.data = value();
        else if (a == "--mode")
            o.mode = value();
        else if (a == "--realtime")
            o.realtime = true;
        else if (a == "--fps") {
            const std::string text = value();
            const std::string allowed = "a number of frames per second above 0, at most 1000";
            o.fps = option_number(a, text, 0.0, 1000.0, false, allowed);
            o.fps_given = true;
            if (!(o.fps > 0.0)) throw std::invalid_argument("--fps must be " + allowed + ", got \"" + text + "\"");
        } else if (a == "--view")
            o.view = value();
        else if (a == "--max-frames")
            o.max_frames = static_cast<long>(option_number(a, value(), 0, 1e12, true, "a whole number from 0 to 1e12"));
        else if (a == "--no-frames")
            o.frame_lines = false;
        else if (a == "--frame-stages")
            o.frame_stages = true;
        else if (a == "--desktop")
            o.desktop = value();
        else if (a == "--welcome")
            o.welcome = true;
        else if (a == "--audio")
            o.audio = value();
        else if (a == "--loop") {
            o.plays = static_cast<int>(option_number(a, value(), 1, 100000, true, "a whole number from 1 to 100000"));
        } else if (a == "--lead-in") {
            o.lead_in = option_number(a, value(), 0.0, 3600.0, false, "a number of seconds from 0 to 3600");
        } else if (a == "--no-game-controller")
            o.game_controller = false;
        else
            throw std::invalid_argument("unknown option " + a);
    }
    if (o.source.empty()) throw std::invalid_argument("no --video or --images given");
    if (o.view != "hidden" && o.view != "headless" && o.view != "window")
        throw std::invalid_argument("--view must be hidden, headless or window, got \"" + o.view + "\"");
    if (o.desktop != "recording" && o.desktop != "x11")
        throw std::invalid_argument("--desktop must be recording or x11, got \"" + o.desktop + "\"");
    check_input_file(source_option, o.source);
    if (!o.audio.empty()) check_input_file("--audio", o.audio);
    if (!o.mode.empty()) check_mode(o.data, o.mode);
    if (!o.game_controller && o.desktop != "recording")
        throw std::invalid_argument("--no-game-controller needs the recording desktop");
    return o;
}

// The user's --data folder in place of the private copy in a text: messages name the folder the user gave.
std::string as_user_path(std::string text, const std::string& copy, const std::string& user) {
    if (copy.empty()) return text;
    for (std::size_t at = text.find(copy); at != std::string::npos; at = text.find(copy, at + user.size()))
        text.replace(at, copy.size(), user);
    return text;
}

void fill_data_copy(const fs::path& from, const fs::path& to, const std::string& mode, bool welcome, bool speech);

// A private copy of the data folder, so a replay never changes the user's settings or modes. A copy that
// fails half-way is removed.
fs::path copy_data(const fs::path& from, const std::string& mode, bool welcome, bool speech) {
    if (!fs::is_directory(from)) throw std::invalid_argument("no data folder at " + from.string());
    std::random_device rd;
    const fs::path to = fs::temp_directory_path() / ("gestrel-replay-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(to);
    gestrel::remove_on_forced_stop(to);  // a second stop signal ends the replay at once: the copy goes too
    try {
        fill_data_copy(from, to, mode, welcome, speech);
    } catch (const std::exception& e) {
        std::error_code ec;
        fs::remove_all(to, ec);
        // Each message names the file it is about: a read the user's file, a write the private copy's.
        throw std::runtime_error("cannot copy the data folder " + from.string() + " to " + to.string() + ": " +
                                 e.what());
    }
    return to;
}

// A data file read as the program reads it (a key given twice refused, time linear in its size).
Json read_document(const fs::path& file) {
    return gestrel::JSONEditor::parse_document(gestrel::JSONEditor::read_document_text(file), file);
}

// The same, or null when it cannot be read.
Json read_document_or_null(const fs::path& file) {
    try {
        return read_document(file);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A file of the copy, rewritten; a write that fails (a full disk, a file-size limit) is an error.
void write_copy(const fs::path& file, const Json& document) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << document.dump(4);
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
}

// A file's bytes into a new file, with the reason of a failed write (the library's copy reports a write
// cut short by a file-size limit as an input/output error).
// Only a regular file is copied, and only the size it had when opened: a FIFO in the data folder is refused
// at once (no wait for a writer), a link to a device too (no copy without end). Only the parts that hold
// data are written: a hole stays a hole, so a sparse file costs the copy what it holds.
void copy_file_bytes(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot read " + from.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        ::close(in);
        throw std::runtime_error("cannot read " + from.string() + ": " + std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        throw std::runtime_error("cannot copy " + from.string() + ": it is " + gestrel::file_kind_of_mode(st.st_mode) +
                                 ", not a regular file");
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    const mode_t mode = st.st_mode & 07777;  // a read-only file stays one
    off_t left = st.st_size;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        throw std::runtime_error("cannot write " + to.string() + ": " + std::strerror(err));
    }
    std::vector<char> buffer(1 << 16);
    std::string failed;
    off_t at = 0;               // where the next read starts, in both files
    off_t length = st.st_size;  // of the copy: shorter only when the file got shorter while it was read
    for (;;) {
        if (left > 0) {
            // The next part with data; none left (ENXIO): the rest is a hole.
            const off_t data = ::lseek(in, at, SEEK_DATA);
            if (data < 0) {
                if (errno != ENXIO) failed = "cannot read " + from.string() + ": " + std::strerror(errno);
                break;
            }
            if (data > at) {
                left -= std::min<off_t>(left, data - at);
                at = data;
                if (left <= 0) break;
            }
        }
        const ssize_t n = left > 0 ? ::pread(in, buffer.data(), std::min<std::size_t>(buffer.size(), left), at) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = "cannot read " + from.string() + ": " + std::strerror(errno);
        if (n == 0 && left > 0) length = at;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n && failed.empty();) {
            const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) failed = "cannot write " + to.string() + ": " + std::strerror(errno);
            done += std::max<ssize_t>(w, 0);
        }
        left -= n;
        at += n;
        if (!failed.empty()) break;
    }
    // The copy is as long as the file was, holes at its end included.
    if (failed.empty() && ::ftruncate(out, length) != 0)
        failed = "cannot write " + to.string() + ": " + std::strerror(errno);
    ::close(in);
    if (::close(out) != 0 && failed.empty()) failed = "cannot write " + to.string() + ": " + std::strerror(errno);
    if (!failed.empty()) throw std::runtime_error(failed);
}

// A folder's content, links followed, as the program would read it.
void copy_tree(const fs::path& from, const fs::path& to) {
    if (!fs::is_directory(from)) return copy_file_bytes(from, to);
    fs::create_directory(to, from);
    for (const auto& entry : fs::directory_iterator(from)) copy_tree(entry.path(), to / entry.path().filename());
}

// Changes one data file of the copy, read from the user's folder (so that what is wrong in it is said of
// the user's file). A file that is no regular file or holds no object is left as it is: the program's own
// load then refuses it, in its own words, naming the file and the key path.
template <class Change>
void edit_copy(const fs::path& from, const fs::path& to, const std::string& name, Change&& change) {
    std::error_code ec;
    if (!fs::is_regular_file(from / name, ec)) return;
    Json document = read_document(from / name);
    if (!document.is_object()) return;
    change(document);
    write_copy(to / name, document);
}

void fill_data_copy(const fs::path& from, const fs::path& to, const std::string& mode, bool welcome, bool speech) {
    // Only what the program reads or writes there: its data files, the help and the recorded custom
    // gestures; the models are read through a link, and the log folder starts empty. Anything else the
    // folder holds (a recording, say) is not copied.
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path name = entry.path().filename();
        if (name == "ml_models") {
            fs::create_directory_symlink(fs::canonical(entry.path()), to / "ml_models");
        } else if (name == "logging") {
            fs::create_directory(to / name);
        } else if (name.extension() == ".json" || name == "help" || name == "customize_gestures") {
            copy_tree(entry.path(), to / name);
        }
    }
    if (!mode.empty()) {
        edit_copy(from, to, "mode_controller.json", [&](Json& modes) { modes["current_mode"] = mode; });
    }
    if (!welcome || speech) {
        // The first-run box would wait for a click on a real display; the recording's audio is heard
        // whatever the settings say.
        edit_copy(from, to, "config.json", [&](Json& config) {
            if (!welcome && config.contains("general") && config["general"].is_object())
                config["general"]["show_welcome_msg"] = false;
            if (speech && config.contains("modules") && config["modules"].is_object() &&
                config["modules"].contains("speech") && config["modules"]["speech"].is_object())
                config["modules"]["speech"]["enabled"] = true;
        });
    }
}

// User and system CPU time of the whole process so far.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// User and system CPU time of each living thread so far, by thread name (threads of one name summed),
// from /proc (in clock ticks, 10 ms).
std::map<std::string, double> thread_cpu_seconds() {
    std::map<std::string, double> out;
    static const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // pid (comm) state ppid ... utime is the 14th field, stime the 15th; comm may hold spaces.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[line.substr(open + 1, close - open - 1)] += (utime + stime) * tick;
    }
    return out;
}

// Page faults and context switches of the whole process so far.
// With the model runtime pools' totals.
struct ProcessCounts {
    long minor_faults = 0, major_faults = 0, voluntary_switches = 0, involuntary_switches = 0;
    gestrel::nn::ThreadPoolTotals pools;
};

ProcessCounts process_counts() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {u.ru_minflt, u.ru_majflt, u.ru_nvcsw, u.ru_nivcsw, gestrel::nn::thread_pool_totals()};
}

Json stats(std::vector<double> v);

// Per frame after the first: the time of each stage of the model (zero on frames it did not run on),
// and what the process met meanwhile; with what the slowest frames (model time at or above its p95)
// spent against the others, on average.
class FrameStages {
public:
    void add(double model_ms, const std::vector<std::pair<std::string, double>>& stages, const ProcessCounts& counts) {
        for (auto& [name, column] : _columns) column.resize(_model_ms.size() + 1, 0.0);
        for (const auto& [name, ms] : stages) _column(name)[_model_ms.size()] += ms;
        const auto add_count = [&](const char* name, long value) {
            _column(name)[_model_ms.size()] += static_cast<double>(value);
        };
        add_count("minor page faults", counts.minor_faults - _last.minor_faults);
        add_count("major page faults", counts.major_faults - _last.major_faults);
        add_count("voluntary context switches", counts.voluntary_switches - _last.voluntary_switches);
        add_count("involuntary context switches", counts.involuntary_switches - _last.involuntary_switches);
        const auto& pools = counts.pools;
        const auto& was = _last.pools;
        add_count("pool jobs", static_cast<long>(pools.jobs - was.jobs));
        add_count("pool jobs that woke workers", static_cast<long>(pools.woke - was.woke));
        add_count("pool workers that went to sleep", static_cast<long>(pools.sleeps - was.sleeps));
        add_count("pool callers that slept for late workers", static_cast<long>(pools.late_sleeps - was.late_sleeps));
        const std::uint64_t wakes = pools.wakes - was.wakes;
        add_count("pool workers woken for a job", static_cast<long>(wakes));
        _column("pool: mean wake-up delay")[_model_ms.size()] +=
            wakes ? static_cast<double>(pools.wake_ns - was.wake_ns) * 1e-6 / static_cast<double>(wakes) : 0.0;
        const std::uint64_t items = pools.items - was.items;
        _column("pool items the callers ran of the workers' shares (%)")[_model_ms.size()] +=
            items ? 100.0 * static_cast<double>(pools.caller_extra - was.caller_extra) / static_cast<double>(items)
                  : 0.0;
        _column("pool: waiting for late workers")[_model_ms.size()] +=
            static_cast<double>(pools.late_ns - was.late_ns) * 1e-6;
        _column("pool: waiting for a shared pool")[_model_ms.size()] +=
            static_cast<double>(pools.queue_ns - was.queue_ns) * 1e-6;
        _last = counts;
        _model_ms.push_back(model_ms);
    }

    // Every frame's model time and its columns, for --frame-stages.
    Json frames() const {
        Json out = Json::array();
        for (std::size_t i = 0; i < _model_ms.size(); ++i) {
            Json frame = Json{{"model", _model_ms[i]}};
            for (const auto& [name, column] : _columns) {
                if (i < column.size() && column[i] != 0.0) frame[name] = column[i];
            }
            out.push_back(std::move(frame));
        }
        return out;
    }
    void start(const ProcessCounts& counts) { _last = counts; }

    Json summary() const {
        Json out = Json::object();
        if (_model_ms.empty()) return out;
        std::vector<double> sorted = _model_ms;
        std::sort(sorted.begin(), sorted.end());
        const double slow = sorted[std::min(sorted.size() - 1, static_cast<size_t>(0.95 * (sorted.size() - 1) + 0.5))];
        for (const auto& [name, column] : _columns) {
            std::vector<double> values = column;
            values.resize(_model_ms.size(), 0.0);
            Json s = stats(values);
            double sum = 0.0, slow_sum = 0.0, other_sum = 0.0;
            long runs = 0, slow_n = 0, other_n = 0;
            for (std::size_t i = 0; i < values.size(); ++i) {
                sum += values[i];
                runs += values[i] > 0.0 ? 1 : 0;
                if (_model_ms[i] >= slow) {
                    slow_sum += values[i];
                    ++slow_n;
                } else {
                    other_sum += values[i];
                    ++other_n;
                }
            }
            s["mean"] = sum / static_cast<double>(values.size());
            s["frames_run"] = runs;
            s["mean_slow_frames"] = slow_n ? Json(slow_sum / static_cast<double>(slow_n)) : Json(nullptr);
            s["mean_other_frames"] = other_n ? Json(other_sum / static_cast<double>(other_n)) : Json(nullptr);
            out[name] = s;
        }
        return out;
    }

private:
    std::vector<double>& _column(const std::string& name) {
        for (auto& [n, column] : _columns) {
            if (n == name) return column;
        }
        _columns.emplace_back(name, std::vector<double>(_model_ms.size() + 1, 0.0));
        return _columns.back().second;
    }
    std::vector<double> _model_ms;
    std::vector<std::pair<std::string, std::vector<double>>> _columns;
    ProcessCounts _last;
};

Json stats(std::vector<double> v) {
    if (v.empty()) return Json{{"median", nullptr}, {"p95", nullptr}};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
    return Json{{"median", at(0.5)}, {"p95", at(0.95)}};
}

std::set<std::string> active_gestures(const gestrel::Model* model) {
    std::set<std::string> names;
    if (!model) return names;
    for (const auto& g : model->get_active_gestures()) names.insert(g->get_name() + ":" + g->get_bodypart_name());
    return names;
}

std::set<std::string> active_events(const gestrel::Model* model) {
    std::set<std::string> names;
    if (!model) return names;
    for (const auto& active : model->get_activate_events()) {
        for (const auto& [name, event] : model->get_events()) {
            if (event == active) names.insert(name);
        }
    }
    return names;
}

// The hands the hand module found this frame: name -> palm centre [x, y], palm height, presence and
// the 21 landmarks [x, y, z].
Json hands_found(const gestrel::Model* model, const gestrel::FrameFit& fit) {
    auto to_source = [&fit](double x, double y) {
        const cv::Point2d p = fit.to_source_normalized({x, y});
        return std::pair{p.x, p.y};
    };
    Json hands = Json::object();
    if (!model) return hands;
    const gestrel::ModulePtr module = model->get_module("hand");
    if (!module) return hands;
    for (const auto& [name, tracker] : module->get_position_trackers()) {
        const auto* hand = dynamic_cast<const gestrel::HandPosition*>(tracker->get_current_position().get());
        if (!hand || !hand->has_landmarks()) continue;
        const auto centre = hand->get_landmark("palm_center");
        const auto height = hand->get_palm_height();
        if (!centre) continue;
        const auto [x, y] = to_source(centre->x(), centre->y());
        hands[name] = Json{{"palm_center", {x, y}}, {"palm_height", height ? Json(*height) : Json(nullptr)}};
    }
    // The solution's own output per hand: presence and the 21 model landmarks (a later hand with the
    // same label replaces an earlier one, as in the frame record).
    if (auto* detector = dynamic_cast<gestrel::HandLandmarkDetector*>(&module->get_landmark_detector())) {
        for (const auto& found : detector->last_hands()) {
            Json landmarks = Json::array();
            for (const auto& p : found.landmarks) {
                const auto [x, y] = to_source(p.x, p.y);
                landmarks.push_back({x, y, p.z});
            }
            Json& entry = hands[found.label];
            entry["presence"] = found.presence;
            entry["landmarks"] = std::move(landmarks);
        }
    }
    return hands;
}

// A microphone that opens nothing: the replay hands the engine its audio itself.
class SilentMicrophone : public gestrel::speech::AudioSource {
public:
    explicit SilentMicrophone(int rate) : _rate(rate) {}
    int default_sample_rate() override { return _rate; }
    void open(int, int, Callback) override { _open = true; }
    void close() override { _open = false; }
    bool is_open() const override { return _open; }

private:
    int _rate;
    bool _open = false;
};

// The audio of a replay, handed to the engine in step with the frames.
// The file is read as it is fed, at most a second of it at a time, so its length does not decide the
// memory taken.
struct AudioFeed {
    AudioFeed(const fs::path& file, double fps) : wav(file), fps(fps > 0 ? fps : 30.0) {}

    // Everything up to the end of frame `index` (frame i covers [i, i + 1) / fps seconds), then waits
    // until the engine has recognised it. Audio that comes before the engine exists waits for it.
    void feed_until_frame(long index) {
        auto engine = gestrel::speech::Sevra::existing();
        if (!engine || !engine->is_running()) return;
        const auto end = static_cast<std::uint64_t>(static_cast<double>(index + 1) / fps * wav.sample_rate());
        while (!ended && fed < end) {
            const auto want = std::min<std::uint64_t>(end - fed, static_cast<std::uint64_t>(wav.sample_rate()));
            const std::vector<std::int16_t> block = wav.read(static_cast<std::size_t>(want));
            if (block.empty()) {
                ended = true;
                break;
            }
            engine->feed(block);
            fed += block.size();
            engine->wait_idle();  // the engine's queue holds one block at a time
        }
        engine->wait_idle();
    }

    int sample_rate() const { return wav.sample_rate(); }

    gestrel::speech::WavStream wav;
    double fps;
    std::uint64_t fed = 0;
    bool ended = false;
};

// The body the body module found this frame: the pose solution's 33 landmarks [x, y, z, visibility]
// (x, y fractions of the mirrored recording frame); null when the module did not run or found nobody.
Json body_found(const gestrel::Model* model, const gestrel::FrameFit& fit) {
    if (!model) return nullptr;
    const gestrel::ModulePtr module = model->get_module("body");
    if (!module) return nullptr;
    const auto* detector = dynamic_cast<gestrel::BodyLandmarkDetector*>(&module->get_landmark_detector());
    if (!detector || !detector->last_pose()) return nullptr;
    Json landmarks = Json::array();
    for (const auto& p : detector->last_pose()->landmarks) {
        const cv::Point2d q = fit.to_source_normalized({p.x, p.y});
        landmarks.push_back({q.x, q.y, p.z, p.visibility});
    }
    return Json{{"landmarks", std::move(landmarks)}};
}

// The face the head module found this frame: the 68 landmarks [x, y] (pixels of the program's mirrored
// frame), "nose_point" [x, y] (fractions of it) and "mouth_dark" (the mouth's dark inside); null when the module did
// not run or found no face.
Json head_found(const gestrel::Model* model) {
    if (!model) return nullptr;
    const gestrel::ModulePtr module = model->get_module("head");
    if (!module || !module->is_active()) return nullptr;
    const auto it = module->get_position_trackers().find("head");
    if (it == module->get_position_trackers().end() || !it->second->get_current_position()) return nullptr;
    const gestrel::Position& head = *it->second->get_current_position();
    const auto nose = head.get_landmark("nose_point");
    if (!nose) return nullptr;
    Json landmarks = Json::array();
    for (int i = 0; i < 68; ++i) {
        const auto p = head.get_landmark(std::to_string(i));
        if (!p) return nullptr;
        landmarks.push_back({p->x(), p->y()});
    }
    Json out{{"landmarks", std::move(landmarks)}, {"nose_point", {nose->x(), nose->y()}}};
    if (const auto dark = head.get_landmark("mouth_dark")) out["mouth_dark"] = dark->x();
    return out;
}

// What the eye module found this frame, with the face box in pixels of the mirrored recording frame
// (the detector works on the camera's orientation, so its box is mirrored first); null when the
// module did not run or found no usable face.
Json eye_found(const gestrel::Model* model, const gestrel::FrameFit& fit) {
    if (!model) return nullptr;
    const gestrel::ModulePtr module = model->get_module("eye");
    if (!module || !module->is_active()) return nullptr;
    auto* detector = dynamic_cast<gestrel::EyeLandmarkDetector*>(&module->get_landmark_detector());
    if (!detector || !detector->last_record()) return nullptr;
    const gestrel::EyeFrameRecord& r = *detector->last_record();
    const double w = r.image_width, h = r.image_height;
    auto to_source = [&](double x, double y) {
        if (fit.frame.empty() || fit.source.empty()) return cv::Point2d(x, y);
        const cv::Point2d n = fit.to_source_normalized({x / w, y / h});
        return cv::Point2d(n.x * fit.source.width, n.y * fit.source.height);
    };
    const cv::Point2d tl = to_source(w - r.face_box[2], r.face_box[1]);
    const cv::Point2d br = to_source(w - r.face_box[0], r.face_box[3]);
    return Json{{"face_box", {tl.x, tl.y, br.x, br.y}},
                {"head_angles", {r.head_angles[0], r.head_angles[1], r.head_angles[2]}},
                {"gaze", r.gaze ? Json{(*r.gaze)[0], (*r.gaze)[1], (*r.gaze)[2]} : Json::array()},
                {"nose3d", r.nose3d}};
}

// The eye calibration's switch and box as the stop saved them in the private settings copy.
Json eye_calibration_saved(const fs::path& data) {
    const Json config = read_document_or_null(data / "config.json");
    const Json::json_pointer cal("/handlers/eye_cal_switch/enable"), eye("/modules/eye");
    if (!config.is_object() || !config.contains(cal) || !config.contains(eye)) return nullptr;
    const Json& e = config[eye];
    return Json{
        {"calibrated", config[cal]},
        {"box",
         {e.value("min_x", Json()), e.value("max_x", Json()), e.value("min_y", Json()), e.value("max_y", Json())}}};
}

// The mode the program saved for its next start in the private modes file (never an idle mode).
Json mode_saved(const fs::path& data) {
    const Json modes = read_document_or_null(data / "mode_controller.json");
    if (!modes.is_object() || !modes.contains("current_mode")) return nullptr;
    return modes["current_mode"];
}

Json difference(const std::set<std::string>& a, const std::set<std::string>& b) {
    Json out = Json::array();
    for (const auto& x : a) {
        if (!b.contains(x)) out.push_back(x);
    }
    return out;
}

// The console, line by line, with the private copy's folder written as the user's.
class UserPathConsole final : public std::streambuf {
public:
    UserPathConsole(std::streambuf* to, std::string copy, std::string user)
        : _to(to), _copy(std::move(copy)), _user(std::move(user)) {}
    ~UserPathConsole() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        std::lock_guard lock(_mutex);
        _line.push_back(traits_type::to_char_type(c));
        if (c == '\n') _flush_line();
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(_mutex);
        for (std::streamsize i = 0; i < n; ++i) {
            _line.push_back(s[i]);
            if (s[i] == '\n') _flush_line();
        }
        return n;
    }
    int sync() override {
        std::lock_guard lock(_mutex);
        _flush_line();
        return _to->pubsync();
    }

private:
    void _flush_line() {
        if (_line.empty()) return;
        const std::string out = as_user_path(std::move(_line), _copy, _user);
        _line.clear();
        _to->sputn(out.data(), static_cast<std::streamsize>(out.size()));
    }
    std::streambuf* _to;
    std::string _copy, _user;
    std::string _line;
    std::mutex _mutex;
};

}  // namespace

int main(int argc, char** argv) {
    gestrel::ignore_file_size_limit_signal();  // as the program does: the copy and the saves report it
    gestrel::use_one_malloc_heap();
    // JSON goes to stdout alone; the program's own console lines go to stderr.
    std::ostream out(std::cout.rdbuf());
    std::cout.rdbuf(std::cerr.rdbuf());

    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "replay: " << e.what() << "\n" << kUsage;
        return 2;
    }

    // A stop signal ends the replay the normal way, so the private copy is removed below.
    gestrel::install_stop_signal_handlers();
    fs::path data;
    int status = 0;
    std::streambuf* const console = std::cerr.rdbuf();
    std::optional<UserPathConsole> user_console;
    try {
        data = copy_data(options.data, options.mode, options.welcome, !options.audio.empty());
        user_console.emplace(console, data.string(), options.data.string());
        std::cerr.rdbuf(&*user_console);
        std::cout.rdbuf(&*user_console);
        std::clog.rdbuf(&*user_console);
        gestrel::set_data_dir(data);
        // The recording desktop keeps every call; with x11 the handlers drive the real display.
        std::shared_ptr<gestrel::platform::RecordingDesktop> desktop;
        if (options.desktop == "x11") {
            gestrel::platform::set_desktop(gestrel::platform::X11Desktop::open());
        } else {
            desktop = std::make_shared<gestrel::platform::RecordingDesktop>();
            // As a machine without the controller bus (on Linux, without /dev/uinput).
            if (!options.game_controller)
                desktop->fail_next("controller_bus_connect",
                                   static_cast<std::uint32_t>(gestrel::platform::ControllerError::bus_not_found), -1);
            gestrel::platform::set_desktop(desktop);
        }

        auto source = ReplaySource::open(options.source,
                                         options.realtime ? ReplaySource::Pace::realtime : ReplaySource::Pace::lockstep,
                                         options.fps, options.fps_given, options.plays, options.lead_in);
        // In lockstep the program's clock is the recording's time, so whatever is timed (gestures held,
        // smoothing, calibration steps) matches the recording however fast the frames are processed.
        if (!options.realtime) gestrel::set_clock([source] { return source->last_index() / source->fps(); });
        gestrel::Camera::set_instance_factory(
            [source] { return std::make_unique<gestrel::Camera>(source->factory(), gestrel::Config::get_editor()); });

        // The recording's audio: the engine's microphone opens nothing, and every frame first hands the
        // engine the audio up to the end of that frame and waits until it was recognised.
        std::optional<AudioFeed> audio;
        if (!options.audio.empty()) {
            audio.emplace(options.audio, source->fps());
            const int rate = audio->sample_rate();
            gestrel::speech::SpeechBackends backends = gestrel::speech::Sevra::default_backends();
            backends.audio = [rate] { return std::make_unique<SilentMicrophone>(rate); };
            gestrel::speech::Sevra::set_backends(backends);
        }

        GestrelAPI::Parts parts;
        if (options.view != "window") {  // hidden too: a hidden view needs no window system
            parts.view = [](bool hidden) {
                auto script = std::make_shared<gestrel::HeadlessWindow::Script>();
                script->record_calls = false;
                script->keep_image = false;  // what a window shows is drawn, not kept
                gestrel::View::Services services;
                services.window = std::make_unique<gestrel::HeadlessWindow>(script);
                return std::make_unique<gestrel::View>(true, hidden, std::move(services));
            };
        }
        gestrel::load_system(std::move(parts));
        if (options.view != "window") {
            // Calibration windows (the body calibration a phrase starts) need no window system either.
            gestrel::set_view_window_factory([] {
                auto script = std::make_shared<gestrel::HeadlessWindow::Script>();
                script->record_calls = false;
                return std::make_unique<gestrel::HeadlessWindow>(script);
            });
        }
        // A calibration reads the recording on: in lockstep each of its reads lets one more frame through,
        // and the end of the recording ends its reads instead of waiting for a frame that never comes.
        gestrel::ExtremityTriggerCalibration::set_frame_source_factory([source, lockstep = !options.realtime] {
            return gestrel::ExtremityTriggerCalibration::FrameSource([source, lockstep](cv::Mat& frame) {
                if (source->exhausted()) return false;
                if (lockstep) source->grant();
                auto [image, status] = gestrel::Camera::instance().read();
                if (!status.pass.load() || image.empty()) return false;
                image.copyTo(frame);
                return true;
            });
        });
        if (options.view == "hidden") GestrelAPI::hide_view();
        if (desktop) desktop->clear_calls();

        gestrel::stage_times::enable(true);
        FrameStages frame_stages;
        const auto started = std::chrono::steady_clock::now();
        GestrelAPI::start();
        std::optional<std::string> mode_at_stop = GestrelAPI::active_mode();  // the mode of the last frame
        std::vector<double> capture_ms, model_ms, view_ms, iteration_ms;
        // Process CPU time per wall second, from the end of the first frame (model loading) to the last.
        std::optional<std::pair<double, std::chrono::steady_clock::time_point>> cpu_start;
        // The start loads the mode's models while the camera plays on; the camera's frames are counted
        // again from the one it holds when the first frame ends.
        double first_frame_ms = 0.0;  // from the start to the end of the first frame
        int first_source_after = 0;
        double cpu_seconds = 0.0, wall_seconds = 0.0;
        std::map<std::string, double> threads_at_start, threads_cpu;
        std::set<std::string> gestures, events;
        long frames = 0;
        const bool lockstep = !options.realtime;
        while (GestrelAPI::is_active()) {
            if (options.max_frames >= 0 && frames >= options.max_frames) break;
            if (source->exhausted()) break;
            if (gestrel::stop_signal_received() != 0) break;  // stopped below as at the recording's end
            if (lockstep) source->grant();
            if (audio) audio->feed_until_frame(frames);
            const auto t0 = std::chrono::steady_clock::now();
            GestrelAPI::run();
            const double total =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            const gestrel::IterationTiming timing = GestrelAPI::last_iteration_timing();
            std::vector<std::pair<std::string, double>> stages = gestrel::stage_times::take();
            if (!timing.frame) continue;
            stages.emplace_back("view", timing.view_ms);
            if (cpu_start) {
                frame_stages.add(timing.model_ms, stages, process_counts());
            } else {
                frame_stages.start(process_counts());
            }
            capture_ms.push_back(timing.read_ms);
            model_ms.push_back(timing.model_ms);
            view_ms.push_back(timing.view_ms);
            iteration_ms.push_back(total);

            if (GestrelAPI::is_active()) mode_at_stop = GestrelAPI::active_mode();
            const auto now_gestures = active_gestures(GestrelAPI::model());
            const auto now_events = active_events(GestrelAPI::model());
            // Input the keyboards and game-input senders still inject belongs to this frame.
            gestrel::Keyboard::wait_for_all_workers();
            gestrel::game_input::OrderedWorker::wait_all_idle();
            if (options.frame_lines) {
                Json calls = Json::array();
                if (desktop) {
                    for (const auto& call : desktop->calls())
                        calls.push_back(Json{{"call", call.name}, {"args", call.args}});
                }
                const gestrel::platform::Point cursor = gestrel::platform::desktop().get_cursor_pos();
                // Not after a stop: asking for the camera then would open it again.
                const gestrel::FrameFit fit =
                    GestrelAPI::is_active() ? gestrel::Camera::instance().last_read_fit() : gestrel::FrameFit{};
                const std::optional<std::string> mode = GestrelAPI::active_mode();
                Json line = {{"frame", frames},
                             {"source_frame", source->last_index()},
                             {"mode", mode ? Json(*mode) : Json(nullptr)},
                             {"gestures_started", difference(now_gestures, gestures)},
                             {"gestures_ended", difference(gestures, now_gestures)},
                             {"events_started", difference(now_events, events)},
                             {"events_ended", difference(events, now_events)},
                             {"hands", hands_found(GestrelAPI::model(), fit)},
                             {"desktop", calls},
                             {"cursor", {cursor.x, cursor.y}},
                             {"image",
                              {{"source", {fit.source.width, fit.source.height}},
                               {"frame", {fit.frame.width, fit.frame.height}}}}};
                if (Json face = head_found(GestrelAPI::model()); !face.is_null()) line["head"] = std::move(face);
                if (Json eye = eye_found(GestrelAPI::model(), fit); !eye.is_null()) line["eye"] = std::move(eye);
                if (Json body = body_found(GestrelAPI::model(), fit); !body.is_null()) line["body"] = std::move(body);
                if (audio) {
                    if (auto engine = gestrel::speech::Sevra::existing()) {
                        const std::string phrase = engine->current_phrase();
                        if (!phrase.empty()) line["speech"] = Json{{"phrase", phrase}};
                    }
                }
                out << line.dump() << "\n";
                // Output cut off (a full disk) ends the replay with an error, not with half a result.
                if (!out)
                    throw std::runtime_error("cannot write the output: " + gestrel::tool::write_error_text(errno));
            }
            if (desktop) desktop->clear_calls();
            gestures = now_gestures;
            events = now_events;
            ++frames;
            const auto now = std::chrono::steady_clock::now();
            if (!cpu_start) {
                cpu_start.emplace(process_cpu_seconds(), now);
                threads_at_start = thread_cpu_seconds();
                first_frame_ms = std::chrono::duration<double, std::milli>(now - started).count();
                // In lockstep that frame was the last one handed out; in real time the camera has taken
                // the next one it is to process.
                first_source_after = source->last_index() + (lockstep ? 1 : 0);
            } else {
                cpu_seconds = process_cpu_seconds() - cpu_start->first;
                wall_seconds = std::chrono::duration<double>(now - cpu_start->second).count();
            }
        }
        if (cpu_start) {
            for (const auto& [name, seconds] : thread_cpu_seconds()) {
                const auto before = threads_at_start.find(name);
                threads_cpu[name] = seconds - (before == threads_at_start.end() ? 0.0 : before->second);
            }
        }
        const bool closed_by_user = !GestrelAPI::is_active();
        GestrelAPI::_stop();
        // Every step of the stop ran; one that failed (a save on a full disk) was said when it failed.
        if (!GestrelAPI::stop_failures().empty()) status = 3;
        gestrel::Keyboard::wait_for_all_workers();
        gestrel::game_input::OrderedWorker::wait_all_idle();
        Json shutdown_calls = Json::array();
        if (desktop) {
            for (const auto& call : desktop->calls())
                shutdown_calls.push_back(Json{{"call", call.name}, {"args", call.args}});
        }
        Json summary = {
            {"summary",
             {{"frames", frames},
              {"source_frames_delivered", source->delivered()},
              {"source_frames_played", source->last_index() + 1},
              {"source_fps", source->fps()},
              {"after_first_frame",
               {{"frames", std::max<long>(frames - 1, 0)},
                {"source_frames_played", frames > 0 ? std::max(source->last_index() + 1 - first_source_after, 0) : 0}}},
              {"first_frame_ms", first_frame_ms},
              {"pace", lockstep ? "lockstep" : "realtime"},
              {"view", options.view},
              {"mode", options.mode},
              {"closed_by_user", closed_by_user},
              {"stopped", !GestrelAPI::is_active()},
              {"shutdown_desktop", shutdown_calls},
              {"cpu",
               {{"seconds", cpu_seconds},
                {"wall_seconds", wall_seconds},
                {"cores", wall_seconds > 0.0 ? Json(cpu_seconds / wall_seconds) : Json(nullptr)},
                {"threads_seconds", threads_cpu}}},
              {"stages_ms",
               {{"capture", stats(capture_ms)},
                {"model", stats(model_ms)},
                {"view", stats(view_ms)},
                {"iteration", stats(iteration_ms)}}},
              {"frame_stages", frame_stages.summary()}}}};
        if (options.frame_stages) summary["summary"]["frame_stages_per_frame"] = frame_stages.frames();
        summary["summary"]["eye_calibration"] = eye_calibration_saved(data);
        summary["summary"]["mode_at_stop"] = mode_at_stop ? Json(*mode_at_stop) : Json(nullptr);
        summary["summary"]["mode_saved"] = mode_saved(data);
        summary["summary"]["lead_in_frames"] = source->lead_in_frames();
        // A summary longer than the stream's buffer is written (and may fail) before the flush.
        const std::string summary_line = summary.dump() + "\n";
        errno = 0;
        out << summary_line;
        out.flush();
        if (!out) throw std::runtime_error("cannot write the output: " + gestrel::tool::write_error_text(errno));
    } catch (const std::exception& e) {
        try {
            GestrelAPI::_stop();
        } catch (...) {
        }
        std::cerr << "replay: " << e.what() << std::endl;
        status = 1;
    }
    std::cerr.flush();
    std::cerr.rdbuf(console);
    std::cout.rdbuf(console);
    std::clog.rdbuf(console);
    if (status != 1 && !gestrel::tool::output_complete("replay", out)) status = 1;
    if (!data.empty()) {
        std::error_code ec;
        fs::remove_all(data, ec);
    }
    if (const int sig = gestrel::stop_signal_received()) {
        std::cerr << "replay: stopped by signal " << sig << std::endl;
        return 128 + sig;
    }
    return status;
}
