#pragma once
// The model runtime's thread pool. It implements the pthreadpool interface that XNNPACK calls, so
// the definitions in this program take the place of the system library's.
//
// How it differs from that library: workers spin for a short while after a job and then sleep, so an
// idle pool costs nothing between camera frames; and the caller never waits for a worker that has not
// taken part in a job. A worker woken late finds the job done and goes back to waiting, where the
// system library made the caller wait for every worker to wake (40 ms stalls on 5 % of frames once
// its workers were put to sleep between frames). A caller that has run out of items and still waits
// for a worker inside the job sleeps after a short spin, and spinning workers yield their core: with
// more busy threads than free cores, a worker that lost its core holding a share of the job gets one
// at once instead of after the scheduler's time slice.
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
// What the parallel jobs of every pool of the process met so far, for tools that look for what makes a
// slow frame slow. The waits are timed only when a caller has to wait.
struct ThreadPoolTotals {
    std::uint64_t jobs = 0;          // parallel jobs run on a pool with workers
    std::uint64_t woke = 0;          // of them, jobs that found workers asleep and woke them
    std::uint64_t items = 0;         // items of those jobs
    std::uint64_t caller_extra = 0;  // items the caller ran beyond its own share
    std::uint64_t late_ns = 0;       // time callers waited after the last item for workers still in a job
    std::uint64_t queue_ns = 0;      // time callers waited for another caller's job on a shared pool
    std::uint64_t sleeps = 0;        // times a worker went to sleep
    std::uint64_t wakes = 0;         // times a sleeping worker woke for a job
    std::uint64_t wake_ns = 0;       // time from a job's wake-up call to those workers running
    std::uint64_t late_sleeps = 0;   // times a caller slept until its job's late workers left
};
ThreadPoolTotals thread_pool_totals();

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
