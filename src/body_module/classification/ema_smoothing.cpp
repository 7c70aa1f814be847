/*
 * Smooths each pose class's votes over the latest frames, weighting newer ones more, and lends out
 * the last result during short gaps.
 */
#include "body_module/classification/ema_smoothing.hpp"

namespace gestrel {

SmoothedVotes EMASmoothing::operator()(const VoteMap& data) {
    _window_data.push_front(data);
    if (_window_data.size() > window_size) _window_data.pop_back();
    SmoothedVotes result;
    for (const auto& map : _window_data) {
        for (const auto& [name, votes] : map) result.emplace(name, 0.0);
    }
    for (auto& [name, value] : result) {
        double factor = 1.0, top = 0.0, bottom = 0.0;
        for (const auto& map : _window_data) {
            const auto it = map.find(name);
            // A frame without the name counts as zero. With alpha 0.2, votes of 10 now and none
            // one frame earlier give 10 / (1 + 0.8), about 5.6.
            top += factor * (it == map.end() ? 0.0 : it->second);
            bottom += factor;
            factor *= 1.0 - alpha;
        }
        value = top / bottom;
    }
    _last_result = result;
    _frames_since_result = 0;
    return result;
}

std::optional<SmoothedVotes> EMASmoothing::through_gap(int max_gap_frames) {
    if (!_last_result) return std::nullopt;
    if (++_frames_since_result > max_gap_frames) {
        _last_result.reset();
        return std::nullopt;
    }
    return _last_result;
}

}  // namespace gestrel
