#include "nn/thread_pool.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "nn/cpu_relax.hpp"

namespace {

using gestrel::nn::cpu_relax;

// How long a worker looks for the next job before it sleeps: longer than the gaps between the
// operators of a model and between the models of one frame, far shorter than a camera frame.
constexpr auto kSpin = std::chrono::microseconds(100);
// After this long a spinning worker, or a caller waiting for a late worker, yields its core between
// looks: on a machine with fewer free cores than busy threads, a spinner otherwise keeps a working
// thread (a worker holding a share of the job everybody waits for) off its core.
constexpr auto kPauseOnly = std::chrono::microseconds(20);
// A caller whose job's items are all done waits this long for the workers still running one, then
// sleeps until the last of them leaves: a worker that lost its core inside the job (more threads
// than free cores) gets the caller's core at once, where a spinning caller kept it waiting for a
// time slice of the scheduler (3-9 ms).
constexpr long long kLateSpinNs = 50000;

// Flushes denormals to zero for the life of the guard, when the job asks for it.
class DenormalGuard {
public:
    explicit DenormalGuard(std::uint32_t flags) {
#if defined(__x86_64__) || defined(__i386__)
        if (flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS) {
            _saved = _mm_getcsr();
            _mm_setcsr(_saved | 0x8040u);  // flush-to-zero and denormals-are-zero
            _set = true;
        }
#else
        (void)flags;
#endif
    }
    ~DenormalGuard() {
#if defined(__x86_64__) || defined(__i386__)
        if (_set) _mm_setcsr(_saved);
#endif
    }
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

private:
    unsigned _saved = 0;
    bool _set = false;
};

using Body = void (*)(const void* job, std::size_t begin, std::size_t end);

thread_local bool t_caller_only = false;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The process's totals (gestrel::nn::ThreadPoolTotals), each on its own line.
struct alignas(64) Total {
    std::atomic<std::uint64_t> value{0};
    void add(std::uint64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const { return value.load(std::memory_order_relaxed); }
};
Total g_jobs, g_woke, g_items, g_caller_extra, g_late_ns, g_queue_ns, g_sleeps, g_wakes, g_wake_ns, g_late_sleeps;
thread_local std::size_t t_worker_index = 0;  // 0 on every thread but a pool's workers

}  // namespace

// A job is open while `_generation` is odd. The caller publishes a job, runs items itself, closes the
// job and then waits only for the workers that joined it; joining and closing are ordered through
// `_inside` and `_generation` so that a worker never reads a job that is being replaced. A job's items
// are cut into one contiguous share per thread (the caller's first): each thread runs its own share
// and then helps with the others', so the rows a thread writes in one step are mostly the rows it
// reads in the next, still in its own caches.
struct pthreadpool {
    explicit pthreadpool(std::size_t threads) : threads(threads), _shares(new Share[threads]) {
        for (std::size_t i = 1; i < threads; ++i) {
            _workers.emplace_back([this, i] {
                t_worker_index = i;
                worker();
            });
            pthread_setname_np(_workers.back().native_handle(), "gestrel-nn");
        }
        // Returns once every worker looks for jobs: a worker still starting misses the first jobs
        // and leaves them to the caller alone. The caller spins: sleeping here hands its core to the
        // new worker, which then shares that core with the caller until the scheduler moves it.
        while (_started.load(std::memory_order_acquire) < static_cast<int>(threads) - 1) cpu_relax();
    }

    ~pthreadpool() {
        {
            const std::lock_guard lock(_sleep_mutex);
            _stop.store(true, std::memory_order_seq_cst);
        }
        _wake.notify_all();
        for (auto& t : _workers) t.join();
    }

    pthreadpool(const pthreadpool&) = delete;
    pthreadpool& operator=(const pthreadpool&) = delete;

    void run(std::size_t total, std::uint32_t flags, const void* job, Body body) {
        // One job at a time, as callers from several threads may share a pool.
        std::unique_lock call(_call_mutex, std::try_to_lock);
        if (!call.owns_lock()) {
            const long long queued = now_ns();
            call.lock();
            g_queue_ns.add(static_cast<std::uint64_t>(now_ns() - queued));
        }
        const bool traced = _tracing.load(std::memory_order_relaxed);
        const auto opened = traced ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        if (traced)
            for (std::size_t t = 0; t < threads; ++t) _shares[t].busy_ns = 0;
        _traced = traced;
        _job = job;
        _body = body;
        _chunk = std::max<std::size_t>(1, total / (threads * 8));
        _flags = flags;
        for (std::size_t t = 0; t < threads; ++t) {
            _shares[t].next.store(t * total / threads, std::memory_order_relaxed);
            _shares[t].end.store((t + 1) * total / threads, std::memory_order_relaxed);
        }
        _generation.fetch_add(1, std::memory_order_seq_cst);  // open
        if (_sleepers.load(std::memory_order_seq_cst) > 0) {
            {
                const std::lock_guard lock(_sleep_mutex);
                _woken_at = now_ns();
            }
            _wake.notify_all();
            g_woke.add(1);
        }
        const std::size_t own = total / threads;
        const std::size_t ran = work(0);
        _generation.fetch_add(1, std::memory_order_seq_cst);  // closed: nobody joins any more
        if (_inside.load(std::memory_order_seq_cst) != 0) {
            const long long late = now_ns();
            for (int i = 0; _inside.load(std::memory_order_seq_cst) != 0; ++i) {
                cpu_relax();
                if ((i & 63) == 63 && now_ns() - late > kLateSpinNs) {
                    _late_waiting.store(true, std::memory_order_seq_cst);
                    for (int inside = _inside.load(std::memory_order_seq_cst); inside != 0;
                         inside = _inside.load(std::memory_order_seq_cst))
                        _inside.wait(inside, std::memory_order_seq_cst);
                    _late_waiting.store(false, std::memory_order_relaxed);
                    g_late_sleeps.add(1);
                }
            }
            g_late_ns.add(static_cast<std::uint64_t>(now_ns() - late));
        }
        _jobs.fetch_add(1, std::memory_order_relaxed);
        g_jobs.add(1);
        g_items.add(total);
        g_caller_extra.add(ran > own ? ran - own : 0);
        if (traced) {
            // Every thread that ran items has left the job: their times are final.
            std::int64_t most = 0, sum = 0;
            std::uint64_t joined = 0;
            for (std::size_t t = 0; t < threads; ++t) {
                const std::int64_t ns = _shares[t].busy_ns;
                most = std::max(most, ns);
                sum += ns;
                joined += ns > 0 ? 1 : 0;
            }
            const std::lock_guard lock(_trace_mutex);
            _trace.jobs += 1;
            _trace.joined += joined;
            _trace.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
            _trace.busiest += static_cast<double>(most) * 1e-9;
            _trace.busy += static_cast<double>(sum) * 1e-9;
        }
    }

    void set_tracing(bool on) { _tracing.store(on, std::memory_order_relaxed); }
    gestrel::nn::ThreadPoolTrace trace() {
        const std::lock_guard lock(_trace_mutex);
        return _trace;
    }

    gestrel::nn::ThreadPoolCounters counters() const {
        return {_jobs.load(std::memory_order_relaxed), _worker_items.load(std::memory_order_relaxed),
                _slept.load(std::memory_order_relaxed), _asleep.load(std::memory_order_relaxed)};
    }

    const std::size_t threads;  // the caller included

private:
    // Runs items of the open job until none are left, thread `self`'s share first; returns how many
    // it ran.
    std::size_t work(std::size_t self) {
        const DenormalGuard denormals(_flags);
        const std::size_t chunk = _chunk;
        const bool traced = _traced;
        std::size_t done = 0;
        std::int64_t busy_ns = 0;
        for (std::size_t k = 0; k < threads; ++k) {
            Share& share = _shares[(self + k) % threads];
            const std::size_t last = share.end.load(std::memory_order_relaxed);
            // Another thread's share that is already taken is only read: the line stays shared.
            if (k > 0 && share.next.load(std::memory_order_relaxed) >= last) continue;
            for (;;) {
                const std::size_t begin = share.next.fetch_add(chunk, std::memory_order_relaxed);
                if (begin >= last) break;
                const std::size_t end = std::min(last, begin + chunk);
                const auto t0 = traced ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
                _body(_job, begin, end);
                if (traced) busy_ns += std::chrono::nanoseconds(std::chrono::steady_clock::now() - t0).count();
                done += end - begin;
            }
        }
        if (traced) _shares[self].busy_ns = busy_ns;
        return done;
    }

    static bool open(std::uint64_t generation, std::uint64_t seen) { return (generation & 1u) && generation != seen; }

    // Waits for a job other than `seen` to open; returns its generation, or 0 when the pool stops.
    std::uint64_t next_job(std::uint64_t seen) {
        auto since = std::chrono::steady_clock::now();
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                const std::uint64_t g = _generation.load(std::memory_order_acquire);
                if (open(g, seen)) return g;
                cpu_relax();
            }
            if (_stop.load(std::memory_order_relaxed)) return 0;
            const auto now = std::chrono::steady_clock::now();
            if (now < since + kSpin) {
                if (now >= since + kPauseOnly) std::this_thread::yield();
                continue;
            }
            {
                std::unique_lock lock(_sleep_mutex);
                _sleepers.fetch_add(1, std::memory_order_seq_cst);
                if (!open(_generation.load(std::memory_order_seq_cst), seen) &&
                    !_stop.load(std::memory_order_relaxed)) {
                    _slept.fetch_add(1, std::memory_order_relaxed);
                    _asleep.fetch_add(1, std::memory_order_relaxed);
                    g_sleeps.add(1);
                    _wake.wait(lock);
                    _asleep.fetch_sub(1, std::memory_order_relaxed);
                    if (open(_generation.load(std::memory_order_seq_cst), seen)) {
                        g_wakes.add(1);
                        g_wake_ns.add(static_cast<std::uint64_t>(std::max(0LL, now_ns() - _woken_at)));
                    }
                }
                _sleepers.fetch_sub(1, std::memory_order_relaxed);
            }
            since = std::chrono::steady_clock::now();
        }
    }

    void worker() {
        _started.fetch_add(1, std::memory_order_release);
        std::uint64_t seen = 0;
        while (const std::uint64_t g = next_job(seen)) {
            seen = g;
            _inside.fetch_add(1, std::memory_order_seq_cst);
            if (_generation.load(std::memory_order_seq_cst) == g) {
                _worker_items.fetch_add(work(t_worker_index), std::memory_order_relaxed);
            }
            if (_inside.fetch_sub(1, std::memory_order_seq_cst) == 1 && _late_waiting.load(std::memory_order_seq_cst))
                _inside.notify_all();
        }
    }

    std::mutex _call_mutex;
    const void* _job = nullptr;
    Body _body = nullptr;
    std::size_t _chunk = 1;
    std::uint32_t _flags = 0;
    bool _traced = false;  // the open job is traced
    std::atomic<bool> _tracing{false};
    std::mutex _trace_mutex;
    gestrel::nn::ThreadPoolTrace _trace;
    // One cache line per share, apart from the line the waiting workers read.
    struct alignas(64) Share {
        std::atomic<std::size_t> next{0}, end{0};
        std::int64_t busy_ns = 0;  // traced jobs: this thread's time in items, written by it alone
    };
    std::unique_ptr<Share[]> _shares;
    // The line the waiting workers spin on is written only to open and close a job; the workers'
    // count inside a job changes on a line of its own.
    alignas(64) std::atomic<std::uint64_t> _generation{0};
    std::atomic<int> _sleepers{0};
    std::atomic<bool> _stop{false};
    alignas(64) std::atomic<int> _inside{0};
    std::atomic<bool> _late_waiting{false};  // the caller sleeps until _inside is 0
    std::atomic<int> _started{0};            // workers that have begun looking for jobs
    std::mutex _sleep_mutex;
    std::condition_variable _wake;
    long long _woken_at = 0;                          // when the latest wake-up was called, under _sleep_mutex
    alignas(64) std::atomic<std::uint64_t> _jobs{0};  // counters, on lines of their own
    std::atomic<std::uint64_t> _worker_items{0};
    std::atomic<std::uint64_t> _slept{0};
    std::atomic<int> _asleep{0};
    std::vector<std::thread> _workers;
};

namespace {

// Runs f(index) for index in [0, total): on the caller alone for a null or one-thread pool, a single
// item or inside a CallerOnlyScope, else shared with the workers.
template <class F>
void parallel_for(pthreadpool_t pool, std::size_t total, std::uint32_t flags, const F& f) {
    if (total == 0) return;
    if (!pool || pool->threads < 2 || total == 1 || t_caller_only) {
        const DenormalGuard denormals(flags);
        for (std::size_t i = 0; i < total; ++i) f(i);
        return;
    }
    pool->run(total, flags, &f, [](const void* job, std::size_t begin, std::size_t end) {
        const F& fn = *static_cast<const F*>(job);
        for (std::size_t i = begin; i < end; ++i) fn(i);
    });
}

// An N-dimensional range cut into tiles (tile 1 for dimensions that are not tiled). Calls
// f(start, size) with the tile's first index and extent in each dimension, tiles in row-major order.
template <std::size_t N, class F>
void parallel_tiles(pthreadpool_t pool, std::uint32_t flags, const std::array<std::size_t, N>& range,
                    const std::array<std::size_t, N>& tile, const F& f) {
    std::array<std::size_t, N> count{};
    std::size_t total = 1;
    for (std::size_t d = 0; d < N; ++d) {
        if (range[d] == 0) return;
        const std::size_t t = std::max<std::size_t>(1, tile[d]);
        count[d] = (range[d] + t - 1) / t;
        total *= count[d];
    }
    parallel_for(pool, total, flags, [&](std::size_t index) {
        std::array<std::size_t, N> start{}, size{};
        for (std::size_t d = N; d-- > 0;) {
            const std::size_t t = std::max<std::size_t>(1, tile[d]);
            start[d] = (index % count[d]) * t;
            size[d] = std::min(t, range[d] - start[d]);
            index /= count[d];
        }
        f(start, size);
    });
}

}  // namespace

namespace gestrel::nn {

ThreadPoolCounters thread_pool_counters(pthreadpool_t pool) { return pool ? pool->counters() : ThreadPoolCounters{}; }

void set_thread_pool_tracing(pthreadpool_t pool, bool on) {
    if (pool) pool->set_tracing(on);
}

ThreadPoolTrace thread_pool_trace(pthreadpool_t pool) { return pool ? pool->trace() : ThreadPoolTrace{}; }

ThreadPoolTotals thread_pool_totals() {
    return {g_jobs.get(),     g_woke.get(),   g_items.get(), g_caller_extra.get(), g_late_ns.get(),
            g_queue_ns.get(), g_sleeps.get(), g_wakes.get(), g_wake_ns.get(),      g_late_sleeps.get()};
}

std::size_t thread_pool_worker_index() { return t_worker_index; }

CallerOnlyScope::CallerOnlyScope() : _saved(t_caller_only) { t_caller_only = true; }

CallerOnlyScope::~CallerOnlyScope() { t_caller_only = _saved; }

bool thread_pool_in_use() {
    // The symbol the dynamic linker hands to XNNPACK must be this one.
    void* const seen = dlsym(RTLD_DEFAULT, "pthreadpool_parallelize_2d_tile_2d");
    using Fn = void (*)(pthreadpool_t, pthreadpool_task_2d_tile_2d_t, void*, size_t, size_t, size_t, size_t, uint32_t);
    return seen == reinterpret_cast<void*>(static_cast<Fn>(&pthreadpool_parallelize_2d_tile_2d));
}

}  // namespace gestrel::nn

extern "C" {

pthreadpool_t pthreadpool_create(size_t threads_count) {
    if (threads_count == 0) threads_count = std::max(1u, std::thread::hardware_concurrency());
    try {
        return new pthreadpool(threads_count);
    } catch (...) {
        return nullptr;
    }
}

size_t pthreadpool_get_threads_count(pthreadpool_t threadpool) { return threadpool ? threadpool->threads : 1; }

void pthreadpool_destroy(pthreadpool_t threadpool) { delete threadpool; }

void pthreadpool_parallelize_1d(pthreadpool_t pool, pthreadpool_task_1d_t fn, void* ctx, size_t range, uint32_t flags) {
    parallel_for(pool, range, flags, [&](std::size_t i) { fn(ctx, i); });
}

void pthreadpool_parallelize_1d_with_uarch(pthreadpool_t pool, pthreadpool_task_1d_with_id_t fn, void* ctx,
                                           uint32_t default_uarch_index, uint32_t, size_t range, uint32_t flags) {
    parallel_for(pool, range, flags, [&](std::size_t i) { fn(ctx, default_uarch_index, i); });
}

void pthreadpool_parallelize_1d_tile_1d(pthreadpool_t pool, pthreadpool_task_1d_tile_1d_t fn, void* ctx, size_t range,
                                        size_t tile, uint32_t flags) {
    parallel_tiles<1>(pool, flags, {range}, {tile}, [&](const auto& s, const auto& n) { fn(ctx, s[0], n[0]); });
}

void pthreadpool_parallelize_2d(pthreadpool_t pool, pthreadpool_task_2d_t fn, void* ctx, size_t range_i, size_t range_j,
                                uint32_t flags) {
    parallel_tiles<2>(pool, flags, {range_i, range_j}, {1, 1},
                      [&](const auto& s, const auto&) { fn(ctx, s[0], s[1]); });
}

void pthreadpool_parallelize_2d_tile_1d(pthreadpool_t pool, pthreadpool_task_2d_tile_1d_t fn, void* ctx, size_t range_i,
                                        size_t range_j, size_t tile_j, uint32_t flags) {
    parallel_tiles<2>(pool, flags, {range_i, range_j}, {1, tile_j},
                      [&](const auto& s, const auto& n) { fn(ctx, s[0], s[1], n[1]); });
}

void pthreadpool_parallelize_2d_tile_2d(pthreadpool_t pool, pthreadpool_task_2d_tile_2d_t fn, void* ctx, size_t range_i,
                                        size_t range_j, size_t tile_i, size_t tile_j, uint32_t flags) {
    parallel_tiles<2>(pool, flags, {range_i, range_j}, {tile_i, tile_j},
                      [&](const auto& s, const auto& n) { fn(ctx, s[0], s[1], n[0], n[1]); });
}

void pthreadpool_parallelize_2d_tile_2d_with_uarch(pthreadpool_t pool, pthreadpool_task_2d_tile_2d_with_id_t fn,
                                                   void* ctx, uint32_t default_uarch_index, uint32_t, size_t range_i,
                                                   size_t range_j, size_t tile_i, size_t tile_j, uint32_t flags) {
    parallel_tiles<2>(pool, flags, {range_i, range_j}, {tile_i, tile_j},
                      [&](const auto& s, const auto& n) { fn(ctx, default_uarch_index, s[0], s[1], n[0], n[1]); });
}

void pthreadpool_parallelize_3d(pthreadpool_t pool, pthreadpool_task_3d_t fn, void* ctx, size_t range_i, size_t range_j,
                                size_t range_k, uint32_t flags) {
    parallel_tiles<3>(pool, flags, {range_i, range_j, range_k}, {1, 1, 1},
                      [&](const auto& s, const auto&) { fn(ctx, s[0], s[1], s[2]); });
}

void pthreadpool_parallelize_3d_tile_1d(pthreadpool_t pool, pthreadpool_task_3d_tile_1d_t fn, void* ctx, size_t range_i,
                                        size_t range_j, size_t range_k, size_t tile_k, uint32_t flags) {
    parallel_tiles<3>(pool, flags, {range_i, range_j, range_k}, {1, 1, tile_k},
                      [&](const auto& s, const auto& n) { fn(ctx, s[0], s[1], s[2], n[2]); });
}

void pthreadpool_parallelize_3d_tile_2d(pthreadpool_t pool, pthreadpool_task_3d_tile_2d_t fn, void* ctx, size_t range_i,
                                        size_t range_j, size_t range_k, size_t tile_j, size_t tile_k, uint32_t flags) {
    parallel_tiles<3>(pool, flags, {range_i, range_j, range_k}, {1, tile_j, tile_k},
                      [&](const auto& s, const auto& n) { fn(ctx, s[0], s[1], s[2], n[1], n[2]); });
}

void pthreadpool_parallelize_3d_tile_2d_with_uarch(pthreadpool_t pool, pthreadpool_task_3d_tile_2d_with_id_t fn,
                                                   void* ctx, uint32_t default_uarch_index, uint32_t, size_t range_i,
                                                   size_t range_j, size_t range_k, size_t tile_j, size_t tile_k,
                                                   uint32_t flags) {
    parallel_tiles<3>(pool, flags, {range_i, range_j, range_k}, {1, tile_j, tile_k}, [&](const auto& s, const auto& n) {
        fn(ctx, default_uarch_index, s[0], s[1], s[2], n[1], n[2]);
    });
}

void pthreadpool_parallelize_4d(pthreadpool_t pool, pthreadpool_task_4d_t fn, void* ctx, size_t range_i, size_t range_j,
                                size_t range_k, size_t range_l, uint32_t flags) {
    parallel_tiles<4>(pool, flags, {range_i, range_j, range_k, range_l}, {1, 1, 1, 1},
                      [&](const auto& s, const auto&) { fn(ctx, s[0], s[1], s[2], s[3]); });
}

void pthreadpool_parallelize_4d_tile_1d(pthreadpool_t pool, pthreadpool_task_4d_tile_1d_t fn, void* ctx, size_t range_i,
                                        size_t range_j, size_t range_k, size_t range_l, size_t tile_l, uint32_t flags) {
    parallel_tiles<4>(pool, flags, {range_i, range_j, range_k, range_l}, {1, 1, 1, tile_l},
                      [&](const auto& s, const auto& n) { fn(ctx, s[0], s[1], s[2], s[3], n[3]); });
}

void pthreadpool_parallelize_4d_tile_2d(pthreadpool_t pool, pthreadpool_task_4d_tile_2d_t fn, void* ctx, size_t range_i,
                                        size_t range_j, size_t range_k, size_t range_l, size_t tile_k, size_t tile_l,
                                        uint32_t flags) {
    parallel_tiles<4>(pool, flags, {range_i, range_j, range_k, range_l}, {1, 1, tile_k, tile_l},
                      [&](const auto& s, const auto& n) { fn(ctx, s[0], s[1], s[2], s[3], n[2], n[3]); });
}

void pthreadpool_parallelize_4d_tile_2d_with_uarch(pthreadpool_t pool, pthreadpool_task_4d_tile_2d_with_id_t fn,
                                                   void* ctx, uint32_t default_uarch_index, uint32_t, size_t range_i,
                                                   size_t range_j, size_t range_k, size_t range_l, size_t tile_k,
                                                   size_t tile_l, uint32_t flags) {
    parallel_tiles<4>(
        pool, flags, {range_i, range_j, range_k, range_l}, {1, 1, tile_k, tile_l},
        [&](const auto& s, const auto& n) { fn(ctx, default_uarch_index, s[0], s[1], s[2], s[3], n[2], n[3]); });
}

void pthreadpool_parallelize_5d(pthreadpool_t pool, pthreadpool_task_5d_t fn, void* ctx, size_t range_i, size_t range_j,
                                size_t range_k, size_t range_l, size_t range_m, uint32_t flags) {
    parallel_tiles<5>(pool, flags, {range_i, range_j, range_k, range_l, range_m}, {1, 1, 1, 1, 1},
                      [&](const auto& s, const auto&) { fn(ctx, s[0], s[1], s[2], s[3], s[4]); });
}

void pthreadpool_parallelize_5d_tile_1d(pthreadpool_t pool, pthreadpool_task_5d_tile_1d_t fn, void* ctx, size_t range_i,
                                        size_t range_j, size_t range_k, size_t range_l, size_t range_m, size_t tile_m,
                                        uint32_t flags) {
    parallel_tiles<5>(pool, flags, {range_i, range_j, range_k, range_l, range_m}, {1, 1, 1, 1, tile_m},
                      [&](const auto& s, const auto& n) { fn(ctx, s[0], s[1], s[2], s[3], s[4], n[4]); });
}

void pthreadpool_parallelize_5d_tile_2d(pthreadpool_t pool, pthreadpool_task_5d_tile_2d_t fn, void* ctx, size_t range_i,
                                        size_t range_j, size_t range_k, size_t range_l, size_t range_m, size_t tile_l,
                                        size_t tile_m, uint32_t flags) {
    parallel_tiles<5>(pool, flags, {range_i, range_j, range_k, range_l, range_m}, {1, 1, 1, tile_l, tile_m},
                      [&](const auto& s, const auto& n) { fn(ctx, s[0], s[1], s[2], s[3], s[4], n[3], n[4]); });
}

void pthreadpool_parallelize_6d(pthreadpool_t pool, pthreadpool_task_6d_t fn, void* ctx, size_t range_i, size_t range_j,
                                size_t range_k, size_t range_l, size_t range_m, size_t range_n, uint32_t flags) {
    parallel_tiles<6>(pool, flags, {range_i, range_j, range_k, range_l, range_m, range_n}, {1, 1, 1, 1, 1, 1},
                      [&](const auto& s, const auto&) { fn(ctx, s[0], s[1], s[2], s[3], s[4], s[5]); });
}

void pthreadpool_parallelize_6d_tile_1d(pthreadpool_t pool, pthreadpool_task_6d_tile_1d_t fn, void* ctx, size_t range_i,
                                        size_t range_j, size_t range_k, size_t range_l, size_t range_m, size_t range_n,
                                        size_t tile_n, uint32_t flags) {
    parallel_tiles<6>(pool, flags, {range_i, range_j, range_k, range_l, range_m, range_n}, {1, 1, 1, 1, 1, tile_n},
                      [&](const auto& s, const auto& n) { fn(ctx, s[0], s[1], s[2], s[3], s[4], s[5], n[5]); });
}

void pthreadpool_parallelize_6d_tile_2d(pthreadpool_t pool, pthreadpool_task_6d_tile_2d_t fn, void* ctx, size_t range_i,
                                        size_t range_j, size_t range_k, size_t range_l, size_t range_m, size_t range_n,
                                        size_t tile_m, size_t tile_n, uint32_t flags) {
    parallel_tiles<6>(pool, flags, {range_i, range_j, range_k, range_l, range_m, range_n}, {1, 1, 1, 1, tile_m, tile_n},
                      [&](const auto& s, const auto& n) { fn(ctx, s[0], s[1], s[2], s[3], s[4], s[5], n[4], n[5]); });
}

}  // extern "C"
