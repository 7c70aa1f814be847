#pragma once
// Helpers of the settings and data-file tests: files in a temporary data folder and a captured log.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/logger.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Turns file logging on into a fresh log file for the helper's life.
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& dir) : _file(dir / "capture.log") {
        write_text(_file, "");
        logger_config(_file, [](const std::string&) { return Json(true); });
    }
    ~LogCapture() { logger_stop(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_text(_file));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    const std::filesystem::path& file() const { return _file; }

private:
    std::filesystem::path _file;
};

// A temporary data folder whose settings object is re-read for each test.
class SettingsTest {
public:
    SettingsTest() { Config::reset_for_tests(); }
    ~SettingsTest() { Config::reset_for_tests(); }
    TempDataDir data;
};

}  // namespace gestrel::test
