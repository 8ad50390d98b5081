#include "scratch.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

std::runtime_error systemError(const std::string& sWhat) {
    return std::runtime_error(sWhat + ": " + strerror(errno));
}

int removeEntry(const char* pPath, const struct stat*, int, struct FTW*) {
    return remove(pPath);
}

}  // namespace

// /tmp, not TMPDIR: a sandbox is bound over /root and /dev in its runs and
// must lie elsewhere, on a file system that runs programs.
ScratchDirectory::ScratchDirectory() : ScratchDirectory("/tmp") {}

ScratchDirectory::ScratchDirectory(const std::string& sParent) {
    std::string sTemplate = sParent + "/dravelin-test-XXXXXX";
    if (mkdtemp(sTemplate.data()) == nullptr) {
        throw systemError("mkdtemp in " + sParent);
    }
    sPath = sTemplate;
}

ScratchDirectory::~ScratchDirectory() {
    // Depth first, links not followed: only what lies inside goes.
    nftw(sPath.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void writeWholeFile(const std::string& sPath, const std::string& sBytes, mode_t mode) {
    int nFile = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (nFile == -1) {
        throw systemError("cannot create " + sPath);
    }
    size_t nDone = 0;
    while (nDone < sBytes.size()) {
        ssize_t nCount = write(nFile, sBytes.data() + nDone, sBytes.size() - nDone);
        if (nCount <= 0) {
            close(nFile);
            throw systemError("cannot write " + sPath);
        }
        nDone += static_cast<size_t>(nCount);
    }
    if (fchmod(nFile, mode) != 0 || close(nFile) != 0) {
        throw systemError("cannot finish " + sPath);
    }
}

std::string ScratchDirectory::writeFile(const std::string& sName, const std::string& sBytes,
                                        mode_t mode) const {
    const std::string sFile = pathOf(sName);
    writeWholeFile(sFile, sBytes, mode);
    return sFile;
}
