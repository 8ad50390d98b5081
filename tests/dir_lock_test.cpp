#include "dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "scratch.h"
#include "skip.h"

namespace {

// The lock's directory must be one that root alone can change: /root.
#define SKIP_WITHOUT_ROOT()                                               \
    do {                                                                  \
        if (geteuid() != 0) {                                             \
            SKIP_TEST() << "needs root for a scratch directory in /root"; \
        }                                                                 \
    } while (0)

int openLockFile(const std::string& sDirectory) {
    return open((sDirectory + "/.dravelin.lock").c_str(), O_RDONLY);
}

// The lock is on a file of mode 0600 in the directory, exclusive while the
// object lives, gone with it; the file stays for the next run.
TEST(DirectoryLock, HeldUntilDestroyedOnAFileOnlyRootOpens) {
    SKIP_WITHOUT_ROOT();
    ScratchDirectory scratch("/root");
    {
        DirectoryLock lock(scratch.path().c_str());
        EXPECT_TRUE(lock.held());
        EXPECT_FALSE(lock.refused());
        EXPECT_TRUE(lock.stillNamed());
        EXPECT_EQ(scratch.path(), lock.directoryPath());
        struct stat st;
        ASSERT_EQ(0, stat(scratch.pathOf(".dravelin.lock").c_str(), &st));
        EXPECT_EQ(S_IFREG | 0600u, st.st_mode);
        const int nOther = openLockFile(scratch.path());
        ASSERT_NE(-1, nOther);
        EXPECT_EQ(-1, flock(nOther, LOCK_EX | LOCK_NB));
        EXPECT_EQ(EWOULDBLOCK, errno);
        close(nOther);
        const int nDirectory = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(0, flock(nDirectory, LOCK_EX | LOCK_NB)) << "the directory itself is no lock";
        close(nDirectory);
    }
    const int nOther = openLockFile(scratch.path());
    ASSERT_NE(-1, nOther) << "the lock file is never removed";
    EXPECT_EQ(0, flock(nOther, LOCK_EX | LOCK_NB));
    close(nOther);

    DirectoryLock none(scratch.pathOf("missing").c_str());
    EXPECT_FALSE(none.held());
    EXPECT_FALSE(none.refused());
    EXPECT_EQ(-1, none.directory());
    EXPECT_TRUE(none.stillNamed());
}

// A directory that others may change is refused before anything is made
// or locked in it, and so is a lock file that others may open.
TEST(DirectoryLock, RefusesAnUnsafeDirectoryOrLockFile) {
    SKIP_WITHOUT_ROOT();
    ScratchDirectory scratch("/root");
    const std::string sOpen = scratch.pathOf("open");
    ASSERT_EQ(0, mkdir(sOpen.c_str(), 0755));
    ASSERT_EQ(0, chmod(sOpen.c_str(), 0777));
    {
        DirectoryLock lock(sOpen.c_str());
        EXPECT_FALSE(lock.held());
        EXPECT_TRUE(lock.refused());
        EXPECT_EQ("Error: dravelin the directory " + sOpen +
                      " is not safe to write in: owner 0, group 0, mode 0777; to make it safe: "
                      "chmod go-w " +
                      sOpen,
                  lock.refusal());
    }
    struct stat st;
    EXPECT_NE(0, stat((sOpen + "/.dravelin.lock").c_str(), &st)) << "nothing made in it";
}

// Anything but a regular file of root's of mode 0600 at the lock's name is
// refused, and left as it is for root to remove: whoever could open or
// replace it could hold the lock, or let runs go on without one.
TEST(DirectoryLock, RefusesALockFileThatIsNotSafe) {
    SKIP_WITHOUT_ROOT();
    const struct {
        const char* pName;
        void (*make)(const std::string& sLock);
        const char* pWhat;
        const char* pRemove;
    } cases[] = {
        {"mode 0644",
         [](const std::string& sLock) {
             ASSERT_EQ(0, close(open(sLock.c_str(), O_CREAT | O_WRONLY, 0644)));
         },
         "owner 0, group 0, mode 0644", "rm "},
        {"mode 0400",
         [](const std::string& sLock) {
             ASSERT_EQ(0, close(open(sLock.c_str(), O_CREAT | O_WRONLY, 0400)));
         },
         "owner 0, group 0, mode 0400", "rm "},
        {"another user's",
         [](const std::string& sLock) {
             ASSERT_EQ(0, close(open(sLock.c_str(), O_CREAT | O_WRONLY, 0600)));
             ASSERT_EQ(0, chown(sLock.c_str(), 1234, 0));
         },
         "owner 1234, group 0, mode 0600", "rm "},
        {"a symbolic link",
         [](const std::string& sLock) { ASSERT_EQ(0, symlink("/etc/passwd", sLock.c_str())); },
         "it is a symbolic link", "rm "},
        {"a directory", [](const std::string& sLock) { ASSERT_EQ(0, mkdir(sLock.c_str(), 0700)); },
         "it is a directory", "rm -r "},
        {"a FIFO", [](const std::string& sLock) { ASSERT_EQ(0, mkfifo(sLock.c_str(), 0600)); },
         "it is a FIFO", "rm "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        ScratchDirectory scratch("/root");
        const std::string sLock = scratch.pathOf(".dravelin.lock");
        c.make(sLock);
        struct stat stBefore;
        ASSERT_EQ(0, lstat(sLock.c_str(), &stBefore));
        {
            const DirectoryLock lock(scratch.path().c_str());
            EXPECT_FALSE(lock.held());
            EXPECT_TRUE(lock.refused());
            EXPECT_EQ("Error: dravelin the lock file " + sLock + " is not safe to use: " + c.pWhat +
                          "; to make it safe: " + c.pRemove + sLock,
                      lock.refusal());
        }
        struct stat stAfter;
        ASSERT_EQ(0, lstat(sLock.c_str(), &stAfter));
        EXPECT_EQ(stBefore.st_ino, stAfter.st_ino) << "the lock file was replaced";
        EXPECT_EQ(stBefore.st_mode, stAfter.st_mode) << "the lock file was changed";
    }
}

// A lock file made under a umask that takes its owner's bits still gets
// mode 0600, and is then taken.
TEST(DirectoryLock, MakesItsLockFileOfMode0600WhateverTheUmask) {
    SKIP_WITHOUT_ROOT();
    ScratchDirectory scratch("/root");
    const mode_t oldMask = umask(0277);
    {
        const DirectoryLock lock(scratch.path().c_str());
        umask(oldMask);
        EXPECT_TRUE(lock.held()) << lock.refusal();
    }
    struct stat st;
    ASSERT_EQ(0, stat(scratch.pathOf(".dravelin.lock").c_str(), &st));
    EXPECT_EQ(S_IFREG | 0600u, st.st_mode);
}

// A directory made anew while the lock was awaited is locked in its turn,
// and the wait is told once.  The holder here is another open of the old
// lock file, let go from a thread once the directory has been replaced.
TEST(DirectoryLock, LocksADirectoryMadeAnewWhileItWaited) {
    SKIP_WITHOUT_ROOT();
    ScratchDirectory scratch("/root");
    const std::string sDirectory = scratch.pathOf("tovrel");
    ASSERT_EQ(0, mkdir(sDirectory.c_str(), 0755));
    const int nOld = open((sDirectory + "/.dravelin.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(-1, nOld);
    ASSERT_EQ(0, flock(nOld, LOCK_EX));
    std::thread holder([&] {
        usleep(300 * 1000);
        if (rename(sDirectory.c_str(), scratch.pathOf("old").c_str()) != 0 ||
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
        const int nNew = openLockFile(sDirectory);
        const int nOldAgain = openLockFile(scratch.pathOf("old"));
        ASSERT_NE(-1, nNew);
        ASSERT_NE(-1, nOldAgain);
        EXPECT_EQ(-1, flock(nNew, LOCK_EX | LOCK_NB)) << "the new directory is not locked";
        EXPECT_EQ(0, flock(nOldAgain, LOCK_EX | LOCK_NB)) << "the old directory is still locked";
        close(nNew);
        close(nOldAgain);
        // Replaced once more after the lock was granted: the run's last
        // check sees it.
        EXPECT_TRUE(lock.stillNamed());
        ASSERT_EQ(0, rename(sDirectory.c_str(), scratch.pathOf("older").c_str()));
        ASSERT_EQ(0, mkdir(sDirectory.c_str(), 0755));
        EXPECT_FALSE(lock.stillNamed());
    }
}

// A lock that is free is taken without a word.
TEST(DirectoryLock, SaysNothingWhenItNeedNotWait) {
    SKIP_WITHOUT_ROOT();
    ScratchDirectory scratch("/root");
    testing::internal::CaptureStderr();
    const DirectoryLock lock(scratch.path().c_str());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(lock.held());
}

// No descriptor outlives the lock.
TEST(DirectoryLock, LeavesNoDescriptorOpen) {
    SKIP_WITHOUT_ROOT();
    ScratchDirectory scratch("/root");
    auto openCount = [] {
        int nCount = 0;
        for (int nFile = 0; nFile < 1024; ++nFile) {
            nCount += fcntl(nFile, F_GETFD) != -1;
        }
        return nCount;
    };
    const int nBefore = openCount();
    { const DirectoryLock lock(scratch.path().c_str()); }
    EXPECT_EQ(nBefore, openCount());
}

}  // namespace
