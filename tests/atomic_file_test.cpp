#include "files/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "bed/failure_line.h"
#include "bed/root_powers.h"
#include "bed/scratch.h"
#include "bed/skip.h"

namespace {

// A scratch directory, open as the directory descriptor the file is
// replaced through.
class Directory {
public:
    Directory() : nDirectory(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Directory() { close(nDirectory); }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    int fd() const { return nDirectory; }
    const std::string& path() const { return scratch.path(); }
    std::string path(const std::string& sName) const { return scratch.pathOf(sName); }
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
    AtomicFile file(const std::string& sName) const {
        return AtomicFile(nDirectory, scratch.path(), sName, "/shown/" + sName);
    }

private:
    ScratchDirectory scratch;
    int nDirectory;
};

TEST(AtomicFile, NewFileTakesTheModeLessTheUmask) {
    Directory dir;
    mode_t old = umask(027);
    AtomicFile out = dir.file("new");
    EXPECT_TRUE(out.open(0644));
    EXPECT_EQ(S_IFREG | 0640u, dir.mode(".new.dravelin-tmp")) << "the temporary file, beside";
    EXPECT_FALSE(dir.exists("new"));
    EXPECT_TRUE(out.commit("text\n"));
    umask(old);
    EXPECT_EQ("text\n", dir.read("new"));
    EXPECT_EQ(S_IFREG | 0640u, dir.mode("new"));
    EXPECT_FALSE(dir.exists(".new.dravelin-tmp"));
    EXPECT_EQ(AtomicFile::Step::None, out.failedStep());
    EXPECT_EQ("", dravelinLine(out.failure()));
}

// A stale temporary file of a killed run is no obstacle, and a replaced
// file keeps its owner, group and mode.
TEST(AtomicFile, ReplacesWholeAndKeepsOwnerAndMode) {
    Directory dir;
    dir.write("out", "old", 0751);
    // Only root that can give files to other groups shows that the group is
    // kept; the rest holds for anyone.
    const bool bChown = rootPowersMissing().empty();
    if (bChown) {
        ASSERT_EQ(0, chown(dir.path("out").c_str(), 0, OTHER_GROUP)) << strerror(errno);
    }
    dir.write(".out.dravelin-tmp", "half", 0600);
    AtomicFile out = dir.file("out");
    ASSERT_TRUE(out.open(0644));
    EXPECT_EQ("old", dir.read("out"));
    EXPECT_EQ("", dir.read(".out.dravelin-tmp"));
    ASSERT_TRUE(out.commit("new"));
    EXPECT_EQ("new", dir.read("out"));
    EXPECT_EQ(S_IFREG | 0751u, dir.mode("out"));
    EXPECT_FALSE(dir.exists(".out.dravelin-tmp"));
    struct stat st;
    ASSERT_EQ(0, stat(dir.path("out").c_str(), &st));
    if (!bChown) {
        SKIP_TEST() << "the group kept is unchecked: " << rootPowersMissing();
    }
    EXPECT_EQ(OTHER_GROUP, st.st_gid);
}

// Something other than a regular file is never replaced, a link at the
// name included: path_chase has followed links already.
TEST(AtomicFile, RefusesWhatIsNoRegularFile) {
    Directory dir;
    ASSERT_EQ(0, mkdir(dir.path("directory").c_str(), 0755));
    ASSERT_EQ(0, mkfifo(dir.path("fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("/dev/null", dir.path("device").c_str()));
    dir.write("target", "target");
    ASSERT_EQ(0, symlink("target", dir.path("link").c_str()));
    for (const char* pName : {"directory", "fifo", "device", "link"}) {
        AtomicFile out = dir.file(pName);
        EXPECT_FALSE(out.open(0644)) << pName;
        EXPECT_EQ(AtomicFile::Step::Open, out.failedStep()) << pName;
        EXPECT_EQ(std::string("Error: dravelin could not open the output file /shown/") + pName,
                  dravelinLine(out.failure()));
    }
    EXPECT_TRUE(S_ISDIR(dir.mode("directory")));
    EXPECT_TRUE(S_ISFIFO(dir.mode("fifo")));
    EXPECT_TRUE(S_ISLNK(dir.mode("device")));
    EXPECT_TRUE(S_ISLNK(dir.mode("link")));
    EXPECT_EQ("target", dir.read("target"));
    EXPECT_FALSE(dir.exists(".directory.dravelin-tmp"));
    EXPECT_FALSE(dir.exists(".link.dravelin-tmp"));
}

// A file that is never committed leaves nothing behind, and the old file
// stays as it was.
TEST(AtomicFile, UncommittedFileIsRemoved) {
    Directory dir;
    dir.write("out", "old");
    {
        AtomicFile out = dir.file("out");
        ASSERT_TRUE(out.open(0644));
        EXPECT_TRUE(dir.exists(".out.dravelin-tmp"));
    }
    EXPECT_FALSE(dir.exists(".out.dravelin-tmp"));
    EXPECT_EQ("old", dir.read("out"));
}

// The replacement goes through the descriptor: a directory renamed away
// after the file was opened still gets it, and the new one at the old
// name gets nothing.
TEST(AtomicFile, WritesThroughTheDirectoryDescriptor) {
    ScratchDirectory parent;
    ASSERT_EQ(0, mkdir(parent.pathOf("tovrel").c_str(), 0755));
    const int nDirectory = open(parent.pathOf("tovrel").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_NE(-1, nDirectory);
    {
        AtomicFile out(nDirectory, parent.pathOf("tovrel"), "out", "/root/tovrel/out");
        ASSERT_TRUE(out.open(0644));
        ASSERT_EQ(0, rename(parent.pathOf("tovrel").c_str(), parent.pathOf("old").c_str()));
        ASSERT_EQ(0, mkdir(parent.pathOf("tovrel").c_str(), 0755));
        ASSERT_TRUE(out.commit("new")) << out.failure();
    }
    close(nDirectory);
    struct stat st;
    EXPECT_EQ(0, stat(parent.pathOf("old/out").c_str(), &st));
    EXPECT_NE(0, stat(parent.pathOf("tovrel/out").c_str(), &st));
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
// the way or was never committed.
TEST(AtomicFile, LeavesNoDescriptorOpen) {
    Directory dir;
    dir.write("out", "old");
    const int nBefore = openDescriptors();
    {
        AtomicFile out = dir.file("out");
        ASSERT_TRUE(out.open(0644));
        EXPECT_EQ(nBefore + 2, openDescriptors()) << "the new file and the replaced one";
    }
    EXPECT_EQ(nBefore, openDescriptors()) << "never committed";
    {
        AtomicFile out = dir.file("out");
        ASSERT_TRUE(out.open(0644));
        ASSERT_TRUE(out.commit("new"));
    }
    EXPECT_EQ(nBefore, openDescriptors()) << "committed";
    {
        AtomicFile out = dir.file("out");
        ASSERT_TRUE(out.open(0644));
        ASSERT_EQ(0, unlink(dir.path("out").c_str()));
        ASSERT_EQ(0, mkdir(dir.path("out").c_str(), 0755));
        EXPECT_FALSE(out.commit("new"));
        EXPECT_EQ(AtomicFile::Step::Replace, out.failedStep());
        EXPECT_EQ("Error: dravelin could not replace the output file /shown/out: Is a directory",
                  dravelinLine(out.failure()));
    }
    EXPECT_EQ(nBefore, openDescriptors()) << "failed to replace";
}

// Only a regular file of the tool's own temporary name is taken for a
// stale one; a link of that name stays, and the file is not written.
TEST(AtomicFile, NeverRemovesWhatItDidNotMake) {
    Directory dir;
    dir.write("out", "old");
    dir.write(".out.tmp", "someone else's");
    dir.write("victim", "victim");
    ASSERT_EQ(0, symlink("victim", dir.path(".out.dravelin-tmp").c_str()));
    AtomicFile out = dir.file("out");
    EXPECT_FALSE(out.open(0644));
    EXPECT_EQ(AtomicFile::Step::Open, out.failedStep());
    EXPECT_TRUE(S_ISLNK(dir.mode(".out.dravelin-tmp")));
    EXPECT_EQ("victim", dir.read("victim"));
    EXPECT_EQ("someone else's", dir.read(".out.tmp"));
    EXPECT_EQ("old", dir.read("out"));
}

}  // namespace
