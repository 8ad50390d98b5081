#include "files/path_chase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "bed/failure_line.h"
#include "bed/root_powers.h"
#include "bed/scratch.h"
#include "bed/skip.h"

namespace {

// The walk trusts / and root's home only when root alone can change them,
// as on any installed system; the scratch directory lies in /root for that.
// The trees give directories to other users.
#define SKIP_WITHOUT_TRUSTED_ROOT()                                                    \
    do {                                                                               \
        SKIP_WITHOUT_ROOT_POWERS();                                                    \
        struct stat stTop;                                                             \
        struct stat stHome;                                                            \
        if (geteuid() != 0 || stat("/", &stTop) != 0 || stat("/root", &stHome) != 0 || \
            stTop.st_uid != 0 || stHome.st_uid != 0 ||                                 \
            ((stTop.st_mode | stHome.st_mode) & (S_IWGRP | S_IWOTH)) != 0) {           \
            SKIP_TEST() << "needs root, and a / and /root that only root may write";   \
        }                                                                              \
    } while (0)

struct Tree {
    ScratchDirectory scratch{"/root"};
    std::string path(const std::string& sName) const { return scratch.pathOf(sName); }
    void directory(const std::string& sName, mode_t mode = 0755, uid_t owner = 0) const {
        ASSERT_EQ(0, mkdir(path(sName).c_str(), mode)) << sName;
        ASSERT_EQ(0, chmod(path(sName).c_str(), mode)) << sName;
        ASSERT_EQ(0, chown(path(sName).c_str(), owner, 0)) << sName;
    }
    void link(const std::string& sName, const std::string& sTarget) const {
        ASSERT_EQ(0, symlink(sTarget.c_str(), path(sName).c_str())) << sName;
    }
    void file(const std::string& sName) const { scratch.writeFile(sName, "old"); }
};

bool sameInode(int nFile, const std::string& sPath) {
    struct stat a;
    struct stat b;
    return fstat(nFile, &a) == 0 && stat(sPath.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The directory that holds the last name comes back open, with the name;
// links on the way and at the end are followed, relative or absolute, and
// a dangling one at the end gets the name it leads to.
TEST(ChasePath, FindsTheDirectoryAndNameThroughLinks) {
    SKIP_WITHOUT_TRUSTED_ROOT();
    Tree tree;
    tree.directory("real");
    tree.directory("real/sub");
    tree.file("real/sub/file");
    tree.link("relative", "real/sub/file");
    tree.link("absolute", tree.path("real"));
    tree.link("dangling", "real/sub/new");
    tree.link("up", "real/sub/../sub/file");
    const struct {
        std::string sPath;
        std::string sDirectory;
        std::string sName;
    } cases[] = {
        {tree.path("real/sub/file"), tree.path("real/sub"), "file"},
        {tree.path("relative"), tree.path("real/sub"), "file"},
        {tree.path("absolute/sub/file"), tree.path("real/sub"), "file"},
        {tree.path("dangling"), tree.path("real/sub"), "new"},
        {tree.path("up"), tree.path("real/sub"), "file"},
        {tree.path("real/./sub//file"), tree.path("real/sub"), "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sPath);
        ChasedPath found;
        Failure refusal;
        ASSERT_EQ(Chase::Found, chasePath(c.sPath.c_str(), found, refusal)) << refusal;
        EXPECT_EQ(c.sDirectory, found.sDirectory);
        EXPECT_EQ(c.sName, found.sName);
        EXPECT_EQ(c.sDirectory + "/" + c.sName, found.path());
        EXPECT_TRUE(sameInode(found.directory.get(), c.sDirectory));
        // Open for reading, so that it can be synced.
        EXPECT_EQ(0, fsync(found.directory.get()));
    }
}

// A link that lies in a directory another user owns is refused, though the
// directories it leads to are all root's: that user could point it
// anywhere.  So is a directory on the way that others may write.
TEST(ChasePath, RefusesWhatPassesThroughAnotherUsersDirectory) {
    SKIP_WITHOUT_TRUSTED_ROOT();
    Tree tree;
    tree.directory("safe");
    tree.directory("safe/tovrel");
    tree.directory("att", 0755, 12345);
    tree.link("att/cur", tree.path("safe"));
    tree.link("tovrel", tree.path("att/cur/tovrel"));
    tree.directory("open", 0777);
    tree.directory("open/inner");
    tree.directory("group", 0775);
    ASSERT_EQ(0, chown(tree.path("group").c_str(), 0, 12345));
    const struct {
        std::string sPath;
        std::string sRefusal;
    } cases[] = {
        {tree.path("tovrel/file"), "Error: dravelin the directory " + tree.path("att") +
                                       " is not safe to write in: owner 12345, group 0, mode "
                                       "0755; to make it safe: chown root " +
                                       tree.path("att")},
        {tree.path("open/inner/file"), "Error: dravelin the directory " + tree.path("open") +
                                           " is not safe to write in: owner 0, group 0, mode "
                                           "0777; to make it safe: chmod go-w " +
                                           tree.path("open")},
        {tree.path("group/file"), "Error: dravelin the directory " + tree.path("group") +
                                      " is not safe to write in: owner 0, group 12345, mode "
                                      "0775; to make it safe: chmod go-w " +
                                      tree.path("group")},
    };
    for (const auto& c : cases) {
        ChasedPath found;
        Failure refusal;
        EXPECT_EQ(Chase::Refused, chasePath(c.sPath.c_str(), found, refusal)) << c.sPath;
        EXPECT_EQ(c.sRefusal, dravelinLine(refusal));
        EXPECT_EQ(-1, found.directory.get());
    }
    ChasedPath found;
    Failure refusal;
    EXPECT_EQ(Chase::Refused, chaseDirectory(tree.path("open").c_str(), found, refusal))
        << "the directory asked for is entered and checked itself";
    EXPECT_FALSE(isTrustedPath(tree.path("tovrel/file").c_str(), refusal));
}

// A chain of links is followed as far as open(2) follows one: 40 lead to
// the file, 41 are a loop; a loop is one too.
TEST(ChasePath, FollowsAsManyLinksAsTheKernel) {
    SKIP_WITHOUT_TRUSTED_ROOT();
    Tree tree;
    tree.file("file");
    std::string sPrevious = "file";
    for (int nLinks = 1; nLinks <= 41; ++nLinks) {
        const std::string sLink = "link" + std::to_string(nLinks);
        tree.link(sLink, sPrevious);
        sPrevious = sLink;
    }
    tree.link("loop", "loop");
    ChasedPath found;
    Failure refusal;
    EXPECT_EQ(Chase::Found, chasePath(tree.path("link40").c_str(), found, refusal)) << refusal;
    EXPECT_EQ("file", found.sName);
    for (const char* pName : {"link41", "loop"}) {
        ChasedPath refused;
        EXPECT_EQ(Chase::Refused, chasePath(tree.path(pName).c_str(), refused, refusal));
        EXPECT_EQ("Error: dravelin could not follow the links of " + tree.path(pName) +
                      ": Too many levels of symbolic links",
                  dravelinLine(refusal));
    }
}

// A directory missing on the way, or a file where a directory should be,
// leaves nothing to create the output in: Missing, not a refusal.
TEST(ChasePath, MissingWhereADirectoryIsMissingOrNoDirectory) {
    SKIP_WITHOUT_TRUSTED_ROOT();
    Tree tree;
    tree.file("file");
    tree.link("nowhere", "missing");
    for (const char* pName : {"missing/out", "file/out", "nowhere/out"}) {
        ChasedPath found;
        Failure refusal;
        EXPECT_EQ(Chase::Missing, chasePath(tree.path(pName).c_str(), found, refusal)) << pName;
        EXPECT_EQ("", dravelinLine(refusal)) << pName;
    }
    ChasedPath found;
    Failure refusal;
    EXPECT_EQ(Chase::Missing, chaseDirectory(tree.path("file").c_str(), found, refusal));
    EXPECT_TRUE(isTrustedPath(tree.path("missing/below/out").c_str(), refusal))
        << "judged by the directories up to the missing one: " << refusal;
}

// From a directory already found, a relative name is walked from there,
// and a link in it to an absolute path from / again, checked all the way.
TEST(ChasePath, WalksOnFromAFoundDirectory) {
    SKIP_WITHOUT_TRUSTED_ROOT();
    Tree tree;
    tree.directory("tovrel");
    tree.directory("elsewhere");
    tree.directory("att", 0755, 12345);
    tree.link("tovrel/away", tree.path("elsewhere/out"));
    tree.link("tovrel/bad", tree.path("att/out"));
    ChasedPath top;
    Failure refusal;
    ASSERT_EQ(Chase::Found, chaseDirectory(tree.path("tovrel").c_str(), top, refusal));
    EXPECT_EQ(tree.path("tovrel"), top.sDirectory);
    EXPECT_EQ("", top.sName);

    ChasedPath found;
    ASSERT_EQ(Chase::Found,
              chasePathAt(top.directory.get(), top.sDirectory, "new", found, refusal));
    EXPECT_EQ(tree.path("tovrel/new"), found.path());
    ASSERT_EQ(Chase::Found,
              chasePathAt(top.directory.get(), top.sDirectory, "away", found, refusal));
    EXPECT_EQ(tree.path("elsewhere/out"), found.path());
    EXPECT_EQ(Chase::Refused,
              chasePathAt(top.directory.get(), top.sDirectory, "bad", found, refusal));
    EXPECT_NE(std::string::npos, dravelinLine(refusal).find(tree.path("att") + " is not safe"));
}

// An existing file that others may write is refused with the directories.
TEST(IsTrustedPath, JudgesTheFileItself) {
    SKIP_WITHOUT_TRUSTED_ROOT();
    Tree tree;
    tree.scratch.writeFile("open", "old", 0666);
    tree.file("fine");
    Failure refusal;
    EXPECT_TRUE(isTrustedPath(tree.path("fine").c_str(), refusal)) << refusal;
    EXPECT_TRUE(isTrustedPath(tree.path("new").c_str(), refusal)) << refusal;
    EXPECT_FALSE(isTrustedPath(tree.path("open").c_str(), refusal));
    EXPECT_EQ("Error: dravelin the file " + tree.path("open") +
                  " is not safe to use: owner 0, group 0, mode 0666; to make it safe: chmod go-w " +
                  tree.path("open"),
              dravelinLine(refusal));
}

// Nothing the walk opened stays open.
TEST(ChasePath, LeavesOnlyTheFoundDirectoryOpen) {
    SKIP_WITHOUT_TRUSTED_ROOT();
    Tree tree;
    tree.directory("a");
    tree.link("b", "a");
    auto openCount = [] {
        int nCount = 0;
        for (int nFile = 0; nFile < 1024; ++nFile) {
            nCount += fcntl(nFile, F_GETFD) != -1;
        }
        return nCount;
    };
    const int nBefore = openCount();
    {
        ChasedPath found;
        Failure refusal;
        ASSERT_EQ(Chase::Found, chasePath(tree.path("b/file").c_str(), found, refusal));
        EXPECT_EQ(nBefore + 1, openCount());
        EXPECT_EQ(FD_CLOEXEC, fcntl(found.directory.get(), F_GETFD));
    }
    EXPECT_EQ(nBefore, openCount());
}

}  // namespace
