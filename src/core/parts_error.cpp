/*
 * Builds error texts from separate values while keeping those values readable one by one.
 */
#include "core/parts_error.hpp"

#include <numeric>

namespace gestrel {
namespace {

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) text += separator;
        text += parts[i];
    }
    return text;
}

}  // namespace

// The base is initialised before the member, so join reads the parts before they are moved away.
PartsRuntimeError::PartsRuntimeError(std::vector<std::string> parts, const std::string& separator)
    : RuntimeError(join(parts, separator)), _parts(std::move(parts)) {}

PartsRuntimeError::PartsRuntimeError(const PartsRuntimeError& error, const std::string& place)
    : RuntimeError(std::string(error.what()) + place), _parts(error.parts()) {}

// The bare none differs from a set holding that word, which would appear in quotes.
std::string format_name_set(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text;
}

}  // namespace gestrel
