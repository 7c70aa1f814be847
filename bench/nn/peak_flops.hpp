#pragma once
// One core's peak rate of float32 multiply-adds, measured with independent FMA chains on registers
// at the widest vector width the processor has (AVX-512, else AVX2, else SSE multiply and add).

namespace gestrel::bench {

// Multiply-adds per second of the calling thread's CPU time; about a tenth of a second of it.
double fma_peak_per_second();

}  // namespace gestrel::bench
