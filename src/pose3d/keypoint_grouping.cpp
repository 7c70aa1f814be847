/*
 * Turns heatmaps and limb fields into one row of keypoints per person. extract_poses drives the
 * work: it enlarges both map sets, reduces each heatmap channel to peaks, joins the peaks limb by
 * limb and flattens the surviving people into rows. Peak ids link the stages: they run on over the
 * channels, so an id is also an index into the joined keypoint list, and this holds only if
 * extract_keypoints gets the running total for each channel in turn. Limb order matters as well,
 * since people grow from the first limb outwards.
 */
#include "pose3d/keypoint_grouping.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <opencv2/imgproc.hpp>
#include <utility>

namespace gestrel::pose3d {

// The order lets a person grow: limb 0 {1, 2} comes before limb 2 {2, 3}, which extends the entry
// that already holds type 2. The last two rows join types that earlier limbs have reached, and
// group_keypoints picks them out by their indices 17 and 18, so rows cannot be reordered freely.
const std::array<std::array<int, 2>, kLimbs> kLimbKeypoints = {{{1, 2},
                                                                {1, 5},
                                                                {2, 3},
                                                                {3, 4},
                                                                {5, 6},
                                                                {6, 7},
                                                                {1, 8},
                                                                {8, 9},
                                                                {9, 10},
                                                                {1, 11},
                                                                {11, 12},
                                                                {12, 13},
                                                                {1, 0},
                                                                {0, 14},
                                                                {14, 16},
                                                                {0, 15},
                                                                {15, 17},
                                                                {2, 16},
                                                                {5, 17}}};
// Row i belongs to row i of kLimbKeypoints, so the two tables must be changed together. Limb 0,
// for example, reads its x component from channel 12 and its y component from channel 13; the rows
// together use channels 0 to 37 once each.
const std::array<std::array<int, 2>, kLimbs> kLimbFields = {{{12, 13},
                                                             {20, 21},
                                                             {14, 15},
                                                             {16, 17},
                                                             {22, 23},
                                                             {24, 25},
                                                             {0, 1},
                                                             {2, 3},
                                                             {4, 5},
                                                             {6, 7},
                                                             {8, 9},
                                                             {10, 11},
                                                             {28, 29},
                                                             {30, 31},
                                                             {34, 35},
                                                             {32, 33},
                                                             {36, 37},
                                                             {18, 19},
                                                             {26, 27}}};

int extract_keypoints(cv::Mat& heatmap, std::vector<std::vector<Keypoint>>& all_keypoints, int total_keypoint_num) {
    const int rows = heatmap.rows;
    const int cols = heatmap.cols;
    for (int r = 0; r < rows; ++r) {
        float* row = heatmap.ptr<float>(r);
        for (int c = 0; c < cols; ++c) {
            // Clearing weak cells also keeps them from becoming peaks, because a zero cell is not
            // strictly greater than neighbours that are zero or at least 0.1.
            if (row[c] < 0.1f) row[c] = 0.0f;
        }
    }
    // Cells outside the grid count as zero, so a maximum on the border can still be a peak.
    auto value = [&](int r, int c) -> float {
        return (r < 0 || c < 0 || r >= rows || c >= cols) ? 0.0f : heatmap.at<float>(r, c);
    };
    std::vector<std::pair<int, int>> peaks;  // (x, y), rows top to bottom, columns left to right
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const float v = heatmap.at<float>(r, c);
            if (v > value(r, c - 1) && v > value(r, c + 1) && v > value(r - 1, c) && v > value(r + 1, c)) {
                peaks.emplace_back(c, r);
            }
        }
    }
    // After this sort the peaks run left to right, and top to bottom within a column. The order
    // decides which of two close peaks survives: the earlier one, whatever their scores.
    std::stable_sort(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> suppressed(peaks.size(), false);
    std::vector<Keypoint> records;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        if (suppressed[i]) continue;
        for (std::size_t j = i + 1; j < peaks.size(); ++j) {
            const double dx = peaks[i].first - peaks[j].first;
            const double dy = peaks[i].second - peaks[j].second;
            // A suppressed peak suppresses nothing itself. With peaks at x = 10, 15 and 20 in one
            // row, 10 removes 15 (distance 5), and 20 stays because it is 10 away from the first.
            // A distance of exactly 6 keeps both.
            if (std::sqrt(dx * dx + dy * dy) < 6.0) suppressed[j] = true;
        }
        const auto [x, y] = peaks[i];
        // Ids are counted over the kept records, so suppressed peaks leave no gaps: with a total
        // of 7 before this channel, they are 7, 8, 9 and so on.
        records.push_back(Keypoint{static_cast<double>(x), static_cast<double>(y),
                                   static_cast<double>(heatmap.at<float>(y, x)),
                                   total_keypoint_num + static_cast<int>(records.size())});
    }
    const int n = static_cast<int>(records.size());
    // The list is appended even when empty, so that its index remains the keypoint type.
    all_keypoints.push_back(std::move(records));
    return n;
}

// n must be at least 2, since n - 1 is a divisor. From 0 to 18 with 10 points the step is 2.
std::array<std::vector<double>, 2> linspace2d(const std::array<double, 2>& start, const std::array<double, 2>& stop,
                                              int n) {
    std::array<std::vector<double>, 2> points;
    for (int axis = 0; axis < 2; ++axis) {
        const double step = (1.0 / (n - 1)) * (stop[axis] - start[axis]);
        points[axis].resize(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) points[axis][static_cast<std::size_t>(k)] = step * k + start[axis];
    }
    return points;
}

namespace {

// i and j are positions in the two keypoint lists of the current limb, not keypoint ids.
struct Candidate {
    std::size_t i;
    std::size_t j;
    double score;
};

// Ids start at 0, so -1 can mark a free slot. The score and count slots also start at -1 and must
// be set before the entry is used.
PoseEntry empty_entry() {
    PoseEntry e;
    e.fill(-1.0);
    return e;
}

constexpr int kScoreSlot = kPoseEntrySize - 2;
constexpr int kCountSlot = kPoseEntrySize - 1;

}  // namespace

// Matches greedily, one limb at a time, and adds each accepted pair to the entries built so far.
// The id of each keypoint must equal its position in the joined list, because scores are looked up
// as kps[id].
Grouping group_keypoints(const std::vector<std::vector<Keypoint>>& all_keypoints_by_type, const Tensor3& pafs,
                         double min_paf_score) {
    Grouping result;
    for (const auto& list : all_keypoints_by_type) {
        result.all_keypoints.insert(result.all_keypoints.end(), list.begin(), list.end());
    }
    auto& entries = result.pose_entries;
    const auto& kps = result.all_keypoints;
    const int height_n = pafs.rows / 2;
    // Static storage lets A and B refer to an empty list when a type has no list at all.
    static const std::vector<Keypoint> kNone;

    for (int part_id = 0; part_id < kLimbs; ++part_id) {
        const int a = kLimbKeypoints[part_id][0];
        const int b = kLimbKeypoints[part_id][1];
        const auto& A = static_cast<std::size_t>(a) < all_keypoints_by_type.size() ? all_keypoints_by_type[a] : kNone;
        const auto& B = static_cast<std::size_t>(b) < all_keypoints_by_type.size() ? all_keypoints_by_type[b] : kNone;
        if (A.empty() && B.empty()) continue;
        if (A.empty() || B.empty()) {
            const auto& list = A.empty() ? B : A;
            const int slot = A.empty() ? b : a;
            for (const Keypoint& kp : list) {
                // With only one end of the limb detected, its keypoints start entries of their own
                // for later limbs to extend. A keypoint that an entry already holds is skipped, so
                // it does not start a second person.
                const bool held =
                    std::any_of(entries.begin(), entries.end(), [&](const PoseEntry& e) { return e[slot] == kp.id; });
                if (held) continue;
                PoseEntry e = empty_entry();
                e[slot] = kp.id;
                e[kCountSlot] = 1;
                e[kScoreSlot] = kp.score;
                entries.push_back(e);
            }
            continue;
        }
        const cv::Mat fx = pafs.channel(kLimbFields[part_id][0]);
        const cv::Mat fy = pafs.channel(kLimbFields[part_id][1]);
        std::vector<Candidate> candidates;
        for (std::size_t i = 0; i < A.size(); ++i) {
            for (std::size_t j = 0; j < B.size(); ++j) {
                const double xa = A[i].x, ya = A[i].y, xb = B[j].x, yb = B[j].y;
                const int mx = static_cast<int>(std::nearbyint((xa + xb) * 0.5));
                const int my = static_cast<int>(std::nearbyint((ya + yb) * 0.5));
                const double dx = xb - xa, dy = yb - ya;
                const double length = std::sqrt(dx * dx + dy * dy);
                // Peaks of two types can lie on the same cell; such a pair has no direction, and
                // dividing by its length would fail.
                if (length == 0.0) continue;
                const double ux = dx / length, uy = dy / length;
                // The dot product measures how far the field points from A to B: it is positive
                // along the limb and negative against it.
                const double mid_score = ux * fx.at<float>(my, mx) + uy * fy.at<float>(my, mx);
                double success_ratio = 0.0;
                double limb_score = 0.0;
                if (mid_score > -100.0) {
                    const auto points = linspace2d({xa, ya}, {xb, yb});
                    double sum = 0.0;
                    int count = 0;
                    for (std::size_t k = 0; k < points[0].size(); ++k) {
                        // Samples are truncated to cells. The keypoints must lie on the grid of
                        // the fields, as no bounds are checked here.
                        const int px = static_cast<int>(points[0][k]);
                        const int py = static_cast<int>(points[1][k]);
                        const double s = ux * fx.at<float>(py, px) + uy * fy.at<float>(py, px);
                        if (s > min_paf_score) {
                            sum += s;
                            ++count;
                        }
                    }
                    // The divisor 10 is the default point count of linspace2d and must follow it.
                    // The test below needs more than 0.8, so at least 9 of the 10 samples must
                    // pass.
                    success_ratio = count / 10.0;
                    limb_score = count > 0 ? sum / count : 0.0;
                    // Limbs longer than half the map height lose score. With height_n = 128, a
                    // length of 160 gives 128 / 160 - 1 = -0.2, while a length of 100 costs
                    // nothing.
                    limb_score += std::min(height_n / length - 1.0, 0.0);
                }
                if (limb_score > 0.0 && success_ratio > 0.8) candidates.push_back({i, j, limb_score});
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& l, const Candidate& r) { return l.score > r.score; });
        const std::size_t limit = std::min(A.size(), B.size());
        std::vector<bool> used_a(A.size(), false), used_b(B.size(), false);
        struct Connection {
            int a_id;
            int b_id;
            double score;
        };
        std::vector<Connection> connections;
        for (const Candidate& c : candidates) {
            if (connections.size() == limit) break;
            // Best pairs go first and each keypoint is used once per limb. If A0-B0 scores 0.9,
            // A0-B1 0.8 and A1-B1 0.3, the first and the last are taken.
            if (used_a[c.i] || used_b[c.j]) continue;
            used_a[c.i] = used_b[c.j] = true;
            connections.push_back({A[c.i].id, B[c.j].id, c.score});
        }
        if (connections.empty()) continue;

        if (part_id == 0) {
            // No entry can exist yet at limb 0, so each connection starts a person. Keypoint
            // scores of 0.7 and 0.6 with a limb score of 0.8 give 2.1 and a count of 2.
            for (const Connection& c : connections) {
                PoseEntry e = empty_entry();
                e[a] = c.a_id;
                e[b] = c.b_id;
                e[kCountSlot] = 2;
                e[kScoreSlot] = kps[c.a_id].score + kps[c.b_id].score + c.score;
                entries.push_back(e);
            }
        } else if (part_id == 17 || part_id == 18) {
            // These two limbs only fill a missing end in an existing entry. They start no person
            // and leave score and count as they are.
            for (const Connection& c : connections) {
                for (PoseEntry& e : entries) {
                    if (e[a] == c.a_id && e[b] == -1) {
                        e[b] = c.b_id;
                    } else if (e[b] == c.b_id && e[a] == -1) {
                        e[a] = c.a_id;
                    }
                }
            }
        } else {
            for (const Connection& c : connections) {
                int matched = 0;
                for (PoseEntry& e : entries) {
                    if (e[a] != c.a_id) continue;
                    e[b] = c.b_id;
                    e[kCountSlot] += 1;
                    // Only the new end is added, because the score of the shared keypoint was
                    // counted when it entered the entry.
                    e[kScoreSlot] += kps[c.b_id].score + c.score;
                    ++matched;
                }
                if (matched == 0) {
                    PoseEntry e = empty_entry();
                    e[a] = c.a_id;
                    e[b] = c.b_id;
                    e[kCountSlot] = 2;
                    e[kScoreSlot] = kps[c.a_id].score + kps[c.b_id].score + c.score;
                    entries.push_back(e);
                }
            }
        }
    }
    std::vector<PoseEntry> kept;
    for (const PoseEntry& e : entries) {
        // Filtering waits until the last limb, since entries start with one or two keypoints. A
        // count of 5 with a score of 0.9 averages 0.18 and is dropped.
        if (e[kCountSlot] < 3 || e[kScoreSlot] / e[kCountSlot] < 0.2) continue;
        kept.push_back(e);
    }
    entries = std::move(kept);
    return result;
}

Tensor3 upsample(const Tensor3& maps, int ratio) {
    Tensor3 out(maps.channels, maps.rows * ratio, maps.cols * ratio);
    for (int c = 0; c < maps.channels; ++c) {
        // The resize must write into the storage of out, so dst has to be a view whose size
        // already equals the scaled size; otherwise the result would land in a separate buffer.
        cv::Mat dst = out.channel(c);
        cv::resize(maps.channel(c), dst, cv::Size(), ratio, ratio, cv::INTER_LINEAR);
    }
    return out;
}

std::vector<PoseRow> extract_poses(const Tensor3& heatmaps, const Tensor3& pafs, int upsample_ratio) {
    Tensor3 up_heatmaps = upsample(heatmaps, upsample_ratio);
    const Tensor3 up_pafs = upsample(pafs, upsample_ratio);
    std::vector<std::vector<Keypoint>> by_type;
    int total = 0;
    for (int k = 0; k < up_heatmaps.channels; ++k) {
        // Peak extraction clears weak cells in place, which is why it works on the enlarged copy
        // and not on the caller's heatmaps.
        cv::Mat channel = up_heatmaps.channel(k);
        total += extract_keypoints(channel, by_type, total);
    }
    const Grouping grouping = group_keypoints(by_type, up_pafs);
    std::vector<PoseRow> rows;
    for (const PoseEntry& e : grouping.pose_entries) {
        PoseRow row;
        row.fill(-1.0f);
        for (int k = 0; k < kKeypointTypes && k < heatmaps.channels; ++k) {
            if (e[k] == -1) continue;
            const Keypoint& kp = grouping.all_keypoints[static_cast<std::size_t>(e[k])];
            // Each type takes three slots, so type 5 fills 15, 16 and 17, and slot 54 holds the
            // person score. Types without an id keep -1.
            row[3 * k] = static_cast<float>(kp.x);
            row[3 * k + 1] = static_cast<float>(kp.y);
            row[3 * k + 2] = static_cast<float>(kp.score);
        }
        row[kPoseRowSize - 1] = static_cast<float>(e[kScoreSlot]);
        rows.push_back(row);
    }
    return rows;
}

}  // namespace gestrel::pose3d
