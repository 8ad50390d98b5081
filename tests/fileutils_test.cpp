#include "fileutils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "scratch.h"
#include "skip.h"

namespace {

// A scratch directory of the test's own, removed with what it holds, and
// what the tests ask of the files in it.
class Scratch {
public:
    std::string path(const std::string& sName) const { return scratch.pathOf(sName); }
    const std::string& directory() const { return scratch.path(); }

    void write(const std::string& sName, const std::string& sText, mode_t mode = 0644) const {
        scratch.writeFile(sName, sText, mode);
    }
    std::string read(const std::string& sName) const {
        std::ifstream in(path(sName), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    mode_t mode(const std::string& sName) const {
        struct stat st = {};
        lstat(path(sName).c_str(), &st);
        return st.st_mode;
    }
    bool exists(const std::string& sName) const {
        struct stat st;
        return lstat(path(sName).c_str(), &st) == 0;
    }

private:
    ScratchDirectory scratch;
};

TEST(OpenRegularFile, OpensOnlyRegularFiles) {
    Scratch scratch;
    scratch.write("file", "text");
    ASSERT_EQ(0, symlink("file", scratch.path("link").c_str()));
    ASSERT_EQ(0, mkfifo(scratch.path("fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("fifo", scratch.path("link-to-fifo").c_str()));

    for (const char* pName : {"file", "link"}) {
        int nFile = openRegularFile(scratch.path(pName).c_str(), O_RDONLY);
        EXPECT_NE(-1, nFile) << pName;
        EXPECT_EQ(FD_CLOEXEC, fcntl(nFile, F_GETFD)) << pName;
        close(nFile);
    }
    const struct {
        std::string path;
        int error;
    } refused[] = {{scratch.path("fifo"), EINVAL},
                   {scratch.path("link-to-fifo"), EINVAL},
                   {scratch.directory(), EINVAL},
                   {"/dev/zero", EINVAL},
                   {scratch.path("missing"), ENOENT}};
    for (const auto& r : refused) {
        errno = 0;
        EXPECT_EQ(-1, openRegularFile(r.path.c_str(), O_RDWR)) << r.path;
        EXPECT_EQ(r.error, errno) << r.path;
    }
}

// The lock is exclusive while the object lives, and gone with it.
TEST(DirectoryLock, HeldUntilDestroyed) {
    Scratch scratch;
    int nOther = open(scratch.directory().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_NE(-1, nOther);
    {
        DirectoryLock lock(scratch.directory().c_str());
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(-1, flock(nOther, LOCK_EX | LOCK_NB));
        EXPECT_EQ(EWOULDBLOCK, errno);
    }
    EXPECT_EQ(0, flock(nOther, LOCK_EX | LOCK_NB));
    close(nOther);

    DirectoryLock none(scratch.path("missing").c_str());
    EXPECT_FALSE(none.held());
}

TEST(AtomicFile, NewFileTakesTheModeLessTheUmask) {
    Scratch scratch;
    mode_t old = umask(027);
    AtomicFile out(scratch.path("new"));
    EXPECT_TRUE(out.open(0644));
    EXPECT_EQ(scratch.path(".new.dravelin-tmp"), out.temporaryPath());
    EXPECT_TRUE(out.commit("text\n"));
    umask(old);
    EXPECT_EQ("text\n", scratch.read("new"));
    EXPECT_EQ(S_IFREG | 0640u, scratch.mode("new"));
    EXPECT_FALSE(scratch.exists(".new.dravelin-tmp"));
    EXPECT_EQ(AtomicFile::Step::None, out.failedStep());
}

// A stale temporary file of a killed run is no obstacle, and a replaced
// file keeps its mode.
TEST(AtomicFile, ReplacesWholeAndKeepsTheMode) {
    Scratch scratch;
    scratch.write("out", "old", 0751);
    scratch.write(".out.dravelin-tmp", "half", 0600);
    AtomicFile out(scratch.path("out"));
    ASSERT_TRUE(out.open(0644));
    EXPECT_EQ("old", scratch.read("out"));
    ASSERT_TRUE(out.commit("new"));
    EXPECT_EQ("new", scratch.read("out"));
    EXPECT_EQ(S_IFREG | 0751u, scratch.mode("out"));
    EXPECT_FALSE(scratch.exists(".out.dravelin-tmp"));
}

// A symlink stays: the file it names is replaced in its own directory, and
// a dangling one gets the file it names.
TEST(AtomicFile, FollowsSymlinks) {
    Scratch scratch;
    ASSERT_EQ(0, mkdir(scratch.path("real").c_str(), 0755));
    scratch.write("real/target", "old");
    ASSERT_EQ(0, symlink("real/target", scratch.path("relative").c_str()));
    ASSERT_EQ(0, symlink(scratch.path("relative").c_str(), scratch.path("chain").c_str()));
    ASSERT_EQ(0, symlink("real/new", scratch.path("dangling").c_str()));
    {
        AtomicFile out(scratch.path("chain"));
        ASSERT_TRUE(out.open(0644));
        EXPECT_EQ(scratch.path("real/.target.dravelin-tmp"), out.temporaryPath());
        ASSERT_TRUE(out.commit("through two links"));
    }
    {
        AtomicFile out(scratch.path("dangling"));
        ASSERT_TRUE(out.open(0644));
        ASSERT_TRUE(out.commit("new file"));
    }
    EXPECT_TRUE(S_ISLNK(scratch.mode("chain")));
    EXPECT_TRUE(S_ISLNK(scratch.mode("relative")));
    EXPECT_TRUE(S_ISLNK(scratch.mode("dangling")));
    EXPECT_EQ("through two links", scratch.read("real/target"));
    EXPECT_EQ("new file", scratch.read("real/new"));

    ASSERT_EQ(0, symlink("loop", scratch.path("loop").c_str()));
    AtomicFile loop(scratch.path("loop"));
    EXPECT_FALSE(loop.open(0644));
    EXPECT_EQ(AtomicFile::Step::Open, loop.failedStep());
    EXPECT_EQ(ELOOP, loop.errorNumber());
}

// A chain of links is followed as far as open(2) follows one: 40 links lead
// to the file, 41 are a loop.
TEST(AtomicFile, FollowsAsManyLinksAsTheKernel) {
    Scratch scratch;
    scratch.write("file", "old");
    std::string sPrevious = "file";
    for (int nLinks = 1; nLinks <= 41; ++nLinks) {
        const std::string sLink = "link" + std::to_string(nLinks);
        ASSERT_EQ(0, symlink(sPrevious.c_str(), scratch.path(sLink).c_str()));
        sPrevious = sLink;
    }
    for (const auto& [pLink, bFollowed] : {std::pair{"link40", true}, std::pair{"link41", false}}) {
        SCOPED_TRACE(pLink);
        // Under load the kernel now and then refuses a chain at exactly its
        // limit with ELOOP that it follows on another try: tried again.
        int nKernel = -1;
        for (int nTry = 0; nTry < 5 && nKernel == -1; ++nTry) {
            nKernel = open(scratch.path(pLink).c_str(), O_WRONLY);
            if (!bFollowed) {
                break;
            }
        }
        EXPECT_EQ(bFollowed, nKernel != -1) << "open(2) itself: " << strerror(errno);
        if (nKernel != -1) {
            close(nKernel);
        }
        AtomicFile out(scratch.path(pLink));
        EXPECT_EQ(bFollowed, out.open(0644));
        if (bFollowed) {
            EXPECT_TRUE(out.commit("new"));
            EXPECT_EQ("new", scratch.read("file"));
        } else {
            EXPECT_EQ(AtomicFile::Step::Open, out.failedStep());
            EXPECT_EQ(ELOOP, out.errorNumber());
        }
    }
    EXPECT_TRUE(S_ISLNK(scratch.mode("link1")));
}

// Something other than a regular file is never replaced.
TEST(AtomicFile, RefusesWhatIsNoRegularFile) {
    Scratch scratch;
    ASSERT_EQ(0, mkdir(scratch.path("directory").c_str(), 0755));
    ASSERT_EQ(0, mkfifo(scratch.path("fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("/dev/null", scratch.path("device").c_str()));
    for (const char* pName : {"directory", "fifo", "device"}) {
        AtomicFile out(scratch.path(pName));
        EXPECT_FALSE(out.open(0644)) << pName;
        EXPECT_EQ(AtomicFile::Step::Open, out.failedStep()) << pName;
        EXPECT_EQ(EINVAL, out.errorNumber()) << pName;
    }
    EXPECT_TRUE(S_ISDIR(scratch.mode("directory")));
    EXPECT_TRUE(S_ISFIFO(scratch.mode("fifo")));
    EXPECT_TRUE(S_ISLNK(scratch.mode("device")));
    EXPECT_FALSE(scratch.exists(".directory.dravelin-tmp"));

    AtomicFile nowhere(scratch.path("missing/out"));
    EXPECT_FALSE(nowhere.open(0644));
    EXPECT_EQ(AtomicFile::Step::Open, nowhere.failedStep());
    EXPECT_EQ(ENOENT, nowhere.errorNumber());
}

// A file that is never committed leaves nothing behind, and the old file
// stays as it was.
TEST(AtomicFile, UncommittedFileIsRemoved) {
    Scratch scratch;
    scratch.write("out", "old");
    {
        AtomicFile out(scratch.path("out"));
        ASSERT_TRUE(out.open(0644));
        EXPECT_TRUE(scratch.exists(".out.dravelin-tmp"));
    }
    EXPECT_FALSE(scratch.exists(".out.dravelin-tmp"));
    EXPECT_EQ("old", scratch.read("out"));
}

// The descriptors open in this process.
int openDescriptors() {
    int nCount = 0;
    for (int nFile = 0; nFile < 1024; ++nFile) {
        nCount += fcntl(nFile, F_GETFD) != -1;
    }
    return nCount;
}

// No descriptor outlives its object, whether it was committed, failed on
// the way or was never committed; nor does the lock's.
TEST(AtomicFile, LeavesNoDescriptorOpen) {
    Scratch scratch;
    scratch.write("out", "old");
    const int nBefore = openDescriptors();
    {
        AtomicFile out(scratch.path("out"));
        ASSERT_TRUE(out.open(0644));
        EXPECT_EQ(nBefore + 1, openDescriptors());
    }
    EXPECT_EQ(nBefore, openDescriptors()) << "never committed";
    {
        AtomicFile out(scratch.path("out"));
        ASSERT_TRUE(out.open(0644));
        ASSERT_TRUE(out.commit("new"));
    }
    EXPECT_EQ(nBefore, openDescriptors()) << "committed";
    {
        AtomicFile out(scratch.path("out"));
        ASSERT_TRUE(out.open(0644));
        ASSERT_EQ(0, unlink(scratch.path("out").c_str()));
        ASSERT_EQ(0, mkdir(scratch.path("out").c_str(), 0755));
        EXPECT_FALSE(out.commit("new"));
        EXPECT_EQ(AtomicFile::Step::Replace, out.failedStep());
    }
    EXPECT_EQ(nBefore, openDescriptors()) << "failed to replace";
    { const DirectoryLock lock(scratch.directory().c_str()); }
    EXPECT_EQ(nBefore, openDescriptors()) << "a lock";
}

// A directory made anew while the lock was awaited is locked in its turn,
// and the wait is told once.  The holder here is another open of the old
// directory, let go from a thread once the directory has been replaced.
TEST(DirectoryLock, LocksADirectoryMadeAnewWhileItWaited) {
    Scratch scratch;
    const std::string sDirectory = scratch.path("tovrel");
    ASSERT_EQ(0, mkdir(sDirectory.c_str(), 0755));
    int nOld = open(sDirectory.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_NE(-1, nOld);
    ASSERT_EQ(0, flock(nOld, LOCK_EX));
    std::thread holder([&] {
        usleep(300 * 1000);
        if (rename(sDirectory.c_str(), scratch.path("old").c_str()) != 0 ||
            mkdir(sDirectory.c_str(), 0755) != 0) {
            ADD_FAILURE() << "replacing the directory: " << strerror(errno);
        }
        close(nOld);
    });
    testing::internal::CaptureStderr();
    {
        DirectoryLock lock(sDirectory.c_str());
        const std::string sErr = testing::internal::GetCapturedStderr();
        holder.join();
        EXPECT_TRUE(lock.held());
        EXPECT_EQ("dravelin: waiting for another run to finish with " + sDirectory + "\n", sErr);
        int nNew = open(sDirectory.c_str(), O_RDONLY | O_DIRECTORY);
        int nOldAgain = open(scratch.path("old").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_NE(-1, nNew);
        ASSERT_NE(-1, nOldAgain);
        EXPECT_EQ(-1, flock(nNew, LOCK_EX | LOCK_NB)) << "the new directory is not locked";
        EXPECT_EQ(0, flock(nOldAgain, LOCK_EX | LOCK_NB)) << "the old directory is still locked";
        close(nNew);
        close(nOldAgain);
    }
}

// A lock that is free is taken without a word.
TEST(DirectoryLock, SaysNothingWhenItNeedNotWait) {
    Scratch scratch;
    testing::internal::CaptureStderr();
    const DirectoryLock lock(scratch.directory().c_str());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(lock.held());
}

// The replacement carries the replaced file's user attributes and its
// harmless flags; an immutable-style flag is not among them.
TEST(AtomicFile, KeepsAttributesAndFlags) {
    Scratch scratch;
    scratch.write("out", "old");
    const std::string sOut = scratch.path("out");
    if (setxattr(sOut.c_str(), "user.origin", "installer", 9, 0) != 0) {
        SKIP_TEST() << "no user attributes on " << scratch.directory() << ": " << strerror(errno);
    }
    ASSERT_EQ(0, setxattr(sOut.c_str(), "user.empty", "", 0, 0));
    int nFile = open(sOut.c_str(), O_RDONLY);
    ASSERT_NE(-1, nFile);
    int nFlags = 0;
    bool bFlags = ioctl(nFile, FS_IOC_GETFLAGS, &nFlags) == 0;
    nFlags |= FS_NODUMP_FL | FS_NOATIME_FL;
    bFlags = bFlags && ioctl(nFile, FS_IOC_SETFLAGS, &nFlags) == 0;
    close(nFile);
    {
        AtomicFile out(sOut);
        ASSERT_TRUE(out.open(0644));
        ASSERT_TRUE(out.commit("new"));
    }
    EXPECT_EQ("new", scratch.read("out"));
    char pValue[32] = {};
    EXPECT_EQ(9, getxattr(sOut.c_str(), "user.origin", pValue, sizeof pValue));
    EXPECT_STREQ("installer", pValue);
    EXPECT_EQ(0, getxattr(sOut.c_str(), "user.empty", pValue, sizeof pValue));
    if (!bFlags) {
        SKIP_TEST() << "no inode flags on " << scratch.directory();
    }
    nFile = open(sOut.c_str(), O_RDONLY);
    ASSERT_NE(-1, nFile);
    ASSERT_EQ(0, ioctl(nFile, FS_IOC_GETFLAGS, &nFlags));
    close(nFile);
    EXPECT_EQ(FS_NODUMP_FL | FS_NOATIME_FL, nFlags & (FS_NODUMP_FL | FS_NOATIME_FL));
}

// Only a regular file of the tool's own temporary name is taken for a
// stale one; a link of that name stays, and the file is not written.
TEST(AtomicFile, NeverRemovesWhatItDidNotMake) {
    Scratch scratch;
    scratch.write("out", "old");
    scratch.write(".out.tmp", "someone else's");
    scratch.write("victim", "victim");
    ASSERT_EQ(0, symlink("victim", scratch.path(".out.dravelin-tmp").c_str()));
    AtomicFile out(scratch.path("out"));
    EXPECT_FALSE(out.open(0644));
    EXPECT_EQ(AtomicFile::Step::Open, out.failedStep());
    EXPECT_EQ(EEXIST, out.errorNumber());
    EXPECT_TRUE(S_ISLNK(scratch.mode(".out.dravelin-tmp")));
    EXPECT_EQ("victim", scratch.read("victim"));
    EXPECT_EQ("someone else's", scratch.read(".out.tmp"));
    EXPECT_EQ("old", scratch.read("out"));
}

// Where writing would land in a directory that others may write, or the
// way there cannot be followed, the path is not safe; a missing directory
// is judged by the one that would hold it.
TEST(IsSafeToWrite, JudgesEveryDirectoryOnTheWay) {
    Scratch scratch;
    struct stat stRoot;
    struct stat stTmp;
    ASSERT_EQ(0, stat("/", &stRoot));
    ASSERT_EQ(0, stat("/tmp", &stTmp));
    if (stRoot.st_uid != 0 || (stRoot.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (stTmp.st_mode & S_IWOTH) == 0 || geteuid() != 0) {
        SKIP_TEST() << "needs root, a / of root's that only root may write, and a /tmp that "
                       "everyone may write";
    }
    UntrustedDirectory why;
    EXPECT_TRUE(isSafeToWrite("/dravelin-test-missing/below/file", why)) << why.sPath;

    EXPECT_FALSE(isSafeToWrite(scratch.path("file").c_str(), why));
    EXPECT_EQ("/tmp", why.sPath);
    EXPECT_EQ(0, why.nError);
    EXPECT_EQ(stTmp.st_mode & 07777, why.mode);

    ASSERT_EQ(0, symlink("loop", scratch.path("loop").c_str()));
    EXPECT_FALSE(isSafeToWrite(scratch.path("loop").c_str(), why));
    EXPECT_TRUE(why.bLinks);
    EXPECT_EQ(ELOOP, why.nError);
    EXPECT_EQ(scratch.path("loop"), why.sPath);
}

}  // namespace
