#include "camera/frame_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GESTREL_MIRROR_SSSE3 1
#endif

namespace gestrel {
namespace {

// Row of 3-byte pixels reversed, one pixel at a time.
void mirror_row_scalar(const std::uint8_t* src, std::uint8_t* dst, int width, int from) {
    for (int x = from; x < width; ++x) {
        const std::uint8_t* s = src + 3 * (width - 1 - x);
        std::uint8_t* d = dst + 3 * x;
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
    }
}

#ifdef GESTREL_MIRROR_SSSE3
// Byte shuffles that reverse 16 pixels (48 bytes in three vectors): output vector k takes from input
// vector v the bytes of masks[k][v]; 0x80 leaves a byte zero for the other inputs to fill.
struct MirrorMasks {
    std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3> bytes{};
    MirrorMasks() {
        for (int k = 0; k < 3; ++k) {
            for (int v = 0; v < 3; ++v) {
                for (int i = 0; i < 16; ++i) {
                    const int out = 16 * k + i;
                    const int in = 3 * (15 - out / 3) + out % 3;
                    bytes[k][v][i] = in / 16 == v ? static_cast<std::uint8_t>(in % 16) : 0x80;
                }
            }
        }
    }
};

__attribute__((target("ssse3"))) int mirror_row_ssse3(const std::uint8_t* src, std::uint8_t* dst, int width) {
    static const MirrorMasks masks;
    __m128i m[3][3];
    for (int k = 0; k < 3; ++k) {
        for (int v = 0; v < 3; ++v)
            m[k][v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks.bytes[k][v].data()));
    }
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const std::uint8_t* s = src + 3 * (width - x - 16);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        std::uint8_t* d = dst + 3 * x;
        for (int k = 0; k < 3; ++k) {
            const __m128i o = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m[k][0]), _mm_shuffle_epi8(b, m[k][1])),
                                           _mm_shuffle_epi8(c, m[k][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * k), o);
        }
    }
    return x;
}

bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

void mirror_rows(const cv::Mat& source, cv::Mat& out) {
    for (int y = 0; y < source.rows; ++y) {
        const std::uint8_t* src = source.ptr<std::uint8_t>(y);
        std::uint8_t* dst = out.ptr<std::uint8_t>(y);
        int done = 0;
#ifdef GESTREL_MIRROR_SSSE3
        if (has_ssse3()) done = mirror_row_ssse3(src, dst, source.cols);
#endif
        mirror_row_scalar(src, dst, source.cols, done);
    }
}

}  // namespace

FrameFit FrameFit::of(cv::Size source, cv::Size frame) {
    FrameFit fit;
    fit.source = source;
    fit.frame = frame;
    if (source == frame || source.empty() || frame.empty()) return fit;
    // Cover the frame: the larger of the two ratios, the source's excess cropped evenly on both sides.
    fit.scale =
        std::max(static_cast<double>(frame.width) / source.width, static_cast<double>(frame.height) / source.height);
    fit.offset = {(source.width - frame.width / fit.scale) / 2.0, (source.height - frame.height / fit.scale) / 2.0};
    return fit;
}

cv::Point2d FrameFit::to_source_normalized(cv::Point2d p) const {
    if (identity()) return p;
    return {(p.x * frame.width / scale + offset.x) / source.width,
            (p.y * frame.height / scale + offset.y) / source.height};
}

void mirror_copy(const cv::Mat& source, cv::Mat& out) {
    if (source.type() != CV_8UC3) {
        cv::flip(source, out, 1);
        return;
    }
    if (out.empty() || out.data == source.data || out.size() != source.size() || out.type() != source.type() ||
        out.u == nullptr || out.u->refcount > 1 || !out.isContinuous()) {
        out = cv::Mat(source.size(), source.type());
    }
    mirror_rows(source, out);
}

void mirror_into(const cv::Mat& source, cv::Mat& out) {
    if (source.type() != CV_8UC3 || out.size() != source.size() || out.type() != source.type()) {
        cv::flip(source, out, 1);
        return;
    }
    mirror_rows(source, out);
}

void prepare_frame(const cv::Mat& source, const FrameFit& fit, cv::Mat& out) {
    if (fit.identity()) {
        mirror_copy(source, out);
        return;
    }
    // The kept part in whole pixels, centred; the mirror of a centred crop is the centred crop of the
    // mirror, so scaling first and mirroring after gives the same frame.
    const int w = std::clamp(static_cast<int>(std::lround(fit.frame.width / fit.scale)), 1, source.cols);
    const int h = std::clamp(static_cast<int>(std::lround(fit.frame.height / fit.scale)), 1, source.rows);
    const cv::Rect kept((source.cols - w) / 2, (source.rows - h) / 2, w, h);
    // Area averaging only where linear sampling would skip pixels (it is several times slower).
    const int interpolation = fit.scale < 0.5 ? cv::INTER_AREA : cv::INTER_LINEAR;
    thread_local cv::Mat scaled;  // reused scratch: never handed out
    cv::resize(source(kept), scaled, fit.frame, 0, 0, interpolation);
    mirror_copy(scaled, out);
}

}  // namespace gestrel
