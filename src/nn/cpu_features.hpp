#pragma once
// What the processor runs, for picking a kernel's instruction set at run time.

namespace gestrel::nn {

inline bool has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// AVX-512 for eight-float vectors too (32 registers of them).
inline bool has_avx512_vl() {
#if defined(__x86_64__) || defined(__i386__)
    return has_avx512() && __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

inline bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

}  // namespace gestrel::nn
