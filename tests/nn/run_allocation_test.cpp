// run() allocates nothing: every allocation function of the process is counted while models run.
// Own program, since it replaces the C allocator's entry points (forwarding to glibc's).
#include <gtest/gtest.h>
#include <pthreadpool.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>

#include "test_models.hpp"

extern "C" {
// glibc's own entry points. Forwarding to these names rather than to malloc keeps the replacements
// below from calling themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
// Constant-initialised, so allocations made before main can already read it. It covers the whole
// process, pool workers included.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// Runs inside every replaced allocation function, so it must not allocate: that would re-enter
// malloc.
void note() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    note();
    return __libc_calloc(n, size);
}
// Counts each call, even one that resizes the block in place.
void* realloc(void* p, std::size_t n) {
    note();
    return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
    note();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    note();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    note();
    void* p = __libc_memalign(alignment, n);
    // Failure is reported through the return value, and the caller's pointer stays untouched.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
// Not counted, but replaced along with the others so that blocks go back to the allocator that
// issued them.
void free(void* p) { __libc_free(p); }
}

namespace gestrel::nn::test {
namespace {

TEST(RunAllocationTest, RunsAllocateNothing) {
    // The counter sees allocations of this program and of the shared libraries.
    counting = true;
    auto* probe = new std::vector<float>(100);
    // Counting stops before each check, so that the test framework's own allocations stay out of
    // the tally.
    counting = false;
    EXPECT_GE(allocations.load(), 1);
    delete probe;
    // Cleared so that the vector above cannot satisfy the check on the pool.
    allocations = 0;
    counting = true;
    pthreadpool_t pool = pthreadpool_create(2);
    counting = false;
    EXPECT_GE(allocations.load(), 1);
    pthreadpool_destroy(pool);

    const auto models = std::filesystem::path(GESTREL_SOURCE_DATA_DIR) / "ml_models";
    for (const char* file : {"hand/palm_detection_full.tflite", "hand/hand_landmark_full.tflite",
                             "body/pose_detection.tflite", "eye/face-detection-retail-0004.xml",
                             "eye/head-pose-estimation-adas-0001.xml", "eye/gaze-estimation-adas-0002.xml"}) {
        SCOPED_TRACE(file);
        // A missing model ends the test at once rather than being skipped.
        ASSERT_TRUE(std::filesystem::exists(models / file)) << "run tools/fetch_models.sh";
        for (int threads : {1, 4}) {
            auto net = Interpreter::load(models / file, threads);
            // Inputs cycle through 0 to 250, so element 251 is 0 again.
            for (std::size_t k = 0; k < net->inputs().size(); ++k)
                for (std::size_t i = 0; i < net->input_size(k); ++i) net->input(k)[i] = static_cast<float>(i % 251);
            net->run();  // first run outside the count: lazy set-up of the library, if any
            // Drops whatever loading and the first run added, leaving only the five repeated runs
            // to be judged.
            allocations = 0;
            counting = true;
            for (int r = 0; r < 5; ++r) net->run();
            counting = false;
            EXPECT_EQ(allocations.load(), 0) << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace gestrel::nn::test
