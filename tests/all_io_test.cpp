#include "files/all_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "bed/scratch.h"
#include "bed/skip.h"

namespace {

TEST(OpenRegularFile, OpensOnlyRegularFiles) {
    ScratchDirectory scratch;
    scratch.writeFile("file", "text");
    ASSERT_EQ(0, symlink("file", scratch.pathOf("link").c_str()));
    ASSERT_EQ(0, mkfifo(scratch.pathOf("fifo").c_str(), 0600));
    // A plain read-only open of a FIFO without a writer blocks, so a missing check of the kind
    // would show as a hang.
    ASSERT_EQ(0, symlink("fifo", scratch.pathOf("link-to-fifo").c_str()));
    // An O_PATH descriptor cannot be read, but must do as the place where names are looked up.
    const int nDirectory = open(scratch.path().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_NE(-1, nDirectory);

    // A link that is not followed must give EINVAL like the other wrong kinds, not the ELOOP of a
    // bare open().
    const struct {
        int nAt;
        std::string sName;
        int nFlags;
        int nError;  // 0: opens
    } cases[] = {
        {AT_FDCWD, scratch.pathOf("file"), O_RDONLY, 0},
        {AT_FDCWD, scratch.pathOf("link"), O_RDWR, 0},
        {nDirectory, "file", O_RDWR | O_NOFOLLOW, 0},
        {nDirectory, "link", O_RDONLY, 0},
        {nDirectory, "link", O_RDONLY | O_NOFOLLOW, EINVAL},
        {AT_FDCWD, scratch.pathOf("fifo"), O_RDWR, EINVAL},
        {AT_FDCWD, scratch.pathOf("link-to-fifo"), O_RDONLY, EINVAL},
        {AT_FDCWD, scratch.path(), O_RDONLY, EINVAL},
        {AT_FDCWD, "/dev/zero", O_RDONLY, EINVAL},
        {nDirectory, "missing", O_RDONLY, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName + (c.nFlags & O_NOFOLLOW ? " not followed" : ""));
        errno = 0;
        const int nFile = openRegularFile(c.nAt, c.sName.c_str(), c.nFlags);
        if (c.nError == 0) {
            ASSERT_NE(-1, nFile) << strerror(errno);
            // No case passes O_CLOEXEC, so openRegularFile() must add it by itself.
            EXPECT_EQ(FD_CLOEXEC, fcntl(nFile, F_GETFD));
            EXPECT_EQ(c.nFlags & O_ACCMODE, fcntl(nFile, F_GETFL) & O_ACCMODE);
            close(nFile);
        } else {
            EXPECT_EQ(-1, nFile);
            EXPECT_EQ(c.nError, errno);
        }
    }
    close(nDirectory);
}

// A signal that interrupts a blocked write or read is no failure: the
// whole buffer still goes through, and a read stops only at the end.
TEST(WriteAllReadAll, WholeBuffersThroughInterruptions) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};  // no SA_RESTART: the call fails with EINTR
    struct sigaction old;
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old));
    int pipeEnds[2];
    ASSERT_EQ(0, pipe(pipeEnds));
    const std::string sText(1 << 20, 'x');  // far more than a pipe holds
    const pthread_t writer = pthread_self();
    // One byte more than is sent: readAll() cannot stop at a full buffer and has to meet the end
    // of the pipe.
    std::string sRead(sText.size() + 1, '\0');
    // Neither a count nor the -1 of a failure, so a result that was never stored shows.
    ssize_t nRead = -2;
    std::thread reader([&] {
        // Interrupt the writer while it is blocked on the full pipe.
        for (int i = 0; i < 5; ++i) {
            // Nothing is read for five times 20 ms, so the writer has filled the pipe and is
            // blocked when the signals come.
            usleep(20 * 1000);
            pthread_kill(writer, SIGUSR1);
        }
        nRead = readAll(pipeEnds[0], sRead.data(), sRead.size());
    });
    EXPECT_TRUE(writeAll(pipeEnds[1], sText.data(), sText.size()));
    // Gives the reader its end of file. Without it readAll() would wait for byte 1048577 and
    // join() would not return.
    close(pipeEnds[1]);
    reader.join();
    EXPECT_EQ(static_cast<ssize_t>(sText.size()), nRead);
    sRead.resize(sText.size());
    EXPECT_TRUE(sRead == sText);
    close(pipeEnds[0]);
    sigaction(SIGUSR1, &old, nullptr);

    // A write to /dev/full fails with ENOSPC, which must be reported, unlike EINTR, which is tried
    // again.
    const int nFull = open("/dev/full", O_WRONLY);
    ASSERT_NE(-1, nFull);
    errno = 0;
    EXPECT_FALSE(writeAll(nFull, "x", 1));
    EXPECT_EQ(ENOSPC, errno);
    close(nFull);
    char c;
    EXPECT_EQ(-1, readAll(-1, &c, 1));
    EXPECT_EQ(EBADF, errno);
}

// A file is read to its end and appended, past the read's own buffer; one
// longer than the limit is said to be, and a read that fails says so.
TEST(ReadToString, ReadsToTheEndWithinTheLimit) {
    ScratchDirectory scratch;
    const std::string sLong(10000, 'y');
    scratch.writeFile("long", sLong);
    scratch.writeFile("short", "abc");
    const struct {
        const char* pName;
        size_t nLimit;
        ReadEnd eEnd;
        std::string sText;  // after "pre" that was there before
    } cases[] = {
        {"short", 6, ReadEnd::Whole, "preabc"},
        {"long", 20000, ReadEnd::Whole, "pre" + sLong},
        {"long", 10002, ReadEnd::TooLong, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName + std::string(" within ") + std::to_string(c.nLimit));
        const int nFile = open(scratch.pathOf(c.pName).c_str(), O_RDONLY);
        ASSERT_NE(-1, nFile);
        std::string sText = "pre";
        EXPECT_EQ(c.eEnd, readToString(nFile, sText, c.nLimit));
        if (c.eEnd == ReadEnd::Whole) {
            EXPECT_EQ(c.sText, sText);
        } else {
            EXPECT_GT(sText.size(), c.nLimit);
        }
        close(nFile);
    }
    std::string sText;
    errno = 0;
    EXPECT_EQ(ReadEnd::Failed, readToString(-1, sText));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ("", sText);
}

// The close reports its own failure, and never hides the work's.
TEST(CloseAfter, KeepsTheFirstFailure) {
    int nFile = open("/dev/null", O_RDONLY);
    ASSERT_NE(-1, nFile);
    // Stands for the work's error; the close that follows succeeds and must leave it alone.
    errno = EIO;
    EXPECT_FALSE(closeAfter(nFile, false));
    EXPECT_EQ(EIO, errno) << "the work's error";
    EXPECT_EQ(-1, fcntl(nFile, F_GETFD)) << "closed";

    nFile = open("/dev/null", O_RDONLY);
    errno = 0;
    EXPECT_TRUE(closeAfter(nFile, true));
    EXPECT_EQ(0, errno);

    EXPECT_FALSE(closeAfter(-1, true));
    EXPECT_EQ(EBADF, errno) << "the close's own error";
    errno = EIO;
    EXPECT_FALSE(closeAfter(-1, false));
    EXPECT_EQ(EIO, errno) << "the work's error before the close's";
}

TEST(SyncDirectory, SyncsOrSaysWhy) {
    ScratchDirectory scratch;
    const int nDirectory = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_NE(-1, nDirectory);
    EXPECT_TRUE(syncDirectory(nDirectory));
    close(nDirectory);
    // /dev/null cannot be synced (EINVAL): taken as durable as it gets.
    const int nNull = open("/dev/null", O_RDONLY);
    EXPECT_TRUE(syncDirectory(nNull));
    close(nNull);
    // EBADF is a real failure, unlike the EINVAL above, and must reach the caller.
    EXPECT_FALSE(syncDirectory(-1));
    EXPECT_EQ(EBADF, errno);
}

}  // namespace
