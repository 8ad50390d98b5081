// path_chase: resolves a path once, component by component from /, and
// hands back what it found as a descriptor, so that every later step works
// through it and nothing is looked up by name again.
//
//   "/root/tovrel/sfdisk.sh"
//     /           openat(O_PATH|O_NOFOLLOW), checked by trusted_dir
//     root        checked
//     tovrel      a link: readlinkat, its target walked in its place
//                 (an absolute one from / again), at most 40 links
//     ...         every directory entered checked, those holding links too
//     sfdisk.sh   the last name: a link is followed, anything else is
//                 handed back, with its directory open, as ChasedPath
//
// A directory on the way that is missing, or a name on the way that is no
// directory, makes the path Missing: what it names cannot be created.  A
// directory that another user could change, or a step that cannot be
// looked at, makes it Refused, with the failure that says why.
#ifndef DRAVELIN_PATH_CHASE_H
#define DRAVELIN_PATH_CHASE_H

#include <string>

#include "failure.h"
#include "paths.h"

// An open directory descriptor that closes when the object goes.
class DirectoryHandle {
public:
    DirectoryHandle() = default;
    explicit DirectoryHandle(int nFile) : nFile(nFile) {}
    ~DirectoryHandle();
    DirectoryHandle(DirectoryHandle&& other) noexcept : nFile(other.release()) {}
    DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;

    int get() const { return nFile; }
    int release();

private:
    int nFile = -1;
};

// Where a path leads: its last name in a directory that root alone can
// change.  The directory is open for reading, so that it can be synced.
struct ChasedPath {
    DirectoryHandle directory;
    std::string sDirectory;  // the directory's path as the walk reached it
    std::string sName;       // the last name; a file of that name may or may not exist
    std::string path() const { return joinPath(sDirectory, sName); }
};

enum class Chase { Found, Missing, Refused };

// Walks pPath, an absolute path, as above.  On Refused, refusal says why.
Chase chasePath(const char* pPath, ChasedPath& found, Failure& refusal);

// As chasePath, from the directory nStart (already trusted, reached as
// sStart) for a relative pPath; an absolute link target still goes back
// to /.
Chase chasePathAt(int nStart, const std::string& sStart, const char* pPath, ChasedPath& found,
                  Failure& refusal);

// The directory that pPath names, itself entered and checked: on Found,
// directory is that directory, sDirectory its path as reached, and sName
// empty.  A name that is no directory makes it Missing.
Chase chaseDirectory(const char* pPath, ChasedPath& found, Failure& refusal);

// For any program that writes as root: whether writing pPath lands only
// where root alone decides, the file itself included where it exists.  A
// missing directory is judged by the directories up to it, which decide
// who can make it.  On false, refusal says why, and what would make it
// safe.
bool isTrustedPath(const char* pPath, Failure& refusal);

#endif
