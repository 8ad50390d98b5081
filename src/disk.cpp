#include "disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "paths.h"

int openDisk(bool bExclusive) {
    return open(DEVICE_FILE, O_RDWR | O_CLOEXEC | (bExclusive ? O_EXCL : 0));
}

Disk readDisk(int nDevice) {
    Disk disk;
    if (ioctl(nDevice, HDIO_GETGEO, &disk.kernelGeometry) == -1) {
        disk.kernelGeometry = hd_geometry{};
    }
    disk.hdparams = disk.kernelGeometry;
    uint64_t nBytes = 0;
    if (ioctl(nDevice, BLKGETSIZE64, &nBytes) == 0) {
        disk.lDiskSectors = static_cast<int64_t>(nBytes / SECTOR_BYTES);
    } else {
        disk.nSizeError = errno;
    }
    if (ioctl(nDevice, BLKSSZGET, &disk.nSectorSize) == -1) {
        disk.nSectorSize = SECTOR_BYTES;
    }
    disk.partition = readPartitionEntry(nDevice);
    return disk;
}

DiskProblem diskProblem(const Disk& disk) {
    if (disk.hdparams.sectors == 0 && disk.lDiskSectors < 0) {
        return DiskProblem::NoGeometryNorSize;
    }
    // sfdisk reads "unit: sectors" in the device's own logical sectors.
    if (disk.nSectorSize != SECTOR_BYTES) {
        return DiskProblem::SectorSize;
    }
    // A device that may be a partition is not planned as a whole disk.
    if (!disk.partition.sFailure.empty()) {
        return DiskProblem::PartitionUnknown;
    }
    // A partition of a device without a geometry (loop0p1, nbd0p1) has no
    // start in it: sysfs tells that one.
    if (disk.partition.bPartition || disk.hdparams.start != 0) {
        return DiskProblem::Partition;
    }
    return DiskProblem::None;
}

uint64_t partitionStart(const Disk& disk) {
    return disk.partition.bPartition ? disk.partition.lStart : disk.hdparams.start;
}

void chooseBiosGeometry(int nDevice, Disk& disk) {
    // Only the test bed's preload library makes a disk that tells no size.
    if (disk.lDiskSectors < 0) {
        disk.sGeometrySource = "kernel";
    } else {
        disk.bios = findBiosGeometry(nDevice, static_cast<uint64_t>(disk.lDiskSectors),
                                     EDD_DIRECTORY, SYSFS_BLOCK_DIRECTORY, disk.sSignatureFailure);
        disk.hdparams.heads = static_cast<unsigned char>(disk.bios.nHeads);
        disk.hdparams.sectors = static_cast<unsigned char>(disk.bios.nSectorsPerTrack);
        disk.sGeometrySource = disk.bios.sSource;
        disk.bBiosGeometry = true;
    }
    disk.nSectorsPerTrack = disk.hdparams.sectors;
}

Disk examineDisk(int nDevice) {
    Disk disk = readDisk(nDevice);
    disk.eProblem = diskProblem(disk);
    if (disk.eProblem == DiskProblem::None) {
        chooseBiosGeometry(nDevice, disk);
    }
    return disk;
}
