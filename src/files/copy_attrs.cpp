#include "copy_attrs.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The inode flags that a replacement keeps: none of them limits who may
// write or remove the file, as immutable or append-only would.
const int COPIED_FLAGS =
    FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL;

// The libraries' error callback: the first message, with the errno it
// came with, is kept for the run's own line.
struct Messages {
    error_context context;
    std::string sFirst;
    int nError = 0;
};

// Variadic as the libraries call it.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void keepMessage(error_context* pContext, const char* pFormat, ...) {
    auto* pMessages = reinterpret_cast<Messages*>(pContext);
    if (!pMessages->sFirst.empty() || pFormat == nullptr) {
        return;
    }
    pMessages->nError = errno;
    char pText[512];
    va_list args;
    va_start(args, pFormat);
    const int nLength = vsnprintf(pText, sizeof pText, pFormat, args);
    va_end(args);
    pMessages->sFirst = nLength < 0 ? "" : pText;
}

// The harmless inode flags of nFrom, set on nTo.  A file system without
// flags refuses the request in one of these ways.
bool copyFlags(int nFrom, int nTo) {
    int nFlags = 0;
    if (ioctl(nFrom, FS_IOC_GETFLAGS, &nFlags) != 0) {
        return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS;
    }
    nFlags &= COPIED_FLAGS;
    if (nFlags == 0) {
        return true;
    }
    int nNewFlags = 0;
    if (ioctl(nTo, FS_IOC_GETFLAGS, &nNewFlags) != 0) {
        return false;
    }
    nNewFlags = (nNewFlags & ~COPIED_FLAGS) | nFlags;
    return ioctl(nTo, FS_IOC_SETFLAGS, &nNewFlags) == 0;
}

}  // namespace

bool copyAttributes(int nFrom, const std::string& sFromPath, int nTo, const std::string& sToPath,
                    Failure& failure) {
    Messages messages{{keepMessage, nullptr, nullptr}, {}, 0};
    // The ACL first: setting it may change the mode, never the
    // attributes; the capability, which any later change could clear,
    // comes with the attributes.
    const bool bCopied =
        perm_copy_fd(sFromPath.c_str(), nFrom, sToPath.c_str(), nTo, &messages.context) == 0 &&
        attr_copy_fd(sFromPath.c_str(), nFrom, sToPath.c_str(), nTo, nullptr, &messages.context) ==
            0;
    if (!bCopied) {
        const int nError = messages.sFirst.empty() ? errno : messages.nError;
        failure = failureOf("could not copy the attributes of " + sFromPath + " to its replacement",
                            sFromPath, nError);
        failure.sDetail = messages.sFirst;
        return false;
    }
    if (!copyFlags(nFrom, nTo)) {
        failure =
            failureOf("could not copy the inode flags of " + sFromPath + " to its replacement",
                      sFromPath, errno);
        return false;
    }
    return true;
}
