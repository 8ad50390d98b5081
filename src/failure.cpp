#include "failure.h"

#include <cstring>
#include <utility>

Failure failureOf(std::string sStep, std::string sPath, int nErrno) {
    Failure failure;
    failure.sStep = std::move(sStep);
    failure.sPath = std::move(sPath);
    failure.nErrno = nErrno;
    return failure;
}

std::string failureReason(const Failure& failure) {
    std::string sText = failure.sStep;
    if (!failure.sDetail.empty()) {
        sText += ": " + failure.sDetail;
    }
    if (failure.nErrno != 0) {
        sText += std::string(": ") + strerror(failure.nErrno);
    }
    return sText;
}

std::string failureText(const Failure& failure) {
    const std::string sReason = failureReason(failure);
    return failure.sRemedy.empty() ? sReason : sReason + "; " + failure.sRemedy;
}
