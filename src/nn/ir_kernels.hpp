#pragma once
// Kernels of the IR front end that run outside XNNPACK.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gestrel::nn {

// SSD detection output: boxes decoded from prior boxes and offsets, per-class non-maximum
// suppression, the best `keep_top_k` kept. Rows [image_id, label, confidence, x_min, y_min,
// x_max, y_max]; the row after the last detection has image_id -1, later rows are zero.
class DetectionKernel {
public:
    struct Params {
        std::size_t batch = 1, priors = 0, classes = 0, rows = 0;
        bool share_location = true, variance_encoded = false, center_size = false;
        bool clip_before_nms = false, clip_after_nms = false;
        int background = 0, top_k = -1, keep_top_k = -1;
        float nms_threshold = 0.45f, confidence_threshold = 0.0f;
    };
    explicit DetectionKernel(const Params& p);
    // `priors`: [1, 2 (or 1), 4 * priors]: boxes, then variances unless encoded in the offsets.
    void set_priors(const float* priors) { _priors = priors; }
    // loc: [batch, priors * 4 (* classes)], conf: [batch, priors * classes], out: [batch * rows, 7].
    void run(const float* loc, const float* conf, float* out);

private:
    struct Kept {
        float score;
        int label;
        int prior;
    };
    Params _p;
    const float* _priors = nullptr;
    std::vector<float> _boxes;  // decoded boxes of one image (per location class)
    std::vector<int> _order;    // candidates of one class
    std::vector<int> _picked;   // survivors of one class
    std::vector<Kept> _kept;    // survivors of all classes
};

}  // namespace gestrel::nn
