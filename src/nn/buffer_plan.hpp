#pragma once
// What both model plans (.tflite and IR) do the same way: cutting a sequence of steps into stages,
// and giving the values that cross stages buffers that are shared when their lifetimes do not meet.

#include <cstddef>
#include <map>
#include <vector>

namespace gestrel::nn {

// The stage of each step, in order: a run of XNNPACK steps is one stage (every step one of its own
// when `profile`), each of our own kernels is a stage alone.
std::vector<int> split_stages(const std::vector<bool>& on_xnnpack, bool profile);

class BufferPlan {
public:
    // A buffer for `value` alone (the caller's inputs and outputs).
    void dedicated(int value, std::size_t floats);
    // A buffer that `value` needs from stage `first` to stage `last`, shared with values whose
    // lifetimes do not overlap. A value also given as dedicated keeps its own.
    void shared(int value, std::size_t floats, int first, int last);
    // Zeroed memory for every value over `stages` stages: its buffers go to `storage`, and the result
    // maps each value to its buffer. Every buffer has `extra` more floats than asked for.
    std::map<int, float*> allocate(int stages, std::size_t extra, std::vector<std::vector<float>>& storage) const;

private:
    struct Need {
        std::size_t floats = 0;
        int first = 0, last = 0;
    };
    std::map<int, std::size_t> _dedicated;
    std::map<int, Need> _shared;
};

}  // namespace gestrel::nn
