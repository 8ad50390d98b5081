#include "fileutils.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The kernel's own limit on symlinks followed in one lookup: a chain of 40
// leads to its file, one of 41 is a loop.
const int MAX_SYMLINKS = 40;

std::string directoryOf(const std::string& sPath) {
    size_t nSlash = sPath.rfind('/');
    if (nSlash == std::string::npos) {
        return ".";
    }
    return nSlash == 0 ? "/" : sPath.substr(0, nSlash);
}

std::string baseOf(const std::string& sPath) {
    size_t nSlash = sPath.rfind('/');
    return nSlash == std::string::npos ? sPath : sPath.substr(nSlash + 1);
}

// The file that opening sPath for writing would reach: its symlinks followed
// as far as they lead, to an existing file or to the name a new one gets.
bool followLinks(std::string& sPath) {
    for (int nFollowed = 0; nFollowed <= MAX_SYMLINKS; ++nFollowed) {
        struct stat st;
        if (lstat(sPath.c_str(), &st) != 0) {
            return errno == ENOENT;
        }
        if (!S_ISLNK(st.st_mode)) {
            return true;
        }
        char pLink[PATH_MAX];
        ssize_t nLength = readlink(sPath.c_str(), pLink, sizeof pLink);
        if (nLength < 0) {
            return false;
        }
        if (static_cast<size_t>(nLength) == sizeof pLink) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string sLink(pLink, static_cast<size_t>(nLength));
        if (sLink[0] != '/') {
            sLink.insert(0, directoryOf(sPath) + "/");
        }
        sPath = sLink;
    }
    errno = ELOOP;
    return false;
}

bool writeAll(int nFile, const std::string& sText) {
    size_t nDone = 0;
    while (nDone < sText.size()) {
        ssize_t nCount = write(nFile, sText.data() + nDone, sText.size() - nDone);
        if (nCount < 0 && errno == EINTR) {
            continue;
        }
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

bool syncDirectory(const std::string& sDirectory) {
    int nDirectory = open(sDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDirectory == -1) {
        return false;
    }
    // Some file systems cannot sync a directory; their renames are as
    // durable as they get.
    bool bSynced = fsync(nDirectory) == 0 || errno == EINVAL;
    int nSavedErrno = errno;
    if (close(nDirectory) != 0) {
        return false;
    }
    errno = nSavedErrno;
    return bSynced;
}

}  // namespace

int openRegularFile(const char* pPath, int nFlags) {
    struct stat st;
    if (stat(pPath, &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int nFile = open(pPath, nFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (nFile == -1) {
        return -1;
    }
    // The name may have moved on to another file since it was looked at.
    if (fstat(nFile, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(nFile);
        errno = EINVAL;
        return -1;
    }
    return nFile;
}

DirectoryLock::DirectoryLock(const char* pDirectory) {
    nDirectory = open(pDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDirectory == -1) {
        return;
    }
    int nResult;
    do {
        nResult = flock(nDirectory, LOCK_EX);
    } while (nResult != 0 && errno == EINTR);
    bHeld = nResult == 0;
}

DirectoryLock::~DirectoryLock() {
    if (nDirectory != -1) {
        close(nDirectory);  // releases the lock; nothing was written through it
    }
}

AtomicFile::~AtomicFile() {
    if (nFile != -1) {
        close(nFile);
    }
    if (!sTempPath.empty() && !bCommitted && unlink(sTempPath.c_str()) != 0 && errno != ENOENT) {
        fflush(stdout);
        fprintf(stderr, "Error: dravelin could not remove the temporary file %s: %s\n",
                sTempPath.c_str(), strerror(errno));
        fflush(stderr);
    }
}

bool AtomicFile::fail(Step eStep) {
    eFailed = eStep;
    nError = errno;
    return false;
}

bool AtomicFile::open(mode_t newMode) {
    sTarget = sPath;
    if (!followLinks(sTarget)) {
        return fail(Step::Open);
    }
    struct stat stTarget;
    bool bReplacing = stat(sTarget.c_str(), &stTarget) == 0;
    if (!bReplacing && errno != ENOENT) {
        return fail(Step::Open);
    }
    if (bReplacing && !S_ISREG(stTarget.st_mode)) {
        errno = EINVAL;
        return fail(Step::Open);
    }
    const std::string sTemp = directoryOf(sTarget) + "/." + baseOf(sTarget) + ".tmp";
    // A temporary file found here was left by a killed run.  Should it
    // resist removal, the exclusive create below fails and says so.
    unlink(sTemp.c_str());
    nFile = ::open(sTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, newMode);
    if (nFile == -1) {
        return fail(Step::Open);
    }
    sTempPath = sTemp;
    if (!bReplacing) {
        return true;
    }
    // The replaced file keeps its owner, group and mode, as a file rewritten
    // in place would.  The owner goes first: changing it clears set-id bits.
    struct stat stNew;
    if (fstat(nFile, &stNew) != 0 ||
        ((stNew.st_uid != stTarget.st_uid || stNew.st_gid != stTarget.st_gid) &&
         fchown(nFile, stTarget.st_uid, stTarget.st_gid) != 0) ||
        fchmod(nFile, stTarget.st_mode & 07777) != 0) {
        return fail(Step::Prepare);
    }
    return true;
}

bool AtomicFile::commit(const std::string& sText) {
    if (!writeAll(nFile, sText)) {
        return fail(Step::Write);
    }
    if (fsync(nFile) != 0) {
        return fail(Step::Sync);
    }
    int nClosed = close(nFile);
    nFile = -1;
    if (nClosed != 0) {
        return fail(Step::Close);
    }
    if (rename(sTempPath.c_str(), sTarget.c_str()) != 0) {
        return fail(Step::Replace);
    }
    bCommitted = true;
    if (!syncDirectory(directoryOf(sTarget))) {
        return fail(Step::SyncDirectory);
    }
    return true;
}
