/*
 * Drives the pthreadpool C interface and reads the pool's counters to check that ranges are
 * covered exactly once, that workers share jobs and sleep when idle, that a scope can confine jobs
 * to the caller, and that a call waits for late workers. The interface takes plain function
 * pointers, so the tasks are lambdas without captures and reach their state through the void*
 * context. That state is a Coverage or a struct of atomics on the caller's stack, which works only
 * because a parallelize call returns after its last item is done.
 */
#include "nn/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using gestrel::nn::thread_pool_counters;
using Pool = std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)>;

// The thread count includes the calling thread: make_pool(4) gives three workers. The deleter
// travels with the pointer, so the pool is destroyed when the test's Pool leaves scope.
Pool make_pool(std::size_t threads) { return Pool(pthreadpool_create(threads), pthreadpool_destroy); }

// Counts how often each element of a dense N-d range is covered by the tiles handed to a task.
struct Coverage {
    explicit Coverage(std::vector<std::size_t> range) : range(std::move(range)) {
        // The product is taken from the member through this->, because the parameter of the same
        // name has already been moved from. Starting at std::size_t{1} keeps the multiplication in
        // size_t.
        const std::size_t n =
            std::accumulate(this->range.begin(), this->range.end(), std::size_t{1}, std::multiplies<>());
        // make_unique value-initialises the array, so the counters start at 0.
        hits = std::make_unique<std::atomic<int>[]>(n);
        size = n;
    }
    // start and extent per dimension
    void cover(const std::vector<std::size_t>& start, const std::vector<std::size_t>& extent) {
        // Walks the tile like an odometer, the last dimension turning fastest. Each extent must be
        // at least 1, because the element at start is counted before a bound is looked at.
        std::vector<std::size_t> at(start);
        for (;;) {
            std::size_t flat = 0;
            // Row-major index: in a {5, 9} range, start {1, 4} with extent {1, 4} counts elements
            // 13, 14, 15 and 16.
            for (std::size_t d = 0; d < range.size(); ++d) flat = flat * range[d] + at[d];
            // Atomic, because several threads record tiles in the same Coverage at once.
            hits[flat].fetch_add(1);
            std::size_t d = range.size();
            // The test comes before the decrement, so a carry out of the first dimension leaves d
            // wrapped round to the largest size_t. That value means the tile is finished; d == 0
            // is an ordinary step in the first dimension.
            while (d-- > 0) {
                if (++at[d] < start[d] + extent[d]) break;
                at[d] = start[d];
            }
            if (d == static_cast<std::size_t>(-1)) return;
        }
    }
    // A count of 0 is a gap; a count above 1 is an overlap, or an unclipped tile that ran on into
    // the next row. Call it after the job has returned, when no task is still counting.
    bool each_once() const {
        for (std::size_t i = 0; i < size; ++i)
            if (hits[i].load() != 1) return false;
        return true;
    }
    std::vector<std::size_t> range;
    std::unique_ptr<std::atomic<int>[]> hits;
    std::size_t size = 0;
};

using S = std::size_t;

// An entry states its sizes twice, in range and again in the arguments of call. The two must
// agree, since cover computes its index from range alone.
struct Shape {
    std::string name;
    std::vector<std::size_t> range;
    // Calls the entry point under test; the tasks record their tiles in the coverage.
    std::function<void(pthreadpool_t, Coverage&)> call;
};

// The tile sizes leave a remainder in each tiled dimension, so the last tile has to be clipped.
// Dimensions that are not tiled arrive one index at a time and are recorded with extent 1.
std::vector<Shape> shapes() {
    return {
        {"1d",
         {37},
         [](pthreadpool_t p, Coverage& c) {
             pthreadpool_parallelize_1d(
                 p, [](void* x, S i) { static_cast<Coverage*>(x)->cover({i}, {1}); }, &c, 37, 0);
         }},
        {"1d_tile_1d",
         {37},
         [](pthreadpool_t p, Coverage& c) {
             // 37 items in tiles of 8 give 8, 8, 8, 8 and a last tile of 5.
             pthreadpool_parallelize_1d_tile_1d(
                 p, [](void* x, S i, S n) { static_cast<Coverage*>(x)->cover({i}, {n}); }, &c, 37, 8, 0);
         }},
        {"2d",
         {5, 9},
         [](pthreadpool_t p, Coverage& c) {
             pthreadpool_parallelize_2d(
                 p,
                 [](void* x, S i, S j) {
                     static_cast<Coverage*>(x)->cover({i, j}, {1, 1});
                 },
                 &c, 5, 9, 0);
         }},
        {"2d_tile_1d",
         {5, 9},
         [](pthreadpool_t p, Coverage& c) {
             pthreadpool_parallelize_2d_tile_1d(
                 p,
                 [](void* x, S i, S j, S nj) {
                     static_cast<Coverage*>(x)->cover({i, j}, {1, nj});
                 },
                 &c, 5, 9, 4, 0);
         }},
        {"2d_tile_2d",
         {11, 9},
         [](pthreadpool_t p, Coverage& c) {
             // 11 by 3 gives 3, 3, 3, 2 and 9 by 4 gives 4, 4, 1, so twelve tiles, clipped in both
             // directions.
             pthreadpool_parallelize_2d_tile_2d(
                 p,
                 [](void* x, S i, S j, S ni, S nj) {
                     static_cast<Coverage*>(x)->cover({i, j}, {ni, nj});
                 },
                 &c, 11, 9, 3, 4, 0);
         }},
        {"3d_tile_2d",
         {3, 7, 10},
         [](pthreadpool_t p, Coverage& c) {
             pthreadpool_parallelize_3d_tile_2d(
                 p,
                 [](void* x, S i, S j, S k, S nj, S nk) {
                     static_cast<Coverage*>(x)->cover({i, j, k}, {1, nj, nk});
                 },
                 &c, 3, 7, 10, 2, 3, 0);
         }},
        {"4d_tile_2d",
         {2, 3, 5, 7},
         [](pthreadpool_t p, Coverage& c) {
             pthreadpool_parallelize_4d_tile_2d(
                 p,
                 [](void* x, S i, S j, S k, S l, S nk, S nl) {
                     static_cast<Coverage*>(x)->cover({i, j, k, l}, {1, 1, nk, nl});
                 },
                 &c, 2, 3, 5, 7, 2, 3, 0);
         }},
        {"5d_tile_2d",
         {2, 2, 3, 5, 4},
         [](pthreadpool_t p, Coverage& c) {
             pthreadpool_parallelize_5d_tile_2d(
                 p,
                 [](void* x, S i, S j, S k, S l, S m, S nl, S nm) {
                     static_cast<Coverage*>(x)->cover({i, j, k, l, m}, {1, 1, 1, nl, nm});
                 },
                 &c, 2, 2, 3, 5, 4, 4, 3, 0);
         }},
        {"6d_tile_2d",
         {2, 1, 2, 3, 5, 6},
         [](pthreadpool_t p, Coverage& c) {
             // Only the last two dimensions are tiled: 5 by 2 gives 2, 2, 1 and 6 by 4 gives 4, 2.
             pthreadpool_parallelize_6d_tile_2d(
                 p,
                 [](void* x, S i, S j, S k, S l, S m, S n, S nm, S nn) {
                     static_cast<Coverage*>(x)->cover({i, j, k, l, m, n}, {1, 1, 1, 1, nm, nn});
                 },
                 &c, 2, 1, 2, 3, 5, 6, 2, 4, 0);
         }},
    };
}

TEST(ThreadPool, EveryEntryPointCoversItsRangeExactlyOnceWithClippedTiles) {
    const Pool pool = make_pool(4);
    for (const auto& shape : shapes()) {
        // A null pool must run the same ranges on the caller. The cast gives both list elements
        // one type, which the braced list needs.
        for (pthreadpool_t p : {pool.get(), static_cast<pthreadpool_t>(nullptr)}) {
            SCOPED_TRACE(shape.name + (p ? " on 4 threads" : " on the caller"));
            Coverage c(shape.range);
            shape.call(p, c);
            EXPECT_TRUE(c.each_once());
        }
    }
}

TEST(ThreadPool, WorkersShareAJobAndSleepWhenIdle) {
    ASSERT_TRUE(gestrel::nn::thread_pool_in_use());
    const Pool pool = make_pool(4);
    EXPECT_EQ(pthreadpool_get_threads_count(pool.get()), 4u);
    EXPECT_EQ(pthreadpool_get_threads_count(nullptr), 1u);
    // Items long enough that the workers, woken by the job, take some of them.
    std::atomic<int> ran{0};
    for (int job = 0; job < 20; ++job) {
        pthreadpool_parallelize_1d(
            pool.get(),
            [](void* x, S) {
                // Spins instead of sleeping, so an item keeps its core. A job is 64 * 200 us =
                // 12.8 ms of work, long enough for workers to wake and join in.
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
                while (std::chrono::steady_clock::now() < until) {
                }
                static_cast<std::atomic<int>*>(x)->fetch_add(1);
            },
            &ran, 64, 0);
    }
    EXPECT_EQ(ran.load(), 20 * 64);
    const auto busy = thread_pool_counters(pool.get());
    // A job is one parallelize call, whatever its number of items. How many items the workers get
    // depends on scheduling, so only a count above zero can be asked for.
    EXPECT_EQ(busy.jobs, 20u);
    EXPECT_GT(busy.worker_items, 0u);
    // Without work the three workers go to sleep within a millisecond or so.
    EXPECT_TRUE(gestrel::test::eventually([&] { return thread_pool_counters(pool.get()).asleep >= 3; }));
    // Exactly three: the fourth thread of the pool is the caller, which is not counted as a
    // worker.
    EXPECT_EQ(thread_pool_counters(pool.get()).asleep, 3);
    // asleep is the present number, sleeps a running total that may also hold naps taken earlier,
    // hence the lower bound.
    EXPECT_GE(thread_pool_counters(pool.get()).sleeps, 3u);
    // And wake for the next job.
    ran = 0;
    pthreadpool_parallelize_1d(
        pool.get(), [](void* x, S) { static_cast<std::atomic<int>*>(x)->fetch_add(1); }, &ran, 1000, 0);
    EXPECT_EQ(ran.load(), 1000);
}

TEST(ThreadPool, CallersOnSeveralThreadsShareOnePool) {
    const Pool pool = make_pool(3);
    std::atomic<bool> ok{true};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            for (int job = 0; job < 200; ++job) {
                // Each job has its own Coverage, so a tile that went to another caller's job would
                // show up as a gap here and a double count there.
                Coverage c({13, 17});
                pthreadpool_parallelize_2d_tile_2d(
                    pool.get(),
                    [](void* x, S i, S j, S ni, S nj) {
                        static_cast<Coverage*>(x)->cover({i, j}, {ni, nj});
                    },
                    &c, 13, 17, 2, 5, 0);
                // The threads only ever lower the flag, so one bad job among the 600 is enough to
                // fail the test.
                if (!c.each_once()) ok = false;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_TRUE(ok.load());
    // 3 callers * 200 jobs, read after the joins so that no job is still under way.
    EXPECT_EQ(thread_pool_counters(pool.get()).jobs, 600u);
}

TEST(ThreadPool, InsideACallerOnlyScopeJobsRunOnTheCallingThreadAlone) {
    const Pool pool = make_pool(4);
    struct Seen {
        // Set when Seen is constructed, so the object has to be built on the thread that will
        // submit the jobs.
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> elsewhere{0}, ran{0};
    };
    // Items long enough that woken workers would take some of them.
    const auto task = [](void* x, S) {
        auto* s = static_cast<Seen*>(x);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (std::this_thread::get_id() != s->caller) s->elsewhere.fetch_add(1);
        s->ran.fetch_add(1);
    };
    Seen seen;
    {
        const gestrel::nn::CallerOnlyScope outer;
        { const gestrel::nn::CallerOnlyScope inner; }
        // Still inside the outer scope after the inner one ended.
        for (int job = 0; job < 5; ++job) pthreadpool_parallelize_1d(pool.get(), task, &seen, 64, 0);
        Coverage c({13, 17});
        // A tiled entry point is confined as well, and still has to cover its range.
        pthreadpool_parallelize_2d_tile_2d(
            pool.get(),
            [](void* x, S i, S j, S ni, S nj) {
                static_cast<Coverage*>(x)->cover({i, j}, {ni, nj});
            },
            &c, 13, 17, 2, 5, 0);
        EXPECT_TRUE(c.each_once());
    }
    EXPECT_EQ(seen.ran.load(), 5 * 64);
    EXPECT_EQ(seen.elsewhere.load(), 0);
    // The pool's own count must agree with the thread ids: this pool has run no job outside the
    // scope yet, so its workers have taken nothing.
    EXPECT_EQ(thread_pool_counters(pool.get()).worker_items, 0u);
    // Another thread's jobs were never confined, nor are this thread's once the scope is gone.
    for (int job = 0; job < 20 && thread_pool_counters(pool.get()).worker_items == 0; ++job) {
        // A single job may be over before a worker gets to it, so up to 20 are tried, stopping
        // after the first one in which a worker took an item.
        pthreadpool_parallelize_1d(pool.get(), task, &seen, 64, 0);
    }
    EXPECT_GT(thread_pool_counters(pool.get()).worker_items, 0u);
}

// A worker still inside a job when the caller has run every other item (one that lost its core, or
// slow items) is waited for, however long it takes: the caller may sleep meanwhile, and the job's
// results are all there when the call returns.
TEST(ThreadPool, TheCallerWaitsForAWorkerStillInsideTheJob) {
    const Pool pool = make_pool(4);
    struct Seen {
        std::atomic<int> worker_started{0}, ran{0}, late_done{0};
    };
    for (int round = 0; round < 5; ++round) {
        Seen seen;
        pthreadpool_parallelize_1d(
            pool.get(),
            [](void* x, S) {
                auto* s = static_cast<Seen*>(x);
                // Index 0 is the calling thread, other values are workers. The caller spins until
                // a worker has begun, so at least one of the eight items is certain to run on a
                // worker.
                if (gestrel::nn::thread_pool_worker_index() == 0) {
                    // The caller's items go on only once a worker holds one of the job's items.
                    while (s->worker_started.load() == 0) std::this_thread::yield();
                } else if (s->worker_started.fetch_add(1) == 0) {
                    // The first worker's item outlasts everything else in the job.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    // Set only after the 5 ms sleep: a call that returned early would leave this
                    // at 0, and ran below 8.
                    s->late_done.store(1);
                }
                s->ran.fetch_add(1);
            },
            &seen, 8, 0);
        EXPECT_EQ(seen.late_done.load(), 1) << "round " << round;
        EXPECT_EQ(seen.ran.load(), 8) << "round " << round;
    }
    EXPECT_EQ(thread_pool_counters(pool.get()).jobs, 5u);
}

#if defined(__x86_64__)
TEST(ThreadPool, DenormalsAreFlushedOnlyForJobsThatAskAndOnlyWhileTheyRun) {
    const Pool pool = make_pool(4);
    const unsigned before = _mm_getcsr();
    // Bits 0x8000 and 0x0040 of MXCSR are flush-to-zero and denormals-are-zero. Both must be clear
    // at the start, or the plain job further down could not be told from the flushing one.
    ASSERT_EQ(before & 0x8040u, 0u);
    struct Seen {
        std::atomic<int> flushing{0}, plain{0};
    } seen;
    const auto task = [](void* x, S) {
        auto* s = static_cast<Seen*>(x);
        ((_mm_getcsr() & 0x8040u) == 0x8040u ? s->flushing : s->plain).fetch_add(1);
    };
    // An item counts as flushing only if both bits are set on the thread that runs it, so 500
    // means that the caller and any worker that took part had them on.
    pthreadpool_parallelize_1d(pool.get(), task, &seen, 500, PTHREADPOOL_FLAG_DISABLE_DENORMALS);
    EXPECT_EQ(seen.flushing.load(), 500);
    // The caller runs items too, so its own control register has to be put back before the call
    // returns.
    EXPECT_EQ(_mm_getcsr(), before);
    seen.flushing = 0;
    // The same pool again without the flag: a worker that had kept the bits from the previous job
    // would count as flushing here.
    pthreadpool_parallelize_1d(pool.get(), task, &seen, 500, 0);
    EXPECT_EQ(seen.plain.load(), 500);
    EXPECT_EQ(seen.flushing.load(), 0);
}
#endif

}  // namespace
