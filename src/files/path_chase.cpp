#include "path_chase.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "trusted_dir.h"

namespace {

// The kernel's own limit on symlinks followed in one lookup: a chain of 40
// leads to its file, one of 41 is a loop.
const int MAX_SYMLINKS = 40;

// The names of sPath, last first, so that the next one is at the back.
void pushNames(const std::string& sPath, std::vector<std::string>& names) {
    size_t nEnd = sPath.size();
    while (nEnd > 0) {
        const size_t nSlash = sPath.rfind('/', nEnd - 1);
        const size_t nStart = nSlash == std::string::npos ? 0 : nSlash + 1;
        if (nEnd > nStart) {
            names.push_back(sPath.substr(nStart, nEnd - nStart));
        }
        if (nSlash == std::string::npos) {
            break;
        }
        nEnd = nSlash;
    }
}

std::string joined(const std::vector<std::string>& parts) {
    std::string sPath = "/";
    for (const std::string& sPart : parts) {
        sPath = joinPath(sPath, sPart);
    }
    return sPath;
}

// The walk: where it is, the path that led there, and what is left.
class Walk {
public:
    // sPath names the path in the error lines.
    Walk(std::string sPath, Failure& refusal) : sPath(std::move(sPath)), refusal(refusal) {}

    bool startAt(int nStart, const std::string& sStart) {
        const int nCopy = fcntl(nStart, F_DUPFD_CLOEXEC, 0);
        if (nCopy == -1) {
            return lookupFailed("directory", sStart);
        }
        current = DirectoryHandle(nCopy);
        parts.clear();
        pushNames(sStart, parts);
        std::reverse(parts.begin(), parts.end());
        return true;
    }

    // Back to /, checked again: an absolute link may lead anywhere.  The
    // process's own root is asked for by /proc/self/root first: "/" is the
    // one name that an emulator's library prefix (qemu-user -L) redirects.
    bool startAtRoot() {
        current = DirectoryHandle(open(PROCESS_ROOT, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (current.get() == -1) {
            current = DirectoryHandle(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        parts.clear();
        if (current.get() == -1) {
            return lookupFailed("directory", "/");
        }
        return checkTrustedDirectory(current.get(), "/", refusal);
    }

    Chase run(const std::string& sRest, bool bEnterLast, ChasedPath& found) {
        std::vector<std::string> names;
        pushNames(sRest, names);
        int nLinks = 0;
        while (!names.empty()) {
            const std::string sName = names.back();
            const bool bLast = names.size() == 1;
            names.pop_back();
            if (sName == ".") {
                continue;
            }
            const std::string sNext = childPath(sName);
            DirectoryHandle next(
                openat(current.get(), sName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() == -1) {
                if (errno == ENOENT && bLast && !bEnterLast) {
                    return handBack(sName, found);  // a new file
                }
                if (errno == ENOENT) {
                    return Chase::Missing;
                }
                lookupFailed("directory", sNext);
                return Chase::Refused;
            }
            struct stat st;
            if (fstat(next.get(), &st) != 0) {
                lookupFailed("directory", sNext);
                return Chase::Refused;
            }
            if (S_ISLNK(st.st_mode)) {
                std::string sTarget;
                if (++nLinks > MAX_SYMLINKS) {
                    errno = ELOOP;
                    linksFailed();
                    return Chase::Refused;
                }
                if (!readLink(next.get(), sTarget)) {
                    linksFailed();
                    return Chase::Refused;
                }
                pushNames(sTarget, names);
                if (sTarget[0] == '/' && !startAtRoot()) {
                    return Chase::Refused;
                }
                continue;
            }
            if (bLast && !bEnterLast) {
                return handBack(sName, found);
            }
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return Chase::Missing;
            }
            if (!checkTrustedDirectory(next.get(), sNext, refusal)) {
                return Chase::Refused;
            }
            current = std::move(next);
            if (sName == "..") {
                if (!parts.empty()) {
                    parts.pop_back();
                }
            } else {
                parts.push_back(sName);
            }
        }
        return handBack("", found);
    }

private:
    std::string childPath(const std::string& sName) const { return joinPath(joined(parts), sName); }

    // The link open as nLink (O_PATH), whole; an empty one leads nowhere.
    static bool readLink(int nLink, std::string& sTarget) {
        char pLink[PATH_MAX];
        const ssize_t nLength = readlinkat(nLink, "", pLink, sizeof pLink);
        if (nLength < 0) {
            return false;
        }
        if (static_cast<size_t>(nLength) == sizeof pLink) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (nLength == 0) {
            errno = ENOENT;
            return false;
        }
        sTarget.assign(pLink, static_cast<size_t>(nLength));
        return true;
    }

    // The walk ends in the current directory, opened for reading so that
    // it can be synced.
    Chase handBack(const std::string& sName, ChasedPath& found) {
        DirectoryHandle directory(openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.get() == -1) {
            lookupFailed("directory", joined(parts));
            return Chase::Refused;
        }
        found.directory = std::move(directory);
        found.sDirectory = joined(parts);
        found.sName = sName;
        return Chase::Found;
    }

    bool lookupFailed(const char* pWhat, const std::string& sWhere) {
        refusal =
            failureOf(std::string("could not check the ") + pWhat + " " + sWhere, sWhere, errno);
        return false;
    }

    bool linksFailed() {
        refusal = failureOf("could not follow the links of " + sPath, sPath, errno);
        return false;
    }

    std::string sPath;
    Failure& refusal;
    DirectoryHandle current;
    std::vector<std::string> parts;
};

}  // namespace

DirectoryHandle::~DirectoryHandle() {
    if (nFile != -1) {
        close(nFile);  // read-only: nothing was written through it
    }
}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
    if (this != &other) {
        if (nFile != -1) {
            close(nFile);  // read-only: nothing was written through it
        }
        nFile = other.release();
    }
    return *this;
}

int DirectoryHandle::release() {
    const int nReleased = nFile;
    nFile = -1;
    return nReleased;
}

Chase chasePath(const char* pPath, ChasedPath& found, Failure& refusal) {
    Walk walk(pPath, refusal);
    if (!walk.startAtRoot()) {
        return Chase::Refused;
    }
    return walk.run(pPath, false, found);
}

Chase chasePathAt(int nStart, const std::string& sStart, const char* pPath, ChasedPath& found,
                  Failure& refusal) {
    Walk walk(pPath[0] == '/' ? std::string(pPath) : joinPath(sStart, pPath), refusal);
    if (pPath[0] == '/' ? !walk.startAtRoot() : !walk.startAt(nStart, sStart)) {
        return Chase::Refused;
    }
    return walk.run(pPath, false, found);
}

Chase chaseDirectory(const char* pPath, ChasedPath& found, Failure& refusal) {
    Walk walk(pPath, refusal);
    if (!walk.startAtRoot()) {
        return Chase::Refused;
    }
    return walk.run(pPath, true, found);
}

bool isTrustedPath(const char* pPath, Failure& refusal) {
    ChasedPath found;
    switch (chasePath(pPath, found, refusal)) {
        case Chase::Refused:
            return false;
        case Chase::Missing:
            return true;
        case Chase::Found:
            break;
    }
    return checkTrustedFile(found.directory.get(), found.sName.c_str(), found.path(), refusal);
}
