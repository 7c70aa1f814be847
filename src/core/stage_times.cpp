/*
 * Sums the nanoseconds spent per stage in one process-wide table, which Scope destructors fill and
 * take() empties. The live scopes of a thread form a stack linked through _outer, and a closing
 * scope reports its whole duration to its parent. The mutex guards the table; the stack is
 * thread-local and needs no lock.
 */
#include "core/stage_times.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace gestrel::stage_times {

namespace {

std::atomic<bool> g_enabled{false};
std::mutex g_mutex;
std::vector<std::pair<const char*, long long>> g_sums;  // nanoseconds
thread_local Scope* t_innermost = nullptr;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void add(const char* stage, long long ns) {
    std::lock_guard lock(g_mutex);
    for (auto& [name, sum] : g_sums) {
        // Equal literals may have different addresses, so the text decides when the pointers
        // differ.
        if (name == stage || std::strcmp(name, stage) == 0) {
            sum += ns;
            return;
        }
    }
    g_sums.emplace_back(stage, ns);
}

}  // namespace

void enable(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

std::vector<std::pair<std::string, double>> take() {
    std::lock_guard lock(g_mutex);
    std::vector<std::pair<std::string, double>> out;
    out.reserve(g_sums.size());
    for (const auto& [name, ns] : g_sums) out.emplace_back(name, static_cast<double>(ns) * 1e-6);
    g_sums.clear();
    return out;
}

Scope::Scope(const char* stage) : _stage(enabled() ? stage : nullptr) {
    if (!_stage) return;
    _outer = t_innermost;
    t_innermost = this;
    _start_ns = now_ns();
}

Scope::~Scope() {
    if (!_stage) return;
    const long long spent = now_ns() - _start_ns;
    t_innermost = _outer;
    // The parent gets the full span: a 10 ms stage holding a 4 ms one books 6.
    if (_outer) _outer->_inner_ns += spent;
    add(_stage, spent - _inner_ns);
}

}  // namespace gestrel::stage_times
