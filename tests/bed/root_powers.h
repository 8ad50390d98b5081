// Whether the test program has root's power over files: to give a file to
// another user and group.  A build as a plain user has not, nor has root of
// a user namespace (reprotest's, a rootless container), where other
// users' ids are not mapped and chown to them fails.
#ifndef DRAVELIN_ROOT_POWERS_H
#define DRAVELIN_ROOT_POWERS_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "skip.h"

// The user and group that the tests give files to: no one's on a build
// machine.
inline constexpr uid_t OTHER_USER = 12345;
inline constexpr gid_t OTHER_GROUP = 12345;

// Empty when the program can give files to OTHER_USER and OTHER_GROUP,
// else why not.
inline const std::string& rootPowersMissing() {
    static const std::string sReason = []() -> std::string {
        if (geteuid() != 0) {
            return "needs root, to give files to other users (running as uid " +
                   std::to_string(geteuid()) + ")";
        }
        const char* pTmp = getenv("TMPDIR");
        std::string sPath = std::string(pTmp != nullptr && *pTmp != '\0' ? pTmp : "/tmp") +
                            "/dravelin-chown-XXXXXX";
        const int nFile = mkstemp(sPath.data());
        if (nFile == -1) {
            return "cannot make a file to try chown on in " + sPath + ": " + strerror(errno);
        }
        const bool bGiven = fchown(nFile, OTHER_USER, OTHER_GROUP) == 0;
        const int nError = errno;
        close(nFile);
        unlink(sPath.c_str());
        if (!bGiven) {
            return std::string("needs root that can give files to other users, and chown to ") +
                   std::to_string(OTHER_USER) + " fails here (" + strerror(nError) +
                   "; a user namespace that maps no other user?)";
        }
        return std::string();
    }();
    return sReason;
}

#define SKIP_WITHOUT_ROOT_POWERS()              \
    do {                                        \
        if (!rootPowersMissing().empty()) {     \
            SKIP_TEST() << rootPowersMissing(); \
        }                                       \
    } while (0)

#endif
