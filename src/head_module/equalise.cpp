/*
 * Equalises the contrast of a grey image tile by tile with a clipped histogram (CLAHE), computing
 * just the parts that are asked for. A reset takes the picture, sets the tile size and clears the
 * done flags; the other calls rely on that and must come after it. A request for a rectangle is
 * widened to whole tile-sized cells, and each cell not yet done gets the tables of its own and its
 * neighbouring tiles, then its blended pixels. Tables and cells are kept until the next reset, so
 * overlapping requests do not repeat work.
 */
#include "head_module/equalise.hpp"

#include <algorithm>
#include <opencv2/core.hpp>
#include <string>

#include "config/errors.hpp"

namespace gestrel::face {

Equaliser::Equaliser(double clip_limit, cv::Size tiles) : _clip_limit(clip_limit), _tiles(tiles) {
    // Written as a negated comparison so that NaN is refused too.
    if (!(clip_limit > 0.0)) throw ValueError("equalisation needs a clip limit above 0");
    if (tiles.width < 1 || tiles.height < 1) throw ValueError("equalisation needs at least one tile");
}

void Equaliser::reset(const cv::Mat& grey) {
    if (grey.empty() || grey.type() != CV_8UC1) throw ValueError("equalisation expects an 8-bit grey image");
    if (grey.cols < _tiles.width || grey.rows < _tiles.height) {
        throw ValueError("equalisation needs at least one pixel per tile");
    }
    // Compared before `_grey` is replaced, as it decides whether the per-column tables below can
    // be kept.
    const bool resized = grey.size() != _grey.size();
    // This shares the caller's pixels rather than copying them. Cells are computed later, so the
    // picture must not change until the requests for it are over.
    _grey = grey;
    // As OpenCV does: an image without whole tiles is grown to them, mirrored at its edges, for the tables.
    if (grey.cols % _tiles.width == 0 && grey.rows % _tiles.height == 0) {
        _extended.release();
        _tile = cv::Size(grey.cols / _tiles.width, grey.rows / _tiles.height);
    } else {
        // An axis that already divides evenly still grows by one pixel per tile when the other
        // does not. With 8 x 8 tiles, 640 x 362 becomes 648 x 368 and the tiles 81 x 46.
        cv::copyMakeBorder(grey, _extended, 0, _tiles.height - grey.rows % _tiles.height, 0,
                           _tiles.width - grey.cols % _tiles.width, cv::BORDER_REFLECT_101);
        _tile = cv::Size(_extended.cols / _tiles.width, _extended.rows / _tiles.height);
    }
    // The pixels are not cleared, so cells that are not done hold leftovers.
    _out.create(grey.size(), CV_8UC1);
    const int area = _tile.area();
    _scale = 255.0f / static_cast<float>(area);
    // The limit is a multiple of the mean bin count: a limit of 2 with 80 x 45 tiles gives 2 *
    // 3600 / 256, cut to 28. It is at least 1, so that small tiles keep some counts.
    _clip = std::max(static_cast<int>(_clip_limit * area / 256), 1);
    const std::size_t tiles = static_cast<std::size_t>(_tiles.area());
    _luts.assign(tiles * 256 + 4, 0);
    _lut_done.assign(tiles, 0);
    _cell_done.assign(tiles, 0);
    if (resized || _ind1.size() != static_cast<std::size_t>(grey.cols)) {
        _ind1.resize(grey.cols);
        _ind2.resize(grey.cols);
        _xa.resize(grey.cols);
        _xa1.resize(grey.cols);
        const float inv_tw = 1.0f / static_cast<float>(_tile.width);
        for (int x = 0; x < grey.cols; ++x) {
            // The position in tiles, measured from the tile centres. With tiles 80 wide, column
            // 100 gives 0.75: tile 0 weighs 0.25 and tile 1 weighs 0.75.
            const float txf = static_cast<float>(x) * inv_tw - 0.5f;
            int tx1 = cvFloor(txf);
            int tx2 = tx1 + 1;
            _xa[x] = txf - static_cast<float>(tx1);
            _xa1[x] = 1.0f - _xa[x];
            // Clamped after the weights are taken. Column 10 gives -0.375, so both indices become
            // tile 0 and its weights 0.625 and 0.375 still add up to 1.
            tx1 = std::max(tx1, 0);
            tx2 = std::min(tx2, _tiles.width - 1);
            _ind1[x] = tx1 * 256;
            _ind2[x] = tx2 * 256;
        }
        _run_end.resize(grey.cols);
        // For each column, the end of the stretch that uses the same pair of tables, filled from
        // the right. With tiles 80 wide, columns 0 to 39 end at 40 and columns 40 to 119 at 120.
        for (int x = grey.cols - 1; x >= 0; --x) {
            const bool same = x + 1 < grey.cols && _ind1[x + 1] == _ind1[x] && _ind2[x + 1] == _ind2[x];
            _run_end[x] = same ? _run_end[x + 1] : x + 1;
        }
    }
}

// Returns a tile's 256-entry table, building it on first use from the histogram, which is clipped,
// refilled and summed up.
const std::uint8_t* Equaliser::_lut(int tx, int ty) {
    const std::size_t t = static_cast<std::size_t>(ty) * _tiles.width + tx;
    std::uint8_t* lut = _luts.data() + t * 256;
    if (_lut_done[t]) return lut;
    const cv::Mat& src = _extended.empty() ? _grey : _extended;
    // Four partial histograms, so that runs of equal pixels do not wait on one counter.
    int parts[4][256] = {};
    for (int y = ty * _tile.height; y < (ty + 1) * _tile.height; ++y) {
        const std::uint8_t* p = src.ptr<std::uint8_t>(y) + tx * _tile.width;
        int x = 0;
        for (; x + 4 <= _tile.width; x += 4) {
            ++parts[0][p[x]];
            ++parts[1][p[x + 1]];
            ++parts[2][p[x + 2]];
            ++parts[3][p[x + 3]];
        }
        for (; x < _tile.width; ++x) ++parts[0][p[x]];
    }
    int hist[256];
    int clipped = 0;
    for (int i = 0; i < 256; ++i) {
        hist[i] = parts[0][i] + parts[1][i] + parts[2][i] + parts[3][i];
        if (hist[i] > _clip) {
            clipped += hist[i] - _clip;
            hist[i] = _clip;
        }
    }
    // The clipped counts spread over every bin, the rest one each over evenly spaced bins.
    const int batch = clipped / 256;
    // With 300 clipped counts, each bin gets 1 and 44 remain; the step is 5, so bins 0, 5, up to
    // 215 get one more. No count is lost, so the running sum ends at the tile's area and the last
    // entry at 255.
    int residual = clipped - batch * 256;
    for (int i = 0; i < 256; ++i) hist[i] += batch;
    if (residual != 0) {
        const int step = std::max(256 / residual, 1);
        for (int i = 0; i < 256 && residual > 0; i += step, --residual) ++hist[i];
    }
    int sum = 0;
    for (int i = 0; i < 256; ++i) {
        sum += hist[i];
        lut[i] = cv::saturate_cast<std::uint8_t>(static_cast<float>(sum) * _scale);
    }
    _lut_done[t] = 1;
    return lut;
}

// Blends the cells cx0 to cx1 (inclusive) of row cy. The left half of a cell uses the tile before
// it and the right half the one after, likewise up and down. The neighbours' tables must therefore
// exist first, as the loops below read `_luts` without checking.
void Equaliser::_cells(int cx0, int cx1, int cy) {
    // A pixel blends the tables of the two tiles whose centres lie around it on each axis.
    for (int ty = std::max(cy - 1, 0); ty <= std::min(cy + 1, _tiles.height - 1); ++ty) {
        for (int tx = std::max(cx0 - 1, 0); tx <= std::min(cx1 + 1, _tiles.width - 1); ++tx) _lut(tx, ty);
    }
    // Cells of a grown image can reach past the real picture, and `_out` has only the real size.
    const int x0 = cx0 * _tile.width, x1 = std::min((cx1 + 1) * _tile.width, _grey.cols);
    const int y0 = cy * _tile.height, y1 = std::min((cy + 1) * _tile.height, _grey.rows);
    const float inv_th = 1.0f / static_cast<float>(_tile.height);
    const std::size_t row_of_tiles = static_cast<std::size_t>(_tiles.width) * 256;
    for (int y = y0; y < y1; ++y) {
        const float tyf = static_cast<float>(y) * inv_th - 0.5f;
        int ty1 = cvFloor(tyf);
        int ty2 = ty1 + 1;
        const float ya = tyf - static_cast<float>(ty1), ya1 = 1.0f - ya;
        ty1 = std::max(ty1, 0);
        ty2 = std::min(ty2, _tiles.height - 1);
        const std::uint8_t* lut1 = _luts.data() + static_cast<std::size_t>(ty1) * row_of_tiles;
        const std::uint8_t* lut2 = _luts.data() + static_cast<std::size_t>(ty2) * row_of_tiles;
        const std::uint8_t* src = _grey.ptr<std::uint8_t>(y);
        std::uint8_t* dst = _out.ptr<std::uint8_t>(y);
        // The plain loop runs for a row only when both vector routines return false.
        if (detail::equalise_row_avx512(src, dst, x0, x1, lut1, lut2, _ind1.data(), _ind2.data(), _run_end.data(),
                                        _xa.data(), _xa1.data(), ya, ya1) ||
            detail::equalise_row_avx2(src, dst, x0, x1, lut1, lut2, _ind1.data(), _ind2.data(), _xa.data(), _xa1.data(),
                                      ya, ya1)) {
            continue;
        }
        for (int x = x0; x < x1; ++x) {
            const int v = src[x];
            // Blends across, then down: with xa 0.75 and ya 0.5, upper values 100 and 140 give
            // 130, lower values 120 and 160 give 150, and the result is 140.
            const float res =
                (static_cast<float>(lut1[_ind1[x] + v]) * _xa1[x] + static_cast<float>(lut1[_ind2[x] + v]) * _xa[x]) *
                    ya1 +
                (static_cast<float>(lut2[_ind1[x] + v]) * _xa1[x] + static_cast<float>(lut2[_ind2[x] + v]) * _xa[x]) *
                    ya;
            dst[x] = cv::saturate_cast<std::uint8_t>(res);
        }
    }
    for (int cx = cx0; cx <= cx1; ++cx) _cell_done[static_cast<std::size_t>(cy) * _tiles.width + cx] = 1;
}

// Makes sure the part of `rect` inside the picture is equalised and returns the full-size image,
// in which just the done cells are valid. An empty overlap computes nothing.
const cv::Mat& Equaliser::at_least(const cv::Rect& rect) {
    const cv::Rect r = rect & cv::Rect(0, 0, _grey.cols, _grey.rows);
    if (r.empty()) return _out;
    const int cx0 = r.x / _tile.width, cx1 = std::min((r.x + r.width - 1) / _tile.width, _tiles.width - 1);
    const int cy0 = r.y / _tile.height, cy1 = std::min((r.y + r.height - 1) / _tile.height, _tiles.height - 1);
    // Each run of cells still to be done in a row of cells at once: its rows are blended in long stretches.
    for (int cy = cy0; cy <= cy1; ++cy) {
        // The pointer stays valid through the loop because `_cells` sets flags in place and does
        // not resize the vector.
        const char* done = _cell_done.data() + static_cast<std::size_t>(cy) * _tiles.width;
        for (int cx = cx0; cx <= cx1;) {
            if (done[cx]) {
                ++cx;
                continue;
            }
            // Flags 0 1 0 0 lead to two calls, one for cell 0 and one for cells 2 to 3.
            int last = cx;
            while (last + 1 <= cx1 && !done[last + 1]) ++last;
            _cells(cx, last, cy);
            cx = last + 1;
        }
    }
    return _out;
}

// Tells whether `at_least` would find every cell of `rect` done, without computing anything. Its
// cell range must match the one there.
bool Equaliser::covers(const cv::Rect& rect) const {
    const cv::Rect r = rect & cv::Rect(0, 0, _grey.cols, _grey.rows);
    if (r.empty()) return true;
    const int cx0 = r.x / _tile.width, cx1 = std::min((r.x + r.width - 1) / _tile.width, _tiles.width - 1);
    const int cy0 = r.y / _tile.height, cy1 = std::min((r.y + r.height - 1) / _tile.height, _tiles.height - 1);
    for (int cy = cy0; cy <= cy1; ++cy) {
        for (int cx = cx0; cx <= cx1; ++cx) {
            if (!_cell_done[static_cast<std::size_t>(cy) * _tiles.width + cx]) return false;
        }
    }
    return true;
}

}  // namespace gestrel::face
