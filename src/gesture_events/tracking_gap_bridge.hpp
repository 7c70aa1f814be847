#pragma once
// Keeps a held start over a short tracking gap: a held gesture that ended with its hand out of view is
// bridged for up to kFramesBridged frames without the hand (and, when asked, over a flicker of a few frames
// with the hand seen without it). The gesture found again goes on with the same start; the hand seen
// without it, or the gap running out, lets go.
#include "core/gesture.hpp"

namespace gestrel {

class TrackingGapBridge {
public:
    // Frames without the hand that a held start outlives; the next one releases.
    static constexpr int kFramesBridged = 4;

    // flicker_frames: frames with the hand seen without the held gesture that the start outlives too (a
    // flicker of the gesture, not its end).
    explicit TrackingGapBridge(int flicker_frames = 0) : _flicker_frames(flicker_frames) {}

    // The held gesture ended: a gap begins when its hand was out of view on that frame, or a flicker.
    void gesture_ended(const GesturePtr& gesture) {
        _ended = gesture->lost_from_view() || _flicker_frames > 0 ? gesture : nullptr;
        _frames_lost = _frames_seen = 0;
    }
    // The watched gesture is found again: the gap is over.
    void gesture_found() { _ended.reset(); }
    // On a frame on which the held gesture is missing: true while the start is bridged, false when it
    // must be released (no gap, the hand is seen again past a flicker, or the gap ran out).
    bool bridges() {
        if (_ended && !_ended->body_part_in_view() && ++_frames_lost <= kFramesBridged) return true;
        if (_ended && _ended->body_part_in_view() && ++_frames_seen <= _flicker_frames) return true;
        _ended.reset();
        return false;
    }

private:
    int _flicker_frames;
    GesturePtr _ended;  // the held gesture that ended, while the gap or flicker lasts
    int _frames_lost = 0;
    int _frames_seen = 0;
};

}  // namespace gestrel
