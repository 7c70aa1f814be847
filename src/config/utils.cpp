/*
 * Shortens source paths to their form inside the repository, decides which JSON values count as
 * true, and stops at the first path that does not exist. check_paths() logs through utils_log(),
 * whose logger is named by caller_file_name().
 */
#include "config/utils.hpp"

#include "config/errors.hpp"
#include "config/logger.hpp"

namespace gestrel {

namespace {
Logger& utils_log() {
    // The default argument is evaluated at this call, so the logger gets this file's name; being
    // static, it is looked up once.
    static Logger& logger = get_logger(caller_file_name());
    return logger;
}
}  // namespace

std::string caller_file_name(SourceLocation loc) {
    // Relative to the repository: "/home/x/gestrel/src/config/utils.cpp" -> "src/config/utils.cpp".
    const std::string_view file = loc.file_name();
    std::size_t start = std::string_view::npos;
    for (std::string_view top : {"/src/", "/tests/", "/app/", "/bench/"}) {
        const std::size_t at = file.rfind(top);
        // The rightmost match among the top folders wins: "/src/gestrel/tests/a.cpp" matches at 0
        // and at 12, and is cut to "tests/a.cpp".
        if (at != std::string_view::npos && (start == std::string_view::npos || at > start)) start = at;
    }
    return std::string(start == std::string_view::npos ? file : file.substr(start + 1));
}

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        // NaN differs from 0.0 and so counts as true.
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

void Utils::check_paths(std::initializer_list<std::filesystem::path> paths) {
    for (const auto& path : paths) {
        std::error_code ec;
        // The error_code overload does not throw, so a failed lookup also ends in the message
        // below.
        if (std::filesystem::exists(path, ec)) continue;
        const std::string msg = "[Check_path] Path " + path.string() + " was not found";
        utils_log().error(msg);
        throw FileNotFoundError(msg);
    }
}

}  // namespace gestrel
