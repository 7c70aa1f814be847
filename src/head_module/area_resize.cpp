/*
 * Shrinks an 8-bit grey image by averaging the source area under each output pixel, as two
 * weighted sums, first along rows and then down columns. The weights of each axis are worked out
 * once as a list of taps, sorted by output index. The column taps are then laid out again in a
 * padded table for the AVX-512 row routine, while the plain loop reads the list itself. Source
 * rows are taken in the order of the row taps, and an output row is written once the taps move on
 * to the next one.
 */
#include "head_module/area_resize.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "config/errors.hpp"

namespace gestrel::face {

namespace {

// One source pixel's share in one output pixel along one axis; alpha is the covered length over
// the cell's width, so the shares of one output pixel add up to about 1.
struct Tap {
    int di;  // output index
    int si;  // source index
    float alpha;
};

// The taps of one axis as OpenCV computes them (computeResizeAreaTab, one channel).
std::vector<Tap> taps(int ssize, int dsize, double scale) {
    std::vector<Tap> tab;
    // With a scale of at least 1, a source pixel touches at most two output cells, so this reserve
    // is enough.
    tab.reserve(static_cast<std::size_t>(ssize) * 2);
    for (int dx = 0; dx < dsize; ++dx) {
        const double fsx1 = dx * scale;
        const double fsx2 = fsx1 + scale;
        // Shrinks the last cell if rounding carries it past the source, so its weights still add
        // up to 1.
        const double cell_width = std::min(scale, ssize - fsx1);
        int sx1 = cvCeil(fsx1), sx2 = cvFloor(fsx2);
        sx2 = std::min(sx2, ssize - 1);
        sx1 = std::min(sx1, sx2);
        // A partly covered pixel at the left, the whole ones, then a partly covered one at the
        // right. For 5 pixels to 2 (scale 2.5), output 0 takes pixels 0 and 1 at 0.4 and pixel 2
        // at 0.2; output 1 takes pixel 2 at 0.2 and pixels 3 and 4 at 0.4. Slivers up to 1e-3 are
        // dropped as rounding noise.
        if (sx1 - fsx1 > 1e-3) tab.push_back({dx, sx1 - 1, static_cast<float>((sx1 - fsx1) / cell_width)});
        for (int sx = sx1; sx < sx2; ++sx) tab.push_back({dx, sx, static_cast<float>(1.0 / cell_width)});
        if (fsx2 - sx2 > 1e-3) {
            tab.push_back({dx, sx2, static_cast<float>(std::min(std::min(fsx2 - sx2, 1.), cell_width) / cell_width)});
        }
    }
    return tab;
}

}  // namespace

cv::Mat resize_area(const cv::Mat& src, cv::Size size) {
    if (src.empty() || src.type() != CV_8UC1) throw ValueError("area resize expects an 8-bit grey image");
    if (size.width < 1 || size.height < 1) throw ValueError("area resize needs a size of at least 1 x 1");
    // As cv::resize derives its scales.
    const double scale_x = 1. / (static_cast<double>(size.width) / src.cols);
    const double scale_y = 1. / (static_cast<double>(size.height) / src.rows);
    // The cast rounds to the nearest integer: 640 to 160 gives exactly 4 and counts as whole,
    // while 5 to 2 gives 2.5 against 2 and does not. Both axes must be whole for the integer path.
    const int iscale_x = cv::saturate_cast<int>(scale_x), iscale_y = cv::saturate_cast<int>(scale_y);
    const bool integer = std::abs(scale_x - iscale_x) < DBL_EPSILON && std::abs(scale_y - iscale_y) < DBL_EPSILON;
    cv::Mat dst;
    if (scale_x < 1 || scale_y < 1 || integer) {
        cv::resize(src, dst, size, 0, 0, cv::INTER_AREA);
        return dst;
    }
    dst.create(size, CV_8UC1);
    const std::vector<Tap> xtab = taps(src.cols, size.width, scale_x);
    const std::vector<Tap> ytab = taps(src.rows, size.height, scale_y);
    // Per output column, its first tap.
    std::vector<int> first(static_cast<std::size_t>(size.width) + 1, 0);
    // Walking backwards leaves the lowest tap index of each column as the last one written. The
    // extra entry at the end lets column dx always span first[dx] to first[dx + 1].
    for (std::size_t k = xtab.size(); k-- > 0;) first[static_cast<std::size_t>(xtab[k].di)] = static_cast<int>(k);
    first[static_cast<std::size_t>(size.width)] = static_cast<int>(xtab.size());
    detail::AreaTaps columns;
    columns.width = size.width;
    columns.stride = static_cast<std::size_t>(size.width);
    for (int dx = 0; dx < size.width; ++dx) {
        columns.per_column = std::max(columns.per_column, first[static_cast<std::size_t>(dx) + 1] - first[dx]);
    }
    columns.index.assign(columns.stride * static_cast<std::size_t>(columns.per_column), 0);
    columns.weight.assign(columns.index.size(), 0.f);
    for (int dx = 0; dx < size.width; ++dx) {
        const int from = first[static_cast<std::size_t>(dx)], to = first[static_cast<std::size_t>(dx) + 1];
        for (int k = 0; k < columns.per_column; ++k) {
            // Tap k of neighbouring columns lies side by side, so that one load fetches it for 16
            // columns.
            const std::size_t at = static_cast<std::size_t>(k) * columns.stride + static_cast<std::size_t>(dx);
            if (from + k < to) {
                columns.index[at] = xtab[static_cast<std::size_t>(from + k)].si;
                columns.weight[at] = xtab[static_cast<std::size_t>(from + k)].alpha;
            } else if (to > from) {
                // The padding's weight stays 0, but its index is still gathered, so it must name a
                // real source pixel.
                columns.index[at] = xtab[static_cast<std::size_t>(to - 1)].si;
            }
        }
    }
    std::vector<float> buf(static_cast<std::size_t>(size.width)), sum(static_cast<std::size_t>(size.width), 0.f);
    std::vector<float> row(static_cast<std::size_t>(src.cols));
    int prev_dy = ytab.front().di;
    int row_in_buf = -1;  // the source row whose sums `buf` holds (a row shared by two output rows is summed once)
    // When 5 rows become 2, source row 2 ends output row 0 and begins output row 1. It appears in
    // two taps in a row, and the second one reuses `buf` with its own alpha.
    for (const Tap& y : ytab) {
        const std::uint8_t* s = src.ptr<std::uint8_t>(y.si);
        // A source row's sums per output column, its taps in order (OpenCV adds them into a zeroed buffer).
        if (y.si != row_in_buf && !detail::area_row_avx512(s, src.cols, columns, row.data(), buf.data())) {
            for (int dx = 0; dx < size.width; ++dx) {
                float b = 0.f;
                for (int k = first[static_cast<std::size_t>(dx)]; k < first[static_cast<std::size_t>(dx) + 1]; ++k) {
                    b += static_cast<float>(s[xtab[static_cast<std::size_t>(k)].si]) *
                         xtab[static_cast<std::size_t>(k)].alpha;
                }
                buf[static_cast<std::size_t>(dx)] = b;
            }
        }
        row_in_buf = y.si;
        // The first tap of a new output row means the previous one is complete: it is rounded and
        // stored, and `sum` restarts from this tap instead of being cleared.
        if (y.di != prev_dy) {
            std::uint8_t* d = dst.ptr<std::uint8_t>(prev_dy);
            for (int dx = 0; dx < size.width; ++dx) {
                d[dx] = cv::saturate_cast<std::uint8_t>(sum[static_cast<std::size_t>(dx)]);
                sum[static_cast<std::size_t>(dx)] = y.alpha * buf[static_cast<std::size_t>(dx)];
            }
            prev_dy = y.di;
        } else {
            for (int dx = 0; dx < size.width; ++dx)
                sum[static_cast<std::size_t>(dx)] += y.alpha * buf[static_cast<std::size_t>(dx)];
        }
    }
    // No later tap follows the last output row, so it is written here.
    std::uint8_t* d = dst.ptr<std::uint8_t>(prev_dy);
    for (int dx = 0; dx < size.width; ++dx) d[dx] = cv::saturate_cast<std::uint8_t>(sum[static_cast<std::size_t>(dx)]);
    return dst;
}

}  // namespace gestrel::face
