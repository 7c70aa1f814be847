#pragma once
// The program logger "gestrel_api" and its children. Records of a child pass up to the program logger,
// whose level and single file handler decide where they go. Safe to use from any thread.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "config/json.hpp"
#include "config/source_location.hpp"

namespace gestrel {

inline constexpr const char* GX_LOGGER_NAME = "gestrel_api";

enum class LogLevel { notset = 0, debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(LogLevel level);

// "void gestrel::A::f(int)" -> "f": the bare function name as it appears in log lines.
std::string bare_function_name(std::string_view function_signature);

class Logger {
public:
    using Location = SourceLocation;

    const std::string& name() const { return _name; }

    void debug(std::string_view msg, Location loc = Location::current()) { log(LogLevel::debug, msg, loc); }
    void info(std::string_view msg, Location loc = Location::current()) { log(LogLevel::info, msg, loc); }
    void warning(std::string_view msg, Location loc = Location::current()) { log(LogLevel::warning, msg, loc); }
    void error(std::string_view msg, Location loc = Location::current()) { log(LogLevel::error, msg, loc); }
    void critical(std::string_view msg, Location loc = Location::current()) { log(LogLevel::critical, msg, loc); }
    void log(LogLevel level, std::string_view msg, Location loc = Location::current());

    // Own level; notset (the default) defers to the program logger.
    LogLevel level() const;
    void set_level(LogLevel level);
    // Number of handlers attached to this logger (0 or 1; only the program logger gets one).
    int handler_count() const;

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    friend class LoggerRegistry;
    Logger(std::string name, Logger* parent) : _name(std::move(name)), _parent(parent) {}

    std::string _name;
    Logger* _parent;  // the program logger for children, null for the program logger
};

// The child logger "gestrel_api.<name>"; the same name gives the same logger. May be taken before
// logger_config, whose configuration then applies to it.
Logger& get_logger(const std::string& name);
// The program logger itself, "gestrel_api".
Logger& program_logger();

// Reads one setting by key path (the settings object's get_data).
using SettingReader = std::function<Json(const std::string&)>;

// Turns file logging on (level debug, one handler appending to file_name) when the setting
// "general/logging_enabled" is true and something exists at file_name; otherwise removes every
// handler. A second call replaces the first call's handler.
Logger& logger_config(const std::filesystem::path& file_name = {}, const SettingReader& settings = {});
// Flushes and closes the handler; nothing is written afterwards until the next logger_config.
void logger_stop();

// Where the start-up passes the log file: "logging/GX_logs.log" in the data folder.
std::filesystem::path default_log_file();

}  // namespace gestrel
