#include "core/idle_search.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "config/errors.hpp"

namespace gestrel {

namespace {

// 20 x 20 pixel cells of a 640 x 480 frame: averaging drowns the camera's noise (a dark room's noise of
// 12 grey levels leaves under one level in a cell), while a face or a hand fills several cells.
constexpr int kCols = 32, kRows = 24;
constexpr int kLevels = 12;       // a channel of a cell that moved by more than this changed
constexpr int kChangedCells = 4;  // at least this many changed cells: the picture changed

}  // namespace

IdleSearch::IdleSearch(IdleSearchOptions options) : _options(options) {}

cv::Mat IdleSearch::thumbnail(const cv::Mat& frame) {
    cv::Mat small;
    thumbnail(frame, small);
    return small;
}

void IdleSearch::thumbnail(const cv::Mat& frame, cv::Mat& out) {
    if (frame.empty() || frame.type() != CV_8UC3) throw ValueError("idle search expects an 8-bit 3-channel image");
    // Every second or fourth row, as long as each cell keeps 4 rows or more: a 640 x 480 frame's cells
    // average 20 x 5 pixels (a dark room's noise still under two levels), in a fifth of the time of
    // every row (0.05 against 0.26 ms on one core of an AMD EPYC).
    int step = 4;
    while (step > 1 && (frame.rows - 1) / step + 1 < 4 * kRows) step /= 2;
    const cv::Mat rows((frame.rows - 1) / step + 1, frame.cols, frame.type(), const_cast<std::uint8_t*>(frame.data),
                       frame.step[0] * static_cast<std::size_t>(step));
    cv::resize(rows, out, cv::Size(kCols, kRows), 0, 0, cv::INTER_AREA);
}

bool IdleSearch::changed(const cv::Mat& thumbnail, const cv::Mat& reference) {
    if (reference.size() != thumbnail.size() || reference.type() != thumbnail.type()) return true;
    int cells = 0;
    for (int y = 0; y < thumbnail.rows; ++y) {
        const auto* a = thumbnail.ptr<std::uint8_t>(y);
        const auto* b = reference.ptr<std::uint8_t>(y);
        for (int x = 0; x < thumbnail.cols; ++x) {
            const int d = std::max({std::abs(a[3 * x] - b[3 * x]), std::abs(a[3 * x + 1] - b[3 * x + 1]),
                                    std::abs(a[3 * x + 2] - b[3 * x + 2])});
            cells += d > kLevels ? 1 : 0;
        }
    }
    return cells >= kChangedCells;
}

bool IdleSearch::due(const cv::Mat& frame, double time) {
    if (!_last_seen || time < *_last_seen) _last_seen = time;  // the first frame, or the clock went back
    if (_last_search && time < *_last_search) _last_search.reset();
    _idle = time - *_last_seen >= _options.delay;
    if (!_idle) {
        _reference.release();
        _last_search = time;
        return true;
    }
    if (_last_search && _options.period > 0.0 && time - *_last_search < _options.period) {
        ++_paced_skips;
        return false;
    }
    _last_search = time;
    if (_options.still_interval > 0.0) {
        cv::Mat small = thumbnail(frame);
        const bool recent =
            !_reference.empty() && time >= _reference_time && time - _reference_time < _options.still_interval;
        if (recent && !changed(small, _reference)) {
            ++_still_skips;  // checked: the next check comes a period later
            return false;
        }
        _reference = small;
        _reference_time = time;
    }
    return true;
}

void IdleSearch::seen(double time) {
    _last_seen = time;
    _idle = false;
    _reference.release();
}

void IdleSearch::reset() {
    _last_seen.reset();
    _last_search.reset();
    _reference.release();
    _idle = false;
}

}  // namespace gestrel
