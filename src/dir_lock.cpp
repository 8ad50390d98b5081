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
#include "streams.h"

namespace {

// A directory replaced while a run waited for its lock is locked again; one
// replaced over and over is given up on, and the run goes on without a lock.
const int MAX_LOCK_TRIES = 8;

// Only root may open the lock file: whoever can open it can hold it.
const mode_t LOCK_MODE = 0600;

}  // namespace

DirectoryLock::DirectoryLock(const char* pDirectory) : pDirectory(pDirectory) {
    bool bToldWaiting = false;
    for (int nTry = 0; nTry < MAX_LOCK_TRIES; ++nTry) {
        found = ChasedPath{};
        switch (chaseDirectory(pDirectory, found, sRefusal)) {
            case Chase::Refused:
            case Chase::Missing:
                return;
            case Chase::Found:
                break;
        }
        nLock =
            openat(found.directory.get(), LOCK_FILE_NAME,
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, LOCK_MODE);
        if (nLock == -1) {
            return;  // a read-only directory, say: the outputs fail there in their turn
        }
        struct stat st;
        if (fstat(nLock, &st) != 0) {
            unlock();
            return;
        }
        const std::string sLockPath = found.path() + LOCK_FILE_NAME;
        if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
            (st.st_mode & 077) != 0) {
            char pMode[8];
            snprintf(pMode, sizeof pMode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            sRefusal = "Error: dravelin the lock file " + sLockPath +
                       " is not safe to use: owner " + std::to_string(st.st_uid) + ", group " +
                       std::to_string(st.st_gid) + ", mode " + pMode +
                       "; to make it safe: chown root ";
            sRefusal += sLockPath;
            sRefusal += ", chmod 0600 ";
            sRefusal += sLockPath;
            unlock();
            return;
        }
        int nResult = retryOnInterrupt([&] { return flock(nLock, LOCK_EX | LOCK_NB); });
        if (nResult != 0 && errno == EWOULDBLOCK) {
            if (!bToldWaiting) {
                // A hung installer shows why it hangs.
                errorLine("dravelin: waiting for another run to finish with %s", pDirectory);
                bToldWaiting = true;
            }
            nResult = retryOnInterrupt([&] { return flock(nLock, LOCK_EX); });
        }
        if (nResult != 0) {
            unlock();  // no locks here: the run goes on without one
            return;
        }
        // The directory may have been moved away and made anew while this
        // run waited: the lock must be in what the path names now.
        if (stillNamed()) {
            return;
        }
        unlock();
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
