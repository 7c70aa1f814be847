#include "nn/peak_flops.hpp"

#include <algorithm>
#include <ctime>

namespace gestrel::bench {
namespace {

// The calling thread's CPU time: time the scheduler gives to other processes does not count.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Zeros in every register used, so no slow denormal or NaN inputs (a VEX write clears the upper bits).
#define GESTREL_ZERO(k) "vxorps %%xmm" #k ", %%xmm" #k ", %%xmm" #k "\n"
#define GESTREL_ZEROS GESTREL_CHAINS(GESTREL_ZERO) GESTREL_ZERO(12) GESTREL_ZERO(13)

// Twelve independent chains hide the FMA latency on every core we know (4 cycles, 2 per cycle).
#define GESTREL_CHAINS(OP) OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7) OP(8) OP(9) OP(10) OP(11)

double zmm_rate(long loops) {
    const double t0 = cpu_seconds();
    asm volatile(GESTREL_ZEROS "1:\n"
#define GESTREL_FMA(k) "vfmadd231ps %%zmm12, %%zmm13, %%zmm" #k "\n"
                 GESTREL_CHAINS(GESTREL_FMA)
#undef GESTREL_FMA
                     "dec %0\n"
                     "jnz 1b\n"
                 : "+r"(loops)
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                   "xmm12", "xmm13", "cc");
    return cpu_seconds() - t0;
}

double ymm_rate(long loops) {
    const double t0 = cpu_seconds();
    asm volatile(GESTREL_ZEROS "1:\n"
#define GESTREL_FMA(k) "vfmadd231ps %%ymm12, %%ymm13, %%ymm" #k "\n"
                 GESTREL_CHAINS(GESTREL_FMA)
#undef GESTREL_FMA
                     "dec %0\n"
                     "jnz 1b\n"
                 : "+r"(loops)
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                   "xmm12", "xmm13", "cc");
    return cpu_seconds() - t0;
}

}  // namespace

double fma_peak_per_second() {
#if defined(__x86_64__)
    const bool zmm = __builtin_cpu_supports("avx512f");
    if (!zmm && !__builtin_cpu_supports("fma")) return 0;
    const double lanes = zmm ? 16 : 8;
    constexpr long kLoops = 2'000'000;
    double best = 0;
    // The best of several short bursts: another process taking the core only lowers some of them.
    for (int k = 0; k < 8; ++k) {
        const double s = zmm ? zmm_rate(kLoops) : ymm_rate(kLoops);
        best = std::max(best, static_cast<double>(kLoops) * 12 * lanes / s);
    }
    return best;
#else
    return 0;
#endif
}

}  // namespace gestrel::bench
