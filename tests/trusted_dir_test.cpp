#include "files/trusted_dir.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bed/failure_line.h"
#include "bed/root_powers.h"
#include "bed/scratch.h"
#include "bed/skip.h"

namespace {

using Kind = AclEntry::Kind;

// The rules alone, owner, group, mode and ACL entries to verdict.  The
// tests run as root, the effective user.
TEST(JudgeTrust, OwnerModeAndAclEntries) {
    // The last value of an entry says whether it grants write. The id of an OwningGroup entry
    // stays 0 even where a case passes group 12345, so the owning group has to be taken from the
    // group argument.
    const std::vector<AclEntry> namedReader = {
        {Kind::OwningGroup, 0, true}, {Kind::User, 12345, false}, {Kind::Mask, 0, true}};
    const std::vector<AclEntry> namedWriter = {
        {Kind::OwningGroup, 0, false}, {Kind::User, 12345, true}, {Kind::Mask, 0, true}};
    const std::vector<AclEntry> groupWriter = {
        {Kind::OwningGroup, 0, false}, {Kind::Group, 12345, true}, {Kind::Mask, 0, true}};
    // Named entries for id 0 grant write only to root's own group and user, so they must not count
    // against the path.
    const std::vector<AclEntry> rootGroupWriter = {{Kind::OwningGroup, 0, false},
                                                   {Kind::Group, 0, true},
                                                   {Kind::User, 0, true},
                                                   {Kind::Mask, 0, true}};
    const std::vector<AclEntry> owningGroupWrites = {{Kind::OwningGroup, 0, true},
                                                     {Kind::Mask, 0, true}};
    // The three flags are the expected verdict: a foreign owner, write access for someone but
    // root, and whether a named ACL entry gives that access. With an ACL, the group bits of the
    // mode hold the mask. So namedWriter is refused at 0775 but passes at 0755, although its Mask
    // entry still says write. The mask does not limit others, which is why 0757 fails even with
    // namedReader.
    const struct {
        const char* pCase;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const std::vector<AclEntry>* pAcl;
        bool bOwner;
        bool bWrite;
        bool bAcl;
    } cases[] = {
        {"root's, 0755", 0, 0, 0755, nullptr, false, false, false},
        {"another user's", 12345, 0, 0755, nullptr, true, false, false},
        {"others write", 0, 0, 0757, nullptr, false, true, false},
        {"sticky, others write", 0, 0, 01777, nullptr, false, true, false},
        {"root group writes", 0, 0, 0775, nullptr, false, false, false},
        {"another group writes", 0, 12345, 0775, nullptr, false, true, false},
        {"another group reads", 0, 12345, 0755, nullptr, false, false, false},
        {"named user reads, mask rwx", 0, 0, 0775, &namedReader, false, false, false},
        {"named user writes", 0, 0, 0775, &namedWriter, false, true, true},
        {"named user writes, mask without write", 0, 0, 0755, &namedWriter, false, false, false},
        {"named group writes", 0, 0, 0775, &groupWriter, false, true, true},
        {"named root group and user write", 0, 0, 0775, &rootGroupWriter, false, false, false},
        {"owning group root writes", 0, 0, 0775, &owningGroupWrites, false, false, false},
        {"owning group other writes", 0, 12345, 0775, &owningGroupWrites, false, true, false},
        {"others write past any ACL", 0, 0, 0757, &namedReader, false, true, false},
        {"foreign and open", 12345, 12345, 0777, nullptr, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pCase);
        const TrustVerdict verdict = judgeTrust(c.owner, c.group, c.mode, c.pAcl);
        EXPECT_EQ(c.bOwner, verdict.bOwner);
        EXPECT_EQ(c.bWrite, verdict.bWrite);
        EXPECT_EQ(c.bAcl, verdict.bAcl);
        // bAcl plays no part in trust; it only tells where the write access comes from.
        EXPECT_EQ(!c.bOwner && !c.bWrite, verdict.trusted());
    }
}

// Sets the access ACL of sPath from its text form; false where the file
// system keeps no ACLs.
bool setAcl(const std::string& sPath, const char* pText, std::string& sWhy) {
    acl_t acl = acl_from_text(pText);
    if (acl == nullptr) {
        sWhy = std::string("acl_from_text ") + pText;
        return false;
    }
    const bool bSet = acl_set_file(sPath.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    // The reason is built before acl_free, which could change errno.
    sWhy = bSet ? "" : std::string("no ACLs on ") + sPath + ": " + strerror(errno);
    acl_free(acl);
    return bSet;
}

// The ACLs themselves, as setfacl leaves them, on directories and files:
// only an entry that lets someone but root write through the mask makes
// it unsafe, and the refusal says so.
TEST(CheckTrusted, ReadsTheAccessAcl) {
    SKIP_WITHOUT_ROOT_POWERS();
    ScratchDirectory scratch("/root");
    const struct {
        const char* pCase;
        const char* pAcl;
        gid_t group;
        bool bTrusted;
        const char* pSaid;  // the refusal after the path
    } cases[] = {
        {"named user reads", "u::rwx,g::r-x,u:12345:r-x,m::rwx,o::r-x", 0, true, ""},
        {"named root group writes", "u::rwx,g::r-x,g:root:rwx,m::rwx,o::r-x", 0, true, ""},
        {"named user writes, masked", "u::rwx,g::r-x,u:12345:rwx,m::r-x,o::r-x", 0, true, ""},
        {"named user writes", "u::rwx,g::r-x,u:12345:rwx,m::rwx,o::r-x", 0, false,
         ": owner 0, group 0, mode 0775, an ACL that lets others write; to make it safe: "
         "chmod go-w "},
        {"named group writes", "u::rwx,g::r-x,g:12345:rwx,m::rwx,o::r-x", 0, false,
         ": owner 0, group 0, mode 0775, an ACL that lets others write; to make it safe: "
         "chmod go-w "},
        {"owning group writes", "u::rwx,g::rwx,u:12345:r-x,m::rwx,o::r-x", 12345, false,
         ": owner 0, group 12345, mode 0775; to make it safe: chmod go-w "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pCase);
        const std::string sDirectory = scratch.pathOf(std::string("d") + c.pCase);
        ASSERT_EQ(0, mkdir(sDirectory.c_str(), 0755));
        const std::string sFile = scratch.writeFile(std::string("f") + c.pCase, "old", 0644);
        std::string sWhy;
        for (const std::string& sPath : {sDirectory, sFile}) {
            ASSERT_EQ(0, chown(sPath.c_str(), 0, c.group));
            if (!setAcl(sPath, c.pAcl, sWhy)) {
                SKIP_TEST() << sWhy;
            }
        }
        const int nDirectory = open(sDirectory.c_str(), O_PATH | O_DIRECTORY);
        ASSERT_NE(-1, nDirectory);
        Failure refusal;
        EXPECT_EQ(c.bTrusted, checkTrustedDirectory(nDirectory, sDirectory, refusal));
        EXPECT_EQ(c.bTrusted ? ""
                             : "Error: dravelin the directory " + sDirectory +
                                   " is not safe to write in" + c.pSaid + sDirectory,
                  c.bTrusted ? "" : dravelinLine(refusal));
        close(nDirectory);

        const int nScratch = open(scratch.path().c_str(), O_PATH | O_DIRECTORY);
        ASSERT_NE(-1, nScratch);
        const std::string sName = std::string("f") + c.pCase;
        EXPECT_EQ(c.bTrusted, checkTrustedFile(nScratch, sName.c_str(), sFile, refusal));
        EXPECT_EQ(c.bTrusted ? ""
                             : "Error: dravelin the file " + sFile + " is not safe to use" +
                                   c.pSaid + sFile,
                  c.bTrusted ? "" : dravelinLine(refusal));
        close(nScratch);
    }
}

// A file another user owns is refused with both remedies when it is open
// too; a missing file, or one that is no regular file, is not this
// check's to refuse.
TEST(CheckTrusted, FileOwnerAndKinds) {
    SKIP_WITHOUT_ROOT_POWERS();
    ScratchDirectory scratch("/root");
    const std::string sFile = scratch.writeFile("foreign", "old", 0666);
    ASSERT_EQ(0, chown(sFile.c_str(), 12345, 12345));
    ASSERT_EQ(0, mkfifo(scratch.pathOf("fifo").c_str(), 0666));
    const int nScratch = open(scratch.path().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_NE(-1, nScratch);
    Failure refusal;
    EXPECT_FALSE(checkTrustedFile(nScratch, "foreign", sFile, refusal));
    EXPECT_EQ("Error: dravelin the file " + sFile +
                  " is not safe to use: owner 12345, group 12345, mode 0666; to make it safe: "
                  "chown root " +
                  sFile + ", chmod go-w " + sFile,
              dravelinLine(refusal));
    EXPECT_TRUE(checkTrustedFile(nScratch, "missing", scratch.pathOf("missing"), refusal));
    EXPECT_TRUE(checkTrustedFile(nScratch, "fifo", scratch.pathOf("fifo"), refusal));
    close(nScratch);
}

}  // namespace
