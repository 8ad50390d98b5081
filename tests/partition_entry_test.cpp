#include "partition_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bed/loop_device.h"
#include "bed/scratch.h"
#include "bed/skip.h"

namespace {

// A loop device is a real block device whose entry the test writes itself
// in a sysfs tree of its own: this kernel makes no partitions of it.
TEST(ReadPartitionEntry, TellsWhatTheEntrySays) {
    SKIP_WITHOUT_LOOP_DEVICES();
    ScratchDirectory images;
    const std::string sImage = images.writeFile("disk.img", std::string(1 << 20, '\0'));
    const testbed::LoopDevice loop(sImage);
    const int nDevice = open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(-1, nDevice);
    struct stat st;
    ASSERT_EQ(0, fstat(nDevice, &st));
    const std::string sName =
        std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));

    const char* const kDirectory = nullptr;  // a directory in the file's place
    const struct {
        const char* pName;
        std::vector<std::pair<std::string, const char*>> files;  // below the entry
        bool bPartition;
        uint64_t lStart;
        std::string sFailure;  // after the tree's path
    } cases[] = {
        {"no entry", {}, false, 0, ""},
        {"a whole disk", {{"size", "2048\n"}}, false, 0, ""},
        {"a partition at 2048", {{"partition", "1\n"}, {"start", "2048\n"}}, true, 2048, ""},
        {"past 32 bits",
         {{"partition", "2\n"}, {"start", "4294969344\n"}},
         true,
         4294969344ULL,
         ""},
        {"partition not a file",
         {{"partition", kDirectory}},
         false,
         0,
         "/" + sName + "/partition: not a regular file"},
        {"start not a number",
         {{"partition", "1\n"}, {"start", "20x48\n"}},
         true,
         0,
         "/" + sName + "/start: holds no sector number"},
        {"start missing",
         {{"partition", "1\n"}},
         true,
         0,
         "/" + sName + "/start: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        ScratchDirectory sysfs;
        if (!c.files.empty()) {
            ASSERT_EQ(0, mkdir(sysfs.pathOf(sName).c_str(), 0755));
        }
        for (const auto& [sFile, pText] : c.files) {
            const std::string sPath = sysfs.pathOf(sName + "/" + sFile);
            if (pText == kDirectory) {
                ASSERT_EQ(0, mkdir(sPath.c_str(), 0755));
            } else {
                writeWholeFile(sPath, pText, 0444);
            }
        }
        const PartitionEntry entry = readPartitionEntry(nDevice, sysfs.path().c_str());
        EXPECT_EQ(c.bPartition, entry.bPartition);
        EXPECT_EQ(c.lStart, entry.lStart);
        EXPECT_EQ(c.sFailure.empty() ? "" : sysfs.path() + c.sFailure, entry.sFailure);
    }

    // Without the tree (no sysfs), the start of the geometry alone decides.
    const PartitionEntry none = readPartitionEntry(nDevice, images.pathOf("none").c_str());
    EXPECT_FALSE(none.bPartition);
    EXPECT_EQ("", none.sFailure);
    close(nDevice);

    // A device that is no block device is no partition, whatever sysfs says.
    const int nFile = open(sImage.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(-1, nFile);
    const PartitionEntry file = readPartitionEntry(nFile, "/nonexistent");
    EXPECT_FALSE(file.bPartition);
    EXPECT_EQ("", file.sFailure);
    close(nFile);
}

}  // namespace
