/*
 * Averages the most recent values in a ring buffer whose size is fixed at construction, and reads
 * window sizes from the settings within the same limits.
 */
#include "gesture_event_handlers/smoother.hpp"

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"

namespace gestrel {

Smoother::Smoother(int smoothing_frames) {
    if (smoothing_frames < 1) {
        throw ValueError("Smoothing window must be at least 1, got " + std::to_string(smoothing_frames));
    }
    _buffer.assign(static_cast<std::size_t>(smoothing_frames), 0.0);
}

// With a window of 3, the inputs 3, 6, 9, 12 return 3, 4.5, 6 and 9. On the fourth call 12
// overwrites slot 0 and _next becomes 1, so the sum starts at slot (1 + 3 - 3) % 3 = 1, which
// holds 6.
double Smoother::smooth(double val) {
    const std::size_t cap = _buffer.size();
    _buffer[_next] = val;
    _next = (_next + 1) % cap;
    if (_count < cap) ++_count;
    // Sum from the oldest value to the newest, so results do not depend on the ring position.
    const std::size_t oldest = (_next + cap - _count) % cap;
    double sum = 0.0;
    for (std::size_t i = 0; i < _count; ++i) sum += _buffer[(oldest + i) % cap];
    return sum / static_cast<double>(_count);
}

int Smoother::checked_window(const Json& value, const std::string& key_path) {
    return checked_int(value, get_data_path() / "config.json", key_path, 1, kMaxWindow);
}

int Smoother::window_setting(const std::string& key_path) { return Config::integer(key_path, 1, kMaxWindow); }

}  // namespace gestrel
