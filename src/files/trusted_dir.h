// trusted_dir: whether root alone can change a directory, or a file that
// root runs or boots, as sshd's StrictModes asks of what it trusts.  Each
// rule sits next to the words of its refusal.
//
//   judgeTrust(owner, group, mode, acl entries) -> TrustVerdict   the rules, pure
//   checkTrustedDirectory(fd, path)   reads the directory, judges, says why it refuses
//   checkTrustedFile(dir, name, path) the same for an existing file in a directory
//
// Trusted means:
//   owned by root or the effective user;
//   not writable by others;
//   writable by its group only when the group is root;
//   with an access ACL, no named user or group but root, and no owning
//   group but root, can write through the mask.
#ifndef DRAVELIN_TRUSTED_DIR_H
#define DRAVELIN_TRUSTED_DIR_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "failure.h"

// One entry of an access ACL, as far as the rules look at it.
struct AclEntry {
    enum class Kind { OwningGroup, User, Group, Mask };
    Kind eKind;
    unsigned nId;  // the user or group of a named entry
    bool bWrites;  // the entry grants write
};

struct TrustVerdict {
    bool bOwner = false;  // owned by someone else
    bool bWrite = false;  // others can write, by the mode or an ACL
    bool bAcl = false;    // it is an ACL entry that lets them
    bool trusted() const { return !bOwner && !bWrite; }
};

// The owners trusted: root and the effective user.
bool isTrustedOwner(unsigned nId);

// A file's owner, group and mode as the refusals show them:
// "owner 1000, group 0, mode 0644".
std::string ownershipText(const struct stat& st);

// The rules.  pAcl: the access ACL's entries, nullptr where the file has
// none or its file system keeps none; the mode's group bits are then the
// owning group's, else the mask.
TrustVerdict judgeTrust(uid_t owner, gid_t group, mode_t mode, const std::vector<AclEntry>* pAcl);

// Judges the directory open as nDirectory (an O_PATH descriptor will do),
// reached as sPath.  On false, refusal says what is wrong and what would
// make it safe, or why it could not be looked at.
bool checkTrustedDirectory(int nDirectory, const std::string& sPath, Failure& refusal);

// Judges the regular file pName in nDirectory, reached as sPath, when there
// is one: a missing name, or one of another kind, is not this check's to
// refuse.  On false, refusal says why.
bool checkTrustedFile(int nDirectory, const char* pName, const std::string& sPath,
                      Failure& refusal);

#endif
