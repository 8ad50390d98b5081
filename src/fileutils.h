// fileutils: how dravelin opens the files it reads and replaces the files it
// writes, so that an installer never finds a half-written file and the run
// never blocks on, or writes into, something that is not a regular file.
#ifndef DRAVELIN_FILEUTILS_H
#define DRAVELIN_FILEUTILS_H

#include <sys/types.h>

#include <string>

// Opens pPath with nFlags (O_RDONLY or O_RDWR) only when it names a regular
// file, a symlink to one included: a FIFO or a device is never opened, so
// nothing blocks or reads forever.  Returns the descriptor, or -1 with errno
// set (EINVAL for a file of another kind).
int openRegularFile(const char* pPath, int nFlags);

// Why writing a path is not safe: the directory that someone other than
// root (the effective user) could change, or what could not be looked at.
struct UntrustedDirectory {
    std::string sPath;    // the directory, or the path whose links could not be followed
    int nError = 0;       // 0: the directory was seen and refused; else why it could not be seen
    bool bLinks = false;  // sPath's links could not be followed
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;    // permission bits
    bool bAcl = false;  // its group may write, and an ACL names others who may too
};

// Whether writing pPath, its symlinks followed, lands only in directories
// that root alone can change: every directory of its chain of links and of
// the file it leads to, and each of their parents up to /.  Each must be
// owned by root or the effective user, not writable by others, and writable
// by its group only when the group is root and no ACL widens it.  A missing
// directory is judged by the nearest one that exists, which decides who can
// make it.  On false, why says which directory failed and how.
bool isSafeToWrite(const char* pPath, UntrustedDirectory& why);

// An exclusive lock on a directory, held from construction to destruction.
// A second holder waits, and says once on standard error that it waits.
// Once granted, the lock is checked to be on what the path names still: a
// directory moved away and made anew is locked again.  Where the directory
// cannot be opened or its file system refuses locks, there is no lock and
// the run goes on without one.
class DirectoryLock {
public:
    explicit DirectoryLock(const char* pDirectory);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool held() const { return bHeld; }

private:
    int nDirectory = -1;
    bool bHeld = false;
};

// Replaces a file whole.  The text is written to ".<name>.dravelin-tmp"
// beside the file that the path names (symlinks followed), synced, given
// that file's owner, group, mode, extended attributes (ACLs included) and
// harmless inode flags, and renamed over it; then the directory is synced.
// The name is fixed because the caller holds the lock of the directory: no
// other run uses it at the same time, and a regular file found there under
// it is stale.  Nothing else is ever removed.
// A file that was never committed is removed when the object goes.
class AtomicFile {
public:
    // The step that failed; errorNumber() tells why.
    enum class Step { None, Open, Prepare, Write, Sync, Close, Replace, SyncDirectory };

    explicit AtomicFile(std::string sPath) : sPath(std::move(sPath)) {}
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file.  Fails (Open) when the path names
    // something other than a regular file or the file cannot be created, and
    // (Prepare) when it cannot take the replaced file's owner, mode,
    // attributes or flags.
    bool open(mode_t newMode);
    // Writes the whole text and puts the file in place.
    bool commit(const std::string& sText);

    Step failedStep() const { return eFailed; }
    int errorNumber() const { return nError; }
    const std::string& temporaryPath() const { return sTempPath; }

private:
    bool fail(Step eStep);

    std::string sPath;
    std::string sTarget;  // sPath with its symlinks followed
    std::string sTempPath;
    int nFile = -1;
    bool bCommitted = false;
    Step eFailed = Step::None;
    int nError = 0;
};

#endif
