#pragma once

#include <cstdio>
#include <cstdlib>

// An invariant that holds in release builds too (assert() is gone under NDEBUG): a broken one
// is a crash, which is what the fuzzer reports and keeps the input of.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: broken invariant: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
