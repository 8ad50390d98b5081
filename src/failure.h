// failure: what went wrong, as a value.  The modules say what failed; each
// program words the line with its own name, as util-linux's err() adds the
// program's.
//
//   "could not open the output file /root/tovrel/sfdisk.sh"   sStep, naming sPath
//   ": it is a symbolic link"                                   sDetail, where no errno tells it
//   ": Permission denied"                                      strerror(nErrno), where there is one
//   "; to make it safe: rm /root/tovrel/.dravelin.lock"         sRemedy, where there is one
#ifndef DRAVELIN_FAILURE_H
#define DRAVELIN_FAILURE_H

#include <string>

struct Failure {
    std::string sStep;    // what failed, with its path where the words name it
    std::string sPath;    // the path it concerns, or empty
    std::string sDetail;  // the reason in words, or empty
    int nErrno = 0;       // the system's reason, or 0
    std::string sRemedy;  // what would mend it, or empty
    bool failed() const { return !sStep.empty(); }
};

// A step that failed with the errno of the moment (0 for none).
Failure failureOf(std::string sStep, std::string sPath, int nErrno);

// The step and its reasons: "STEP[: DETAIL][: strerror(ERRNO)]".
std::string failureReason(const Failure& failure);
// The whole, after the program's name: the reason, then "; REMEDY".
std::string failureText(const Failure& failure);

#endif
