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

class Interpreter {
public:
    // Loads and prepares a .tflite model; num_threads 0 = all cores. Throws ModelError.
    // Workers that find no free core simply do not join an operator, but each still costs a thread;
    // a few threads are the sensible choice for a program that shares the machine.
    // A path ending in ".xml" is an IR model; its weights are the ".bin" file of the same base name.
    static std::unique_ptr<Interpreter> load(const std::filesystem::path& file, int num_threads = 0,
                                             WorkerPool pool = WorkerPool::shared);
    // Same, from the bytes of a model; `name` stands for the file in error messages.
    static std::unique_ptr<Interpreter> load_from_memory(std::vector<std::uint8_t> bytes, const std::string& name,
                                                         int num_threads = 0, WorkerPool pool = WorkerPool::shared);
    // Same, for an IR model given as XML text and weight bytes.
    static std::unique_ptr<Interpreter> load_ir_from_memory(std::string xml, std::vector<std::uint8_t> weights, const std::string& name,
                                                            int num_threads = 0);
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
    // New shapes for all inputs, in input order (IR models only; throws ModelError otherwise). The
    // plan is rebuilt from the weights in memory; input and output buffers move.
    void reshape(const std::vector<std::vector<int>>& input_shapes);

    struct Impl;  // implementation detail

private:
    explicit Interpreter(std::unique_ptr<Impl> impl);
    explicit Interpreter(std::unique_ptr<IrNetwork> ir, int threads);
    std::unique_ptr<Impl> _impl;
    std::unique_ptr<IrNetwork> _ir;  // set for IR models instead of _impl
    int _ir_threads = 1;
};

}  // namespace gestrel::nn
