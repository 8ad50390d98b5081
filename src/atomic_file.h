// atomic_file: replaces a file whole, all relative to the directory that
// path_chase found, so that an installer never finds a half-written file.
//
//   open()     .<name>.dravelin-tmp created in the directory (O_EXCL,
//              O_NOFOLLOW); a replaced file's owner, group and mode
//   write()    write all, fsync, copy_attrs from the replaced file, close
//   replace()  renameat over the name; the directory is not synced, so
//              that the caller syncs it once for all it replaced there
//   commit()   the three steps above and the fsync of the directory
//   ~          a file never replaced is removed (unlinkat)
//
// The temporary name is fixed because the caller holds the run's lock: no
// other run uses it at the same time, and a regular file found there under
// it is stale.  Nothing else is ever removed.
#ifndef DRAVELIN_ATOMIC_FILE_H
#define DRAVELIN_ATOMIC_FILE_H

#include <sys/types.h>

#include <string>

class AtomicFile {
public:
    // The step that failed; None while nothing has.
    enum class Step { None, Open, Prepare, Write, Sync, Attributes, Close, Replace, SyncDirectory };

    // sName in the directory open as nDirectory (reached as sDirectory),
    // which outlives the object; sPath names the file in the error lines.
    AtomicFile(int nDirectory, const std::string& sDirectory, std::string sName, std::string sPath);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file.  Fails (Open) when the name holds
    // something other than a regular file or the file cannot be created,
    // and (Prepare) when it cannot take the replaced file's owner or mode.
    bool open(mode_t newMode);
    // Writes the whole text and makes it durable in the temporary file.
    bool write(const std::string& sText);
    // Puts the written file in place of the name.
    bool replace();
    // write, replace and the directory's sync: one file alone.
    bool commit(const std::string& sText);
    // Whether the file is in place.
    bool replaced() const { return bCommitted; }

    Step failedStep() const { return eFailed; }
    // The error line of the step that failed.
    const std::string& failure() const { return sFailure; }

private:
    bool fail(Step eStep);

    int nDirectory;
    std::string sName;
    std::string sPath;
    std::string sTempName;
    std::string sTempPath;  // for the error lines
    int nFile = -1;
    int nOld = -1;  // the replaced file, read-only, while there is one
    bool bCreated = false;
    bool bWritten = false;
    bool bCommitted = false;
    Step eFailed = Step::None;
    std::string sFailure;
};

#endif
