/*
 * Formats log records and appends them to at most one open file. Logger::log asks the
 * LoggerRegistry singleton for the effective level and the current FileHandler, builds the line
 * and writes it; without a handler the record is dropped. logger_config installs or removes the
 * handler and logger_stop removes it, while the loggers stay in the registry, so references handed
 * out earlier remain usable. The registry's lock covers levels, children and the handler pointer,
 * FileHandler's own lock covers the descriptor, and the two are not held together.
 */
#include "config/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "config/errors.hpp"
#include "config/paths.hpp"
#include "config/regular_file.hpp"
#include "config/utils.hpp"

namespace gestrel {

namespace {

// One open log file; writes whole lines under its own lock so records of different threads never mix.
// Only a regular file is opened, without following a link and without waiting: a FIFO in its place
// (which would hold the start until someone reads it) or a link is refused.
class FileHandler {
public:
    // There is no O_CREAT, so the file must already exist. O_NONBLOCK makes a FIFO without a
    // reader fail with ENXIO; one that has a reader does open and is caught by the fstat test. The
    // flag is cleared again once the file is known to be regular.
    explicit FileHandler(const std::filesystem::path& file)
        : _fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)) {
        const std::string cannot = "Cannot open log file for appending: " + file.string();
        if (_fd < 0) {
            if (errno == ELOOP) throw RuntimeError(cannot + ": it is a symbolic link, not a regular file");
            if (errno == ENXIO) throw RuntimeError(cannot + ": it is a FIFO, not a regular file");
            throw RuntimeError(cannot + ": " + std::strerror(errno));
        }
        struct stat st {};
        // A constructor that throws does not run the destructor, so the descriptor has to be
        // closed by hand on this path.
        if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(_fd);
            throw RuntimeError(cannot + ": it is " + file_kind_of_mode(st.st_mode) + ", not a regular file");
        }
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) & ~O_NONBLOCK);
    }
    ~FileHandler() { close(); }
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;
    // A thread that fetched the handler just before it was replaced may still call this after
    // close(); the negative descriptor then makes the call do nothing.
    void write(const std::string& line) {
        std::lock_guard lock(_mutex);
        if (_fd < 0) return;
        const std::string whole = line + '\n';
        // write may take only part of the data, so the loop goes on from the first unwritten byte.
        // An interrupted call is repeated with the same range.
        for (std::size_t done = 0; done < whole.size();) {
            const ssize_t n = ::write(_fd, whole.data() + done, whole.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk loses the line, not the program
            done += static_cast<std::size_t>(n);
        }
    }
    // May be called repeatedly: set_handler closes the handler explicitly and the destructor
    // closes it again later. Setting _fd to -1 keeps the second call from closing a number that
    // may by then belong to another file.
    void close() {
        std::lock_guard lock(_mutex);
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

private:
    std::mutex _mutex;
    int _fd = -1;
};

// Cuts the time to whole seconds for strftime, which knows no milliseconds, and appends the
// remainder padded to three digits: 7 ms gives ",007". The time is local time, by way of the
// reentrant localtime_r because several threads may log at once.
std::string format_time(std::chrono::system_clock::time_point now) {
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    char out[80];
    std::snprintf(out, sizeof out, "%.*s,%03d", static_cast<int>(n), buf, static_cast<int>(millis));
    return out;
}

}  // namespace

// Owns every logger and the program logger's state (level and handler).
class LoggerRegistry {
public:
    static LoggerRegistry& get() {
        static LoggerRegistry registry;
        return registry;
    }

    Logger& program() { return *_program; }

    // Looks the full name up and creates the logger on first use. Entries are not erased, and the
    // map holds pointers, so the returned reference stays valid while further children are added.
    Logger& child(const std::string& name) {
        std::lock_guard lock(_mutex);
        const std::string full = std::string(GX_LOGGER_NAME) + "." + name;
        auto it = _children.find(full);
        if (it == _children.end()) {
            // Plain new, because Logger's constructor is private and this class is its friend;
            // make_unique could not reach it.
            it = _children.emplace(full, std::unique_ptr<Logger>(new Logger(full, _program.get()))).first;
        }
        return *it->second;
    }

    LogLevel level(const Logger& logger) {
        std::lock_guard lock(_mutex);
        auto it = _levels.find(&logger);
        return it == _levels.end() ? LogLevel::notset : it->second;
    }
    void set_level(const Logger& logger, LogLevel level) {
        std::lock_guard lock(_mutex);
        _levels[&logger] = level;
    }

    // Returns an owning copy: the caller can finish its write outside the registry's lock even if
    // another thread swaps the handler meanwhile.
    std::shared_ptr<FileHandler> handler() {
        std::lock_guard lock(_mutex);
        return _handler;
    }
    void set_handler(std::shared_ptr<FileHandler> handler) {
        // The old handler is taken out under the lock but closed after it is released, since
        // close() may wait for a write in progress and should not hold up level and handler
        // lookups meanwhile.
        std::shared_ptr<FileHandler> old;
        {
            std::lock_guard lock(_mutex);
            old = std::exchange(_handler, std::move(handler));
        }
        if (old) old->close();
    }

private:
    LoggerRegistry() : _program(new Logger(GX_LOGGER_NAME, nullptr)) {}

    std::mutex _mutex;
    std::unique_ptr<Logger> _program;
    std::map<std::string, std::unique_ptr<Logger>> _children;
    // Keyed by address, which works because loggers are neither copied nor moved. A logger without
    // an entry counts as notset.
    std::map<const Logger*, LogLevel> _levels;
    std::shared_ptr<FileHandler> _handler;  // attached to the program logger
};

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "DEBUG";
        case LogLevel::info: return "INFO";
        case LogLevel::warning: return "WARNING";
        case LogLevel::error: return "ERROR";
        case LogLevel::critical: return "CRITICAL";
        case LogLevel::notset: break;
    }
    return "NOTSET";
}

// Cuts the signature at its parameter list, drops trailing template arguments and keeps what
// follows the last separator. A text without a parameter list, such as "main", is searched whole
// and stays "main".
std::string bare_function_name(std::string_view sig) {
    // The parameter list starts at the first "(" outside template brackets that follows a name
    // ("void (*f(int))(int)": the "(" after "void " opens no parameter list).
    int depth = 0;
    std::size_t paren = std::string_view::npos;
    for (std::size_t i = 0; i < sig.size(); ++i) {
        const char c = sig[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == '(' && depth == 0 && i > 0) {
            const char before = sig[i - 1];
            if (before == '_' || before == '>' || std::isalnum(static_cast<unsigned char>(before))) {
                paren = i;
                break;
            }
        }
    }
    std::string_view head = paren == std::string_view::npos ? sig : sig.substr(0, paren);
    // Drop template arguments of the function itself: "f<int>" -> "f".
    if (!head.empty() && head.back() == '>') {
        // Walks backwards to the '<' that matches the final '>', counting nested pairs: in
        // "f<A<int>>" the depth goes 1, 2, 1, 0 and the cut falls right after "f".
        int d = 0;
        for (std::size_t i = head.size(); i-- > 0;) {
            if (head[i] == '>')
                ++d;
            else if (head[i] == '<' && --d == 0) {
                head = head.substr(0, i);
                break;
            }
        }
    }
    // "void gestrel::A::f" stops at ':' and "void (*f" stops at '*'; both give "f".
    std::size_t start = head.size();
    while (start > 0) {
        const char c = head[start - 1];
        if (c == ':' || c == ' ' || c == '*' || c == '&') break;
        --start;
    }
    std::string_view name = head.substr(start);
    return name.empty() ? std::string(sig) : std::string(name);
}

// The logger's own level wins, then the program logger's, then warning. With nothing configured an
// info record (20 < 30) is therefore dropped before any text is built.
void Logger::log(LogLevel level, std::string_view msg, Location loc) {
    auto& registry = LoggerRegistry::get();
    LogLevel effective = registry.level(*this);
    if (effective == LogLevel::notset && _parent) effective = registry.level(*_parent);
    if (effective == LogLevel::notset) effective = LogLevel::warning;  // nothing configured
    if (level < effective) return;
    auto handler = registry.handler();
    if (!handler) return;
    std::string line = format_time(std::chrono::system_clock::now());
    line += " <";
    line += level_name(level);
    line += "> ['";
    line += msg;
    line += "']  -  Path: <";
    line += _name;
    line += ">  -  Function Name: ";
    line += bare_function_name(loc.function_name());
    line += " - Line: ";
    line += std::to_string(loc.line());
    handler->write(line);
}

LogLevel Logger::level() const { return LoggerRegistry::get().level(*this); }
void Logger::set_level(LogLevel level) { LoggerRegistry::get().set_level(*this, level); }
int Logger::handler_count() const {
    if (_parent) return 0;
    return LoggerRegistry::get().handler() ? 1 : 0;
}

Logger& get_logger(const std::string& name) { return LoggerRegistry::get().child(name); }
Logger& program_logger() { return LoggerRegistry::get().program(); }

Logger& logger_config(const std::filesystem::path& file_name, const SettingReader& settings) {
    auto& registry = LoggerRegistry::get();
    Logger& program = registry.program();
    // An empty settings function counts as disabled and is not called.
    const bool enabled = settings && truthy(settings("general/logging_enabled"));
    std::error_code ec;
    // The error_code overload turns a failed lookup into "does not exist" instead of an exception.
    // exists follows links, so a link to an existing file passes here and is then refused by
    // FileHandler, whose exception leaves this function.
    if (enabled && !file_name.empty() && std::filesystem::exists(file_name, ec)) {
        auto handler = std::make_shared<FileHandler>(file_name);  // throws before anything changes
        program.set_level(LogLevel::debug);
        registry.set_handler(std::move(handler));
        return program;
    }
    // Only the handler goes; the program logger keeps the level it had.
    registry.set_handler(nullptr);
    return program;
}

void logger_stop() { LoggerRegistry::get().set_handler(nullptr); }

std::filesystem::path default_log_file() { return data_dir() / "logging" / "GX_logs.log"; }

}  // namespace gestrel
