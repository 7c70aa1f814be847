#pragma once
// Malformed variants of the shipped data files, and the program's start and mode loads on each in a
// child process of its own, so that every refusal can be checked to name the file and the key path in
// the program's own words (see tools/README.md, data_probe).
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace gestrel::probe {

// The data files the program reads, in the order the probe takes them.
const std::vector<std::string>& data_file_names();

struct Variant {
    std::string file;      // "config.json"
    std::string key_path;  // "handlers/mouse/smoothing"; "" for the whole document
    std::string change;    // "removed", "null", "text \"qq\"", "1e308", ...
    Json document;         // the file's document with the change made
};

// Every variant of one file: for each key path, the key removed (from objects, and from lists of at
// most four items), values of the wrong type, numbers out of any range a setting may have (1e308,
// -1e300), fractions for whole numbers, empty and unknown texts, empty lists and objects.
std::vector<Variant> make_variants(const std::string& file, const Json& document);

// What the program did with one data folder.
struct Outcome {
    // "accepted", "refused" (the load, the start or a mode's load said why), "failed" (a frame or the
    // stop failed: the program would have ended), "crashed", "timeout".
    std::string result;
    std::string stage;                  // where: "load", "start", "mode <name>", "frame in <name>", "stop"
    std::vector<std::string> messages;  // the refusals as the user reads them, one per stage that refused
    std::set<std::string> modes_loaded;
    std::map<std::string, std::set<std::string>> gestures_of_mode;  // the gestures each loaded mode added
};

struct RunOptions {
    std::vector<std::string> modes;  // loaded one after another after the start
    bool stub_modules = false;       // tracking modules that read nothing and find nothing
    int frames_per_mode = 1;
    int timeout_seconds = 120;
};

// Loads and starts the program on the data folder `data` in a child process, loads each listed mode,
// stops. Never throws for what the program does; the child's crash or hang is an outcome.
Outcome run_in_child(const std::filesystem::path& data, const RunOptions& options);

// A private copy of a data folder, removed with the object: the data files are copied (the program writes
// some of them), the folders it only reads (models, help) linked.
class DataCopy {
public:
    explicit DataCopy(const std::filesystem::path& from);
    ~DataCopy();
    DataCopy(const DataCopy&) = delete;
    DataCopy& operator=(const DataCopy&) = delete;
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

// The variant in a private copy of `data`, run as run_in_child does. Unless the variant is of the modes
// file, the start is in the first mode of `options.modes` (its load is the start's), the others after it.
Outcome run_variant(const std::filesystem::path& data, const Variant& variant, RunOptions options);

// How one refusal message reads for its variant.
struct Verdict {
    bool names_file = false;  // the variant's file
    bool wrong_file = false;  // names another data file and not the variant's
    bool names_key = false;   // the key path (or, for an item of a list, the list's)
    std::string foreign;      // the first wording borrowed from another language or library; "" for none
    bool good() const { return names_file && names_key && foreign.empty(); }
};
Verdict judge(const Variant& variant, const std::string& message);

// The first wording of `message` that reads like another language's or library's error ("takes 2
// positional arguments", "set()", "[json.exception..."), or "".
std::string foreign_wording(const std::string& message);

}  // namespace gestrel::probe
