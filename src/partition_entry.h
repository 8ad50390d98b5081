// Whether the open target device is a partition, as the kernel's sysfs
// tells it: /sys/dev/block/MAJ:MIN holds a "partition" file for a
// partition and its first sector, in 512-byte units, in "start".
#ifndef DRAVELIN_PARTITION_ENTRY_H
#define DRAVELIN_PARTITION_ENTRY_H

#include <cstdint>
#include <string>

#include "paths.h"

struct PartitionEntry {
    bool bPartition = false;
    // The partition's first sector, when bPartition.
    uint64_t lStart = 0;
    // Not empty when the entry exists but could not be read: the file and
    // what went wrong, as "/sys/dev/block/8:1/start: Is a directory".
    std::string sFailure{};
};

// Asks sysfs (pBlockDirectory: the tests give a tree of their own) about
// the device open as nDevice.  A device that is no block device is no
// partition.
PartitionEntry readPartitionEntry(int nDevice, const char* pBlockDirectory = SYSFS_BLOCK_DIRECTORY);

#endif
