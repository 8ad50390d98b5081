#include "dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "all_io.h"
#include "trusted_dir.h"

namespace {

// A directory replaced while a run waited for its lock is locked again; one
// replaced over and over is given up on, and the run fails.
const int MAX_LOCK_TRIES = 8;

// Only root may open the lock file: whoever can open it can hold it.
const mode_t LOCK_MODE = 0600;

}  // namespace

namespace {

// What lies at the lock's name, as its refusal words it.
const char* kindOf(mode_t mode) {
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "no regular file";
}

Failure lockFailure(const std::string& sLockPath, int nError) {
    return failureOf("could not take the lock " + sLockPath, sLockPath, nError);
}

// What lies at the lock's name, or the lock file, is no lock only root
// holds: it goes, and the next run makes one.
Failure unsafeLock(const std::string& sLockPath, const std::string& sWhat, const char* pOption) {
    Failure failure = failureOf("the lock file " + sLockPath + " is not safe to use", sLockPath, 0);
    failure.sDetail = sWhat;
    failure.sRemedy = "to make it safe: rm " + std::string(pOption) + sLockPath;
    return failure;
}

}  // namespace

// The lock file that is there, or one made now, with no link followed.
int DirectoryLock::openLockFile(const std::string& sLockPath) {
    const int nDirectory = found.directory.get();
    const int nFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int nFile = openat(nDirectory, LOCK_NAME, nFlags);
    if (nFile == -1 && errno == ENOENT) {
        nFile = openat(nDirectory, LOCK_NAME, nFlags | O_CREAT | O_EXCL, LOCK_MODE);
        // Made here, it has the lock's mode whatever the umask.
        if (nFile != -1 && fchmod(nFile, LOCK_MODE) != 0) {
            failure = lockFailure(sLockPath, errno);
            closeAfter(nFile, false);
            return -1;
        }
    }
    if (nFile != -1) {
        return nFile;
    }
    const int nOpenError = errno;
    struct stat st;
    if (fstatat(nDirectory, LOCK_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        failure = unsafeLock(sLockPath, std::string("it is ") + kindOf(st.st_mode),
                             S_ISDIR(st.st_mode) ? "-r " : "");
    } else {
        failure = lockFailure(sLockPath, nOpenError);
    }
    return -1;
}

DirectoryLock::DirectoryLock(const char* pDirectory, const std::function<void()>& sayWaiting)
    : pDirectory(pDirectory) {
    bool bToldWaiting = false;
    for (int nTry = 0; nTry < MAX_LOCK_TRIES; ++nTry) {
        found = ChasedPath{};
        switch (chaseDirectory(pDirectory, found, failure)) {
            case Chase::Refused:
            case Chase::Missing:
                return;
            case Chase::Found:
                break;
        }
        const std::string sLockPath = joinPath(found.sDirectory, LOCK_NAME);
        nLock = openLockFile(sLockPath);
        if (nLock == -1) {
            return;
        }
        // Whoever can open or replace the lock file can hold the lock, or
        // make every run go on without one.
        struct stat st;
        if (fstat(nLock, &st) != 0) {
            failure = lockFailure(sLockPath, errno);
            unlock();
            return;
        }
        // Stricter than a trusted file: nobody but root may even read it.
        if (!S_ISREG(st.st_mode) || !isTrustedOwner(st.st_uid) ||
            (st.st_mode & 07777) != LOCK_MODE) {
            const std::string sWhat = S_ISREG(st.st_mode)
                                          ? ownershipText(st)
                                          : std::string("it is ") + kindOf(st.st_mode);
            failure = unsafeLock(sLockPath, sWhat, "");
            unlock();
            return;
        }
        int nResult = retryOnInterrupt([&] { return flock(nLock, LOCK_EX | LOCK_NB); });
        if (nResult != 0 && errno == EWOULDBLOCK) {
            if (!bToldWaiting && sayWaiting) {
                sayWaiting();
            }
            bToldWaiting = true;
            nResult = retryOnInterrupt([&] { return flock(nLock, LOCK_EX); });
        }
        if (nResult != 0) {
            // A file system without locks: two runs there could mix their outputs.
            failure = lockFailure(sLockPath, errno);
            unlock();
            return;
        }
        // The directory may have been moved away and made anew while this
        // run waited: the lock must be in what the path names now.
        if (stillNamed()) {
            return;
        }
        unlock();
    }
    found = ChasedPath{};
    failure = failureOf(std::string("could not take the lock in ") + pDirectory, pDirectory, 0);
    if (nCheckError != 0) {
        failure.sDetail = "could not check that it is still the directory locked";
        failure.nErrno = nCheckError;
    } else {
        failure.sDetail =
            "it was replaced " + std::to_string(MAX_LOCK_TRIES) + " times while the run waited";
        bGaveUp = true;
    }
}

DirectoryLock::~DirectoryLock() {
    unlock();
}

void DirectoryLock::unlock() {
    if (nLock != -1) {
        close(nLock);  // releases the lock; nothing was written through it
        nLock = -1;
    }
}

bool DirectoryLock::stillNamed() const {
    nCheckError = 0;
    if (found.directory.get() == -1) {
        return true;
    }
    // statx is the one call that looks the name up again, apart from the
    // walk's own: a test can fail it alone.
    struct stat stFound;
    struct statx stNamed;
    if (fstat(found.directory.get(), &stFound) != 0 ||
        statx(AT_FDCWD, pDirectory, 0, STATX_INO, &stNamed) != 0) {
        nCheckError = errno;
        return false;
    }
    return major(stFound.st_dev) == stNamed.stx_dev_major &&
           minor(stFound.st_dev) == stNamed.stx_dev_minor && stFound.st_ino == stNamed.stx_ino;
}
