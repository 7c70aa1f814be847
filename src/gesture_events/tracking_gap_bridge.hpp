#pragma once
// Keeps a held start over a short tracking gap: a held gesture that ended with its hand out of view is
// bridged for up to kFramesBridged frames without the hand. The gesture found again goes on with the same
// start; the hand seen without it, or the gap running out, lets go.
#include "core/gesture.hpp"

namespace gestrel {

class TrackingGapBridge {
public:
    // Frames without the hand that a held start outlives; the next one releases.
    static constexpr int kFramesBridged = 4;

    // The held gesture ended: a gap begins when its hand was out of view on that frame.
    void gesture_ended(const GesturePtr& gesture) {
        _lost = gesture->lost_from_view() ? gesture : nullptr;
        _frames_lost = 0;
    }
    // The watched gesture is found again: the gap is over.
    void gesture_found() { _lost.reset(); }
    // On a frame on which the held gesture is missing: true while the start is bridged, false when it
    // must be released (no gap, the hand is seen again, or the gap ran out).
    bool bridges() {
        if (_lost && !_lost->body_part_in_view() && ++_frames_lost <= kFramesBridged) return true;
        _lost.reset();
        return false;
    }

private:
    GesturePtr _lost;  // the held gesture that ended with its hand out of view, while the gap lasts
    int _frames_lost = 0;
};

}  // namespace gestrel
