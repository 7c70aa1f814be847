// Facts of a fixture clip read from its file name.
#pragma once

#include <exception>
#include <string>

namespace gestrel::test {

// Width over height of a fixture clip, from the "_WxH" its name ends with; the crops named without one
// are square.
inline double clip_aspect(const std::string& clip) {
    const std::string stem = clip.substr(0, clip.rfind('.'));
    const auto x = stem.rfind('x');
    const auto bar = stem.rfind('_', x);
    if (x == std::string::npos || bar == std::string::npos) return 1.0;
    try {
        std::size_t used = 0;
        const double w = std::stod(stem.substr(bar + 1, x - bar - 1), &used);
        const double h = std::stod(stem.substr(x + 1));
        return used > 0 && w > 0 && h > 0 ? w / h : 1.0;
    } catch (const std::exception&) {
        return 1.0;
    }
}

}  // namespace gestrel::test
