// disk: the geometry stage.  What the target device tells, whether a plan
// can be made for it, and the geometry the plan and the boot sector are
// made in.  The caller keeps the descriptor; nothing here writes the disk
// or says a line.
//
//   openDisk()              /dev/qvsd read-write (exclusively for dravelin-apply)
//   readDisk(fd)            HDIO_GETGEO, BLKGETSIZE64, BLKSSZGET, the sysfs partition entry
//   diskProblem(disk)       why no plan of 512-byte sectors from sector 0 of a whole
//                           disk could work there, or None
//   chooseBiosGeometry()    the BIOS's geometry, from EDD or the size; the kernel's
//                           for a disk that tells no size
//   examineDisk(fd)         the three in order: the whole stage, one record
#ifndef DRAVELIN_DISK_H
#define DRAVELIN_DISK_H

#include <linux/hdreg.h>

#include <cstdint>
#include <string>

#include "bios_geometry.h"
#include "partition_entry.h"

// The sector the table and the boot sector count in.
inline constexpr int64_t SECTOR_BYTES = 512;

// Why no plan of 512-byte sectors from sector 0 of a whole disk could work
// on the device, or None.
enum class DiskProblem {
    None,
    NoGeometryNorSize,  // not a disk
    SectorSize,         // logical sectors other than 512 bytes
    PartitionUnknown,   // sysfs could not tell whether it is a partition
    Partition,          // a partition, which no BIOS reads a table in
};

// One disk as the run found it.
struct Disk {
    // The kernel's geometry, all zero where it tells none.
    hd_geometry kernelGeometry{};
    // The geometry the plan is made in: the kernel's until the BIOS's is
    // chosen.
    hd_geometry hdparams{};
    // The plan's sectors per track: partition 1's start and its hidden
    // sectors too.  32 while no disk answered.
    int32_t nSectorsPerTrack = 32;
    // The size in 512-byte sectors, or -1 where the device does not tell it.
    int64_t lDiskSectors = -1;
    int nSizeError = 0;  // why it does not
    int nSectorSize = SECTOR_BYTES;
    PartitionEntry partition{};
    // What the BIOS geometry was taken from; its source names it for the
    // plan record ("kernel" for a disk that tells no size).
    BiosGeometry bios{};
    std::string sGeometrySource{};
    bool bBiosGeometry = false;
    // Why the disk signature that an EDD entry asked for could not be read.
    std::string sSignatureFailure{};
    DiskProblem eProblem = DiskProblem::None;
};

// Opens the target disk read-write, exclusively where bExclusive: -1 with
// errno set where it cannot.
int openDisk(bool bExclusive = false);

// What the disk open as nDevice tells.  Drivers without a geometry of
// their own (loop, zram, nbd) refuse the request: the record then stays
// zero, as device-mapper answers it.  A device that does not tell its
// sector size has the usual one.
Disk readDisk(int nDevice);

DiskProblem diskProblem(const Disk& disk);
// Where a partition starts, for its refusal.
uint64_t partitionStart(const Disk& disk);

// Makes the plan's geometry the BIOS's, from the EDD entries or the disk's
// size.  A disk that tells no size keeps the kernel's.
void chooseBiosGeometry(int nDevice, Disk& disk);

// The whole stage on the disk open as nDevice: what it tells, the problem
// that refuses it, and for a disk that no problem refuses, the BIOS
// geometry.
Disk examineDisk(int nDevice);

#endif
