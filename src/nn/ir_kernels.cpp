/*
 * Turns the location and confidence outputs of an SSD detector into a table of detections. For
 * each image it decodes the boxes against the priors, picks the candidates of each class and drops
 * those that overlap a better one, then trims and orders the survivors of all classes. The scratch
 * vectors are sized in the constructor and overwritten for each image, so one kernel must not run
 * on two threads at once. set_priors has to come before run, and its array must stay alive,
 * because only the pointer is kept.
 */
#include "nn/ir_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gestrel::nn {
namespace {

// Corners are x_min, y_min, x_max, y_max. An inverted box counts as empty, so it cannot bring a
// negative area into the union.
float area(const float* b) { return b[2] < b[0] || b[3] < b[1] ? 0.0f : (b[2] - b[0]) * (b[3] - b[1]); }

// Intersection over union. For [0,0,2,2] and [1,1,3,3] the intersection is 1 and the union 4 + 4 -
// 1 = 7, giving about 0.14. Two boxes of no area have a zero union and return 0 instead of
// dividing by it.
float overlap(const float* a, const float* b) {
    if (b[0] > a[2] || b[2] < a[0] || b[1] > a[3] || b[3] < a[1]) return 0.0f;
    const float w = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const float h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    const float inter = w * h;
    const float uni = area(a) + area(b) - inter;
    return uni > 0.0f ? inter / uni : 0.0f;
}

}  // namespace

DetectionKernel::DetectionKernel(const Params& p) : _p(p) {
    const std::size_t loc_classes = p.share_location ? 1 : p.classes;
    _boxes.resize(p.priors * 4 * loc_classes);
    _order.resize(p.priors);
    _picked.resize(p.priors);
    // A class can keep at most this many boxes, which bounds _kept: 1000 priors, 21 classes and
    // top_k 400 need 8400 entries. run applies the same limit, and the two must stay in step.
    const std::size_t per_class =
        p.top_k > 0 ? std::min<std::size_t>(static_cast<std::size_t>(p.top_k), p.priors) : p.priors;
    _kept.resize(per_class * p.classes);
}

void DetectionKernel::run(const float* loc, const float* conf, float* out) {
    const auto& p = _p;
    const std::size_t loc_classes = p.share_location ? 1 : p.classes;
    std::fill(out, out + p.batch * p.rows * 7, 0.0f);
    // Runs on across the images, so the detections of a batch are packed without gaps and share
    // one end marker.
    std::size_t row = 0;
    for (std::size_t n = 0; n < p.batch; ++n) {
        const float* l = loc + n * p.priors * 4 * loc_classes;
        const float* c = conf + n * p.priors * p.classes;
        // Decode every box.
        for (std::size_t lc = 0; lc < loc_classes; ++lc)
            for (std::size_t k = 0; k < p.priors; ++k) {
                const float* pb = _priors + 4 * k;
                // The variances form a second block after the boxes of all priors. Without them
                // the factor is 1.
                const float* var = p.variance_encoded ? nullptr : _priors + 4 * p.priors + 4 * k;
                // Offsets are interleaved by class within a prior, while _boxes keeps all priors
                // of a class together for the suppression loop. With 3 classes and 10 priors,
                // prior 2 of class 1 is read at (2 * 3 + 1) * 4 = 28 and written at (10 + 2) * 4 =
                // 48.
                const float* d = l + (k * loc_classes + lc) * 4;
                float* b = _boxes.data() + (lc * p.priors + k) * 4;
                const auto v = [&](int i) { return var ? var[i] : 1.0f; };
                if (p.center_size) {
                    // A prior from 0.2 to 0.6 has width 0.4 and centre 0.4. An offset of 0.5 with
                    // variance 0.1 moves the centre by 0.5 * 0.1 * 0.4 = 0.02 to 0.42; a size
                    // offset of 0 keeps the width, so the box runs from 0.22 to 0.62.
                    const float pw = pb[2] - pb[0], ph = pb[3] - pb[1];
                    const float pcx = (pb[0] + pb[2]) / 2, pcy = (pb[1] + pb[3]) / 2;
                    const float cx = v(0) * d[0] * pw + pcx, cy = v(1) * d[1] * ph + pcy;
                    const float w = std::exp(v(2) * d[2]) * pw, h = std::exp(v(3) * d[3]) * ph;
                    b[0] = cx - w / 2;
                    b[1] = cy - h / 2;
                    b[2] = cx + w / 2;
                    b[3] = cy + h / 2;
                } else {
                    for (int i = 0; i < 4; ++i) b[i] = pb[i] + v(i) * d[i];
                }
                // Clipping at this point changes the areas that suppression compares, whereas
                // clip_after_nms only changes the values written out.
                if (p.clip_before_nms)
                    for (int i = 0; i < 4; ++i) b[i] = std::clamp(b[i], 0.0f, 1.0f);
            }
        // Per class: threshold, best top_k, suppression.
        std::size_t kept = 0;
        for (std::size_t cls = 0; cls < p.classes; ++cls) {
            // A negative background matches no class, so then none is skipped.
            if (static_cast<int>(cls) == p.background) continue;
            std::size_t m = 0;
            for (std::size_t k = 0; k < p.priors; ++k)
                if (c[k * p.classes + cls] > p.confidence_threshold) _order[m++] = static_cast<int>(k);
            // Equal scores are ordered by prior index, which makes the result repeatable although
            // partial_sort is not stable.
            const auto better = [&](int a, int b) {
                const float sa = c[static_cast<std::size_t>(a) * p.classes + cls],
                            sb = c[static_cast<std::size_t>(b) * p.classes + cls];
                return sa > sb || (sa == sb && a < b);
            };
            const std::size_t limit = p.top_k > 0 ? std::min<std::size_t>(m, static_cast<std::size_t>(p.top_k)) : m;
            std::partial_sort(_order.begin(), _order.begin() + static_cast<std::ptrdiff_t>(limit),
                              _order.begin() + static_cast<std::ptrdiff_t>(m), better);
            const float* boxes = _boxes.data() + (p.share_location ? 0 : cls * p.priors * 4);
            std::size_t picked = 0;
            // Candidates come best first, so each is compared only with boxes already kept, and a
            // dropped box suppresses nothing. An overlap equal to the threshold is still kept.
            for (std::size_t i = 0; i < limit; ++i) {
                const float* b = boxes + static_cast<std::size_t>(_order[i]) * 4;
                bool keep = true;
                for (std::size_t j = 0; j < picked && keep; ++j)
                    keep = overlap(b, boxes + static_cast<std::size_t>(_picked[j]) * 4) <= p.nms_threshold;
                if (keep) _picked[picked++] = _order[i];
            }
            for (std::size_t j = 0; j < picked; ++j)
                _kept[kept++] = {c[static_cast<std::size_t>(_picked[j]) * p.classes + cls], static_cast<int>(cls),
                                 _picked[j]};
        }
        // The best keep_top_k overall, then by class and confidence.
        if (p.keep_top_k > 0 && kept > static_cast<std::size_t>(p.keep_top_k)) {
            // Gathers the best entries of all classes at the front; lowering the count then cuts
            // off the rest.
            std::partial_sort(
                _kept.begin(), _kept.begin() + p.keep_top_k, _kept.begin() + static_cast<std::ptrdiff_t>(kept),
                [](const Kept& a, const Kept& b) {
                    return a.score > b.score ||
                           (a.score == b.score && (a.label < b.label || (a.label == b.label && a.prior < b.prior)));
                });
            kept = static_cast<std::size_t>(p.keep_top_k);
        }
        std::sort(_kept.begin(), _kept.begin() + static_cast<std::ptrdiff_t>(kept), [](const Kept& a, const Kept& b) {
            return a.label < b.label ||
                   (a.label == b.label && (a.score > b.score || (a.score == b.score && a.prior < b.prior)));
        });
        // Stops when the table is full, and the remaining detections are dropped.
        for (std::size_t j = 0; j < kept && row < p.batch * p.rows; ++j, ++row) {
            const auto& k = _kept[j];
            const float* b = _boxes.data() + ((p.share_location ? 0 : static_cast<std::size_t>(k.label) * p.priors) +
                                              static_cast<std::size_t>(k.prior)) *
                                                 4;
            float* o = out + row * 7;
            o[0] = static_cast<float>(n);
            o[1] = static_cast<float>(k.label);
            o[2] = k.score;
            for (int i = 0; i < 4; ++i) o[3 + i] = p.clip_after_nms ? std::clamp(b[i], 0.0f, 1.0f) : b[i];
        }
    }
    // A full table has no end marker, so a reader must also stop at batch * rows.
    if (row < p.batch * p.rows) out[row * 7] = -1.0f;
}

}  // namespace gestrel::nn
