#pragma once
// A runtime error whose message is a sequence of separate values (fixed texts and offending names).
// parts() gives them one by one; what() joins them with the given separator.
#include <string>
#include <vector>

#include "config/errors.hpp"

namespace gestrel {

class PartsRuntimeError : public RuntimeError {
public:
    PartsRuntimeError(std::vector<std::string> parts, const std::string& separator);
    // The same values, the message followed by `place` (where the error arose, e.g. a file and a key).
    PartsRuntimeError(const PartsRuntimeError& error, const std::string& place);
    const std::vector<std::string>& parts() const { return _parts; }

private:
    std::vector<std::string> _parts;
};

// Text form of a set of names as the user sees it in messages: "a", "b", or none when empty.
std::string format_name_set(const std::vector<std::string>& names);

}  // namespace gestrel
