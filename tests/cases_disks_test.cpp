// Tables of black-box runs on the kinds of device a target disk can be:
// disks without a geometry (loop, zram and nbd refuse the request,
// device-mapper answers 0 heads and 0 sectors), nodes that are no disk,
// logical sectors other than 512 bytes, and a partition given as the disk.
// A refused device leaves the earlier outputs and the image as they were.
// tests/block_devices_test.cpp runs the same on real loop devices.
#include <gtest/gtest.h>

#include "case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

TEST_P(RunTest, Behaves) {
    SKIP_WITHOUT_NAMESPACE();
    checkCase(GetParam());
}

const std::string kAssumed =
    "# dravelin: the BIOS geometry of /dev/qvsd is 255 heads and 63 sectors per track, from its "
    "size";
const std::string kNotADisk =
    "Error: dravelin /dev/qvsd is not a disk: it tells neither a geometry nor a size "
    "(Inappropriate ioctl for device): give the node of the whole target disk";

std::string sectorsOf(const std::string& sBytes) {
    return "Error: dravelin /dev/qvsd has logical sectors of " + sBytes +
           " bytes, and the table and the boot sector count sectors of 512 bytes: give a disk "
           "with 512-byte logical sectors";
}

std::string partitionAt(const std::string& sStart) {
    return "Error: dravelin /dev/qvsd is a partition (it starts at sector " + sStart +
           "): give the whole disk";
}

// 4 GiB disks without a geometry: device-mapper answers zeros, loop
// refuses the request (the preload library leaves it to the kernel).
const Geometry kZeroGeometry{0, 0, 0, 0, 8388608};
const Geometry kRefusedGeometry{.diskSectors = 8388608, .geometryRefused = true};

const std::vector<Line> kLevel3Head = {O("#!/bin/bash "), O(""), O("#  .... cOSID = 6  ")};
const std::vector<Line> kLevel15Head = {O("#!/bin/bash "),
                                        O(""),
                                        O("### DEBUG MODE:   15  ###"),
                                        O("#  .... cOSID = 6  "),
                                        O("#    getPrimaryBootType "),
                                        O("#    getPrimaryBootType (nil) "),
                                        O("#    __0__(null)  ")};
const std::string kDashes(54, '-');

// Nothing is replaced: the earlier outputs stay, the image is untouched.
Case refused(std::string sName, std::optional<Geometry> geometry, std::vector<Line> transcript) {
    return {.name = std::move(sName),
            .geometry = std::move(geometry),
            .setup = writeOldOutputs,
            .transcript = std::move(transcript),
            .status = 1,
            .table = OLD_TABLE,
            .script = OLD_SCRIPT,
            .bootAfter = bootSector()};
}

Case atLevel(Case c, const char* pArg) {
    c.args.insert(c.args.begin(), pArg);
    return c;
}

// Planned in the size rule's geometry, as every disk that tells its size:
// 255 heads and 63 sectors per track from 4064 MiB on, the cylinders from
// the size.  The defaults of a case are the typical run's: from 63,
// 4096512 sectors, -S 63, 63/255/63.
const Case kNoGeometryCases[] = {
    {.name = "no_geometry_answered_as_zeros", .geometry = kZeroGeometry},
    {.name = "no_geometry_refused", .geometry = kRefusedGeometry},
    // Heads without sectors per track are no geometry either.
    {.name = "heads_without_sectors", .geometry = Geometry{16, 0, 1000, 0, 8388608}},
    // Sectors per track without heads: the size rule gives the heads.
    {.name = "sectors_without_heads", .geometry = Geometry{0, 63, 1000, 0, 8388608}},
    {.name = "no_geometry_on_ata", .env = {{"QVPRIMARY", "ATA"}}, .geometry = kRefusedGeometry},
    {.name = "no_geometry_3_tib", .geometry = Geometry{0, 0, 0, 0, 6442450944ULL}},
    // 99 cylinders of the size rule's 16 x 63 sectors cannot be trusted:
    // 100 MB, which do not fit; 100 cylinders can, and 1 MB rounds up to
    // two cylinders of 17 tracks.
    [] {
        Case c = refused("no_geometry_99_cylinders",
                         Geometry{.diskSectors = 100799, .geometryRefused = true},
                         {E("Error: dravelin the partition of 204800 sectors from sector 63 does "
                            "not fit on /dev/qvsd of 100799 sectors: give a larger disk")});
        c.settings = settingsFor("1");
        return c;
    }(),
    {.name = "no_geometry_100_cylinders",
     .geometry = Geometry{.diskSectors = 100800, .geometryRefused = true},
     .settings = settingsFor("1"),
     .table = tableText("/dev/qvsd1 : start=       63, size= 2142, Id= 6, bootable"),
     .bootAfter = patched(bootSector(), 63, 16)},
    // A disk of no sectors (a loop device on an empty file) is a disk all
    // the same, which no partition fits.
    [] {
        Case c = refused("no_geometry_of_no_sectors", Geometry{0, 0, 0, 0},
                         {E("Error: dravelin the partition of 204800 sectors from sector 63 does "
                            "not fit on /dev/qvsd of 0 sectors: give a larger disk")});
        c.env = {{"DRAVELIN_TEST_SECTORS", "0"}};
        return c;
    }(),
    refused("no_geometry_too_small", Geometry{.diskSectors = 4096574, .geometryRefused = true},
            {E("Error: dravelin the partition of 4099095 sectors from sector 63 does not fit on "
               "/dev/qvsd of 4096574 sectors: ask for at most 1999 MB in "
               "/root/tovrel/bootpartition.xml")}),
    // The note comes from level 3 on.
    atLevel({.name = "no_geometry_at_level_2",
             .geometry = kRefusedGeometry,
             .transcript = join({kHeader, outLines(kTypicalTable)})},
            "-deb2"),
    atLevel(
        {.name = "no_geometry_at_level_3",
         .geometry = kRefusedGeometry,
         .transcript = join(
             {kLevel3Head,
              {O(kAssumed)},
              outLines(kTypicalTable),
              outLines(commandText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk")),
              {O("# dravelin: putDosSectorValues"), O("###     return Exit Success     ###")}})},
        "-deb3"),
    // The geometry block shows what the kernel said; the note follows it.
    atLevel(
        {.name = "no_geometry_at_level_15",
         .geometry = kZeroGeometry,
         .transcript = join(
             {kLevel15Head,
              {O(kDashes), O("##      Heads_0_ Sectors_0_ Cylinders_0_ Start_0_"), O(kDashes),
               O(kAssumed), O("# The value parsed is 2000."), O("#    The interger value is 2000."),
               O("#    The number of blocks is 4096512.")},
              outLines(kTypicalTable),
              outLines(commandText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk")),
              {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
               O("##   SPT:_63_    HDS:_255_    HID:_63_"),
               O("###     return Exit Success     ###")}})},
        "-debF"),
};
INSTANTIATE_TEST_SUITE_P(NoGeometry, RunTest, testing::ValuesIn(kNoGeometryCases), caseName);

// A node that tells neither a geometry nor a size is no disk.
const Case kNotADiskCases[] = {
    refused("plain_file", std::nullopt, {E(kNotADisk)}),
    refused("zeros_without_size", Geometry{0, 0, 0, 0}, {E(kNotADisk)}),
    // The size request's own reason: here a size that 64 bits of bytes
    // cannot hold.
    refused("size_request_fails", Geometry{0, 0, 0, 0, 18446744073709551615ULL},
            {E("Error: dravelin /dev/qvsd is not a disk: it tells neither a geometry nor a size "
               "(Invalid argument): give the node of the whole target disk")}),
    // Heads without sectors per track are no geometry; sectors per track
    // without heads are one, and a disk without a size.
    refused("heads_without_sectors_or_size", Geometry{16, 0, 1000, 0}, {E(kNotADisk)}),
    {.name = "sectors_without_heads_or_size",
     .geometry = Geometry{0, 63, 1000, 0},
     .table = tableText("/dev/qvsd1 : start=       63, size= 4096008, Id= 6, bootable"),
     .bootAfter = patched(bootSector(), 63, 0)},
    refused("fifo", std::nullopt, {E(kNotADisk)}).with([](Sandbox& box) {
        writeOldOutputs(box);
        box.removeAll(DEVICE);
        box.makeFifo(DEVICE);
    }),
    refused("dev_null", std::nullopt, {E(kNotADisk)}).with([](Sandbox& box) {
        writeOldOutputs(box);
        box.bindNode("/dev/null", DEVICE);
    }),
    atLevel(refused("plain_file_at_level_3", std::nullopt,
                    join({kLevel3Head, {E(kNotADisk), O("###     return Exit Failure     ###")}})),
            "-deb3"),
};
INSTANTIATE_TEST_SUITE_P(NotADisk, RunTest, testing::ValuesIn(kNotADiskCases), caseName);

// sfdisk counts "unit: sectors" in the device's logical sectors.
const Case kSectorSizeCases[] = {
    {.name = "sectors_of_512_told", .geometry = Geometry{255, 63, 1000, 0, 0, "", 512}},
    refused("sectors_of_4096", Geometry{255, 63, 1000, 0, 0, "", 4096}, {E(sectorsOf("4096"))}),
    refused("sectors_of_1024", Geometry{255, 63, 1000, 0, 0, "", 1024}, {E(sectorsOf("1024"))}),
    refused("sectors_of_256", Geometry{255, 63, 1000, 0, 0, "", 256}, {E(sectorsOf("256"))}),
    // An NVMe drive formatted with 4096-byte sectors (4Kn).
    refused("nvme_4kn", Geometry{.diskSectors = 134217728, .driver = "nvme", .sectorSize = 4096},
            {E(sectorsOf("4096"))}),
    // A loop device made with losetup -b 4096: the sector size is told
    // before the missing geometry is assumed.
    refused("no_geometry_4096",
            Geometry{.diskSectors = 8388608, .sectorSize = 4096, .geometryRefused = true},
            {E(sectorsOf("4096"))}),
    atLevel(refused("sectors_of_4096_at_level_3", Geometry{255, 63, 1000, 0, 0, "", 4096},
                    join({kLevel3Head,
                          {E(sectorsOf("4096")), O("###     return Exit Failure     ###")}})),
            "-deb3"),
};
INSTANTIATE_TEST_SUITE_P(SectorSizes, RunTest, testing::ValuesIn(kSectorSizeCases), caseName);

// A partition reports its first sector on the disk as the start.
const Case kPartitionCases[] = {
    refused("partition_at_2048", Geometry{255, 63, 1000, 2048}, {E(partitionAt("2048"))}),
    refused("partition_at_63", Geometry{255, 63, 1000, 63}, {E(partitionAt("63"))}),
    refused("partition_at_1", Geometry{255, 63, 1000, 1}, {E(partitionAt("1"))}),
    refused("nvme_partition",
            Geometry{.start = 1050624, .diskSectors = 134217728, .driver = "nvme"},
            {E(partitionAt("1050624"))}),
    // The sector size is told first.
    refused("partition_of_4096_sectors", Geometry{255, 63, 1000, 2048, 0, "", 4096},
            {E(sectorsOf("4096"))}),
    // Unsigned, past 2^31, on every target.
    atLevel(refused("partition_past_2_31_at_level_15", Geometry{255, 63, 1000, 3000000000UL},
                    join({kLevel15Head,
                          {O(kDashes),
                           O("##      Heads_255_ Sectors_63_ Cylinders_1000_ Start_3000000000_"),
                           O(kDashes), E(partitionAt("3000000000")),
                           O("###     return Exit Failure     ###")}})),
            "-debF"),
};
INSTANTIATE_TEST_SUITE_P(Partitions, RunTest, testing::ValuesIn(kPartitionCases), caseName);

}  // namespace
