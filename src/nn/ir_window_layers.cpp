// Model layers over windows of feature maps (convolution, max pooling) and the layers of an SSD
// detection head (prior boxes, detection output).

#include <algorithm>

#include "nn/ir_layers.hpp"

namespace gestrel::nn::ir_detail {

namespace {

// The window of a convolution or pooling step: padding (height, then width; begin, then end), kernel
// size, strides and dilations.
void set_window(Step& st, const std::int64_t (&p)[2][2], std::int64_t kernel_h, std::int64_t kernel_w,
                const std::vector<std::int64_t>& strides, const std::vector<std::int64_t>& dil) {
    st.pad_top = static_cast<std::uint32_t>(p[0][0]);
    st.pad_bottom = static_cast<std::uint32_t>(p[0][1]);
    st.pad_left = static_cast<std::uint32_t>(p[1][0]);
    st.pad_right = static_cast<std::uint32_t>(p[1][1]);
    st.kernel_h = static_cast<std::uint32_t>(kernel_h);
    st.kernel_w = static_cast<std::uint32_t>(kernel_w);
    st.stride_h = static_cast<std::uint32_t>(strides[0]);
    st.stride_w = static_cast<std::uint32_t>(strides[1]);
    st.dilation_h = static_cast<std::uint32_t>(dil[0]);
    st.dilation_w = static_cast<std::uint32_t>(dil[1]);
}

// "same" padding of one axis that needs `total` more places: the odd one at the end ("same_upper")
// or at the beginning ("same_lower").
void same_padding(std::int64_t (&p)[2], bool upper, std::int64_t total) {
    // The total is negative when the stride skips past the end of the input, and then no padding
    // is needed. A total of 3 splits into 1 and 2 for "same_upper", and into 2 and 1 for
    // "same_lower".
    total = std::max<std::int64_t>(total, 0);
    p[0] = upper ? total / 2 : total - total / 2;
    p[1] = total - p[0];
}

}  // namespace

// A 2D convolution of NHWC maps by constant weights.
void LayerBuilder::convolution() {
    need_inputs(2, 2);
    const int x = in(0), w = in(1);
    // Shapes are copied because nhwc() and add_step() below append to `values`, which can move its
    // elements.
    const Shape xs = val(x).shape;
    const Shape ws = val(w).shape;
    if (xs.size() != 4 || ws.size() != 4) fail("only 2D convolution of 4D tensors is supported");
    // The weights are reordered and stored while the plan is built, so they must be known by then,
    // and they are read from the float list `f`.
    if (!is_const(w) || val(w).integer) fail("weights must be float constants");
    if (is_const(x)) fail("convolution of a constant input is not supported");
    // Weights are laid out as output channels, input channels, height, width. Each filter has to
    // span all input channels, so grouped weights do not pass.
    if (ws[1] != xs[1])
        fail("weights take " + std::to_string(ws[1]) + " input channels, the input has " + std::to_string(xs[1]));
    const auto strides = model.ints(l, "strides", {1, 1});
    const auto dil = model.ints(l, "dilations", {1, 1});
    auto pb = model.ints(l, "pads_begin", {0, 0});
    auto pe = model.ints(l, "pads_end", {0, 0});
    if (strides.size() != 2 || dil.size() != 2 || pb.size() != 2 || pe.size() != 2)
        fail("strides, dilations and pads need two values");
    const auto pad = model.attr(l, "auto_pad", "explicit");
    Shape out = {xs[0], ws[0], 0, 0};
    std::int64_t p[2][2];
    // Axis 0 is height and axis 1 is width; both shapes keep them at position 2 + a.
    for (int a = 0; a < 2; ++a) {
        const auto in_d = xs[2 + a], k = ws[2 + a], s = strides[a], d = dil[a];
        // These limits also keep the 64-bit products below, such as (k - 1) * d, far from
        // overflow.
        if (s < 1 || s > 65536 || d < 1 || d > 65536 || k < 1 || k > 65536) fail("bad stride, dilation or kernel size");
        if (pb[a] < 0 || pe[a] < 0 || pb[a] > 65536 || pe[a] > 65536) fail("bad padding");
        // The stretch of input a dilated kernel covers: size 3 with dilation 2 spans 5 places.
        const auto eff = (k - 1) * d + 1;
        if (pad == "same_upper" || pad == "same_lower") {
            // The output size is the input divided by the stride, rounded up, and the padding is
            // what the last window then lacks. For input 224, kernel 3 and stride 2, o = 112 and
            // the total is 111 * 2 + 3 - 224 = 1, placed at the end for "same_upper".
            const auto o = (in_d + s - 1) / s;
            same_padding(p[a], pad == "same_upper", (o - 1) * s + eff - in_d);
        } else if (pad == "valid") {
            p[a][0] = p[a][1] = 0;
        } else if (pad == "explicit" || pad == "notset") {
            p[a][0] = pb[a];
            p[a][1] = pe[a];
        } else {
            fail("unsupported auto_pad " + pad);
        }
        const auto span = in_d + p[a][0] + p[a][1] - eff;
        // Must be refused before the division, which rounds toward zero: a span of -1 with stride
        // 2 would otherwise still count as one window.
        if (span < 0) fail("kernel larger than the padded input");
        // One window at the start plus one for each whole stride that fits: input 224 with padding
        // 1 on both sides, kernel 3 and stride 2 has a span of 223 and gives 112.
        out[2 + a] = span / s + 1;
    }
    check_shape(0, out);
    // Each output value costs one multiply-add per input channel and kernel place. The product is
    // taken in doubles because it could exceed 64-bit integers.
    if (double(count_of(out)) * double(ws[1]) * double(ws[2]) * double(ws[3]) > kMaxWindowWork)
        fail("convolution too large");
    Step st;
    st.where = where;
    st.kind = Kind::conv;
    // Adds a layout step only when the input is neither stored as NHWC nor already converted for
    // another reader.
    st.in = {nhwc(x, where)};
    set_window(st, p, ws[2], ws[3], strides, dil);
    st.in_channels = static_cast<std::size_t>(ws[1]);
    st.out_channels = static_cast<std::size_t>(ws[0]);
    // OIHW -> OHWI
    Shape ps;
    // The reordering happens once, while building. `ps` only receives the reordered shape; the
    // step carries the sizes in its own fields.
    st.weights = blob(gather_values(val(w).f, transpose_index(ws, {0, 2, 3, 1}, ps)));
    // The layer has no bias input, so the step gets zeros, one per output channel.
    st.bias = blob(std::vector<float>(st.out_channels, 0.0f));
    // The shape stays in the model's N, C, H, W order; the last argument records that the values
    // are stored as NHWC.
    value_of[index] = {add_step(std::move(st), out, true)};
}

// A 2D max pooling of an NHWC map (its index output is not computed).
void LayerBuilder::max_pool() {
    need_inputs(1, 1);
    const int x = in(0);
    const Shape xs = val(x).shape;
    if (xs.size() != 4) fail("only 2D pooling of 4D tensors is supported");
    if (is_const(x)) fail("pooling of a constant input is not supported");
    const auto kernel = model.ints(l, "kernel");
    const auto strides = model.ints(l, "strides", {1, 1});
    const auto dil = model.ints(l, "dilations", {1, 1});
    const auto pb = model.ints(l, "pads_begin", {0, 0});
    const auto pe = model.ints(l, "pads_end", {0, 0});
    if (kernel.size() != 2 || strides.size() != 2 || dil.size() != 2 || pb.size() != 2 || pe.size() != 2)
        fail("kernel, strides, dilations and pads need two values");
    const auto rounding = model.attr(l, "rounding_type", "floor");
    if (rounding != "floor" && rounding != "ceil") fail("unsupported rounding_type " + rounding);
    const auto pad = model.attr(l, "auto_pad", "explicit");
    Shape out = {xs[0], xs[1], 0, 0};
    std::int64_t p[2][2];
    for (int a = 0; a < 2; ++a) {
        const auto in_d = xs[2 + a], k = kernel[a], s = strides[a], d = dil[a];
        if (s < 1 || s > 65536 || d < 1 || d > 65536 || k < 1 || k > 65536) fail("bad stride, dilation or kernel size");
        // The bound follows the window instead of a fixed limit: without dilation, padding stays
        // below the kernel size, so the first window covers at least one input value.
        if (pb[a] < 0 || pe[a] < 0 || pb[a] >= k * d || pe[a] >= k * d) fail("bad padding");
        const auto eff = (k - 1) * d + 1;
        if (pad == "same_upper" || pad == "same_lower") {
            // "Same" padding sets the output size by itself, so rounding_type has no effect in
            // this branch.
            const auto o = (in_d + s - 1) / s;
            same_padding(p[a], pad == "same_upper", (o - 1) * s + eff - in_d);
            out[2 + a] = o;
        } else if (pad == "valid" || pad == "explicit" || pad == "notset") {
            p[a][0] = pad == "valid" ? 0 : pb[a];
            p[a][1] = pad == "valid" ? 0 : pe[a];
            const auto span = in_d + p[a][0] + p[a][1] - eff;
            if (span < 0) fail("kernel larger than the padded input");
            // Rounding up admits a last window that is only partly filled. Input 6, kernel 3 and
            // stride 2 without padding have a span of 3, which gives 2 windows with "floor" and 3
            // with "ceil".
            auto o = (rounding == "ceil" ? (span + s - 1) / s : span / s) + 1;
            // A last window that would start inside the end padding only is dropped.
            if (rounding == "ceil" && (o - 1) * s >= in_d + p[a][0]) --o;
            out[2 + a] = o;
        } else {
            fail("unsupported auto_pad " + pad);
        }
        // Extra padding at the end so the last window fits (padding never wins a maximum).
        const auto need = (out[2 + a] - 1) * s + eff - in_d - p[a][0];
        // For input 6, kernel 3, stride 2 and 3 windows, the last one ends at 7, so the end
        // padding becomes 1. Under "floor" the need never exceeds the given padding, which then
        // stays as it is.
        p[a][1] = std::max(p[a][1], need);
    }
    check_shape(0, out);
    // XNNPACK's max pooling does not accept a window of a single element.
    if (kernel[0] * kernel[1] == 1) fail("1x1 max pooling is not supported");
    // Indices would have the same shape as the maxima, so the declared one is compared with `out`,
    // but only when no `shapes` are given.
    if (l.outputs.size() > 1 && !shapes && l.outputs[1].dims != out)
        fail("declared index output shape differs from the inferred " + shape_text(out));
    Step st;
    st.where = where;
    st.kind = Kind::maxpool;
    st.in = {nhwc(x, where)};
    set_window(st, p, kernel[0], kernel[1], strides, dil);
    const int v = add_step(std::move(st), out, true);
    value_of[index] = {v};
    // The index output (opset 8) is not computed; a reader of it is refused below.
    if (l.outputs.size() > 1) value_of[index].push_back(-1);
}

// Prior boxes of an SSD head, computed at load.
void LayerBuilder::prior_box() {
    need_inputs(2, 2);
    // Both sizes must be constants because the boxes are worked out here and stored as a constant;
    // no step is left for run time.
    const auto size = const_ints(in(0), "the feature map size");
    const auto image = const_ints(in(1), "the image size");
    if (size.size() != 2 || image.size() != 2) fail("sizes need two values");
    const auto widths = model.floats(l, "width"), heights = model.floats(l, "height");
    if (widths.size() != heights.size() || widths.empty()) fail("width and height lists differ in length or are empty");
    auto variance = model.floats(l, "variance", {0.1f});
    // A single variance applies to all four box coordinates.
    if (variance.size() == 1) variance.assign(4, variance[0]);
    if (variance.size() != 4) fail("variance needs one or four values");
    const bool clip = model.flag(l, "clip", true);
    const double offset = model.number(l, "offset", 0.5);
    double step_w = model.number(l, "step_w", 0), step_h = model.number(l, "step_h", 0);
    const double step = model.number(l, "step", 0);
    const auto H = size[0], W = size[1];
    // Together these limits keep H * W * priors * 4 at or below 2^58, so the product further down
    // fits 64 bits.
    if (H > (1 << 20) || W > (1 << 20) || widths.size() > (1 << 16)) fail("feature map or prior list too large");
    const double img_h = static_cast<double>(image[0]), img_w = static_cast<double>(image[1]);
    if (H <= 0 || W <= 0 || img_h <= 0 || img_w <= 0) fail("sizes must be positive");
    // Zero stands for a step that was not given. Separate steps come first, then the common
    // `step`, then the ratio of image to map: an image of 300 over a map of 10 gives 30 pixels per
    // cell.
    if (step_w == 0 && step_h == 0) {
        if (step != 0) {
            step_w = step_h = step;
        } else {
            step_w = img_w / static_cast<double>(W);
            step_h = img_h / static_cast<double>(H);
        }
    }
    const auto priors = static_cast<std::int64_t>(widths.size());
    // Two rows of equal length: boxes in the first, their variances in the second. A 10 x 10 map
    // with 3 priors makes rows of 1200 values, ordered by map row, column, prior and coordinate.
    const Shape out = {2, H * W * priors * 4};
    if (count_of(out) > kMaxElements || count_of(out) < 0) fail("too many priors");
    std::vector<double> d(static_cast<std::size_t>(count_of(out)));
    const std::size_t half = d.size() / 2;
    std::size_t e = 0;
    for (std::int64_t h = 0; h < H; ++h)
        for (std::int64_t w = 0; w < W; ++w) {
            // Box centres are in image pixels. With offset 0.5 and step 30 the first cell is
            // centred at 15; a prior 60 wide in an image of 300 runs from -0.05 to 0.15, and
            // clipping raises the left edge to 0.
            const double cx = (static_cast<double>(w) + offset) * step_w,
                         cy = (static_cast<double>(h) + offset) * step_h;
            for (std::int64_t s = 0; s < priors; ++s) {
                const double bw = widths[static_cast<std::size_t>(s)], bh = heights[static_cast<std::size_t>(s)];
                double box[4] = {(cx - bw / 2) / img_w, (cy - bh / 2) / img_h, (cx + bw / 2) / img_w,
                                 (cy + bh / 2) / img_h};
                for (int c = 0; c < 4; ++c) {
                    d[e] = clip ? std::clamp(box[c], 0.0, 1.0) : box[c];
                    // The variance sits at the same position as its coordinate, one row further
                    // on.
                    d[half + e] = variance[static_cast<std::size_t>(c)];
                    ++e;
                }
            }
        }
    make_const(out, d, false);
}

// The detections of an SSD head from its box offsets, confidences and prior boxes.
void LayerBuilder::detection_output() {
    need_inputs(3, 3);
    const int loc = in(0), conf = in(1), prior = in(2);
    if (!is_const(prior)) fail("computed prior boxes are not supported");
    if (val(loc).shape.size() != 2 || val(conf).shape.size() != 2)
        fail("box and confidence inputs need two dimensions");
    DetectionKernel::Params p;
    p.batch = static_cast<std::size_t>(val(loc).shape[0]);
    if (val(conf).shape[0] != val(loc).shape[0]) fail("box and confidence inputs differ in batch");
    p.share_location = model.flag(l, "share_location", true);
    p.variance_encoded = model.flag(l, "variance_encoded_in_target", false);
    // The label may be as low as -1, which matches no class index.
    p.background = static_cast<int>(model.integer(l, "background_label_id", 0, -1, 1 << 20));
    p.top_k = static_cast<int>(model.integer(l, "top_k", -1, -1, 1 << 24));
    {
        // Only the first entry of the list is used. It is range-checked as a wide integer before
        // being narrowed to int.
        const auto keep = model.ints(l, "keep_top_k", {-1});
        if (keep.empty() || keep[0] < -1 || keep[0] > (1 << 24)) fail("keep_top_k must be -1 or a count up to 2^24");
        p.keep_top_k = static_cast<int>(keep[0]);
    }
    p.nms_threshold = static_cast<float>(model.number(l, "nms_threshold", 0.45));
    p.confidence_threshold = static_cast<float>(model.number(l, "confidence_threshold", 0));
    p.clip_before_nms = model.flag(l, "clip_before_nms", false);
    p.clip_after_nms = model.flag(l, "clip_after_nms", false);
    const auto code = model.attr(l, "code_type", "caffe.PriorBoxParameter.CORNER");
    if (code == "caffe.PriorBoxParameter.CENTER_SIZE")
        p.center_size = true;
    else if (code != "caffe.PriorBoxParameter.CORNER")
        fail("unsupported code_type " + code);
    // An absent attribute counts as false, so the layer has to state normalized boxes explicitly
    // to be accepted.
    if (!model.flag(l, "normalized", false)) fail("only normalized boxes are supported");
    if (model.flag(l, "decrease_label_id", false)) fail("decrease_label_id is not supported");
    const Shape ps = val(prior).shape;
    // The middle dimension counts the rows: boxes and variances, or boxes alone when the variances
    // are encoded in the offsets. prior_box() makes a constant of two dimensions, so its result
    // needs a leading 1 added before it fits here.
    if (ps.size() != 3 || ps[2] % 4 != 0 || ps[1] != (p.variance_encoded ? 1 : 2))
        fail("prior boxes need the shape [1, 2, 4 * priors]");
    if (ps[0] != 1) fail("one set of prior boxes for all images is supported");
    p.priors = static_cast<std::size_t>(ps[2] / 4);
    // Without num_classes the count comes from the confidences: 2520 per image over 120 priors
    // means 21 classes. The lower bound of 1 avoids dividing by zero when there are no priors.
    const std::size_t loc_classes = static_cast<std::size_t>(val(conf).shape[1]) / std::max<std::size_t>(p.priors, 1);
    p.classes = model.has_attr(l, "num_classes")
                    ? static_cast<std::size_t>(model.integer(l, "num_classes", 0, 1, 1 << 20))
                    : loc_classes;
    // The division above drops a remainder, so the product is compared with the real width. This
    // also catches a num_classes attribute that disagrees with the data.
    if (p.classes == 0 || p.classes > 100000 || static_cast<std::size_t>(val(conf).shape[1]) != p.priors * p.classes)
        fail("confidences do not match the number of priors and classes");
    // Shared locations hold four offsets per prior; otherwise each class brings its own four.
    if (static_cast<std::size_t>(val(loc).shape[1]) != p.priors * 4 * (p.share_location ? 1 : p.classes))
        fail("box offsets do not match the number of priors");
    // For both limits -1 means no limit, while 0 would leave no room for a result.
    if (p.keep_top_k == 0 || p.top_k == 0) fail("top_k and keep_top_k must not be zero");
    // The output has a fixed size, so it reserves the most rows one image can fill. A keep_top_k
    // of 200 with a batch of 2 gives [1,1,400,7]; with no limits, 21 classes and 120 priors
    // reserve 2520 rows per image.
    const std::size_t rows = p.keep_top_k > 0
                                 ? static_cast<std::size_t>(p.keep_top_k)
                                 : p.classes * (p.top_k > 0 ? static_cast<std::size_t>(p.top_k) : p.priors);
    const Shape out = {1, 1, static_cast<std::int64_t>(p.batch * rows), 7};
    check_shape(0, out);
    if (count_of(out) > kMaxElements || count_of(out) < 0) fail("too many detections");
    p.rows = rows;
    Step st;
    st.where = where;
    st.kind = Kind::detection;
    // The order matters: run_step passes the first two inputs to the kernel as offsets and
    // confidences. The priors are a constant already in model order, so they are listed without
    // conversion.
    st.in = {logical(loc, where), logical(conf, where), prior};
    st.detection = std::make_unique<DetectionKernel>(p);
    value_of[index] = {add_step(std::move(st), out, false)};
}

}  // namespace gestrel::nn::ir_detail
