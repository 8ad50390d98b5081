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

// An exclusive lock on a directory, held from construction to destruction.
// A second holder waits.  Where the directory cannot be opened or its file
// system refuses locks, there is no lock and the run goes on without one.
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

// Replaces a file whole.  The text is written to ".<name>.tmp" beside the
// file that the path names (symlinks followed), synced, given that file's
// owner, group and mode, and renamed over it; then the directory is synced.
// The name is fixed because the caller holds the lock of the directory: no
// other run uses it at the same time, and one found there is stale.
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
    // (Prepare) when it cannot take the replaced file's owner or mode.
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
