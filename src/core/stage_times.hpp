#pragma once
// Time spent in each named stage of the frames being processed, for tools that measure the pipeline.
// Off unless a tool turns it on; a stage timer then costs one load of a flag.
//
// A stage's time is its own: the time of a stage timed inside it, on the same thread, is counted to the
// inner stage only. Stages on several threads (a hand's landmarks beside the palm detector) add up, so a
// frame's stages may sum to more than its wall time.
#include <string>
#include <utility>
#include <vector>

namespace gestrel::stage_times {

void enable(bool on);
bool enabled();

// The stages' times since the last take, in milliseconds, each stage once, in the order first seen;
// cleared.
std::vector<std::pair<std::string, double>> take();

// Times one stage from its construction to its end. `stage` is a name that outlives the program (a
// literal).
class Scope {
public:
    explicit Scope(const char* stage);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const char* _stage;
    Scope* _outer = nullptr;
    long long _start_ns = 0;
    long long _inner_ns = 0;  // time of the stages timed inside this one
};

}  // namespace gestrel::stage_times
