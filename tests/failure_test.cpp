#include "failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// The words come in one order whatever is there: the step, the detail, the
// system's reason, and the remedy after a semicolon.
TEST(FailureText, StepDetailReasonRemedy) {
    const struct {
        Failure failure;
        const char* pReason;
        const char* pText;
    } cases[] = {
        {Failure{}, "", ""},
        {failureOf("could not open the output file /o", "/o", 0),
         "could not open the output file /o", "could not open the output file /o"},
        {failureOf("could not sync /o", "/o", EIO), "could not sync /o: Input/output error",
         "could not sync /o: Input/output error"},
        {Failure{"the lock file /l is not safe to use", "/l", "it is a FIFO", 0,
                 "to make it safe: rm /l"},
         "the lock file /l is not safe to use: it is a FIFO",
         "the lock file /l is not safe to use: it is a FIFO; to make it safe: rm /l"},
        {Failure{"could not take the lock in /d", "/d", "could not check it", ENOENT,
                 "run it again"},
         "could not take the lock in /d: could not check it: No such file or directory",
         "could not take the lock in /d: could not check it: No such file or directory; "
         "run it again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pText);
        EXPECT_EQ(c.failure.failed(), *c.pText != '\0');
        EXPECT_EQ(c.pReason, failureReason(c.failure));
        EXPECT_EQ(c.pText, failureText(c.failure));
    }
}

}  // namespace
