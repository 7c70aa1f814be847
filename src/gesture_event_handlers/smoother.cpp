#include "gesture_event_handlers/smoother.hpp"

#include <cmath>
#include <limits>

#include "tools/config.hpp"
#include "tools/errors.hpp"

namespace gestrel {

Smoother::Smoother(int smoothing_frames) {
    if (smoothing_frames < 1) {
        throw ValueError("Smoothing window must be at least 1, got " + std::to_string(smoothing_frames));
    }
    _buffer.assign(static_cast<std::size_t>(smoothing_frames), 0.0);
}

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
    bool ok = value.is_number_integer();
    if (!ok && value.is_number_float()) {
        const double v = value.get<double>();
        ok = std::isfinite(v) && std::floor(v) == v;
    }
    if (!ok || value.get<double>() < 1 || value.get<double>() > std::numeric_limits<int>::max()) {
        throw ValueError("Smoothing window \"" + key_path + "\" must be an integer of at least 1, got " +
                         value.dump());
    }
    return static_cast<int>(value.get<double>());
}

int Smoother::window_setting(const std::string& key_path) {
    return checked_window(Config::get_data(key_path), key_path);
}

}  // namespace gestrel
