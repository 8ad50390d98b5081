#include "all_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool writeAll(int nFile, const void* pData, size_t nBytes) {
    const auto* pBytes = static_cast<const char*>(pData);
    size_t nDone = 0;
    while (nDone < nBytes) {
        const ssize_t nCount =
            retryOnInterrupt([&] { return write(nFile, pBytes + nDone, nBytes - nDone); });
        if (nCount <= 0) {
            if (nCount == 0) {
                errno = EIO;
            }
            return false;
        }
        nDone += static_cast<size_t>(nCount);
    }
    return true;
}

ssize_t readAll(int nFile, void* pData, size_t nBytes) {
    auto* pBytes = static_cast<char*>(pData);
    size_t nDone = 0;
    while (nDone < nBytes) {
        const ssize_t nCount =
            retryOnInterrupt([&] { return read(nFile, pBytes + nDone, nBytes - nDone); });
        if (nCount < 0) {
            return -1;
        }
        if (nCount == 0) {
            break;
        }
        nDone += static_cast<size_t>(nCount);
    }
    return static_cast<ssize_t>(nDone);
}

ReadEnd readToString(int nFile, std::string& sText, size_t nLimit) {
    char buffer[4096];
    while (true) {
        const ssize_t nCount = retryOnInterrupt([&] { return read(nFile, buffer, sizeof buffer); });
        if (nCount < 0) {
            return ReadEnd::Failed;
        }
        if (nCount == 0) {
            return ReadEnd::Whole;
        }
        sText.append(buffer, static_cast<size_t>(nCount));
        if (sText.size() > nLimit) {
            return ReadEnd::TooLong;
        }
    }
}

bool closeAfter(int nFile, bool bDone) {
    const int nWorkError = errno;
    // close(2) is not retried: the descriptor is gone even when it fails.
    if (close(nFile) != 0) {
        if (!bDone) {
            errno = nWorkError;
        }
        return false;
    }
    errno = nWorkError;
    return bDone;
}

bool syncDirectory(int nDirectory) {
    return fsync(nDirectory) == 0 || errno == EINVAL;
}

int openRegularFile(int nDirectory, const char* pName, int nFlags) {
    struct stat st;
    const int nLookup = (nFlags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    if (fstatat(nDirectory, pName, &st, nLookup) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int nFile = openat(nDirectory, pName, nFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (nFile == -1) {
        return -1;
    }
    // The name may have moved on to another file since it was looked at.
    if (fstat(nFile, &st) != 0) {
        closeAfter(nFile, false);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        closeAfter(nFile, false);
        return -1;
    }
    return nFile;
}
