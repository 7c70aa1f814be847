#pragma once
// A gesture held for as long as a benchmark likes, recording the positions it is handed (the last five).
#include <memory>
#include <string>

#include "core/gesture.hpp"
#include "core/position_tracker.hpp"
#include "hand_module/hand_position.hpp"

namespace gestrel::bench {

class HeldGesture : public Gesture {
public:
    HeldGesture(std::string name, const std::string& hand)
        : Gesture(
              std::move(name), [](const PositionPtr&) { return true; },
              std::make_shared<PositionTracker>(hand, position_class<HandPosition>()), 5) {}
    void hold(PositionPtr p) {
        _positions.push_back(std::move(p));
        if (_positions.size() > 5) _positions.pop_front();
        ++_frames_held;
    }
};

}  // namespace gestrel::bench
