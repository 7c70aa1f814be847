#pragma once
// Exponential moving average of the exercise classifier's votes over the last ten vote maps: the
// newest map weighs 1, each older one 0.7 times the next newer; a class missing from a map counts 0.
#include <deque>
#include <map>
#include <string>

namespace gestrel {

using VoteMap = std::map<std::string, int>;
using SmoothedVotes = std::map<std::string, double>;

class EMASmoothing {
public:
    static constexpr std::size_t window_size = 10;
    static constexpr double alpha = 0.3;

    SmoothedVotes operator()(const VoteMap& data);

    const std::deque<VoteMap>& window_data() const { return _window_data; }

private:
    std::deque<VoteMap> _window_data;  // newest first
};

}  // namespace gestrel
