#include "fileutils.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "streams.h"

namespace {

// The kernel's own limit on symlinks followed in one lookup: a chain of 40
// leads to its file, one of 41 is a loop.
const int MAX_SYMLINKS = 40;

// The temporary file's name ends so, which no other program's does: only a
// file of that name is ever taken for one that a killed run left.
const char* const TEMP_SUFFIX = ".dravelin-tmp";

// A directory replaced while a run waited for its lock is locked again; one
// replaced over and over is given up on, and the run goes on without a lock.
const int MAX_LOCK_TRIES = 8;

// An attribute list or value grows between asking its size and reading it
// only when something else changes the file at that moment.
const int MAX_ATTRIBUTE_TRIES = 4;

const char* const ACCESS_ACL = "system.posix_acl_access";

// The inode flags (chattr) that a replacement keeps: none of them limits
// who may write or remove the file, as immutable or append-only would.
const int COPIED_FLAGS =
    FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL;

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
// pChain, when given, gets every path on the way, sPath and the end included.
bool followLinks(std::string& sPath, std::vector<std::string>* pChain = nullptr) {
    for (int nFollowed = 0; nFollowed <= MAX_SYMLINKS; ++nFollowed) {
        if (pChain != nullptr) {
            pChain->push_back(sPath);
        }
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

// Whether a group that may write to the directory is widened by an ACL: its
// group bits are then the mask, which covers named users and groups too.
bool hasAccessAcl(const std::string& sDirectory, bool& bAcl) {
    bAcl = getxattr(sDirectory.c_str(), ACCESS_ACL, nullptr, 0) >= 0;
    return bAcl || errno == ENODATA || errno == ENOTSUP;
}

bool refuseLookup(const std::string& sPath, bool bLinks, UntrustedDirectory& why) {
    why = UntrustedDirectory{};
    why.sPath = sPath;
    why.nError = errno;
    why.bLinks = bLinks;
    return false;
}

bool checkDirectory(const std::string& sDirectory, int nDepth, UntrustedDirectory& why);

// Every directory that writing sPath reaches through its links.
bool checkPath(const std::string& sPath, int nDepth, UntrustedDirectory& why) {
    std::string sTarget = sPath;
    std::vector<std::string> chain;
    if (!followLinks(sTarget, &chain)) {
        return refuseLookup(sPath, true, why);
    }
    return std::all_of(chain.begin(), chain.end(), [&](const std::string& sStep) {
        return checkDirectory(directoryOf(sStep), nDepth, why);
    });
}

// The directory as it really is, and each of its parents up to /.
bool checkDirectory(const std::string& sDirectory, int nDepth, UntrustedDirectory& why) {
    if (nDepth > MAX_SYMLINKS) {
        errno = ELOOP;
        return refuseLookup(sDirectory, false, why);
    }
    char pReal[PATH_MAX];
    if (realpath(sDirectory.c_str(), pReal) == nullptr) {
        if (errno != ENOENT) {
            return refuseLookup(sDirectory, false, why);
        }
        // Whoever may make a missing directory decides what it will hold:
        // the directory above it, or where a dangling link leads.
        struct stat st;
        if (lstat(sDirectory.c_str(), &st) == 0) {
            return checkPath(sDirectory, nDepth + 1, why);
        }
        if (errno != ENOENT) {
            return refuseLookup(sDirectory, false, why);
        }
        return checkDirectory(directoryOf(sDirectory), nDepth + 1, why);
    }
    for (std::string sStep = pReal;; sStep = directoryOf(sStep)) {
        struct stat st;
        if (lstat(sStep.c_str(), &st) != 0) {
            return refuseLookup(sStep, false, why);
        }
        bool bAcl = false;
        const bool bGroupWrites = (st.st_mode & S_IWGRP) != 0;
        if (bGroupWrites && st.st_gid == 0 && !hasAccessAcl(sStep, bAcl)) {
            return refuseLookup(sStep, false, why);
        }
        if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & S_IWOTH) != 0 ||
            (bGroupWrites && (st.st_gid != 0 || bAcl))) {
            why = UntrustedDirectory{};
            why.sPath = sStep;
            why.owner = st.st_uid;
            why.group = st.st_gid;
            why.mode = st.st_mode & 07777;
            why.bAcl = bAcl;
            return false;
        }
        if (sStep == "/") {
            return true;
        }
    }
}

// An extended attribute's value or a descriptor's list of names, whole.
// errno tells why not.
bool readAttribute(int nFile, const char* pName, std::vector<char>& value) {
    for (int nTry = 0; nTry < MAX_ATTRIBUTE_TRIES; ++nTry) {
        ssize_t nSize =
            pName != nullptr ? fgetxattr(nFile, pName, nullptr, 0) : flistxattr(nFile, nullptr, 0);
        if (nSize < 0) {
            return false;
        }
        value.resize(static_cast<size_t>(nSize));
        if (nSize == 0) {
            return true;
        }
        nSize = pName != nullptr ? fgetxattr(nFile, pName, value.data(), value.size())
                                 : flistxattr(nFile, value.data(), value.size());
        if (nSize >= 0) {
            value.resize(static_cast<size_t>(nSize));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
    return false;  // errno is ERANGE
}

// Every extended attribute of nFrom, POSIX ACLs included, set on nTo, as
// cp -p keeps them; an ACL that nTo took from its directory but nFrom lacks
// goes.  A file system without attributes has none to copy.
bool copyAttributes(int nFrom, int nTo) {
    std::vector<char> names;
    if (!readAttribute(nFrom, nullptr, names)) {
        return errno == ENOTSUP;
    }
    bool bAcl = false;
    std::vector<char> value;
    for (size_t nAt = 0; nAt < names.size();) {
        const char* pName = names.data() + nAt;
        const void* pEnd = memchr(pName, '\0', names.size() - nAt);
        if (pEnd == nullptr) {
            break;  // the kernel ends every name; a list without one ends here
        }
        nAt += strlen(pName) + 1;
        bAcl = bAcl || strcmp(pName, ACCESS_ACL) == 0;
        if (!readAttribute(nFrom, pName, value)) {
            // Gone since the list was made, or not the file system's to give.
            if (errno == ENODATA || errno == ENOTSUP) {
                continue;
            }
            return false;
        }
        if (fsetxattr(nTo, pName, value.data(), value.size(), 0) != 0) {
            return false;
        }
    }
    return bAcl || fremovexattr(nTo, ACCESS_ACL) == 0 || errno == ENODATA || errno == ENOTSUP;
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

// Reads what the replaced file carries besides its owner and mode.
bool copyAttributesAndFlags(const std::string& sFrom, int nTo) {
    int nFrom = open(sFrom.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (nFrom == -1) {
        return false;
    }
    bool bCopied = copyAttributes(nFrom, nTo) && copyFlags(nFrom, nTo);
    int nSavedErrno = errno;
    if (close(nFrom) != 0) {
        return false;
    }
    errno = nSavedErrno;
    return bCopied;
}

}  // namespace

bool isSafeToWrite(const char* pPath, UntrustedDirectory& why) {
    return checkPath(pPath, 0, why);
}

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
    bool bToldWaiting = false;
    for (int nTry = 0; nTry < MAX_LOCK_TRIES; ++nTry) {
        nDirectory = open(pDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (nDirectory == -1) {
            return;
        }
        int nResult;
        do {
            nResult = flock(nDirectory, LOCK_EX | LOCK_NB);
        } while (nResult != 0 && errno == EINTR);
        if (nResult != 0 && errno == EWOULDBLOCK) {
            if (!bToldWaiting) {
                // A hung installer shows why it hangs.
                errorLine("dravelin: waiting for another run to finish with %s", pDirectory);
                bToldWaiting = true;
            }
            do {
                nResult = flock(nDirectory, LOCK_EX);
            } while (nResult != 0 && errno == EINTR);
        }
        if (nResult != 0) {
            return;
        }
        // The directory may have been moved away and made anew while this
        // run waited: the lock must be on what the path names now.
        struct stat stLocked;
        struct stat stNamed;
        if (fstat(nDirectory, &stLocked) == 0 && stat(pDirectory, &stNamed) == 0 &&
            stLocked.st_dev == stNamed.st_dev && stLocked.st_ino == stNamed.st_ino) {
            bHeld = true;
            return;
        }
        close(nDirectory);  // releases the lock on the old directory
        nDirectory = -1;
    }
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
        errorLine("Error: dravelin could not remove the temporary file %s: %s", sTempPath.c_str(),
                  strerror(errno));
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
    const std::string sTemp = directoryOf(sTarget) + "/." + baseOf(sTarget) + TEMP_SUFFIX;
    // A regular file of this name was left by a killed run; anything else
    // is not the tool's to remove.  Should it stay, the exclusive create
    // below fails and says so.
    struct stat stStale;
    if (lstat(sTemp.c_str(), &stStale) == 0) {
        if (S_ISREG(stStale.st_mode)) {
            unlink(sTemp.c_str());
        }
    } else if (errno != ENOENT) {
        return fail(Step::Open);
    }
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
        fchmod(nFile, stTarget.st_mode & 07777) != 0 || !copyAttributesAndFlags(sTarget, nFile)) {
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
