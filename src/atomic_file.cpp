#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "all_io.h"
#include "copy_attrs.h"
#include "streams.h"

namespace {

// The temporary file's name ends so, which no other program's does: only a
// file of that name is ever taken for one that a killed run left.
const char* const TEMP_SUFFIX = ".dravelin-tmp";

}  // namespace

AtomicFile::AtomicFile(int nDirectory, const std::string& sDirectory, std::string sName,
                       std::string sPath)
    : nDirectory(nDirectory),
      sName(std::move(sName)),
      sPath(std::move(sPath)),
      sTempName("." + this->sName + TEMP_SUFFIX),
      sTempPath((sDirectory == "/" ? "" : sDirectory) + "/" + sTempName) {}

AtomicFile::~AtomicFile() {
    // Read-only, or never committed: nothing that a close could lose.
    if (nOld != -1) {
        close(nOld);
    }
    if (nFile != -1) {
        close(nFile);
    }
    if (bCreated && !bCommitted && unlinkat(nDirectory, sTempName.c_str(), 0) != 0 &&
        errno != ENOENT) {
        errorLine("Error: dravelin could not remove the temporary file %s: %s", sTempPath.c_str(),
                  strerror(errno));
    }
}

bool AtomicFile::fail(Step eStep) {
    eFailed = eStep;
    const char* pReason = strerror(errno);
    switch (eStep) {
        case Step::None:
        case Step::Open:
            sFailure = "Error: dravelin could not open the output file " + sPath;
            break;
        case Step::Prepare:
            sFailure = "Error: dravelin could not open the output file " + sPath + ": " + pReason;
            break;
        case Step::Write:
            sFailure = "Error: dravelin could not write the output file " + sPath + ": " + pReason;
            break;
        case Step::Sync:
            sFailure = "Error: dravelin could not sync the output file " + sPath + ": " + pReason;
            break;
        case Step::Attributes:
            break;  // copy_attrs words its own
        case Step::Close:
            sFailure = "Error: dravelin could not close the output file " + sPath + ": " + pReason;
            break;
        case Step::Replace:
            sFailure =
                "Error: dravelin could not replace the output file " + sPath + ": " + pReason;
            break;
        case Step::SyncDirectory:
            sFailure = "Error: dravelin could not sync the directory of " + sPath + ": " + pReason;
            break;
    }
    return false;
}

bool AtomicFile::open(mode_t newMode) {
    nOld = openRegularFile(nDirectory, sName.c_str(), O_RDONLY | O_NOFOLLOW);
    if (nOld == -1 && errno != ENOENT) {
        return fail(Step::Open);
    }
    // A regular file of this name was left by a killed run; anything else
    // is not the tool's to remove.  Should it stay, the exclusive create
    // below fails and says so.
    struct stat stStale;
    if (fstatat(nDirectory, sTempName.c_str(), &stStale, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(stStale.st_mode)) {
            unlinkat(nDirectory, sTempName.c_str(), 0);
        }
    } else if (errno != ENOENT) {
        return fail(Step::Open);
    }
    nFile = openat(nDirectory, sTempName.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, newMode);
    if (nFile == -1) {
        return fail(Step::Open);
    }
    bCreated = true;
    if (nOld == -1) {
        return true;
    }
    // The replaced file keeps its owner, group and mode, as a file rewritten
    // in place would.  The owner goes first: changing it clears set-id bits.
    struct stat stOld;
    struct stat stNew;
    if (fstat(nOld, &stOld) != 0 || fstat(nFile, &stNew) != 0 ||
        ((stNew.st_uid != stOld.st_uid || stNew.st_gid != stOld.st_gid) &&
         fchown(nFile, stOld.st_uid, stOld.st_gid) != 0) ||
        fchmod(nFile, stOld.st_mode & 07777) != 0) {
        return fail(Step::Prepare);
    }
    return true;
}

bool AtomicFile::write(const std::string& sText) {
    if (!writeAll(nFile, sText.data(), sText.size())) {
        return fail(Step::Write);
    }
    if (fsync(nFile) != 0) {
        return fail(Step::Sync);
    }
    // After the content: writing would clear a capability copied before it.
    if (nOld != -1) {
        const bool bCopied = copyAttributes(nOld, sPath, nFile, sTempPath, sFailure);
        const int nOldFile = nOld;
        nOld = -1;
        if (!closeAfter(nOldFile, bCopied)) {
            if (bCopied) {
                return fail(Step::Close);
            }
            eFailed = Step::Attributes;
            return false;
        }
    }
    const int nClosed = close(nFile);
    nFile = -1;
    if (nClosed != 0) {
        return fail(Step::Close);
    }
    bWritten = true;
    return true;
}

bool AtomicFile::replace() {
    if (!bWritten) {
        errno = EINVAL;  // nothing whole to put in place
        return fail(Step::Replace);
    }
    if (renameat(nDirectory, sTempName.c_str(), nDirectory, sName.c_str()) != 0) {
        return fail(Step::Replace);
    }
    bCommitted = true;
    return true;
}

bool AtomicFile::commit(const std::string& sText) {
    if (!write(sText) || !replace()) {
        return false;
    }
    if (!syncDirectory(nDirectory)) {
        return fail(Step::SyncDirectory);
    }
    return true;
}
