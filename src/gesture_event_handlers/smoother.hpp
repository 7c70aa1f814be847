#pragma once
// Moving average of the last n values, one object per coordinate. Used by every cursor-moving
// handler and by the zoom amounts of the mouse handlers.
#include <cstddef>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace gestrel {

class Smoother {
public:
    // A window below 1 is refused with a ValueError.
    explicit Smoother(int smoothing_frames);

    // Appends `val` (dropping the oldest value of a full window) and returns the mean of the
    // values now held. The window fills gradually and is never cleared.
    double smooth(double val);

    int window() const { return static_cast<int>(_buffer.size()); }
    std::size_t size() const { return _count; }

    // Largest window a setting may ask for.
    static constexpr int kMaxWindow = 1000;
    // The window stored at `key_path` of the settings, checked to be a whole number in [1, kMaxWindow].
    static int window_setting(const std::string& key_path);
    // The same check on a value already read; `key_path` names it in the error.
    static int checked_window(const Json& value, const std::string& key_path);

private:
    std::vector<double> _buffer;  // ring buffer of capacity `smoothing_frames`
    std::size_t _count = 0;       // values held
    std::size_t _next = 0;        // slot of the next value
};

}  // namespace gestrel
