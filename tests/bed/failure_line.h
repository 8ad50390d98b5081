// failure_line: a module's failure as dravelin words it, for the tests
// that compare it with the line the run says.
#ifndef DRAVELIN_TESTS_FAILURE_LINE_H
#define DRAVELIN_TESTS_FAILURE_LINE_H

#include <ostream>
#include <string>

#include "failure.h"

// "Error: dravelin " and the failure's words; empty for none.
inline std::string dravelinLine(const Failure& failure) {
    return failure.failed() ? "Error: dravelin " + failureText(failure) : std::string();
}

// A failed assertion shows the line.
inline std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << dravelinLine(failure);
}

#endif
