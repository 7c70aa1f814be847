#pragma once
// Runs a .tflite model (float32 graph, float16/sparse weights) or an OpenVINO IR model (.xml with
// its .bin beside it) on XNNPACK, behind one interface.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace gestrel::nn {

struct TensorInfo {
    std::string name;
    std::vector<int> shape;
};

// A model file that cannot be read or run; the message names the file and the problem.
struct ModelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One interpreter runs on one thread at a time; separate interpreters may run concurrently (those
// with the same thread count share one worker pool unless loaded with a pool of their own).
class IrNetwork;

// `shared`: one pool for every interpreter of the same thread count, so models run one operator at a
// time whichever thread runs them. `own`: a pool for this interpreter alone, for a model that runs
// beside another on a second thread.
enum class WorkerPool { shared, own };

struct LoadOptions {
    int num_threads = 0;  // 0 = all cores
    WorkerPool pool = WorkerPool::shared;
    // Outputs (by name) the caller never reads: operators that feed nothing else are left out and
    // those outputs stay zero. A name the model lacks is a ModelError. (.tflite models only.)
    std::vector<std::string> unused_outputs;
    // Developer tool: every operator runs as a step of its own and is timed (see profile()).
    bool profile = false;
    // Developer tool: false leaves to XNNPACK what it can run that our own kernels otherwise take.
    bool own_kernels = true;
    // Developer tool: false runs an expand 1x1 convolution as a step of its own instead of band by band
    // with the depthwise convolution it feeds and the 1x1 convolution after that (.tflite models only).
    bool fuse_blocks = true;
};

// Time spent in one step of a model loaded with `profile`, summed over the runs so far.
struct StepProfile {
    std::string what;                 // operator kind(s) and index, e.g. "DEPTHWISE_CONV_2D #12 (ours)"
    std::uint64_t multiply_adds = 0;  // per run
    // One thread: the calling thread's CPU time (other processes on the machine do not count);
    // several: wall time.
    double seconds = 0;
    // The convolutions' shapes, e.g. "1x1 24>144 @56x56, dw3x3/2 144 @28x28" (.tflite models only).
    std::string shapes;
    // Several threads (.tflite models only): the step's parallel jobs, the threads that took part in
    // them (summed over its jobs), their wall time, and per job the busiest thread's time in work
    // (summed) and every thread's (see ThreadPoolTrace). `seconds` beyond `pool_seconds` ran on the
    // calling thread alone.
    std::uint64_t jobs = 0, joined = 0;
    double pool_seconds = 0, busiest_seconds = 0, busy_seconds = 0;
};

// The clock profiles use (see StepProfile::seconds), in seconds.
double profile_clock(bool one_thread);

class Interpreter {
public:
    // Loads and prepares a .tflite model; num_threads 0 = all cores. Throws ModelError.
    // Workers that find no free core simply do not join an operator, but each still costs a thread;
    // a few threads are the sensible choice for a program that shares the machine.
    // A path ending in ".xml" is an IR model; its weights are the ".bin" file of the same base name.
    static std::unique_ptr<Interpreter> load(const std::filesystem::path& file, int num_threads = 0,
                                             WorkerPool pool = WorkerPool::shared);
    static std::unique_ptr<Interpreter> load(const std::filesystem::path& file, const LoadOptions& options);
    // Same, from the bytes of a model; `name` stands for the file in error messages.
    static std::unique_ptr<Interpreter> load_from_memory(std::vector<std::uint8_t> bytes, const std::string& name,
                                                         int num_threads = 0, WorkerPool pool = WorkerPool::shared);
    static std::unique_ptr<Interpreter> load_from_memory(std::vector<std::uint8_t> bytes, const std::string& name,
                                                         const LoadOptions& options);
    // Same, for an IR model given as XML text and weight bytes.
    static std::unique_ptr<Interpreter> load_ir_from_memory(std::string xml, std::vector<std::uint8_t> weights,
                                                            const std::string& name, int num_threads = 0);
    static std::unique_ptr<Interpreter> load_ir_from_memory(std::string xml, std::vector<std::uint8_t> weights,
                                                            const std::string& name, const LoadOptions& options);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    const std::vector<TensorInfo>& inputs() const;
    const std::vector<TensorInfo>& outputs() const;
    int input_index(const std::string& name) const;  // -1 when absent
    int output_index(const std::string& name) const;
    float* input(std::size_t index);  // model layout (.tflite NHWC, IR NCHW), buffer reused across runs
    const float* output(std::size_t index) const;
    std::size_t input_size(std::size_t index) const;  // element count
    std::size_t output_size(std::size_t index) const;
    int num_threads() const;
    void run();  // no allocation on this path
    // Multiply-adds of one run (convolutions and matrix products), for reports against a core's peak.
    std::uint64_t multiply_adds() const;
    // Per step, when loaded with LoadOptions::profile; empty otherwise.
    std::vector<StepProfile> profile() const;
    // New shapes for all inputs, in input order (IR models only; throws ModelError otherwise). The
    // plan is rebuilt from the weights in memory; input and output buffers move.
    void reshape(const std::vector<std::vector<int>>& input_shapes);

    struct Impl;  // implementation detail

private:
    static std::unique_ptr<Interpreter> load_ir(std::string xml, std::vector<std::uint8_t> weights,
                                                const std::string& name, int num_threads, const LoadOptions& options);
    explicit Interpreter(std::unique_ptr<Impl> impl);
    explicit Interpreter(std::unique_ptr<IrNetwork> ir, int threads);
    std::unique_ptr<Impl> _impl;
    std::unique_ptr<IrNetwork> _ir;  // set for IR models instead of _impl
    int _ir_threads = 1;
};

}  // namespace gestrel::nn
