#include "dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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
            char pLine[512];
            snprintf(pLine, sizeof pLine,
                     "Error: dravelin the lock file %s is not safe to use: owner %u, group %u, "
                     "mode %04o; to make it safe: chown root %s, chmod 0600 %s",
                     sLockPath.c_str(), static_cast<unsigned>(st.st_uid),
                     static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777),
                     sLockPath.c_str(), sLockPath.c_str());
            sRefusal = pLine;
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
    if (found.directory.get() == -1) {
        return true;
    }
    struct stat stFound;
    struct stat stNamed;
    return fstat(found.directory.get(), &stFound) == 0 && stat(pDirectory, &stNamed) == 0 &&
           sameFile(stFound, stNamed);
}
