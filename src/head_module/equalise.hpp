#pragma once
// Contrast-limited adaptive histogram equalisation of an 8-bit grey image, pixel for pixel as OpenCV's
// CLAHE gives it (cv::createCLAHE(clip_limit, tiles)->apply: the same tile histograms, clipping, look-up
// tables and interpolation), faster, and only where it is asked for:
//
//   face::Equaliser eq(2.0, {8, 8});
//   eq.reset(grey);                              // nothing equalised yet
//   const cv::Mat& e = eq.at_least(window);      // the pixels of `window` equalised
//   const cv::Mat& all = eq.whole();             // every pixel
//
// Both return the same image, of the grey image's size; outside what was asked for its pixels are stale.
// One object per thread.
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace gestrel::face {

class Equaliser {
public:
    // ValueError for a clip limit of 0 or less or a grid without tiles.
    Equaliser(double clip_limit, cv::Size tiles);

    // A new image (8-bit, 1 channel, at least one pixel per tile; ValueError otherwise), kept by reference
    // until the next reset.
    void reset(const cv::Mat& grey);
    const cv::Mat& at_least(const cv::Rect& rect);
    const cv::Mat& whole() { return at_least(cv::Rect(0, 0, _grey.cols, _grey.rows)); }
    // Whether every pixel of `rect` (clipped to the image) is equalised.
    bool covers(const cv::Rect& rect) const;
    const cv::Mat& image() const { return _out; }

private:
    const std::uint8_t* _lut(int tx, int ty);
    // Cells cx0 to cx1 of the row of cells cy.
    void _cells(int cx0, int cx1, int cy);

    double _clip_limit;
    cv::Size _tiles;
    cv::Mat _grey;
    cv::Mat _extended;  // the image grown to whole tiles (mirrored at its edges) when it has none
    cv::Mat _out;
    cv::Size _tile;  // pixels of a tile
    int _clip = 0;
    float _scale = 0.f;
    std::vector<std::uint8_t> _luts;  // 256 per tile, row by row, and room for wide reads past the last
    std::vector<char> _lut_done;
    std::vector<char> _cell_done;   // per tile-sized cell of the image
    std::vector<int> _ind1, _ind2;  // per column: the offsets of its two tiles' tables in a row of tiles
    std::vector<float> _xa, _xa1;   // per column: the weight of the second tile and of the first
    std::vector<int> _run_end;      // per column: the first column after it that blends other tiles
};

namespace detail {
// One row's pixels [x0, x1) blended from the tables of two rows of tiles (AVX2; false when the processor
// lacks it, nothing done). The same arithmetic as the plain loop, so the same bytes.
bool equalise_row_avx2(const std::uint8_t* src, std::uint8_t* dst, int x0, int x1, const std::uint8_t* lut1,
                       const std::uint8_t* lut2, const int* ind1, const int* ind2, const float* xa, const float* xa1,
                       float ya, float ya1);
// The same with AVX-512 (F, BW, VL and VBMI), 64 pixels at a time over each run of columns that blend the
// same two tiles (`run_end`: per column, the first column after it that blends other tiles).
bool equalise_row_avx512(const std::uint8_t* src, std::uint8_t* dst, int x0, int x1, const std::uint8_t* lut1,
                         const std::uint8_t* lut2, const int* ind1, const int* ind2, const int* run_end,
                         const float* xa, const float* xa1, float ya, float ya1);
}  // namespace detail

}  // namespace gestrel::face
