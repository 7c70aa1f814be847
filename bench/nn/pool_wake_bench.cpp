// How long a sleeping thread takes to start work at a camera's pace: after each 33 ms of idling, a
// job goes to the model thread pool (3 threads) and, for comparison, a plain thread is woken through
// a condition variable. On a machine whose idle cores wake slowly, frames that wait for a late
// worker show up in the tail of every threaded stage; this measures that floor.
//   bench_nn --benchmark_filter=Wake
#include <benchmark/benchmark.h>
#include <pthreadpool.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGap = std::chrono::milliseconds(33);
constexpr int kWakes = 150;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(benchmark::State& state, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    state.counters["median_us"] = at(0.5);
    state.counters["p90_us"] = at(0.9);
    state.counters["p99_us"] = at(0.99);
}

void BM_ThreadWakeAfterIdle(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        int generation = 0;
        Clock::time_point sent;
        std::vector<double> us;
        std::atomic<int> seen{0};
        std::thread sleeper([&] {
            std::unique_lock lock(m);
            for (int g = 1; g <= kWakes; ++g) {
                cv.wait(lock, [&] { return generation >= g; });
                us.push_back(micros(Clock::now() - sent));
                seen.store(g);
            }
        });
        for (int g = 1; g <= kWakes; ++g) {
            std::this_thread::sleep_for(kGap);
            {
                const std::lock_guard lock(m);
                sent = Clock::now();
                generation = g;
            }
            cv.notify_one();
            while (seen.load() < g) std::this_thread::yield();
        }
        sleeper.join();
        report(state, us);
    }
}
BENCHMARK(BM_ThreadWakeAfterIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Per job: when it started and when each thread took its first item.
struct Job {
    Clock::time_point start;
    std::thread::id caller;
    std::mutex m;
    std::vector<std::pair<std::thread::id, Clock::time_point>> first;
};

void BM_PoolWorkerJoinAfterIdle(benchmark::State& state) {
    const std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(pthreadpool_create(3), pthreadpool_destroy);
    for (auto _ : state) {
        std::vector<double> us;
        for (int i = 0; i < kWakes; ++i) {
            std::this_thread::sleep_for(kGap);
            Job job;
            job.caller = std::this_thread::get_id();
            job.start = Clock::now();
            // 60 items of 100 us: 6 ms on one thread, about what a model takes.
            pthreadpool_parallelize_1d(
                pool.get(),
                [](void* p, std::size_t) {
                    auto& j = *static_cast<Job*>(p);
                    const auto now = Clock::now();
                    {
                        const std::lock_guard lock(j.m);
                        const auto me = std::this_thread::get_id();
                        if (std::none_of(j.first.begin(), j.first.end(), [&](const auto& f) { return f.first == me; }))
                            j.first.emplace_back(me, now);
                    }
                    while (Clock::now() < now + std::chrono::microseconds(100)) {
                    }
                },
                &job, 60, 0);
            const auto end = Clock::now();
            // Each of the two workers: its join delay, or the whole job when it came too late to help.
            int joined = 0;
            for (const auto& [id, t] : job.first) {
                if (id == job.caller) continue;
                us.push_back(micros(t - job.start));
                ++joined;
            }
            for (; joined < 2; ++joined) us.push_back(micros(end - job.start));
        }
        report(state, us);
    }
}
BENCHMARK(BM_PoolWorkerJoinAfterIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One job after another with the workers awake, as between the layers of a model: per job of 32
// items of `range(1)` microseconds of work on `range(0)` threads, the time beyond its work shared
// evenly (the cost of handing out the job and waiting for its end).
void BM_PoolJobRoundTrip(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto work = std::chrono::nanoseconds(state.range(1) * 1000);
    const std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(pthreadpool_create(threads),
                                                                            pthreadpool_destroy);
    constexpr std::size_t kItems = 32;
    struct Work {
        std::chrono::nanoseconds each;
    } w{work};
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pthreadpool_parallelize_1d(
            pool.get(),
            [](void* p, std::size_t) {
                const auto until = Clock::now() + static_cast<Work*>(p)->each;
                while (Clock::now() < until) {
                }
            },
            &w, kItems, 0);
        us.push_back(micros(Clock::now() - t0));
    }
    const double ideal = micros(work) * kItems / static_cast<double>(threads);
    for (auto& u : us) u -= ideal;
    report(state, us);
}
BENCHMARK(BM_PoolJobRoundTrip)->ArgsProduct({{2, 4}, {0, 2, 10}})->UseRealTime();

// Fresh pools of `range(0)` threads: per job of the first four, the share of pools in which a worker
// ran items of it (32 items of 2 us each), to see new workers that are not yet looking for jobs.
void BM_NewPoolFirstJobs(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    constexpr int kJobs = 4;
    std::array<int, kJobs> joined{};
    int pools = 0;
    for (auto _ : state) {
        const std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(pthreadpool_create(threads),
                                                                                pthreadpool_destroy);
        const auto caller = std::this_thread::get_id();
        for (int j = 0; j < kJobs; ++j) {
            struct Job {
                std::thread::id caller;
                std::atomic<bool> worker{false};
            } job{caller};
            pthreadpool_parallelize_1d(
                pool.get(),
                [](void* p, std::size_t) {
                    auto* jb = static_cast<Job*>(p);
                    if (std::this_thread::get_id() != jb->caller) jb->worker.store(true, std::memory_order_relaxed);
                    const auto until = Clock::now() + std::chrono::microseconds(2);
                    while (Clock::now() < until) {
                    }
                },
                &job, 32, 0);
            joined[static_cast<std::size_t>(j)] += job.worker.load() ? 1 : 0;
        }
        ++pools;
    }
    for (int j = 0; j < kJobs; ++j)
        state.counters["job" + std::to_string(j + 1) + "_joined"] =
            static_cast<double>(joined[static_cast<std::size_t>(j)]) / std::max(1, pools);
}
BENCHMARK(BM_NewPoolFirstJobs)->Arg(2)->Arg(4)->Iterations(300)->UseRealTime();

}  // namespace
