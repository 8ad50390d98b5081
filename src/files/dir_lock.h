// dir_lock: the run's lock on its output directory, that only root can
// take, and the directory it was taken in.
//
//   /root/tovrel                 chased and checked (path_chase) first
//   /root/tovrel/.dravelin.lock  a regular file of root's, mode 0600, made
//                                once, never removed; flock(LOCK_EX) on it,
//                                the wait told once; anything else there,
//                                or a lock not taken, refuses the run
//   granted                      the path still names the directory locked
//                                in, else all again (at most 8 times)
//   stillNamed()                 the same question once more, at the end
//
// flock needs only a descriptor: a lock on the directory itself could be
// held by anyone who can open it, and make every run wait.
#ifndef DRAVELIN_DIR_LOCK_H
#define DRAVELIN_DIR_LOCK_H

#include <functional>
#include <string>

#include "failure.h"
#include "path_chase.h"
#include "paths.h"

class DirectoryLock {
public:
    // Locks pDirectory, held from construction to destruction.  A second
    // holder waits.  Where the directory is missing there is nothing to
    // lock.  A lock file that is not safe, or a lock that cannot be taken,
    // is refused: the run goes on nowhere without its lock.  sayWaiting is
    // called once where the lock must be waited for, so that a hung
    // installer shows why it hangs.
    explicit DirectoryLock(const char* pDirectory, const std::function<void()>& sayWaiting = {});
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool held() const { return nLock != -1; }
    // The directory is not safe to lock or write in: refusal() says why.
    bool refused() const { return failure.failed(); }
    const Failure& refusal() const { return failure; }
    // The refusal is that the directory was replaced on every try: a
    // later run may find it still.
    bool gaveUp() const { return bGaveUp; }
    // The directory found (locked, where held()), or -1 where it is missing.
    int directory() const { return found.directory.get(); }
    const std::string& directoryPath() const { return found.sDirectory; }
    // Whether the path still names the directory found.  A directory that
    // was missing has nothing to compare.  False too where the path could
    // not be looked at: checkError() then says why.
    bool stillNamed() const;
    int checkError() const { return nCheckError; }

private:
    int openLockFile(const std::string& sLockPath);
    void unlock();

    const char* pDirectory;
    ChasedPath found;
    int nLock = -1;
    Failure failure;
    bool bGaveUp = false;
    mutable int nCheckError = 0;
};

#endif
