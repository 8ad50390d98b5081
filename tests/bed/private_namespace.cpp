#include "private_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace {

bool writeProcFile(const char* pPath, const std::string& sText) {
    int nFile = open(pPath, O_WRONLY | O_CLOEXEC);
    if (nFile == -1) {
        return false;
    }
    bool bWritten = write(nFile, sText.data(), sText.size()) == ssize_t(sText.size());
    return close(nFile) == 0 && bWritten;
}

}  // namespace

const char* enterPrivateMountNamespace() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            return "unshare(CLONE_NEWNS)";
        }
    } else {
        const std::string sUid = std::to_string(geteuid());
        const std::string sGid = std::to_string(getegid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return "unshare(CLONE_NEWUSER | CLONE_NEWNS)";
        }
        if (!writeProcFile("/proc/self/setgroups", "deny")) {
            return "/proc/self/setgroups";
        }
        if (!writeProcFile("/proc/self/uid_map", "0 " + sUid + " 1")) {
            return "/proc/self/uid_map";
        }
        if (!writeProcFile("/proc/self/gid_map", "0 " + sGid + " 1")) {
            return "/proc/self/gid_map";
        }
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "making / private";
    }
    return nullptr;
}
