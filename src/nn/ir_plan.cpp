// Building the plan: layers in order, joins written in place, buffers shared, stages of XNNPACK
// subgraphs and own kernels.

#include "nn/ir_plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "nn/buffer_plan.hpp"

namespace gestrel::nn {
using namespace ir_detail;

// Turns the ordered layers into steps and values, settles inputs and outputs, then rewrites,
// allocates and stages the steps. A null `shapes` is the load case; otherwise it holds one shape
// for each Parameter, in file order.
void IrNetwork::Plan::build(const std::vector<std::vector<int>>* shapes) {
    const auto& layers = model.layers();
    value_of.assign(layers.size(), {});
    // Readers of each layer output.
    std::map<std::pair<std::size_t, std::size_t>, int> uses;
    // Counts edges, not distinct readers: a layer that reads the same output twice adds 2, and a
    // Result counts as a reader too. join_in_place() depends on this when it asks for exactly one
    // use.
    for (const auto& l : layers)
        for (const auto& s : l.sources) ++uses[{s.layer, s.output}];
    std::size_t next_input = 0;
    // Parameters in file order, then the layers.
    std::vector<std::size_t> params;
    for (std::size_t k = 0; k < layers.size(); ++k)
        if (layers[k].type == "Parameter") params.push_back(k);
    // The layers are sorted by dependency, so Parameters may stand in another order than in the
    // file, and callers number inputs by file order. With Parameters at positions 3 and 5 whose
    // file_index is 7 and 2, params becomes {5, 3}.
    std::sort(params.begin(), params.end(),
              [&](auto a, auto b) { return layers[a].file_index < layers[b].file_index; });
    if (params.empty()) model.fail("the model has no inputs");
    if (shapes && shapes->size() != params.size())
        model.fail("reshape needs " + std::to_string(params.size()) + " input shapes, " +
                   std::to_string(shapes->size()) + " given");
    std::vector<std::size_t> param_rank(layers.size());
    // Rank of each Parameter among the inputs; in the example above param_rank[5] is 0 and
    // param_rank[3] is 1. Other layers keep 0, which is passed to layer() as well but says nothing
    // about them.
    for (auto k : params) param_rank[k] = next_input++;
    next_input = 0;
    std::vector<std::size_t> results;
    for (std::size_t k = 0; k < layers.size(); ++k) {
        if (layers[k].type == "Result") {
            results.push_back(k);
            continue;
        }
        std::size_t rank = param_rank[k];
        layer(k, shapes, rank);
        for (std::size_t p = 0; p < value_of[k].size(); ++p) {
            // A negative entry marks a layer output that has no value, such as the index output of
            // a max pooling. It must be skipped before it is used as an index.
            if (value_of[k][p] < 0) continue;
            auto& v = values[static_cast<std::size_t>(value_of[k][p])];
            // Added rather than assigned, so a value that stands for several layer outputs
            // collects the readers of each. An output nobody reads adds 0.
            v.uses += uses[{k, p}];
        }
    }
    // Inputs in file order.
    input_values.assign(params.size(), -1);
    for (auto k : params) {
        input_values[param_rank[k]] = value_of[k][0];
        const auto& v = values[static_cast<std::size_t>(value_of[k][0])];
        const auto& port = layers[k].outputs[0];
        input_info.resize(params.size());
        input_info[param_rank[k]] = {port.names.empty() ? layers[k].name : port.names[0],
                                     std::vector<int>(v.shape.begin(), v.shape.end())};
    }
    // Results are handled after the other layers and in file order, which fixes the index that
    // output() takes.
    std::sort(results.begin(), results.end(),
              [&](auto a, auto b) { return layers[a].file_index < layers[b].file_index; });
    if (results.empty()) model.fail("the model has no outputs");
    for (auto k : results) {
        const auto& l = layers[k];
        if (l.sources.size() != 1) model.fail(l, "a result needs one input");
        const auto& src = l.sources[0];
        int v = value_of[src.layer][src.output];
        if (v < 0) model.fail(l, "reads the index output of a max pooling, which is not supported");
        const auto& port = layers[src.layer].outputs[src.output];
        const std::string where = "result " + l.name;
        // v is reassigned here, so the checks below look at the value logical() hands back, not at
        // the one the source layer produced.
        v = logical(v, where);
        const auto& val = values[static_cast<std::size_t>(v)];
        if (val.constant || val.step < 0 ||
            std::find(output_values.begin(), output_values.end(), v) != output_values.end()) {
            // Outputs need a buffer of their own: copy constants, inputs and repeated results.
            if (val.constant) {
                if (val.integer) model.fail(l, "an integer result is not supported");
                // A constant result: keep it as an XNNPACK-free copy from constant data.
            }
            Step st;
            // An identity gather: output element e comes from source element e, so a value of
            // shape {1, 3} gets the index list 0, 1, 2. The copy gives this result a step, and so
            // a value, of its own.
            st.kind = Kind::gather;
            st.where = where;
            st.in = {v};
            st.index.resize(static_cast<std::size_t>(count_of(val.shape)));
            for (std::size_t e = 0; e < st.index.size(); ++e) st.index[e] = static_cast<std::uint32_t>(e);
            // Copied before the call, because add_step() adds a value and val is a reference into
            // values.
            const Shape s = val.shape;
            v = add_step(std::move(st), s, false);
        }
        output_values.push_back(v);
        output_info.push_back({port.names.empty() ? layers[src.layer].name : port.names[0],
                               std::vector<int>(values[static_cast<std::size_t>(v)].shape.begin(),
                                                values[static_cast<std::size_t>(v)].shape.end())});
    }
    // The order of these calls matters. Joins are rewritten first because they look for
    // Kind::conv, which own_pointwise() changes, and they need the finished output list to leave
    // outputs alone. allocate() reads the kinds and joined_into left by both, and make_stages()
    // needs the stage numbers, buffers and step pointers that allocate() sets.
    join_in_place();
    if (own_kernels) own_pointwise();
    allocate();
    make_stages();
}

// A join along channels of NHWC maps whose parts are each a convolution read by nothing else: the
// convolutions write their channels into the joined map directly and the copy disappears.
void IrNetwork::Plan::join_in_place() {
    for (auto& st : steps) {
        if (st.kind != Kind::concat || !values[static_cast<std::size_t>(st.out)].nhwc || st.in.size() < 2) continue;
        const auto& out = values[static_cast<std::size_t>(st.out)];
        const auto total = static_cast<std::size_t>(out.shape[1]);
        std::size_t pixels = 1;
        for (std::size_t a : {0, 2, 3}) pixels *= static_cast<std::size_t>(out.shape[a]);
        // shape is in N, C, H, W order even for NHWC maps, so axes 0, 2 and 3 give the pixel
        // count. An output of {1, 32, 8, 8} has total 32 and 64 pixels, and a join along channels
        // then has outer equal to 64.
        if (st.outer != pixels) continue;  // not the channel axis
        bool ok = true;
        for (int v : st.in) {
            const auto& val = values[static_cast<std::size_t>(v)];
            // Every part must pass, or the whole join stays a copy. A part written in place has no
            // buffer of its own, so it cannot have a second reader, be a model output or appear
            // twice in the join. Testing step >= 0 first keeps the lookup in steps within range.
            ok = ok && !val.constant && val.step >= 0 && val.uses == 1 && val.nhwc &&
                 steps[static_cast<std::size_t>(val.step)].kind == Kind::conv &&
                 std::find(output_values.begin(), output_values.end(), v) == output_values.end() &&
                 std::count(st.in.begin(), st.in.end(), v) == 1;
        }
        if (!ok) continue;
        // Each part starts where the previous one ends, and all of them step by the full width.
        // Parts of 16, 8 and 8 channels get offsets 0, 16 and 24 with a stride of 32.
        std::size_t offset = 0;
        for (int v : st.in) {
            auto& conv = steps[static_cast<std::size_t>(values[static_cast<std::size_t>(v)].step)];
            conv.kind = Kind::conv_into;
            conv.channel_offset = offset;
            conv.channel_stride = total;
            offset += conv.out_channels;
            values[static_cast<std::size_t>(v)].joined_into = st.out;
        }
        // The step stays in the list, now without a copy to do, because values refer to their
        // steps by index and removing one would shift the rest.
        st.kind = Kind::joined;
    }
}

// 1x1 convolutions of NHWC maps run as our own kernel (faster than XNNPACK's on the eye models'
// shapes, as on the hand and pose models').
void IrNetwork::Plan::own_pointwise() {
    // Only convolutions still marked Kind::conv are considered, so those already writing into a
    // join are left as they are. Dilation is not tested, since it has no effect on a one-pixel
    // kernel.
    for (auto& st : steps) {
        if (st.kind != Kind::conv || st.kernel_h != 1 || st.kernel_w != 1 || st.stride_h != 1 || st.stride_w != 1 ||
            st.pad_top || st.pad_right || st.pad_bottom || st.pad_left || st.in.size() != 1 ||
            !PointwiseConv::supported(st.out_channels))
            continue;
        const auto& in = values[static_cast<std::size_t>(st.in[0])];
        const auto& out = values[static_cast<std::size_t>(st.out)];
        if (!in.nhwc || !out.nhwc || in.constant || in.shape.size() != 4 || out.shape.size() != 4 ||
            static_cast<std::size_t>(in.shape[1]) != st.in_channels ||
            static_cast<std::size_t>(out.shape[1]) != st.out_channels || in.shape[0] != out.shape[0] ||
            in.shape[2] != out.shape[2] || in.shape[3] != out.shape[3])
            continue;
        st.kind = Kind::pointwise;
        // Number of pixels the kernel has to process: an output of {1, 64, 20, 20} gives 400.
        st.n = static_cast<std::size_t>(out.shape[0] * out.shape[2] * out.shape[3]);
    }
}

// Decides which values need memory, works out from which stage to which they are live, has
// BufferPlan place them, and finally stores raw source and destination pointers in each step. The
// kinds must be final by now, because the split into stages follows from them.
void IrNetwork::Plan::allocate() {
    // Values read outside the stage that writes them, and the caller's inputs and outputs, get buffers.
    std::vector<bool> xnn(steps.size());
    for (std::size_t s = 0; s < steps.size(); ++s) xnn[s] = on_xnnpack(steps[s].kind);
    stage_of = split_stages(xnn, profile);
    // Stage numbers rise with the step order, so the last step carries the highest one; no steps
    // means no stages.
    const int stage_count = stage_of.empty() ? 0 : stage_of.back() + 1;
    std::set<int> boundary(input_values.begin(), input_values.end());
    boundary.insert(output_values.begin(), output_values.end());
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const bool own = !on_xnnpack(steps[s].kind);
        if (own) boundary.insert(steps[s].out);
        for (int v : steps[s].in) {
            const auto& val = values[static_cast<std::size_t>(v)];
            if (val.constant) continue;
            // A read needs a buffer when our own kernel does it, when the value is a model input,
            // or when another stage wrote it. What is left passes between nodes of one subgraph,
            // and XNNPACK finds room for it. Constants are skipped because they are read from
            // their own floats.
            if (own || val.step < 0 || stage_of[static_cast<std::size_t>(val.step)] != stage_of[s]) boundary.insert(v);
        }
    }
    // Every XNNPACK result needs somewhere to go: unread ones are boundary too.
    std::set<int> read;
    for (const auto& st : steps) read.insert(st.in.begin(), st.in.end());
    for (const auto& st : steps)
        if (!read.count(st.out)) boundary.insert(st.out);
    // Parts of a join written in place have no buffer; the joined map is live from its first part.
    std::map<int, int> first_stage;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const int into = values[static_cast<std::size_t>(steps[s].out)].joined_into;
        if (into < 0) continue;
        boundary.erase(steps[s].out);
        // Steps are visited in order, so the first part found has the earliest stage. With parts
        // written in stages 2 and 5 and the join in stage 6, the map must be held from stage 2;
        // counted from 6, another value could share its memory and overwrite the first part.
        if (!first_stage.count(into)) first_stage[into] = stage_of[s];
    }
    // The caller's inputs and outputs keep buffers of their own; the others share buffers when their
    // lifetimes (writing stage .. last reading stage) do not overlap.
    const auto floats = [&](int v) {
        return static_cast<std::size_t>(count_of(values[static_cast<std::size_t>(v)].shape));
    };
    // The caller fills inputs before run() and reads outputs after it, so their contents must
    // survive outside the span of stages that reuse is based on.
    std::set<int> dedicated(input_values.begin(), input_values.end());
    dedicated.insert(output_values.begin(), output_values.end());
    BufferPlan plan;
    for (int v : dedicated) plan.dedicated(v, floats(v));
    std::map<int, int> last_use;
    for (std::size_t s = 0; s < steps.size(); ++s)
        for (int v : steps[s].in)
            if (boundary.count(v)) last_use[v] = std::max(last_use.count(v) ? last_use[v] : 0, stage_of[s]);
    for (int v : boundary) {
        if (dedicated.count(v)) continue;
        const int p = first_stage.count(v)
                          ? first_stage.at(v)
                          : stage_of[static_cast<std::size_t>(values[static_cast<std::size_t>(v)].step)];
        // A value written in stage 1 and read in stages 2 and 4 is live from 1 to 4. One that
        // nobody reads is live in its writing stage only, which still keeps that write from
        // landing on another live value.
        plan.shared(v, floats(v), p, last_use.count(v) ? last_use[v] : p);
    }
    // Values that get no buffer here are parts of a join or internal to a subgraph;
    // xnnpack_stage() tells them from externals by testing this pointer.
    for (const auto& [v, buffer] : plan.allocate(stage_count, kExtraFloats, storage))
        values[static_cast<std::size_t>(v)].buffer = buffer;
    for (auto& st : steps) {
        for (int v : st.in) {
            const auto& val = values[static_cast<std::size_t>(v)];
            // Kept in the order of st.in, since kernels pick their sources by position. The entry
            // is null for a value that stays inside a subgraph, where src is not used.
            st.src.push_back(val.constant ? val.f.data() : val.buffer);
        }
        st.dst = values[static_cast<std::size_t>(st.out)].buffer;
        // The part's own value has no buffer, so the destination is the joined map moved on by the
        // part's first channel. With offset 16 and stride 32, pixel 0 starts at float 16 and pixel
        // 1 at float 48.
        if (st.kind == Kind::conv_into)
            st.dst = values[static_cast<std::size_t>(values[static_cast<std::size_t>(st.out)].joined_into)].buffer +
                     st.channel_offset;
        if (st.kind == Kind::affine) {
            // Raw pointers into blobs, so these entries must not be resized afterwards. n is the
            // element count divided by c: 512 elements with c equal to 32 give 16.
            st.scale = blobs[static_cast<std::size_t>(st.weights)].data();
            st.shift = blobs[static_cast<std::size_t>(st.bias)].data();
            st.n = static_cast<std::size_t>(count_of(values[static_cast<std::size_t>(st.out)].shape)) / st.c;
        }
    }
}

std::string IrNetwork::Plan::step_label(const Step& st) const {
    // Indexed by the numeric value of Kind, so the entries must follow the order of that enum. A
    // kind added or moved there needs the same change here, or labels go wrong or the lookup runs
    // past the table.
    static const char* const names[] = {
        "conv",    "maxpool", "add",    "mul",          "sub",       "clamp",  "fc",   "softmax", "reshape", "to_nhwc",
        "to_nchw", "gather",  "concat", "softmax_axis", "detection", "affine", "conv", "join",    "conv"};
    return std::string(names[static_cast<int>(st.kind)]) + " " + st.where;
}

// Each output element of a convolution costs one multiply-add per kernel position and input
// channel. An output of {1, 64, 20, 20} from a 3x3 kernel over 32 channels is 25600 * 9 * 32 =
// 7372800. Additions of the bias are not counted, and kinds other than convolutions and fully
// connected steps report 0.
std::uint64_t IrNetwork::Plan::step_multiply_adds(const Step& st) const {
    const auto out = static_cast<std::uint64_t>(count_of(values[static_cast<std::size_t>(st.out)].shape));
    if (st.kind == Kind::conv || st.kind == Kind::conv_into || st.kind == Kind::pointwise)
        return out * st.kernel_h * st.kernel_w * st.in_channels;
    if (st.kind == Kind::fc) return out * st.in_channels;
    return 0;
}

// Stages in step order: each run of XNNPACK steps one subgraph, each of our own kernels alone.
void IrNetwork::Plan::make_stages() {
    // Relies on equal stage numbers being adjacent. With stage_of {0, 0, 1, 2, 2} the ranges are
    // steps 0-1, step 2 and steps 3-4.
    std::size_t s = 0;
    while (s < steps.size()) {
        std::size_t e = s + 1;
        while (e < steps.size() && stage_of[e] == stage_of[s]) ++e;
        // Only the first step of a range is tested, and own_stage() handles just that one, so a
        // stage run by our own kernel must hold a single step.
        if (on_xnnpack(steps[s].kind))
            xnnpack_stage(s, e);
        else
            own_stage(s);
        s = e;
    }
}

// Our own kernel of step `s`, set up on its buffers.
void IrNetwork::Plan::own_stage(std::size_t s) {
    auto& st = steps[s];
    if (st.kind == Kind::detection) {
        // The priors are handed over once, while the plan is built, from the value's constant
        // floats and not from a run-time buffer. The third input therefore has to be a constant.
        const auto& c = values[static_cast<std::size_t>(st.in[2])];
        st.detection->set_priors(c.f.data());
    }
    if (st.kind == Kind::conv_into) {
        // Uses the operator interface because it accepts an output channel stride, which the
        // subgraph node in define_step() is not given. A 16-channel part of a 32-channel map
        // writes 16 floats per pixel and skips the other 16.
        xnn_operator_t op = nullptr;
        const auto& in = values[static_cast<std::size_t>(st.in[0])];
        if (xnn_create_convolution2d_nhwc_f32(
                st.pad_top, st.pad_right, st.pad_bottom, st.pad_left, st.kernel_h, st.kernel_w, st.stride_h,
                st.stride_w, st.dilation_h, st.dilation_w, 1, st.in_channels, st.out_channels, st.in_channels,
                st.channel_stride, blobs[static_cast<std::size_t>(st.weights)].data(),
                blobs[static_cast<std::size_t>(st.bias)].data(), st.lo, st.hi, 0, &op) != xnn_status_success)
            model.fail(st.where + ": XNNPACK rejected the convolution");
        // Ownership passes to the step before the setup call, so a failure there does not leak the
        // operator.
        st.op.reset(op);
        // Binds the source and destination addresses now, so the buffers must not move while the
        // plan is in use. Batch, height and width are shape entries 0, 2 and 3.
        if (xnn_setup_convolution2d_nhwc_f32(
                op, static_cast<std::size_t>(in.shape[0]), static_cast<std::size_t>(in.shape[2]),
                static_cast<std::size_t>(in.shape[3]), st.src[0], st.dst, pool) != xnn_status_success)
            model.fail(st.where + ": XNNPACK cannot set up the convolution");
    }
    if (st.kind == Kind::pointwise)
        st.pointwise = std::make_unique<PointwiseConv>(
            st.in_channels, st.out_channels, blobs[static_cast<std::size_t>(st.weights)].data(),
            blobs[static_cast<std::size_t>(st.bias)].data(), st.lo, st.hi, st.lo, st.hi, nullptr);
    // The null runtime is what makes run() take the step index and call run_step() instead of
    // XNNPACK.
    stages.push_back({nullptr, static_cast<int>(s), step_label(st), step_multiply_adds(st), 0});
}

// Null `data` defines a value computed at run time; otherwise it is static, and XNNPACK needs the
// pointed-to floats to outlive the subgraph and its runtime. `ext` is the external number, or
// XNN_INVALID_VALUE_ID for a value the caller does not supply.
std::uint32_t IrNetwork::Plan::define_value(xnn_subgraph_t g, const std::vector<std::size_t>& dims, const float* data,
                                            std::uint32_t ext, std::uint32_t flags) const {
    std::uint32_t id = 0;
    if (xnn_define_tensor_value(g, xnn_datatype_fp32, dims.size(), dims.data(), data, ext, flags, &id) !=
        xnn_status_success)
        model.fail("cannot define an XNNPACK value");
    return id;
}

// One XNNPACK subgraph of steps s .. e-1, reading and writing the buffered values.
void IrNetwork::Plan::xnnpack_stage(std::size_t s, std::size_t e) {
    // Externals of this run: buffered values it reads or writes.
    std::map<int, std::uint32_t> external;
    // Numbers the externals from 0 in the order they are first met, since the size is taken before
    // the insertion. A run that reads A and writes B gets A = 0, B = 1 and a count of 2. emplace
    // leaves an existing entry alone, so a value keeps its first number.
    for (std::size_t k = s; k < e; ++k) {
        for (int v : steps[k].in)
            if (values[static_cast<std::size_t>(v)].buffer && !external.count(v))
                external.emplace(v, static_cast<std::uint32_t>(external.size()));
        if (values[static_cast<std::size_t>(steps[k].out)].buffer)
            external.emplace(steps[k].out, static_cast<std::uint32_t>(external.size()));
    }
    xnn_subgraph_t g = nullptr;
    if (xnn_create_subgraph(static_cast<std::uint32_t>(external.size()), 0, &g) != xnn_status_success)
        model.fail("cannot create an XNNPACK subgraph");
    // Frees the subgraph on return and on exceptions alike; the runtime created from it can be
    // used without it.
    std::unique_ptr<xnn_subgraph, decltype(&xnn_delete_subgraph)> guard(g, xnn_delete_subgraph);
    std::map<int, std::uint32_t> ids;
    const auto define = [&](const std::vector<std::size_t>& dims, const float* data, std::uint32_t ext,
                            std::uint32_t flags) { return define_value(g, dims, data, ext, flags); };
    // Defines each value once and then reuses its id. `output` therefore matters only on first
    // sight: an external written here and read by a later step of the same run stays an external
    // output, because its writer comes first.
    const auto value_id = [&](int v, bool output) -> std::uint32_t {
        if (auto it = ids.find(v); it != ids.end()) return it->second;
        const auto dims = physical(v);
        std::uint32_t id;
        if (auto it = external.find(v); it != external.end())
            id = define(dims, nullptr, it->second,
                        output ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : XNN_VALUE_FLAG_EXTERNAL_INPUT);
        else if (values[static_cast<std::size_t>(v)].constant)
            id = define(dims, values[static_cast<std::size_t>(v)].f.data(), XNN_INVALID_VALUE_ID, 0);
        else
            id = define(dims, nullptr, XNN_INVALID_VALUE_ID, 0);
        ids[v] = id;
        return id;
    };
    for (std::size_t k = s; k < e; ++k) {
        std::vector<std::uint32_t> in;
        for (int v : steps[k].in) in.push_back(value_id(v, false));
        define_step(g, steps[k], in, value_id(steps[k].out, true));
    }
    xnn_runtime_t rt = nullptr;
    if (xnn_create_runtime_v2(g, pool, 0, &rt) != xnn_status_success) model.fail("XNNPACK cannot create the runtime");
    // A stage with a runtime stands for several steps, so its step index is -1 and run() does not
    // use it.
    Stage stage{rt, -1, {}, 0, 0};
    for (std::size_t k = s; k < e; ++k) {
        // Yields labels such as "conv a + add b", with the costs of the steps summed to match.
        stage.what += (stage.what.empty() ? "" : " + ") + step_label(steps[k]);
        stage.multiply_adds += step_multiply_adds(steps[k]);
    }
    stages.push_back(std::move(stage));
    std::vector<xnn_external_value> ext;
    for (const auto& [v, id] : external) ext.push_back({id, values[static_cast<std::size_t>(v)].buffer});
    // Binds the buffers once so that run() only has to invoke the runtime. The addresses must hold
    // for the life of the plan; new shapes get a new plan. Each entry carries its own id, so the
    // map's order has no effect.
    if (xnn_setup_runtime(rt, ext.size(), ext.data()) != xnn_status_success)
        model.fail("XNNPACK cannot set up the runtime");
}

// Step `st` as an XNNPACK node of `g`, from and to the values `in` and `out`.
void IrNetwork::Plan::define_step(xnn_subgraph_t g, const Step& st, const std::vector<std::uint32_t>& in,
                                  std::uint32_t out) {
    const auto check = [&](xnn_status status) {
        if (status != xnn_status_success)
            model.fail(st.where + ": XNNPACK rejected the operation (status " +
                       std::to_string(static_cast<int>(status)) + ")");
    };
    switch (st.kind) {
        case Kind::conv: {
            const auto& w = blobs[static_cast<std::size_t>(st.weights)];
            // XNNPACK expects filters as output channels, height, width, input channels. For 16
            // filters of 3x3 over 8 channels the blob must hold 1152 floats in that order.
            const auto wid = define_value(g, {st.out_channels, st.kernel_h, st.kernel_w, st.in_channels}, w.data(),
                                          XNN_INVALID_VALUE_ID, 0);
            const auto bid = define_value(g, {st.out_channels}, blobs[static_cast<std::size_t>(st.bias)].data(),
                                          XNN_INVALID_VALUE_ID, 0);
            check(xnn_define_convolution_2d(g, st.pad_top, st.pad_right, st.pad_bottom, st.pad_left, st.kernel_h,
                                            st.kernel_w, st.stride_h, st.stride_w, st.dilation_h, st.dilation_w, 1,
                                            st.in_channels, st.out_channels, st.lo, st.hi, in[0], wid, bid, out, 0));
            break;
        }
        case Kind::maxpool:
            check(xnn_define_max_pooling_2d(g, st.pad_top, st.pad_right, st.pad_bottom, st.pad_left, st.kernel_h,
                                            st.kernel_w, st.stride_h, st.stride_w, st.dilation_h, st.dilation_w, st.lo,
                                            st.hi, in[0], out, 0));
            break;
        case Kind::add:
        case Kind::mul:
        case Kind::sub: {
            std::uint32_t a = 0, b = 0;
            // A negative static_side means both operands are computed at run time. Otherwise one
            // is a stored constant and `in` supplies the other: 0 puts the constant on the left.
            // The side matters for sub, where 0 gives constant minus input.
            if (st.static_side >= 0) {
                const auto cid = define_value(g, st.static_dims, blobs[static_cast<std::size_t>(st.weights)].data(),
                                              XNN_INVALID_VALUE_ID, 0);
                a = st.static_side == 0 ? cid : in[0];
                b = st.static_side == 0 ? in[0] : cid;
            } else {
                a = in[0];
                b = in[1];
            }
            if (st.kind == Kind::add)
                check(xnn_define_add2(g, st.lo, st.hi, a, b, out, 0));
            else if (st.kind == Kind::mul)
                check(xnn_define_multiply2(g, st.lo, st.hi, a, b, out, 0));
            else
                check(xnn_define_subtract(g, st.lo, st.hi, a, b, out, 0));
            break;
        }
        case Kind::clamp: check(xnn_define_clamp(g, st.lo, st.hi, in[0], out, 0)); break;
        case Kind::fc: {
            const auto& w = blobs[static_cast<std::size_t>(st.weights)];
            // The dimensions must agree with the flag passed on in st.flags. With 128 inputs and
            // 10 outputs the weights are {128, 10} when the flag is set and {10, 128} when it is
            // not.
            const std::vector<std::size_t> wd = (st.flags & XNN_FLAG_TRANSPOSE_WEIGHTS)
                                                    ? std::vector<std::size_t>{st.in_channels, st.out_channels}
                                                    : std::vector<std::size_t>{st.out_channels, st.in_channels};
            const auto wid = define_value(g, wd, w.data(), XNN_INVALID_VALUE_ID, 0);
            const auto bid = define_value(g, {st.out_channels}, blobs[static_cast<std::size_t>(st.bias)].data(),
                                          XNN_INVALID_VALUE_ID, 0);
            check(xnn_define_fully_connected(g, st.lo, st.hi, in[0], wid, bid, out, st.flags));
            break;
        }
        case Kind::softmax: check(xnn_define_softmax(g, in[0], out, 0)); break;
        case Kind::copy: {
            // A copy becomes a reshape to the output's stored dimensions, so input and output must
            // have the same number of elements.
            const auto dims = physical(st.out);
            check(xnn_define_static_reshape(g, dims.size(), dims.data(), in[0], out, 0));
            break;
        }
        // A kind without a case adds no node and raises no error, so a kind newly given to XNNPACK
        // needs a case above.
        default: break;
    }
}

}  // namespace gestrel::nn
