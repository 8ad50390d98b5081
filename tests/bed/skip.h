// Skips.  A test that needs what the machine cannot give skips with its
// reason: SKIP_TEST() << "why".  With DRAVELIN_TEST_NO_SKIP=1, as CI and
// scripts/test run the suite, the same line fails the test instead, so that
// a suite that must run whole cannot pass with a part of it left out.
#ifndef DRAVELIN_SKIP_H
#define DRAVELIN_SKIP_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool skipsFail() {
    const char* pSwitch = getenv("DRAVELIN_TEST_NO_SKIP");
    return pSwitch != nullptr && strcmp(pSwitch, "1") == 0;
}

// As GTEST_SKIP(), but a fatal failure when skips fail.
#define SKIP_TEST()                                                              \
    return GTEST_MESSAGE_AT_(                                                    \
        __FILE__, __LINE__,                                                      \
        skipsFail() ? "Failed: a skip, and DRAVELIN_TEST_NO_SKIP=1" : "Skipped", \
        skipsFail() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip)

#endif
