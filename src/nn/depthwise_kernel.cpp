#include "nn/depthwise_kernel.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "nn/cpu_features.hpp"
#include "nn/thread_pool.hpp"

namespace gestrel::nn {
namespace {

std::size_t widest(DepthwiseIsa isa) {
    switch (isa) {
        case DepthwiseIsa::best: return DepthwiseConv::best_lanes();
        case DepthwiseIsa::avx2: return 8;
        default: return 4;
    }
}

// The widest vector that divides the channels.
std::size_t lanes_for(std::size_t channels, DepthwiseIsa isa = DepthwiseIsa::best) {
    for (std::size_t l = widest(isa); l >= 4; l /= 2)
        if (channels % l == 0) return l;
    return 0;
}

DepthwiseRows rows_for(std::size_t lanes, const DepthwiseShape& s, bool slope, DepthwiseIsa isa) {
    if (isa == DepthwiseIsa::best && has_avx512())
        if (auto f = detail::depthwise_rows_avx512(lanes, s, slope)) return f;
    if (isa != DepthwiseIsa::generic && has_avx2())
        if (auto f = detail::depthwise_rows_avx2(lanes, s, slope)) return f;
    return detail::depthwise_rows_generic(lanes, s, slope);
}

}  // namespace

std::size_t channel_blocks(std::size_t channels, std::size_t lanes) {
    const std::size_t left = channels % lanes;
    return channels / lanes + (left & (lanes / 2) ? 1 : 0) + (left & (lanes / 4) ? 1 : 0);
}

ChannelBlock channel_block(std::size_t channels, std::size_t lanes, std::size_t block) {
    const std::size_t full = channels / lanes, left = channels % lanes;
    if (block < full) return {block * lanes, lanes};
    const std::size_t half = left & (lanes / 2);
    if (block == full && half) return {full * lanes, half};
    return {full * lanes + half, left - half};
}

std::size_t DepthwiseConv::best_lanes() { return has_avx512() ? 16 : has_avx2() ? 8 : 4; }

bool DepthwiseConv::supported(const DepthwiseShape& s) {
    const auto within = [](std::size_t v, std::size_t hi) { return v >= 1 && v <= hi; };
    return lanes_for(s.channels) != 0 && within(s.kernel_h, 16) && within(s.kernel_w, 64) && within(s.stride_h, 16) &&
           within(s.stride_w, 16) && within(s.dilation_h, 64) && within(s.dilation_w, 64) && s.batch >= 1 &&
           s.in_h >= 1 && s.in_w >= 1 && s.out_h >= 1 && s.out_w >= 1 && s.pad_top < s.kernel_h * s.dilation_h &&
           s.pad_left < s.kernel_w * s.dilation_w;
}

DepthwiseConv::DepthwiseConv(const DepthwiseShape& shape, const float* filter, const float* bias, const float* slope,
                             float lo, float hi, DepthwiseIsa isa) {
    if (!supported(shape)) throw std::invalid_argument("depthwise convolution shape not supported by our kernel");
    if (!available(isa)) throw std::invalid_argument("this processor lacks the instruction set asked for");
    const std::size_t lanes = widest(isa);
    const std::size_t taps = shape.kernel_h * shape.kernel_w, c = shape.channels;
    _blocks = channel_blocks(c, lanes);
    _packed.assign(c * (taps + 2), 0.0f);
    for (std::size_t b = 0; b < _blocks; ++b) {
        const auto [first, width] = channel_block(c, lanes, b);
        float* dst = _packed.data() + first * (taps + 2);
        for (std::size_t t = 0; t < taps; ++t)
            for (std::size_t l = 0; l < width; ++l) dst[t * width + l] = filter[t * c + first + l];
        for (std::size_t l = 0; l < width; ++l) {
            dst[taps * width + l] = bias ? bias[first + l] : 0.0f;
            dst[(taps + 1) * width + l] = slope ? slope[first + l] : 1.0f;
        }
    }
    _zeros.assign(shape.in_w * c, 0.0f);
    _args.s = shape;
    _args.weights = _packed.data();
    _args.zeros = _zeros.data();
    _args.lo = lo;
    _args.hi = hi;
    _rows = rows_for(lanes, shape, slope != nullptr, isa);
    // Measured: 5x5 filters on 7x7 to 28x28 maps gain 5-20 %; strides of two and maps whose filter
    // rows fit the cache lose.
    _args.block_by_block = c % lanes == 0 && shape.stride_h == 1 &&
                           shape.kernel_h * shape.in_w * c * sizeof(float) > (std::size_t{32} << 10);
    // Rows per task: about eight tasks per worker of a four-thread pool, never less than one row.
    // Maps of few rows (7 or 14) are shared out by groups of channel blocks as well.
    const std::size_t rows = shape.batch * shape.out_h;
    _tile = std::max<std::size_t>(1, rows / 32);
    _groups = rows >= 32 ? 1 : std::min(_blocks, (32 + rows - 1) / rows);
}

namespace {
struct Task {
    const DepthwiseArgs* args;
    DepthwiseRows rows;
    std::size_t per_group = 1;  // channel blocks per group
};
void task(void* context, std::size_t start, std::size_t count) {
    const auto* t = static_cast<const Task*>(context);
    t->rows(*t->args, start, count);
}
// Every row, one group of channel blocks.
void group_task(void* context, std::size_t group) {
    const auto* t = static_cast<const Task*>(context);
    DepthwiseArgs a = *t->args;
    a.block_begin = group * t->per_group;
    a.block_end = a.block_begin + t->per_group;
    t->rows(a, 0, a.s.batch * a.s.out_h);
}
// One row, one group of channel blocks.
void task_2d(void* context, std::size_t row, std::size_t group) {
    const auto* t = static_cast<const Task*>(context);
    DepthwiseArgs a = *t->args;
    a.block_begin = group * t->per_group;
    a.block_end = a.block_begin + t->per_group;
    t->rows(a, row, 1);
}
}  // namespace

void DepthwiseConv::run_row(std::size_t row, float* out) const {
    DepthwiseArgs a = _args;
    a.output = out;
    a.one_row_out = true;
    _rows(a, row, 1);
}

void DepthwiseConv::run_band_row(const float* band, std::size_t first, std::size_t count, std::size_t oy,
                                 float* out) const {
    // Input row iy of the image is row iy - first of the band: the band is a one-image map of `count`
    // rows whose padding on top grows by `first`; out_h = oy + 1 keeps row oy in image 0.
    DepthwiseArgs a = _args;
    a.input = band;
    a.output = out;
    a.one_row_out = true;
    a.s.batch = 1;
    a.s.in_h = count;
    a.s.out_h = oy + 1;
    a.s.pad_top += first;
    _rows(a, oy, 1);
}

void DepthwiseConv::run(pthreadpool_t pool) const {
    const std::size_t rows = _args.s.batch * _args.s.out_h;
    if (!pool || rows <= _tile) {
        _rows(_args, 0, rows);
        return;
    }
    const std::size_t threads = pthreadpool_get_threads_count(pool);
    if (_args.block_by_block && _blocks > 1) {
        // Shared out by groups of channel blocks alone, each over every row: about four per thread.
        Task t{&_args, _rows, std::max<std::size_t>(1, _blocks / (4 * threads))};
        pthreadpool_parallelize_1d(pool, &group_task, &t, (_blocks + t.per_group - 1) / t.per_group, 0);
        return;
    }
    if (PointwiseConv::threads_write_channel_ranges(_args.s.batch * _args.s.in_h * _args.s.in_w, _args.s.channels,
                                                    threads) &&
        _blocks >= threads) {
        // An input whose channels a 1x1 convolution would write in one range per thread: each thread
        // takes about the channels it wrote there (the pool's shares are contiguous), over every row.
        Task t{&_args, _rows, 1};
        pthreadpool_parallelize_1d(pool, &group_task, &t, _blocks, 0);
        return;
    }
    if (_groups > 1) {
        Task t{&_args, _rows, (_blocks + _groups - 1) / _groups};
        pthreadpool_parallelize_2d(pool, &task_2d, &t, rows, (_blocks + t.per_group - 1) / t.per_group, 0);
        return;
    }
    Task t{&_args, _rows};
    pthreadpool_parallelize_1d_tile_1d(pool, &task, &t, rows, _tile, 0);
}

namespace {
// Depthwise rows gathered before one 1x1 product over their pixels: short rows leave the 1x1
// kernel's pixel tiles part empty.
std::size_t rows_per_product(std::size_t row_pixels) {
    return std::max<std::size_t>(1, (32 + row_pixels - 1) / std::max<std::size_t>(row_pixels, 1));
}
}  // namespace

DepthwisePointwise::DepthwisePointwise(std::unique_ptr<DepthwiseConv> depthwise, std::size_t n, const float* weights,
                                       const float* bias, float lo, float hi, bool residual, float sum_lo, float sum_hi,
                                       const float* slope, std::size_t threads, DepthwiseIsa isa)
    : _dw(std::move(depthwise)), _residual(residual) {
    const std::size_t k = _dw->shape().channels;
    _pw = std::make_unique<PointwiseConv>(k, n, weights, bias, lo, hi, sum_lo, sum_hi, slope, isa);
    const auto& s = _dw->shape();
    _group = rows_per_product(s.out_w);
    _scratch.assign(std::max<std::size_t>(threads, 1), std::vector<float>(_group * s.out_w * k + 16, 0.0f));
    _tile = std::max<std::size_t>(1, s.batch * s.out_h / 32);
}

bool DepthwiseConv::available(DepthwiseIsa isa) { return isa != DepthwiseIsa::avx2 || has_avx2(); }

void DepthwisePointwise::set_buffers(const float* input, const float* residual, float* output) {
    _dw->set_buffers(input, nullptr);
    _residual_map = residual;
    _output = output;
}

void DepthwisePointwise::run_rows(std::size_t row, std::size_t count) const {
    const auto& s = _dw->shape();
    float* scratch = _scratch[thread_pool_worker_index()].data();
    const std::size_t width = s.out_w * _pw->n();
    const std::size_t dw_row = s.out_w * _pw->k();
    for (std::size_t r = row; r < row + count; r += _group) {
        const std::size_t rows = std::min(_group, row + count - r);
        for (std::size_t i = 0; i < rows; ++i) _dw->run_row(r + i, scratch + i * dw_row);
        _pw->run(scratch, rows * s.out_w, _output + r * width, _residual ? _residual_map + r * width : nullptr);
    }
}

namespace {
void fused_task(void* context, std::size_t start, std::size_t count) {
    static_cast<const DepthwisePointwise*>(context)->run_rows(start, count);
}
}  // namespace

void DepthwisePointwise::run(pthreadpool_t pool) const {
    const auto& s = _dw->shape();
    const std::size_t rows = s.batch * s.out_h;
    if (!pool || rows <= _tile) {
        run_rows(0, rows);
        return;
    }
    pthreadpool_parallelize_1d_tile_1d(pool, &fused_task, const_cast<DepthwisePointwise*>(this), rows, _tile, 0);
}

namespace {
// Input rows of one image that output row `oy` reads: [lo, hi), clipped to the image.
struct RowSpan {
    std::size_t lo, hi;
};
RowSpan input_rows(const DepthwiseShape& s, std::size_t oy) {
    const auto top = static_cast<std::ptrdiff_t>(oy * s.stride_h) - static_cast<std::ptrdiff_t>(s.pad_top);
    const auto bottom = top + static_cast<std::ptrdiff_t>((s.kernel_h - 1) * s.dilation_h + 1);
    const auto clip = [&](std::ptrdiff_t v) {
        return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(v, 0, static_cast<std::ptrdiff_t>(s.in_h)));
    };
    return {clip(top), clip(bottom)};
}
}  // namespace

ExpandDepthwisePointwise::ExpandDepthwisePointwise(std::unique_ptr<PointwiseConv> expand,
                                                   std::unique_ptr<DepthwiseConv> depthwise,
                                                   std::unique_ptr<PointwiseConv> project, bool residual,
                                                   std::size_t threads)
    : _expand(std::move(expand)), _dw(std::move(depthwise)), _project(std::move(project)), _residual(residual) {
    const auto& s = _dw->shape();
    if (_expand->n() != s.channels || _project->k() != s.channels)
        throw std::invalid_argument("expand, depthwise and project channels differ");
    make_bands(threads);
}

ExpandDepthwisePointwise::ExpandDepthwisePointwise(std::unique_ptr<InputConv> first,
                                                   std::unique_ptr<DepthwiseConv> depthwise,
                                                   std::unique_ptr<PointwiseConv> project, bool residual,
                                                   std::size_t threads)
    : _first(std::move(first)), _dw(std::move(depthwise)), _project(std::move(project)), _residual(residual) {
    const auto& s = _dw->shape();
    const auto& f = _first->shape();
    if (f.out_c != s.channels || _project->k() != s.channels)
        throw std::invalid_argument("first layer, depthwise and project channels differ");
    if (f.batch != s.batch || f.out_h != s.in_h || f.out_w != s.in_w)
        throw std::invalid_argument("first layer's output is not the depthwise convolution's input");
    make_bands(threads);
}

void ExpandDepthwisePointwise::make_bands(std::size_t threads) {
    const auto& s = _dw->shape();
    threads = std::max<std::size_t>(threads, 1);
    const std::size_t extent = (s.kernel_h - 1) * s.dilation_h + 1;
    const std::size_t row_floats = s.in_w * s.channels;
    // A band of a few output rows' input (about 128 KiB), so rows are expanded several at a time and
    // the rows kept for the next band are moved seldom.
    const std::size_t ahead = std::clamp<std::size_t>(32768 / std::max<std::size_t>(row_floats, 1), 1, 8);
    _capacity = extent + ahead * s.stride_h;
    const std::size_t rows = s.batch * s.out_h;
    // About four tasks per thread, so a thread that starts late or runs slower leaves part of its
    // share to the others; a thread going on with the next task of its share keeps its band, and
    // only the rows of a task taken from another share are expanded twice.
    _tile = threads > 1 ? std::max<std::size_t>(1, (rows + 4 * threads - 1) / (4 * threads)) : rows;
    _band.assign(threads, std::vector<float>(_capacity * row_floats + 16, 0.0f));
    _held.assign(threads, Held{});
    _group = rows_per_product(s.out_w);
    _scratch.assign(threads, std::vector<float>(_group * s.out_w * s.channels + 16, 0.0f));
}

bool ExpandDepthwisePointwise::worthwhile(const DepthwiseShape& s, std::size_t threads) {
    const std::size_t extent = (s.kernel_h - 1) * s.dilation_h + 1;
    const std::size_t halo = extent > s.stride_h ? extent - s.stride_h : 0;
    // Only an expanded map well beyond the caches pays for the narrower 1x1 kernels of ours (1 MiB
    // per image, 1.5 MiB with a stride of two: hand and pose models' 112x112x64, 64x64x144, 56x56x144
    // maps gain 25-45 %, their 28x28 and smaller ones lose up to 40 %; the hand landmark and pose
    // detectors' 56x56x144 with a stride of two gain 10-20 % on one and two threads (per step)).
    const std::size_t floats = s.in_h * s.in_w * s.channels;
    if (floats < (s.stride_h > 1 ? std::size_t{3} << 17 : std::size_t{1} << 18)) return false;
    // Rows expanded twice at the edges of the threads' shares: at most a quarter of the map (the
    // 5x5 stride-two blocks of 56 and 64 rows on four threads: 9 of 56 rows, where the three steps
    // apart write and read the expanded map through the third-level cache).
    return (std::max<std::size_t>(threads, 1) - 1) * halo * 4 <= s.in_h;
}

void ExpandDepthwisePointwise::set_buffers(const float* input, const float* residual, float* output) {
    _input = input;
    if (_first) _first->set_buffers(input, nullptr);
    _residual_map = residual;
    _output = output;
}

void ExpandDepthwisePointwise::run_rows(std::size_t row, std::size_t count) const {
    const auto& s = _dw->shape();
    const std::size_t worker = thread_pool_worker_index();
    float* band = _band[worker].data();
    float* scratch = _scratch[worker].data();
    const std::size_t row_floats = s.in_w * s.channels, in_row = _expand ? s.in_w * _expand->k() : 0,
                      out_row = s.out_w * _project->n();
    // The band holds expanded input rows [first, last) of image `image`, from this thread's earlier
    // tasks of the same run.
    Held& held = _held[worker];
    if (held.run != _run) held = Held{_run};
    std::size_t& image = held.image;
    std::size_t& first = held.first;
    std::size_t& last = held.last;
    for (std::size_t r = row; r < row + count; ++r) {
        const std::size_t n = r / s.out_h, oy = r % s.out_h;
        const RowSpan need = input_rows(s, oy);
        if (n != image || need.lo < first || need.lo > last) {
            image = n;
            first = last = need.lo;
        }
        if (need.hi > first + _capacity) {
            // Keep the rows still needed at the start of the band.
            std::memmove(band, band + (need.lo - first) * row_floats, (last - need.lo) * row_floats * sizeof(float));
            first = need.lo;
        }
        if (need.hi > last) {
            // Expand as far ahead as the band holds, up to the end of this task's rows.
            const std::size_t end_row = std::min(row + count, (n + 1) * s.out_h) - 1;
            const std::size_t upto = std::min({first + _capacity, input_rows(s, end_row % s.out_h).hi, s.in_h});
            const std::size_t to = std::max(need.hi, upto);
            if (_first)
                _first->run_rows_to(n * s.in_h + last, to - last, band + (last - first) * row_floats);
            else
                _expand->run(_input + (n * s.in_h + last) * in_row, (to - last) * s.in_w,
                             band + (last - first) * row_floats, nullptr);
            last = to;
        }
        // Depthwise rows gather in the scratch rows until a 1x1 product takes them all.
        const std::size_t slot = (r - row) % _group;
        _dw->run_band_row(band, first, last - first, oy, scratch + slot * s.out_w * s.channels);
        if (slot + 1 == _group || r + 1 == row + count) {
            const std::size_t r0 = r - slot;
            _project->run(scratch, (slot + 1) * s.out_w, _output + r0 * out_row,
                          _residual ? _residual_map + r0 * out_row : nullptr);
        }
    }
}

namespace {
void block_task(void* context, std::size_t start, std::size_t count) {
    static_cast<const ExpandDepthwisePointwise*>(context)->run_rows(start, count);
}
}  // namespace

void ExpandDepthwisePointwise::run(pthreadpool_t pool) const {
    const auto& s = _dw->shape();
    const std::size_t rows = s.batch * s.out_h;
    ++_run;  // the bands of the last run hold rows of another input
    if (!pool || rows <= _tile) {
        run_rows(0, rows);
        return;
    }
    pthreadpool_parallelize_1d_tile_1d(pool, &block_task, const_cast<ExpandDepthwisePointwise*>(this), rows, _tile, 0);
}

}  // namespace gestrel::nn
