#pragma once
// The process-wide settings: one ConfigEditor over "config.json" of the data folder, created on first use.
// Every read goes through get_data by slash-separated key path; there are no defaults, a missing key throws
// KeyError "JSON path does not exist". Writers change settings through get_editor().update(...) and save
// when they want the change on disk.
#include <memory>
#include <string>

#include "config/json.hpp"
#include "config/json_editors/config_editor.hpp"

namespace gestrel {

class Config {
public:
    // The one settings object; the first call reads the settings file. A failed first call leaves
    // nothing behind, so the next call tries again.
    static Config& instance();
    // A copy of the value at the key path, as it stands in memory now.
    static const Json get_data(const std::string& key_path);
    // The number at the key path, checked to lie in [lo, hi]; ValueError naming the settings file, the key
    // path and the range otherwise (see config/checked_value.hpp).
    static double number(const std::string& key_path, double lo, double hi);
    // The whole number at the key path, checked to lie in [lo, hi]; ValueError as for number().
    static int integer(const std::string& key_path, int lo, int hi);
    // The switch at the key path, true or false; TypeError naming the settings file and the key path otherwise.
    static bool flag(const std::string& key_path);
    // The text at the key path; TypeError naming the settings file and the key path otherwise.
    static std::string text(const std::string& key_path);
    // The one shared settings editor (thread-safe).
    static ConfigEditor& get_editor();

    // Tests only: drops the settings object so that the next call re-reads config.json from the current
    // data folder. References to the old editor become invalid.
    static void reset_for_tests();

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

private:
    Config();
    std::unique_ptr<ConfigEditor> _config_editor;
};

}  // namespace gestrel
