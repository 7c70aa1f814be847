#pragma once
// Exponential moving average of the exercise classifier's votes over the last ten vote maps: the
// newest map weighs 1, each older one 0.7 times the next newer; a class missing from a map counts 0.
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace gestrel {

using VoteMap = std::map<std::string, int>;
using SmoothedVotes = std::map<std::string, double>;

class EMASmoothing {
public:
    static constexpr std::size_t window_size = 10;
    static constexpr double alpha = 0.3;

    SmoothedVotes operator()(const VoteMap& data);

    // For a frame that cannot be classified (no ankle seen, person lost for a frame): the last result
    // again while at most max_gap_frames such frames have followed it, so a short gap does not end an
    // exercise state; none afterwards and before the first result. The window does not change.
    std::optional<SmoothedVotes> through_gap(int max_gap_frames);

    const std::deque<VoteMap>& window_data() const { return _window_data; }

private:
    std::deque<VoteMap> _window_data;  // newest first
    std::optional<SmoothedVotes> _last_result;
    int _frames_since_result = 0;
};

}  // namespace gestrel
