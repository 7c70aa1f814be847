#pragma once
// Paces a module's search for something to track (a face, a hand) while nothing is in view, so that an
// empty room costs little: once nothing has been seen for `delay` seconds the search runs at most once
// per `period`, and a picture that has not changed beyond a camera's noise since the last search skips
// it, for at most `still_interval` seconds. The module's own thread calls it, once per frame:
//
//   if (!tracking && idle.due(frame, time)) found = search(frame);
//   if (found) idle.seen(time);
#include <cstddef>
#include <opencv2/core.hpp>
#include <optional>

namespace gestrel {

struct IdleSearchOptions {
    // Seconds without anything seen before the pace starts: a face or hand lost for a moment is looked
    // for on every frame meanwhile.
    double delay = 1.0;
    // At most one search in this many seconds of the frames' clock (0: every frame). At 30 fps 0.09 s
    // searches every third frame, so what comes into view is searched for at most two frames later.
    double period = 0.09;
    // A picture unchanged since the last search skips it, unless that search ran this many seconds ago
    // or more (0: no such check).
    double still_interval = 2.0;
};

class IdleSearch {
public:
    explicit IdleSearch(IdleSearchOptions options = {});

    // Whether the search runs on `frame` (8-bit, 3 channels) at `time` (seconds): always until nothing has
    // been seen for the delay (the first call counts as a sighting, so the start searches every frame);
    // then on paced frames whose picture changed. A clock that went back starts the pace afresh.
    bool due(const cv::Mat& frame, double time);
    // Something was found or followed on the frame at `time`.
    void seen(double time);
    // Forget everything: the next frame searches.
    void reset();

    // Whether the picture changed between two 32 x 24 thumbnails (pixel-area averages of a frame's
    // rows, of every second or fourth row in a tall frame): some cells moved by more than a camera's
    // noise, as anything that comes into view moves them.
    static bool changed(const cv::Mat& thumbnail, const cv::Mat& reference);
    static cv::Mat thumbnail(const cv::Mat& frame);
    // Into `out`, reusing its storage.
    static void thumbnail(const cv::Mat& frame, cv::Mat& out);

    bool idle() const { return _idle; }
    std::size_t paced_skips() const { return _paced_skips; }
    std::size_t still_skips() const { return _still_skips; }
    const IdleSearchOptions& options() const { return _options; }

private:
    IdleSearchOptions _options;
    std::optional<double> _last_seen;
    std::optional<double> _last_search;
    cv::Mat _reference;  // thumbnail of the frame of the last search while idle
    double _reference_time = 0.0;
    bool _idle = false;
    std::size_t _paced_skips = 0;
    std::size_t _still_skips = 0;
};

}  // namespace gestrel
