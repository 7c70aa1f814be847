#pragma once
// The model runtime's thread pool. It implements the pthreadpool interface that XNNPACK calls, so
// the definitions in this program take the place of the system library's.
//
// How it differs from that library: workers spin for a short while after a job and then sleep, so an
// idle pool costs nothing between camera frames; and the caller never waits for a worker that has not
// taken part in a job. A worker woken late finds the job done and goes back to waiting, where the
// system library made the caller wait for every worker to wake (40 ms stalls on 5 % of frames once
// its workers were put to sleep between frames).
#include <pthreadpool.h>

#include <cstddef>
#include <cstdint>

namespace gestrel::nn {

struct ThreadPoolCounters {
    std::uint64_t jobs = 0;          // parallel jobs run on the pool
    std::uint64_t worker_items = 0;  // items of those jobs that workers (not the caller) ran
    std::uint64_t sleeps = 0;        // times a worker went to sleep after spinning without work
    int asleep = 0;                  // workers asleep now
};

// Zeros for a null pool.
ThreadPoolCounters thread_pool_counters(pthreadpool_t pool);

// Where the threads' time went in a pool's jobs, summed over the jobs run while tracing was on (for
// profiles: load imbalance is `busiest` against `busy` / threads, and what the split costs is `wall`
// against `busiest`).
struct ThreadPoolTrace {
    std::uint64_t jobs = 0;
    std::uint64_t joined = 0;  // threads that ran items, over all jobs (the caller included)
    double wall = 0;           // seconds from each job's opening to its end, on the caller
    double busiest = 0;        // per job, the seconds of the thread longest in items
    double busy = 0;           // seconds of every thread in items
};
// Tracing costs two clock reads per piece of work; off by default. No effect on a null pool.
void set_thread_pool_tracing(pthreadpool_t pool, bool on);
ThreadPoolTrace thread_pool_trace(pthreadpool_t pool);

// Inside a parallel job: 0 on the thread that started it, 1 .. threads-1 on the pool's workers, so a
// kernel can keep scratch memory per thread.
std::size_t thread_pool_worker_index();

// True when XNNPACK's calls into the pool land in this implementation rather than the system library.
bool thread_pool_in_use();

// While one lives, the parallel jobs of the thread that made it run on that thread alone and the
// pools' workers stay asleep: for a model run in the background, where finishing sooner gains
// nothing and every worker costs a core for as long as the run lasts. Scopes nest.
class CallerOnlyScope {
public:
    CallerOnlyScope();
    ~CallerOnlyScope();
    CallerOnlyScope(const CallerOnlyScope&) = delete;
    CallerOnlyScope& operator=(const CallerOnlyScope&) = delete;

private:
    bool _saved;
};

}  // namespace gestrel::nn
