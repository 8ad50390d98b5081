#include "trusted_dir.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "all_io.h"

bool isTrustedOwner(unsigned nId) {
    return nId == 0 || nId == geteuid();
}

std::string ownershipText(const struct stat& st) {
    char pMode[8];
    snprintf(pMode, sizeof pMode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "owner " + std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) +
           ", mode " + pMode;
}

namespace {

// The access ACL's entries, read through nReadable; false with errno set.
// A file system without ACLs leaves bHas false.
bool readAcl(int nReadable, std::vector<AclEntry>& entries, bool& bHas) {
    bHas = false;
    acl_t acl = acl_get_fd(nReadable);
    if (acl == nullptr) {
        return errno == ENOTSUP;
    }
    bHas = true;
    bool bRead = true;
    acl_entry_t entry;
    for (int nWhich = ACL_FIRST_ENTRY;; nWhich = ACL_NEXT_ENTRY) {
        const int nGot = acl_get_entry(acl, nWhich, &entry);
        if (nGot <= 0) {
            bRead = nGot == 0;
            break;
        }
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) {
            bRead = false;
            break;
        }
        AclEntry item{AclEntry::Kind::OwningGroup, 0, acl_get_perm(permissions, ACL_WRITE) == 1};
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void* pId = acl_get_qualifier(entry);
            if (pId == nullptr) {
                bRead = false;
                break;
            }
            item.eKind = tag == ACL_USER ? AclEntry::Kind::User : AclEntry::Kind::Group;
            item.nId = tag == ACL_USER ? *static_cast<uid_t*>(pId) : *static_cast<gid_t*>(pId);
            acl_free(pId);
        } else if (tag == ACL_MASK) {
            item.eKind = AclEntry::Kind::Mask;
        } else if (tag != ACL_GROUP_OBJ) {
            continue;  // the owner's entry and others' are the mode's own bits
        }
        entries.push_back(item);
    }
    const int nSaved = errno;
    acl_free(acl);
    errno = nSaved;
    return bRead;
}

// What would make it safe, as a command for each fault.
std::string remedy(const TrustVerdict& verdict, const std::string& sPath) {
    std::string sFix;
    if (verdict.bOwner) {
        sFix = "chown root " + sPath;
    }
    if (verdict.bWrite) {
        // On a file with an ACL, chmod g-w takes write out of the mask.
        sFix += (sFix.empty() ? "" : ", ") + std::string("chmod go-w ") + sPath;
    }
    return sFix;
}

Failure refusalOf(bool bDirectory, const std::string& sPath, const struct stat& st,
                  const TrustVerdict& verdict) {
    Failure refusal;
    refusal.sStep = bDirectory ? "the directory " + sPath + " is not safe to write in"
                               : "the file " + sPath + " is not safe to use";
    refusal.sPath = sPath;
    refusal.sDetail = ownershipText(st) + (verdict.bAcl ? ", an ACL that lets others write" : "");
    refusal.sRemedy = "to make it safe: " + remedy(verdict, sPath);
    return refusal;
}

Failure lookupFailure(bool bDirectory, const std::string& sPath) {
    return failureOf(
        std::string("could not check the ") + (bDirectory ? "directory " : "file ") + sPath, sPath,
        errno);
}

// Judges st; the descriptor that openReadable() gives when the ACL must be
// read (-1 with errno set where it cannot) is closed here.
bool judge(bool bDirectory, const struct stat& st, const std::string& sPath,
           const std::function<int()>& openReadable, Failure& refusal) {
    std::vector<AclEntry> entries;
    bool bAcl = false;
    // Without group write no entry under the mask writes: the ACL need not
    // be read.
    if ((st.st_mode & S_IWGRP) != 0) {
        const int nReadable = openReadable();
        if (nReadable == -1) {
            refusal = lookupFailure(bDirectory, sPath);
            return false;
        }
        const bool bRead = readAcl(nReadable, entries, bAcl);
        if (!closeAfter(nReadable, bRead)) {
            refusal = lookupFailure(bDirectory, sPath);
            return false;
        }
    }
    const TrustVerdict verdict =
        judgeTrust(st.st_uid, st.st_gid, st.st_mode, bAcl ? &entries : nullptr);
    if (verdict.trusted()) {
        return true;
    }
    refusal = refusalOf(bDirectory, sPath, st, verdict);
    return false;
}

}  // namespace

TrustVerdict judgeTrust(uid_t owner, gid_t group, mode_t mode, const std::vector<AclEntry>* pAcl) {
    TrustVerdict verdict;
    verdict.bOwner = !isTrustedOwner(owner);
    // Others' write bit is never under the mask.
    verdict.bWrite = (mode & S_IWOTH) != 0;
    if ((mode & S_IWGRP) == 0) {
        return verdict;  // no group, named or owning, writes past the mask
    }
    if (pAcl == nullptr) {
        verdict.bWrite = verdict.bWrite || group != 0;
        return verdict;
    }
    for (const AclEntry& entry : *pAcl) {
        bool bOther = false;
        switch (entry.eKind) {
            case AclEntry::Kind::OwningGroup:
                bOther = group != 0;
                break;
            case AclEntry::Kind::User:
                bOther = !isTrustedOwner(entry.nId);
                verdict.bAcl = verdict.bAcl || (bOther && entry.bWrites);
                break;
            case AclEntry::Kind::Group:
                bOther = entry.nId != 0;
                verdict.bAcl = verdict.bAcl || (bOther && entry.bWrites);
                break;
            case AclEntry::Kind::Mask:
                break;
        }
        verdict.bWrite = verdict.bWrite || (bOther && entry.bWrites);
    }
    return verdict;
}

bool checkTrustedDirectory(int nDirectory, const std::string& sPath, Failure& refusal) {
    struct stat st;
    if (fstat(nDirectory, &st) != 0) {
        refusal = lookupFailure(true, sPath);
        return false;
    }
    // An O_PATH descriptor cannot read the ACL; "." opens the same directory.
    auto openDirectory = [nDirectory] {
        return openat(nDirectory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    };
    return judge(true, st, sPath, openDirectory, refusal);
}

bool checkTrustedFile(int nDirectory, const char* pName, const std::string& sPath,
                      Failure& refusal) {
    struct stat st;
    if (fstatat(nDirectory, pName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        refusal = lookupFailure(false, sPath);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        return true;
    }
    auto openFile = [nDirectory, pName] {
        return openRegularFile(nDirectory, pName, O_RDONLY | O_NOFOLLOW);
    };
    return judge(false, st, sPath, openFile, refusal);
}
