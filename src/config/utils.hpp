#pragma once
// Small helpers shared by the tools.
#include <filesystem>
#include <initializer_list>
#include <string>

#include "config/json.hpp"
#include "config/source_location.hpp"

namespace gestrel {

// The source file of the calling code.
std::string caller_file_name(SourceLocation loc = SourceLocation::current());

// A value counts as true unless it is false, null, a zero number, or an empty text, array or object.
bool truthy(const Json& value);

class Utils {
public:
    // Fails at the first path at which neither a file nor a folder exists: logs at error level and throws
    // FileNotFoundError "[Check_path] Path <path> was not found".
    static void check_paths(std::initializer_list<std::filesystem::path> paths);
};

}  // namespace gestrel
