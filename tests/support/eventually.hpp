#pragma once
// Waiting in a test for something another thread or process does. The test decides on what happened: the
// wait ends as soon as `done` holds, and its bound is only there to end a test whose awaited event never
// comes (a hang), far beyond what any load makes of the normal wait.
#include <chrono>
#include <thread>

namespace gestrel::test {

// The bound of every such wait: well under a test case's own time limit, far over any normal wait.
inline constexpr std::chrono::seconds kHangLimit{120};

// Polls `done` until it holds; false only when it did not within `limit`.
template <class Done>
bool eventually(Done&& done, std::chrono::steady_clock::duration limit = kHangLimit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace gestrel::test
