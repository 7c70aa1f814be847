/*
 * Loads a model from a path or from memory and answers each call on it through one of two back
 * ends: an Impl for .tflite models or an IrNetwork for IR models, whichever pointer the
 * constructor set. The load overloads funnel into load_from_memory or load_ir, which initialise
 * XNNPACK, settle the thread count, obtain a worker pool and build the plan. Pools are either
 * shared through a table keyed by thread count or made for one interpreter. Once loading is done,
 * the accessors and run test _ir and forward to the back end in use.
 */
#include "nn/interpreter.hpp"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "nn/constant_data.hpp"
#include "nn/ir_network.hpp"
#include "nn/tflite_plan.hpp"
#include "nn/thread_pool.hpp"

namespace gestrel::nn {
namespace {

// Returns null when pthreadpool_create fails, which callers must test; a program linked without
// our pool gets a throw instead, because no other thread count would help. The shared_ptr carries
// pthreadpool_destroy as its deleter, so the workers end with the last holder.
std::shared_ptr<pthreadpool> new_pool(int threads) {
    if (!thread_pool_in_use()) {
        throw ModelError(
            "the model thread pool is not linked into this program (XNNPACK would call the system pthreadpool)");
    }
    pthreadpool_t raw = pthreadpool_create(static_cast<std::size_t>(threads));
    if (!raw) return nullptr;
    return {raw, pthreadpool_destroy};
}

// Interpreters with the same thread count share one pool, so two models never field two sets of
// workers competing for the cores; a pool runs one parallel job at a time.
std::shared_ptr<pthreadpool> shared_pool(int threads) {
    // The table holds weak pointers, so it never keeps workers alive: once the last user of a pool
    // is gone, lock() gives null and the next request puts a new pool in the same slot. The mutex
    // covers both look-up and creation, as otherwise two threads loading at once could each create
    // a pool for the same count.
    static std::mutex mutex;
    static std::map<int, std::weak_ptr<pthreadpool>> pools;
    const std::lock_guard lock(mutex);
    auto& slot = pools[threads];
    if (auto pool = slot.lock()) return pool;
    auto pool = new_pool(threads);
    if (pool) slot = pool;
    return pool;
}

// The status is written inside call_once and read after it, so each loading thread sees the
// finished result. A failed initialisation is remembered and not tried again.
std::once_flag xnn_once;
xnn_status xnn_init_status = xnn_status_success;

// Zero asks for one thread per hardware thread. hardware_concurrency may return 0 when the number
// is unknown, and the maximum with 1 turns that into a single thread.
int thread_count(int num_threads, const std::string& name) {
    if (num_threads < 0) throw ModelError(name + ": negative thread count");
    return num_threads == 0 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) : num_threads;
}

}  // namespace

// Null for a single thread is no failure: pthreadpool runs the work on the calling thread when it
// is given a null pool. That is why load_ir treats null as an error only above one thread.
std::shared_ptr<pthreadpool> worker_pool(int threads) { return threads > 1 ? shared_pool(threads) : nullptr; }

// Each constructor fills one of the two pointers and leaves the other null. The accessors choose
// the back end by testing _ir, and _ir_threads has a meaning only beside it.
Interpreter::Interpreter(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
Interpreter::Interpreter(std::unique_ptr<IrNetwork> ir, int threads) : _ir(std::move(ir)), _ir_threads(threads) {}
// Defined here because unique_ptr needs the complete Impl and IrNetwork to delete them, and the
// header only declares both.
Interpreter::~Interpreter() = default;

namespace {
std::vector<std::uint8_t> read_file(const std::filesystem::path& file, const char* what) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    std::ifstream in(file, std::ios::binary);
    // Tested before the buffer is allocated, since file_size returns the largest possible value on
    // error. The error_code form also makes a missing file end in this ModelError and not in a
    // filesystem_error.
    if (ec || !in) throw ModelError(file.string() + ": cannot open the " + what);
    std::vector<std::uint8_t> bytes(size);
    // A file that shrank after its size was taken gives a short read, which sets the stream's fail
    // bit and ends here.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw ModelError(file.string() + ": cannot read the " + what);
    return bytes;
}
}  // namespace

std::unique_ptr<Interpreter> Interpreter::load_ir_from_memory(std::string xml, std::vector<std::uint8_t> weights,
                                                              const std::string& name, int num_threads) {
    // The count travels as its own argument beside default options; load_ir takes it from there
    // and does not look at options.num_threads.
    return load_ir(std::move(xml), std::move(weights), name, num_threads, LoadOptions{});
}

std::unique_ptr<Interpreter> Interpreter::load_ir_from_memory(std::string xml, std::vector<std::uint8_t> weights,
                                                              const std::string& name, const LoadOptions& options) {
    // Refused, not dropped silently: load_ir passes no output names on to IrNetwork.
    if (!options.unused_outputs.empty())
        throw ModelError(name + ": leaving outputs out is supported for .tflite models only");
    return load_ir(std::move(xml), std::move(weights), name, options.num_threads, options);
}

std::unique_ptr<Interpreter> Interpreter::load_ir(std::string xml, std::vector<std::uint8_t> weights,
                                                  const std::string& name, int num_threads,
                                                  const LoadOptions& options) {
    // The .tflite loader uses the same once_flag, so whichever kind of model is loaded first
    // initialises XNNPACK for both.
    std::call_once(xnn_once, [] { xnn_init_status = xnn_initialize(nullptr); });
    if (xnn_init_status != xnn_status_success) throw ModelError(name + ": XNNPACK is not usable on this processor");
    const int threads = thread_count(num_threads, name);
    // A pool of its own bypasses the shared table. With one thread the choice has no effect, as
    // worker_pool then returns null.
    auto pool = threads > 1 && options.pool == WorkerPool::own ? new_pool(threads) : worker_pool(threads);
    if (threads > 1 && !pool) throw ModelError(name + ": cannot create the thread pool");
    auto net = std::make_unique<IrNetwork>(std::move(xml), std::move(weights), name, std::move(pool), options.profile,
                                           options.own_kernels);
    // The constructors are private, which make_unique cannot reach, so the object is created with
    // new and owned at once.
    return std::unique_ptr<Interpreter>(new Interpreter(std::move(net), threads));
}

std::unique_ptr<Interpreter> Interpreter::load(const std::filesystem::path& file, int num_threads, WorkerPool pool) {
    LoadOptions options;
    options.num_threads = num_threads;
    options.pool = pool;
    return load(file, options);
}

std::unique_ptr<Interpreter> Interpreter::load(const std::filesystem::path& file, const LoadOptions& options) {
    const int num_threads = options.num_threads;
    // The comparison is exact and case-sensitive: only ".xml" selects the IR loader, and any other
    // extension is parsed as .tflite.
    if (file.extension() == ".xml") {
        if (!options.unused_outputs.empty())
            throw ModelError(file.string() + ": leaving outputs out is supported for .tflite models only");
        // The weights lie beside the model under the same base name.
        auto weights_path = file;
        // For example, dir/net.xml takes its weights from dir/net.bin.
        weights_path.replace_extension(".bin");
        const auto xml = read_file(file, "model file");
        auto weights = read_file(weights_path, "weights file");
        return load_ir(std::string(xml.begin(), xml.end()), std::move(weights), file.string(), num_threads, options);
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    std::ifstream in(file, std::ios::binary);
    if (ec || !in) throw ModelError(file.string() + ": cannot open the model file");
    std::vector<std::uint8_t> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw ModelError(file.string() + ": cannot read the model file");
    return load_from_memory(std::move(bytes), file.string(), options);
}

std::unique_ptr<Interpreter> Interpreter::load_from_memory(std::vector<std::uint8_t> bytes, const std::string& name,
                                                           int num_threads, WorkerPool pool) {
    LoadOptions options;
    options.num_threads = num_threads;
    options.pool = pool;
    return load_from_memory(std::move(bytes), name, options);
}

std::unique_ptr<Interpreter> Interpreter::load_from_memory(std::vector<std::uint8_t> bytes, const std::string& name,
                                                           const LoadOptions& options) {
    const int num_threads = options.num_threads;
    const WorkerPool pool = options.pool;
    std::call_once(xnn_once, [] { xnn_init_status = xnn_initialize(nullptr); });
    if (xnn_init_status != xnn_status_success) throw ModelError(name + ": XNNPACK is not usable on this processor");
    if (num_threads < 0) throw ModelError(name + ": negative thread count");

    // Everything made below belongs to impl, so a throw at any later step releases it all.
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->bytes = std::move(bytes);
    // The bytes are moved into impl first and parsed there, so the buffer the parser saw stays in
    // place until the plan is built.
    impl->model = TfliteModel::parse(impl->bytes, name);
    const auto& model = impl->model;

    // The whole graph is checked against this list before a pool or plan is made, so an
    // unsupported model fails early with the operator's name and index.
    static const std::set<int> supported = {static_cast<int>(OpCode::add),
                                            static_cast<int>(OpCode::concatenation),
                                            static_cast<int>(OpCode::conv_2d),
                                            static_cast<int>(OpCode::depthwise_conv_2d),
                                            static_cast<int>(OpCode::depth_to_space),
                                            static_cast<int>(OpCode::dequantize),
                                            static_cast<int>(OpCode::fully_connected),
                                            static_cast<int>(OpCode::logistic),
                                            static_cast<int>(OpCode::max_pool_2d),
                                            static_cast<int>(OpCode::mul),
                                            static_cast<int>(OpCode::reshape),
                                            static_cast<int>(OpCode::resize_bilinear),
                                            static_cast<int>(OpCode::pad),
                                            static_cast<int>(OpCode::mean),
                                            static_cast<int>(OpCode::prelu),
                                            static_cast<int>(OpCode::densify)};
    for (std::size_t i = 0; i < model.operators().size(); ++i) {
        const auto& op = model.operators()[i];
        if (!supported.count(op.code))
            impl->fail("unsupported operator " + TfliteModel::op_name(op.code, op.custom_code) + " (operator " +
                       std::to_string(i) + ")");
    }
    if (model.inputs().empty() || model.outputs().empty()) impl->fail("the model has no inputs or no outputs");

    // The settings have to be in place before build() below, which lays out the plan.
    impl->profile = options.profile;
    impl->own_kernels = options.own_kernels;
    impl->fuse_blocks = options.fuse_blocks;
    for (const auto& out : options.unused_outputs) {
        // Only the graph's outputs are searched, so the name of an inner tensor is refused too.
        // What is stored is the tensor index, not the name.
        const auto it = std::find_if(model.outputs().begin(), model.outputs().end(),
                                     [&](int t) { return model.tensors()[static_cast<std::size_t>(t)].name == out; });
        if (it == model.outputs().end()) impl->fail("the model has no output named " + out);
        impl->unused_outputs.insert(*it);
    }
    // Resolved once and reported by num_threads() later: on a machine with 8 hardware threads, 0
    // becomes 8.
    impl->threads =
        num_threads == 0 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) : num_threads;
    if (impl->threads > 1) {
        impl->pool = pool == WorkerPool::shared ? shared_pool(impl->threads) : new_pool(impl->threads);
        if (!impl->pool) impl->fail("cannot create the thread pool");
    }
    impl->build();

    // Must follow build(), because at() throws for a tensor that has no buffer yet. Names,
    // pointers and lengths are copied in model order, so the accessors keep working after the
    // model description is dropped below.
    for (int t : model.inputs()) {
        const auto& tensor = model.tensors()[static_cast<std::size_t>(t)];
        impl->input_info.push_back({tensor.name, tensor.shape});
        impl->input_ptr.push_back(impl->buffers.at(t));
        impl->input_len.push_back(element_count(tensor.shape, name));
    }
    for (int t : model.outputs()) {
        const auto& tensor = model.tensors()[static_cast<std::size_t>(t)];
        impl->output_info.push_back({tensor.name, tensor.shape});
        impl->output_ptr.push_back(impl->buffers.at(t));
        impl->output_len.push_back(element_count(tensor.shape, name));
    }
    // The file's bytes and its description are no longer needed; the dense weights stay.
    impl->model = TfliteModel{};
    impl->bytes = {};
    return std::unique_ptr<Interpreter>(new Interpreter(std::move(impl)));
}

const std::vector<TensorInfo>& Interpreter::inputs() const { return _ir ? _ir->inputs() : _impl->input_info; }
const std::vector<TensorInfo>& Interpreter::outputs() const { return _ir ? _ir->outputs() : _impl->output_info; }

// The first match wins when two inputs share a name. Callers must test for -1 before passing the
// result on, since input() takes an unsigned index.
int Interpreter::input_index(const std::string& name) const {
    const auto& info = inputs();
    for (std::size_t i = 0; i < info.size(); ++i)
        if (info[i].name == name) return static_cast<int>(i);
    return -1;
}
int Interpreter::output_index(const std::string& name) const {
    const auto& info = outputs();
    for (std::size_t i = 0; i < info.size(); ++i)
        if (info[i].name == name) return static_cast<int>(i);
    return -1;
}

// For .tflite models an index past the end throws std::out_of_range through at().
float* Interpreter::input(std::size_t index) { return _ir ? _ir->input(index) : _impl->input_ptr.at(index); }
const float* Interpreter::output(std::size_t index) const {
    return _ir ? _ir->output(index) : _impl->output_ptr.at(index);
}
std::size_t Interpreter::input_size(std::size_t index) const {
    return _ir ? _ir->input_size(index) : _impl->input_len.at(index);
}
std::size_t Interpreter::output_size(std::size_t index) const {
    return _ir ? _ir->output_size(index) : _impl->output_len.at(index);
}
int Interpreter::num_threads() const { return _ir ? _ir_threads : _impl->threads; }

void Interpreter::reshape(const std::vector<std::vector<int>>& input_shapes) {
    // A .tflite interpreter has nothing left to rebuild from, as its model description and bytes
    // are released at the end of loading.
    if (!_ir) throw ModelError(_impl->name + ": only IR models can be reshaped");
    _ir->reshape(input_shapes);
}

void Interpreter::run() {
    if (_ir) {
        _ir->run();
        return;
    }
    _impl->run();
}

// Only the difference of two readings in the same mode has a meaning. With one_thread the clock
// counts the CPU time of the calling thread, so both readings must be taken on the same thread.
double profile_clock(bool one_thread) {
    if (one_thread) {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint64_t Interpreter::multiply_adds() const { return _ir ? _ir->multiply_adds() : _impl->multiply_adds; }

std::vector<StepProfile> Interpreter::profile() const {
    if (_ir) return _ir->profile();
    std::vector<StepProfile> out;
    if (!_impl->profile) return out;
    // The braces fill StepProfile by position, so this list and the member order in the header
    // must change together: the trace's wall goes to pool_seconds, busiest to busiest_seconds and
    // busy to busy_seconds.
    for (const auto& s : _impl->stages)
        out.push_back({s.what, s.multiply_adds, s.seconds, s.shapes, s.trace.jobs, s.trace.joined, s.trace.wall,
                       s.trace.busiest, s.trace.busy});
    return out;
}

}  // namespace gestrel::nn
