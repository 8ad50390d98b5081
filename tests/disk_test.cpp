#include "disk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "planning.h"

namespace {

Disk diskOf(unsigned char nSectors, unsigned long lStart, int64_t lSectors, int nSectorSize,
            bool bPartition, uint64_t lPartitionStart, const char* pFailure) {
    Disk disk;
    disk.hdparams.sectors = nSectors;
    disk.hdparams.start = lStart;
    disk.lDiskSectors = lSectors;
    disk.nSizeError = lSectors < 0 ? ENOTTY : 0;
    disk.nSectorSize = nSectorSize;
    disk.partition.bPartition = bPartition;
    disk.partition.lStart = lPartitionStart;
    disk.partition.sFailure = pFailure;
    return disk;
}

// The checks in their order: no geometry nor size first, the sector size
// before the partition entry, sysfs's start before the geometry's.
TEST(DiskProblem, RefusesWhatNoPlanFits) {
    const struct {
        const char* pName;
        Disk disk;
        DiskProblem eProblem;
        uint64_t lStart;
    } cases[] = {
        {"whole disk", diskOf(63, 0, 2097152, 512, false, 0, ""), DiskProblem::None, 0},
        {"loop: no geometry, a size", diskOf(0, 0, 2097152, 512, false, 0, ""), DiskProblem::None,
         0},
        {"preload: a geometry, no size", diskOf(63, 0, -1, 512, false, 0, ""), DiskProblem::None,
         0},
        {"regular file", diskOf(0, 0, -1, 4096, true, 8, "x"), DiskProblem::NoGeometryNorSize, 8},
        {"4Kn", diskOf(0, 0, 2097152, 4096, true, 8, "x"), DiskProblem::SectorSize, 8},
        {"sysfs unreadable", diskOf(63, 63, 2097152, 512, true, 8, "/sys/dev/block/7:1/start: EIO"),
         DiskProblem::PartitionUnknown, 8},
        {"loop0p1", diskOf(0, 0, 2097152, 512, true, 2048, ""), DiskProblem::Partition, 2048},
        {"sda1", diskOf(63, 63, 2097152, 512, false, 0, ""), DiskProblem::Partition, 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(c.eProblem, diskProblem(c.disk));
        EXPECT_EQ(c.lStart, partitionStart(c.disk));
    }
}

// The size rule on the disk record: a 1 GiB disk in the BIOS's 64/63, and
// one whose geometry is not trusted.
TEST(DiskPlanning, SizesOnTheDiskRecord) {
    Disk disk;
    disk.hdparams.heads = 64;
    disk.hdparams.sectors = 63;
    disk.nSectorsPerTrack = 63;
    disk.lDiskSectors = 2097152;
    EXPECT_EQ(24570, plannedBlocks(disk, 10));
    EXPECT_EQ(1023, largestSize(disk));  // 512 cylinders of 65 * 63 sectors
    EXPECT_TRUE(partitionFits(disk, 2097152 - 63));
    EXPECT_FALSE(partitionFits(disk, 2097152 - 62));

    Disk untrusted;
    untrusted.hdparams.heads = 4;
    untrusted.hdparams.sectors = 8;
    untrusted.nSectorsPerTrack = 8;
    untrusted.lDiskSectors = 2097152;
    EXPECT_EQ(FALLBACK_BLOCKS, plannedBlocks(untrusted, 10));
    EXPECT_EQ(ANY_SIZE, largestSize(untrusted));
}

}  // namespace
