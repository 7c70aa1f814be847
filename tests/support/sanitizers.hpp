#pragma once
// The test command's second stage builds everything with AddressSanitizer and UBSan. The slowest
// end-to-end cases, whose code the other tests of that stage run too, are kept to the Release stage.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define GESTREL_UNDER_SANITIZERS 1
#else
#define GESTREL_UNDER_SANITIZERS 0
#endif

#define GESTREL_RELEASE_STAGE_ONLY() \
    if (GESTREL_UNDER_SANITIZERS)    \
    GTEST_SKIP() << "kept to the Release build: the sanitizer build's other tests run this code"
