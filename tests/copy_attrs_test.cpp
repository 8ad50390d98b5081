#include "files/copy_attrs.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bed/failure_line.h"
#include "bed/root_powers.h"
#include "bed/scratch.h"
#include "bed/skip.h"

namespace {

// An old file and its replacement, both open, in a scratch directory on
// the disk (the test machine's /tmp may keep no user attributes).
class Pair {
public:
    Pair() : scratch("/root") {
        scratch.writeFile("old", "old");
        scratch.writeFile("new", "new");
    }
    ~Pair() { closeBoth(); }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    std::string path(const char* pName) const { return scratch.pathOf(pName); }
    bool copy(Failure& failure) {
        nOld = open(path("old").c_str(), O_RDONLY);
        nNew = open(path("new").c_str(), O_RDWR);
        const bool bCopied = copyAttributes(nOld, path("old"), nNew, path("new"), failure);
        closeBoth();
        return bCopied;
    }
    std::string attribute(const char* pName, const char* pAttribute) const {
        char pValue[256];
        const ssize_t nSize = getxattr(path(pName).c_str(), pAttribute, pValue, sizeof pValue);
        return nSize < 0 ? "(none: " + std::string(strerror(errno)) + ")"
                         : std::string(pValue, static_cast<size_t>(nSize));
    }

private:
    void closeBoth() {
        for (int* pFile : {&nOld, &nNew}) {
            if (*pFile != -1) {
                close(*pFile);
                *pFile = -1;
            }
        }
    }
    ScratchDirectory scratch;
    int nOld = -1;
    int nNew = -1;
};

TEST(CopyAttributes, UserAttributesAndFlags) {
    if (geteuid() != 0) {
        SKIP_TEST() << "needs root for a scratch directory in /root";
    }
    Pair pair;
    if (setxattr(pair.path("old").c_str(), "user.origin", "installer", 9, 0) != 0) {
        SKIP_TEST() << "no user attributes in /root: " << strerror(errno);
    }
    ASSERT_EQ(0, setxattr(pair.path("old").c_str(), "user.empty", "", 0, 0));
    const int nOld = open(pair.path("old").c_str(), O_RDONLY);
    int nFlags = 0;
    bool bFlags = ioctl(nOld, FS_IOC_GETFLAGS, &nFlags) == 0;
    // Append-only too, which limits who may write: not kept.
    nFlags |= FS_NODUMP_FL | FS_NOATIME_FL | FS_APPEND_FL;
    bFlags = bFlags && ioctl(nOld, FS_IOC_SETFLAGS, &nFlags) == 0;
    close(nOld);
    Failure failure;
    const bool bCopied = pair.copy(failure);
    int nNewFlags = 0;
    if (bFlags) {
        // The scratch directory goes only when its files may be removed.
        for (const char* pName : {"new", "old"}) {
            const int nAgain = open(pair.path(pName).c_str(), O_RDONLY);
            if (*pName == 'n') {
                ioctl(nAgain, FS_IOC_GETFLAGS, &nNewFlags);
            }
            int nClear = 0;
            ioctl(nAgain, FS_IOC_SETFLAGS, &nClear);
            close(nAgain);
        }
    }
    ASSERT_TRUE(bCopied) << failure;
    EXPECT_EQ("installer", pair.attribute("new", "user.origin"));
    EXPECT_EQ("", pair.attribute("new", "user.empty"));
    if (!bFlags) {
        SKIP_TEST() << "no inode flags in /root";
    }
    EXPECT_EQ(FS_NODUMP_FL | FS_NOATIME_FL,
              nNewFlags & (FS_NODUMP_FL | FS_NOATIME_FL | FS_APPEND_FL));
}

// The ACL comes with the file, and one that the replacement took from its
// directory goes when the old file had none.
TEST(CopyAttributes, AccessAcl) {
    // The scratch directory lies in /root, and the ACL names another user.
    SKIP_WITHOUT_ROOT_POWERS();
    Pair pair;
    acl_t acl = acl_from_text("u::rw-,g::r--,u:12345:r--,m::r--,o::r--");
    ASSERT_NE(nullptr, acl);
    const bool bSet = acl_set_file(pair.path("old").c_str(), ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
    if (!bSet) {
        SKIP_TEST() << "no ACLs in /root: " << strerror(errno);
    }
    Failure failure;
    ASSERT_TRUE(pair.copy(failure)) << failure;
    EXPECT_EQ(1, acl_extended_file(pair.path("new").c_str()));

    acl = acl_from_mode(0644);
    ASSERT_EQ(0, acl_set_file(pair.path("old").c_str(), ACL_TYPE_ACCESS, acl));
    acl_free(acl);
    ASSERT_TRUE(pair.copy(failure)) << failure;
    EXPECT_EQ(0, acl_extended_file(pair.path("new").c_str())) << "the ACL the old file lacks";
}

// A capability written before the content would be cleared by the write;
// this copy comes after it, so it is the caller's to keep.  security.evm,
// which /etc/xattr.conf says only the kernel may write, is never copied.
TEST(CopyAttributes, CapabilityKeptEvmSkipped) {
    if (geteuid() != 0) {
        SKIP_TEST() << "needs root to set security attributes";
    }
    Pair pair;
    if (system(("setcap cap_net_raw+ep " + pair.path("old") + " 2>/dev/null").c_str()) != 0) {
        SKIP_TEST() << "setcap cannot set a capability in /root (libcap2-bin)";
    }
    const std::string sCapability = pair.attribute("old", "security.capability");
    const bool bEvm = setxattr(pair.path("old").c_str(), "security.evm", "\x01\x02", 2, 0) == 0;
    const std::string sEvmWhy = strerror(errno);
    Failure failure;
    ASSERT_TRUE(pair.copy(failure)) << failure;
    EXPECT_EQ(sCapability, pair.attribute("new", "security.capability"));
    if (!bEvm) {
        SKIP_TEST() << "the kernel refuses security.evm here (" << sEvmWhy
                    << "); the black-box test shows that /etc/xattr.conf is read";
    }
    EXPECT_EQ("(none: No data available)", pair.attribute("new", "security.evm"));
}

}  // namespace
