// Makes malformed variants of every shipped data file, starts the program on each in a child process
// and loads the modes that read the changed value; prints one JSON line per variant and a summary of the
// refusals that do not name the file and the key path in the program's own words (see tools/README.md).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "config/json_editors/json_editor.hpp"
#include "config/paths.hpp"
#include "data_probe/data_probe.hpp"
#include "tool_output.hpp"

namespace fs = std::filesystem;
using gestrel::Json;
using namespace gestrel::probe;

namespace {

// Measures how well the program refuses damaged data files. main turns the shipped documents into
// variants, finds which modes read which file or key by breaking the shipped data and seeing which
// modes no longer load, then lets worker threads run each variant with those modes and hand the
// outcome to one shared Report. The readers must be known before the variant runs, which look
// their modes up. Report prints the variants' lines and keeps the counts for the summary. With
// --judge no child is started: the messages of an earlier run go through the same Report.
const char* kUsage =
    "usage: data_probe [--data DIR] [--only FILE[:KEY_PREFIX]] [--jobs N] [--stub-modules] [--list]\n"
    "                  [--every N] [--bad-only] [--readers FILE]\n"
    "       data_probe --judge LINES_FILE [--bad-only]\n";

// An empty text or path means that the option was not given: main tests for it with empty(), and
// starts_with_key takes an empty only_key as matching every path.
struct Options {
    fs::path data = gestrel::data_dir();
    std::string only_file;
    std::string only_key;
    int jobs = 4;
    bool stub_modules = false;
    bool list = false;
    int every = 1;  // every Nth variant only
    bool bad_only = false;
    fs::path judge;    // judge the lines of this file again instead of running
    fs::path readers;  // which modes read what: read from here when it exists, else found and written here
};

// Refuses bad arguments by throwing, as std::stoi does for a text that is no number; main catches
// either, prints the usage and returns 2.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so that the loop does not read the value as
        // an option. An option that comes last without its value throws here instead of reading
        // beyond the arguments.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--data") {
            o.data = value();
        } else if (a == "--only") {
            const std::string v = value();
            const std::size_t colon = v.find(':');
            // "config.json:handlers/mouse" gives the file config.json and the key prefix
            // handlers/mouse. Without a colon find returns npos, so substr takes the whole text
            // and only_key is left alone.
            o.only_file = v.substr(0, colon);
            if (colon != std::string::npos) o.only_key = v.substr(colon + 1);
        } else if (a == "--jobs") {
            o.jobs = std::stoi(value());
            if (o.jobs < 1 || o.jobs > 64) throw std::invalid_argument("--jobs must be from 1 to 64");
        } else if (a == "--stub-modules") {
            o.stub_modules = true;
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--every") {
            o.every = std::stoi(value());
            if (o.every < 1) throw std::invalid_argument("--every must be at least 1");
        } else if (a == "--bad-only") {
            o.bad_only = true;
        } else if (a == "--judge") {
            o.judge = value();
        } else if (a == "--readers") {
            o.readers = value();
        } else {
            throw std::invalid_argument("unknown option " + a);
        }
    }
    return o;
}

// Read only as a bounded regular file: a FIFO or a device in the data folder is refused at once.
Json read_json(const fs::path& file) { return Json::parse(gestrel::JSONEditor::read_document_text(file)); }

// Compares whole path segments. The prefix handlers/mouse matches itself and
// handlers/mouse/smoothing but not handlers/mouse_pad, because of the slash added before the
// comparison; rfind from position 0 accepts a match at the very start only.
bool starts_with_key(const std::string& path, const std::string& prefix) {
    return prefix.empty() || path == prefix || path.rfind(prefix + "/", 0) == 0;
}

// A path without a slash is returned whole, since find then gives npos, and an empty path gives an
// empty segment.
std::string first_segment(const std::string& path) { return path.substr(0, path.find('/')); }

// Judges each variant's outcome, prints its line and keeps the counts. Thread-safe.
class Report {
public:
    explicit Report(bool bad_only) : _bad_only(bad_only) {}

    // Takes the result, stage and messages apart rather than an Outcome, so that judge_again can
    // pass what it read from a line.
    void add(const Variant& v, const std::string& result, const std::string& stage,
             const std::vector<std::string>& messages) {
        Json line{{"file", v.file}, {"key", v.key_path}, {"change", v.change}, {"result", result}, {"stage", stage}};
        Json judged = Json::array();
        // These three results are bad whatever the messages say. An accepted variant is not bad in
        // itself, and a refused one becomes so through its messages below.
        bool bad = result == "failed" || result == "crashed" || result == "timeout";
        bool lacks_file = false, lacks_key = false, wrong_file = false, foreign = false;
        for (const std::string& m : messages) {
            const Verdict verdict = judge(v, m);
            Json j{{"message", m}};
            // The flags are written only when they apply, so a message without them was found
            // good.
            if (!verdict.names_file) j["lacks_file"] = true;
            if (!verdict.names_key) j["lacks_key"] = true;
            if (verdict.wrong_file) j["wrong_file"] = true;
            if (!verdict.foreign.empty()) j["foreign"] = verdict.foreign;
            // Messages of other results still get their flags in the printed line, but only
            // refusals count towards the summary's wording faults.
            if (result == "refused") {
                lacks_file = lacks_file || !verdict.names_file;
                lacks_key = lacks_key || !verdict.names_key;
                wrong_file = wrong_file || verdict.wrong_file;
                foreign = foreign || !verdict.foreign.empty();
                // good() leaves wrong_file out, so it is asked for separately here.
                bad = bad || !verdict.good() || verdict.wrong_file;
            }
            judged.push_back(j);
        }
        line["messages"] = judged;
        // Taken only after the judging, so that workers judge side by side and wait for each other
        // just for the counts and the output.
        std::lock_guard lock(_mutex);
        // A variant counts once, whatever number of modes refused it.
        for (const std::string& key : {std::string("all"), v.file}) {
            Tally& t = _tally[key];
            ++t.variants;
            t.accepted += result == "accepted";
            t.refused += result == "refused";
            t.failed += result == "failed";
            t.crashed += result == "crashed" || result == "timeout";
            t.lacks_file += lacks_file;
            t.lacks_key += lacks_key;
            // Counts a variant with either fault once. If one of its messages lacks the file and
            // another lacks the key, lacks_file, lacks_key and lacks_either each grow by 1, so the
            // first two cannot be added up to get the third.
            t.lacks_either += lacks_file || lacks_key;
            t.wrong_file += wrong_file;
            t.foreign += foreign;
        }
        // With --bad-only the good lines are held back, yet they have been counted above. The
        // replace handler matters because a message may hold bytes that are not valid UTF-8, for
        // which dump would throw by default.
        if (!_bad_only || bad) std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
        std::cout.flush();
    }

    // Takes no lock: both callers come here when no worker is adding any more, main after joining
    // its threads.
    void print_summary() const {
        Json summary = Json::object();
        for (const auto& [key, t] : _tally) {
            summary[key] = {{"variants", t.variants},     {"accepted", t.accepted},
                            {"refused", t.refused},       {"failed", t.failed},
                            {"crashed", t.crashed},       {"lacks_file", t.lacks_file},
                            {"lacks_key", t.lacks_key},   {"lacks_file_or_key", t.lacks_either},
                            {"wrong_file", t.wrong_file}, {"foreign_wording", t.foreign}};
        }
        std::cout << Json{{"summary", summary}}.dump() << "\n";
    }

private:
    // A timeout is counted under crashed, so the summary has no count of its own for it.
    struct Tally {
        int variants = 0, accepted = 0, refused = 0, failed = 0, crashed = 0;
        int lacks_file = 0, lacks_key = 0, lacks_either = 0, wrong_file = 0, foreign = 0;
    };
    bool _bad_only;
    // Guards _tally and also standard output, which keeps the lines of different workers from
    // mixing.
    std::mutex _mutex;
    std::map<std::string, Tally> _tally;
};

// Judges the lines of an earlier run again (the judge may have changed since).
int judge_again(const fs::path& lines_file, bool bad_only) {
    std::ifstream in(lines_file);
    if (!in) {
        std::cerr << "data_probe: cannot read " << lines_file << "\n";
        return 2;
    }
    Report report(bad_only);
    for (std::string text; std::getline(in, text);) {
        if (text.empty()) continue;
        const Json line = Json::parse(text);
        // The earlier summary is skipped, as a new one is made from the lines. If the earlier run
        // used --bad-only, the new counts cover just the lines it printed.
        if (line.contains("summary")) continue;
        // The lines do not hold the changed document, so the variant carries null in its place;
        // judging must manage with the file, the key path and the change.
        Variant v{line.at("file"), line.at("key"), line.at("change"), nullptr};
        std::vector<std::string> messages;
        for (const Json& m : line.at("messages")) messages.push_back(m.at("message"));
        report.add(v, line.at("result"), line.at("stage"), messages);
    }
    report.print_summary();
    return gestrel::tool::output_complete("data_probe") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "data_probe: " << e.what() << "\n" << kUsage;
        return 2;
    }
    // Comes before any data file is read, so judging again needs no data folder.
    if (!options.judge.empty()) return judge_again(options.judge, options.bad_only);
    std::map<std::string, Json> shipped;
    for (const std::string& name : data_file_names()) {
        if (fs::exists(options.data / name)) shipped[name] = read_json(options.data / name);
    }
    const Json& modes_file = shipped.at("mode_controller.json");
    std::vector<std::string> all_modes;
    for (const auto& [mode, events] : modes_file.at("modes").items()) all_modes.push_back(mode);
    std::map<std::string, std::set<std::string>> modes_of_event;
    // Turns the modes file round: it lists the events of each mode, while a variant of events.json
    // needs the modes of an event.
    for (const auto& [mode, events] : modes_file.at("modes").items()) {
        for (const Json& event : events) modes_of_event[event.get<std::string>()].insert(mode);
    }

    std::vector<Variant> variants;
    for (const auto& [name, document] : shipped) {
        if (!options.only_file.empty() && name != options.only_file) continue;
        for (Variant& v : make_variants(name, document)) {
            if (starts_with_key(v.key_path, options.only_key)) variants.push_back(std::move(v));
        }
    }
    if (options.every > 1) {
        std::vector<Variant> some;
        // Keeps the variants at 0, N, 2N and so on: with --every 3, eight variants leave those at
        // 0, 3 and 6. It thins what --only has left, not the full set.
        for (std::size_t i = 0; i < variants.size(); i += static_cast<std::size_t>(options.every))
            some.push_back(std::move(variants[i]));
        variants = std::move(some);
    }
    // Counts what a run with the same --only and --every would take, without starting a child.
    if (options.list) {
        std::map<std::string, int> per_file;
        for (const Variant& v : variants) ++per_file[v.file];
        for (const auto& [file, n] : per_file) std::cout << file << " " << n << "\n";
        std::cout << "total " << variants.size() << "\n";
        return gestrel::tool::output_complete("data_probe") ? 0 : 1;
    }

    RunOptions base;
    base.stub_modules = options.stub_modules;
    RunOptions all = base;
    all.modes = all_modes;

    // Runs each (documents in place of the shipped ones, options) in a child of its own, `jobs` at a time.
    struct Job {
        std::map<std::string, Json> documents;
        RunOptions run;
    };
    // Returns the outcomes in the order of the jobs, whichever finished first; the callers rely on
    // this to match outcomes[i] with their own lists of names or paths.
    auto run_jobs = [&](const std::vector<Job>& jobs) {
        std::vector<Outcome> outcomes(jobs.size());
        std::atomic<std::size_t> next_job{0};
        auto work = [&] {
            // The atomic counter hands each index to one worker, and outcomes has its full size
            // beforehand, so the workers write to different elements and need no lock.
            for (std::size_t i = next_job++; i < jobs.size(); i = next_job++) {
                DataCopy copy(options.data);
                // The stream is a temporary, closed at the end of its statement, so the document
                // is on disk before the child starts.
                for (const auto& [name, document] : jobs[i].documents)
                    std::ofstream(copy.path() / name) << document.dump(4) << "\n";
                outcomes[i] = run_in_child(copy.path(), jobs[i].run);
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < options.jobs; ++i) threads.emplace_back(work);
        for (auto& t : threads) t.join();
        return outcomes;
    };

    // Which modes read what, found on the shipped data (or read back from --readers FILE, so that runs of
    // two builds load the same modes).
    std::map<std::string, std::set<std::string>> modes_of_gesture;
    std::map<std::string, std::vector<std::string>> readers;         // file -> modes
    std::map<std::string, std::vector<std::string>> config_readers;  // settings key path -> modes
    // An existing file is taken as it stands and the search below is skipped, including the check
    // that the shipped data loads. Delete the file to have the readers found again.
    if (!options.readers.empty() && fs::exists(options.readers)) {
        const Json cached = read_json(options.readers);
        modes_of_gesture = cached.at("modes_of_gesture").get<std::map<std::string, std::set<std::string>>>();
        readers = cached.at("readers").get<std::map<std::string, std::vector<std::string>>>();
        config_readers = cached.at("config_readers").get<std::map<std::string, std::vector<std::string>>>();
    } else {
        // The shipped data first: every mode must load, and what each mode adds tells which modes a
        // gesture's variants must load.
        const Outcome baseline = run_jobs({Job{{}, all}})[0];
        // Blaming a broken key for a mode that fails to load makes sense only if every mode loads
        // on the unbroken data, so the run ends here otherwise.
        if (baseline.result != "accepted") {
            std::cerr << "data_probe: the shipped data does not load: " << baseline.stage << ": "
                      << (baseline.messages.empty() ? "" : baseline.messages[0]) << "\n";
            return 1;
        }
        for (const auto& [mode, gestures] : baseline.gestures_of_mode) {
            for (const std::string& g : gestures) modes_of_gesture[g].insert(mode);
        }
        // Which modes read what: a file that only some handlers read is replaced by a list, and the modes
        // whose load then fails read it.
        std::set<std::string> files_changed;
        for (const Variant& v : variants) files_changed.insert(v.file);
        // Without --readers only the files with variants in this run are looked into. A file
        // written for later runs must serve any --only, so then all data files are.
        if (!options.readers.empty()) files_changed = {data_file_names().begin(), data_file_names().end()};
        {
            std::vector<Job> jobs;
            std::vector<std::string> names;
            for (const std::string name : {"in_air_keyboard.json", "speakers_data.json", "correction_data.json"}) {
                if (files_changed.count(name) == 0) continue;
                Json broken = Json::array();
                jobs.push_back(Job{{{name, broken}}, all});
                names.push_back(name);
            }
            const std::vector<Outcome> outcomes = run_jobs(jobs);
            for (std::size_t i = 0; i < names.size(); ++i) {
                // The program got no further than its start, so the outcome says nothing about
                // single modes. The empty list makes the file's variants run without a listed
                // mode.
                if (outcomes[i].stage == "start" || outcomes[i].stage == "load") {
                    readers[names[i]] = {};
                    continue;
                }
                for (const std::string& mode : all_modes) {
                    if (outcomes[i].modes_loaded.count(mode) == 0) readers[names[i]].push_back(mode);
                }
            }
        }
        if (files_changed.count("config.json") != 0) {
            // Every key of the settings removed in turn (the settings have no defaults, so each reader refuses
            // its key's absence): the modes whose load then fails read it; a key the start reads is checked by
            // the start alone.
            const Json& config = shipped.at("config.json");
            std::vector<std::string> paths;
            std::vector<Job> jobs;
            // Queues one job for each key at every depth. For c under a/b the pointer is /a/b/c, c
            // is erased from a fresh copy of the settings, and the path is kept as a/b/c, the form
            // variants use. Only objects are entered, so a list is removed whole. It is a
            // std::function because the lambda calls itself by name.
            std::function<void(const Json&, const Json::json_pointer&)> each = [&](const Json& node,
                                                                                   const Json::json_pointer& at) {
                for (const auto& [key, child] : node.items()) {
                    const Json::json_pointer pointer = at / key;
                    Json broken = config;
                    broken.at(pointer.parent_pointer()).erase(key);
                    paths.push_back(pointer.to_string().substr(1));
                    jobs.push_back(Job{{{"config.json", broken}}, all});
                    if (child.is_object()) each(child, pointer);
                }
            };
            each(config, Json::json_pointer());
            const std::vector<Outcome> outcomes = run_jobs(jobs);
            for (std::size_t i = 0; i < paths.size(); ++i) {
                // Makes an entry even when no mode turns out to read the key; modes_for passes
                // over empty entries and goes on to the parent.
                auto& modes = config_readers[paths[i]];
                if (outcomes[i].stage == "start" || outcomes[i].stage == "load") continue;
                for (const std::string& mode : all_modes) {
                    if (outcomes[i].modes_loaded.count(mode) == 0) modes.push_back(mode);
                }
            }
        }
        if (!options.readers.empty()) {
            std::ofstream readers_file(options.readers);
            readers_file << Json{{"modes_of_gesture", modes_of_gesture},
                                 {"readers", readers},
                                 {"config_readers", config_readers}}
                                .dump(1)
                         << "\n";
            // Ends the run before the variants when the readers file was not written completely.
            if (!gestrel::tool::file_complete("data_probe", readers_file, options.readers)) return 1;
        }
    }
    // Picks the modes to load for a variant, so that a child does not go through all of them. An
    // empty result leaves the variant to the start alone.
    auto modes_for = [&](const Variant& v) -> std::vector<std::string> {
        std::set<std::string> modes;
        const std::string top = first_segment(v.key_path);
        if (v.key_path.empty()) return all_modes;
        if (v.file == "config.json") {
            // The readers of the deepest part found above that holds the value and has any: a key whose
            // absence no mode refuses (an entry of a key map) is read by the readers of its parent.
            std::string prefix = v.key_path;
            // For a/b/0, an item of a list, there is no entry, so a/b is tried next and then a.
            // When no slash is left, no part of the path has a reader among the modes.
            for (;;) {
                auto it = config_readers.find(prefix);
                if (it != config_readers.end() && !it->second.empty()) return it->second;
                const std::size_t slash = prefix.rfind('/');
                if (slash == std::string::npos) return {};
                prefix.erase(slash);
            }
        }
        if (v.file == "events.json") {
            modes = modes_of_event[top];
        } else if (v.file == "gestures.json") {
            // For a/b/c, top is a, rest is b/c and the gesture is b. For a alone, top.size() + 1
            // is 2 but the path has one character; min keeps substr from throwing and rest is
            // empty.
            const std::string rest = v.key_path.substr(std::min(v.key_path.size(), top.size() + 1));
            const std::string gesture = first_segment(rest);
            if (gesture.empty()) {
                // The change touches a whole section and not one gesture, so every mode that adds
                // any gesture is loaded.
                for (const auto& [g, m] : modes_of_gesture) modes.insert(m.begin(), m.end());
            } else {
                modes = modes_of_gesture[gesture];
            }
        } else if (v.file == "mode_controller.json") {
            // A variant under another top key of this file gets no modes. Below modes, modes/x/0
            // loads just x, and a change to modes itself loads all.
            if (top == "modes") {
                const std::string rest = v.key_path.substr(std::min(v.key_path.size(), top.size() + 1));
                if (rest.empty()) return all_modes;
                modes.insert(first_segment(rest));
            }
        } else {
            return readers[v.file];
        }
        // The set has put the modes in alphabetical order without repeats, so the first one, in
        // which run_variant may make the start, is the same in each run.
        return {modes.begin(), modes.end()};
    };

    Report report(options.bad_only);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // Variants are handed out in order but reported as they finish, so with several jobs the
        // order of the lines can differ between runs.
        for (std::size_t i = next++; i < variants.size(); i = next++) {
            const Variant& v = variants[i];
            RunOptions run = base;
            run.modes = modes_for(v);
            const Outcome o = run_variant(options.data, v, run);
            report.add(v, o.result, o.stage, o.messages);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < options.jobs; ++i) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    report.print_summary();
    // The exit status tells whether the output was complete, not whether refusals were good; bad
    // variants show in the lines and the summary only.
    return gestrel::tool::output_complete("data_probe") ? 0 : 1;
}
