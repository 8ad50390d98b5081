// Tables of black-box runs, a row per case: the size rule, the geometries
// that the kernel's drivers make up, and the end of the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

TEST_P(RunTest, Behaves) {
    SKIP_WITHOUT_NAMESPACE();
    checkCase(GetParam());
}

enum class Boot { Patched, Untouched };

// sPartition: the line of partition 1 in the table; sCommand: the script's.
Case sizeCase(std::string sName, Geometry geometry, std::string sValue,
              const std::string& sPartition, const std::string& sCommand,
              Boot eBoot = Boot::Patched) {
    return {.name = std::move(sName),
            .geometry = geometry,
            .settings = settingsFor(sValue),
            .table = tableText(sPartition),
            .script = scriptText(sCommand),
            .bootAfter = eBoot == Boot::Patched
                             ? patched(bootSector(), geometry.sectors, geometry.heads)
                             : bootSector()};
}

// The refusal names the size as the file gives it, and what to ask for on
// this disk.
Case refusedSizeCase(std::string sName, Geometry geometry, const std::string& sValue,
                     const std::string& sPartition, const std::string& sCommand,
                     const std::string& sRemedy = "ask for 1 to 1048572 MB") {
    Case c = sizeCase(std::move(sName), geometry, sValue, sPartition, sCommand);
    c.transcript = {E("Error: dravelin the partition size " + sValue +
                      " MB in /root/tovrel/bootpartition.xml is out of range: " + sRemedy)};
    c.status = 1;
    return c;
}

// The size rule: whole cylinders of (heads + 1) tracks, 100 MB for a
// geometry that cannot be trusted, the default for a size that cannot be used.
const Case kSizeCases[] = {
    sizeCase("heads_255", kTypical, "2000",
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("heads_254", {254, 63, 1000, 0}, "2000",
             "/dev/qvsd1 : start=       63, size= 4096575, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("already_whole", {255, 32, 1000, 0}, "2000",
             "/dev/qvsd1 : start=       32, size= 4096000, Id= 6, bootable",
             "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("hundred_mb", kTypical, "100",
             "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("one_mb", kTypical, "1", "/dev/qvsd1 : start=       63, size= 16128, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("fifty_mb", kTypical, "50",
             "/dev/qvsd1 : start=       63, size= 112896, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("leading_zero", kTypical, "0800",
             "/dev/qvsd1 : start=       63, size= 1645056, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("cylinders_99", {255, 63, 99, 0}, "2000",
             "/dev/qvsd1 : start=       63, size= 204800, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("cylinders_100", {255, 63, 100, 0}, "2000",
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("cylinders_99_small", {255, 63, 99, 0}, "50",
             "/dev/qvsd1 : start=       63, size= 204800, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    // No size at all is refused, even where any size would get 100 MB.
    refusedSizeCase("zero_with_cylinders_99", {255, 63, 99, 0}, "0",
                    "/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable",
                    "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk",
                    "ask for 1 MB or more"),
    sizeCase("sectors_15", {255, 15, 1000, 0}, "2000",
             "/dev/qvsd1 : start=       15, size= 204800, Id= 6, bootable",
             "sfdisk --force -S 15 /dev/qvsd < /root/tovrel/dosboot.sfdisk", Boot::Untouched),
    sizeCase("sectors_16", {255, 16, 1000, 0}, "2000",
             "/dev/qvsd1 : start=       16, size= 4096000, Id= 6, bootable",
             "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("sectors_128", {255, 128, 1000, 0}, "2000",
             "/dev/qvsd1 : start=       128, size= 4096000, Id= 6, bootable",
             "sfdisk --force -S 128 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    sizeCase("sectors_129", {255, 129, 1000, 0}, "2000",
             "/dev/qvsd1 : start=       129, size= 4128000, Id= 6, bootable",
             "sfdisk --force -S 129 /dev/qvsd < /root/tovrel/dosboot.sfdisk", Boot::Untouched),
    sizeCase("largest_that_fits", {255, 32, 1000, 0}, "1048572",
             "/dev/qvsd1 : start=       32, size= 2147475456, Id= 6, bootable",
             "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    refusedSizeCase("rounding_past_the_limit", {255, 32, 1000, 0}, "1048573",
                    "/dev/qvsd1 : start=       32, size= 4292902, Id= 6, bootable",
                    "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    refusedSizeCase("raw_past_the_limit", kTypical, "1048576",
                    "/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable",
                    "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    refusedSizeCase("zero", kTypical, "0",
                    "/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable",
                    "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    refusedSizeCase("zeros", kTypical, "000",
                    "/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable",
                    "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    refusedSizeCase("clamped", kTypical, "99999999999",
                    "/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable",
                    "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    // Past 32 bits on every target, however wide its long.
    refusedSizeCase("three_million_mb", kTypical, "3000000",
                    "/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable",
                    "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    refusedSizeCase("two_million_100_thousand_mb", kTypical, "2100000",
                    "/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable",
                    "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    // The range said is the one this geometry and this disk take.
    refusedSizeCase("past_the_limit_with_254_heads", {254, 63, 1000, 0}, "1048571",
                    "/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable",
                    "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk",
                    "ask for 1 to 1048570 MB"),
    sizeCase("largest_with_254_heads", {254, 63, 1000, 0}, "1048570",
             "/dev/qvsd1 : start=       63, size= 2147472810, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    refusedSizeCase("zero_on_a_disk_of_1000_cylinders", {255, 63, 1000, 0, 16065000}, "0",
                    "/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable",
                    "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk",
                    "ask for 1 to 7843 MB"),
};
INSTANTIATE_TEST_SUITE_P(Sizes, RunTest, testing::ValuesIn(kSizeCases), caseName);

std::string doesNotFit(long nBlocks, long nStart, unsigned long long nDiskSectors,
                       const std::string& sRemedy) {
    return "Error: dravelin the partition of " + std::to_string(nBlocks) + " sectors from sector " +
           std::to_string(nStart) + " does not fit on /dev/qvsd of " +
           std::to_string(nDiskSectors) + " sectors: " + sRemedy;
}

std::string askAtMost(const std::string& sMegabytes) {
    return "ask for at most " + sMegabytes + " MB in /root/tovrel/bootpartition.xml";
}

// A disk of known size: the partition planned on it, or the refusal of one
// that ends past its last sector, with the earlier outputs kept and the
// image untouched.
Case diskCase(std::string sName, Geometry geometry, const std::string& sMegabytes,
              const std::string& sPartition, const std::string& sCommand, long nStart,
              unsigned nHeads, long nBlocks, bool bFits, const std::string& sRemedy = "") {
    Case c = sizeCase(std::move(sName), geometry, sMegabytes, sPartition, sCommand);
    c.setup = writeOldOutputs;
    c.bootAfter = patched(bootSector(), static_cast<uint32_t>(nStart), nHeads);
    if (!bFits) {
        c.transcript = {E(doesNotFit(nBlocks, nStart, geometry.diskSectors, sRemedy))};
        c.status = 1;
        c.table = OLD_TABLE;
        c.script = OLD_SCRIPT;
        c.bootAfter = bootSector();
    }
    return c;
}

// The geometries that the kernel's drivers make up, and the size each
// partition gets on them.  nvme, virtio and mmc keep the cylinder count in
// 16 bits, which wraps to 0 on 64 GiB, 128 GiB and 1 TiB (and on 8 GiB for
// mmc); the device's size gives the true count.  sd clamps at 65535.
struct DriverRow {
    const char* pDriver;
    const char* pDisk;
    unsigned long long nDiskSectors;
    int nMegabytes;
    long nSectorsPerTrack;  // also the start of the partition
    unsigned nHeads;
    long nBlocks;
    bool bFits;
    const char* pPartition;  // the line of partition 1 in the table
    const char* pCommand;    // the script's command
};

const DriverRow kDriverRows[] = {
    {"sd", "8gib", 16777216, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "8gib", 16777216, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "8gib", 16777216, 100000, 32, 64, 204800960, false,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "64gib", 134217728, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "64gib", 134217728, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "64gib", 134217728, 100000, 63, 255, 204809472, false,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "128gib", 268435456, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "128gib", 268435456, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "128gib", 268435456, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "500gb", 976562500, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "500gb", 976562500, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "500gb", 976562500, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "1tib", 2147483648, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "1tib", 2147483648, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "1tib", 2147483648, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "8gib", 16777216, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "8gib", 16777216, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "8gib", 16777216, 100000, 32, 64, 204800960, false,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "64gib", 134217728, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "64gib", 134217728, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "64gib", 134217728, 100000, 32, 64, 204800960, false,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "128gib", 268435456, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "128gib", 268435456, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "128gib", 268435456, 100000, 32, 64, 204800960, true,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "500gb", 976562500, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "500gb", 976562500, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "500gb", 976562500, 100000, 32, 64, 204800960, true,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "1tib", 2147483648, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "1tib", 2147483648, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "1tib", 2147483648, 100000, 32, 64, 204800960, true,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "8gib", 16777216, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "8gib", 16777216, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "8gib", 16777216, 100000, 32, 64, 204800960, false,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "64gib", 134217728, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "64gib", 134217728, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "64gib", 134217728, 100000, 32, 64, 204800960, false,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "128gib", 268435456, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "128gib", 268435456, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "128gib", 268435456, 100000, 32, 64, 204800960, true,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "500gb", 976562500, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "500gb", 976562500, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "500gb", 976562500, 100000, 32, 64, 204800960, true,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "1tib", 2147483648, 100, 32, 64, 205920, true,
     "/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "1tib", 2147483648, 2000, 32, 64, 4097600, true,
     "/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "1tib", 2147483648, 100000, 32, 64, 204800960, true,
     "/dev/qvsd1 : start=       32, size= 204800960, Id= 6, bootable",
     "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "8gib", 16777216, 100, 16, 4, 204800, true,
     "/dev/qvsd1 : start=       16, size= 204800, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "8gib", 16777216, 2000, 16, 4, 4096000, true,
     "/dev/qvsd1 : start=       16, size= 4096000, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "8gib", 16777216, 100000, 16, 4, 204800000, false,
     "/dev/qvsd1 : start=       16, size= 204800000, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "64gib", 134217728, 100, 16, 4, 204800, true,
     "/dev/qvsd1 : start=       16, size= 204800, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "64gib", 134217728, 2000, 16, 4, 4096000, true,
     "/dev/qvsd1 : start=       16, size= 4096000, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "64gib", 134217728, 100000, 16, 4, 204800000, false,
     "/dev/qvsd1 : start=       16, size= 204800000, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "128gib", 268435456, 100, 16, 4, 204800, true,
     "/dev/qvsd1 : start=       16, size= 204800, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "128gib", 268435456, 2000, 16, 4, 4096000, true,
     "/dev/qvsd1 : start=       16, size= 4096000, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "128gib", 268435456, 100000, 16, 4, 204800000, true,
     "/dev/qvsd1 : start=       16, size= 204800000, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "500gb", 976562500, 100, 16, 4, 204800, true,
     "/dev/qvsd1 : start=       16, size= 204800, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "500gb", 976562500, 2000, 16, 4, 4096000, true,
     "/dev/qvsd1 : start=       16, size= 4096000, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "500gb", 976562500, 100000, 16, 4, 204800000, true,
     "/dev/qvsd1 : start=       16, size= 204800000, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "1tib", 2147483648, 100, 16, 4, 204800, true,
     "/dev/qvsd1 : start=       16, size= 204800, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "1tib", 2147483648, 2000, 16, 4, 4096000, true,
     "/dev/qvsd1 : start=       16, size= 4096000, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "1tib", 2147483648, 100000, 16, 4, 204800000, true,
     "/dev/qvsd1 : start=       16, size= 204800000, Id= 6, bootable",
     "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
};

// The largest size that the refusal asks for on the disks that a row does
// not fit: whole cylinders of (heads + 1) tracks after the first track.
const std::map<std::string, std::string> kLargestOnDriverDisk = {
    {"sd_8gib", "8191"},     {"sd_64gib", "65535"},   {"nvme_8gib", "8191"},
    {"nvme_64gib", "65535"}, {"virtio_8gib", "8191"}, {"virtio_64gib", "65535"},
    {"mmc_8gib", "8191"},    {"mmc_64gib", "65535"},
};

std::vector<Case> driverCases() {
    std::vector<Case> cases;
    for (const auto& row : kDriverRows) {
        const std::string sDisk = std::string(row.pDriver) + "_" + row.pDisk;
        const auto largest = kLargestOnDriverDisk.find(sDisk);
        cases.push_back(diskCase(
            sDisk + "_" + std::to_string(row.nMegabytes) + "_mb",
            driverDisk(row.pDriver, row.nDiskSectors), std::to_string(row.nMegabytes),
            row.pPartition, row.pCommand, row.nSectorsPerTrack, row.nHeads, row.nBlocks, row.bFits,
            largest == kLargestOnDriverDisk.end() ? "(fits)" : askAtMost(largest->second)));
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Drivers, RunTest, testing::ValuesIn(driverCases()), caseName);

// The end of the disk: a partition may end on its last sector, not past it.
const Case kDiskEndCases[] = {
    diskCase("ends_on_the_last_sector", {255, 63, 1000, 0, 4096575}, "2000",
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 255, 4096512,
             true),
    diskCase("ends_one_past_the_last_sector", {255, 63, 1000, 0, 4096574}, "2000",
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 255, 4096512,
             false, askAtMost("1992")),
    diskCase("small_disk_2100_mb", {255, 63, 256, 0, 4112640}, "2100",
             "/dev/qvsd1 : start=       63, size= 4306176, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 255, 4306176,
             false, askAtMost("2000")),
    // The size it asks for is the largest that fits: 2000 MB round up to
    // 255 of the disk's 256 cylinders, 2001 MB to all of them.
    diskCase("largest_that_the_small_disk_takes", {255, 63, 256, 0, 4112640}, "2000",
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 255, 4096512,
             true),
    diskCase("one_more_than_the_small_disk_takes", {255, 63, 256, 0, 4112640}, "2001",
             "/dev/qvsd1 : start=       63, size= 4112640, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 255, 4112640,
             false, askAtMost("2000")),
    // A disk of 100 cylinders of one head and 16 sectors holds no megabyte.
    diskCase("no_size_fits", {1, 16, 100, 0, 1600}, "1",
             "/dev/qvsd1 : start=       16, size= 2048, Id= 6, bootable",
             "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 16, 1, 2048, false,
             "give a larger disk"),
    [] {
        Case c = diskCase("zero_where_no_size_fits", {1, 16, 100, 0, 1600}, "0",
                          "/dev/qvsd1 : start=       16, size= 4292902, Id= 6, bootable",
                          "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 16, 1,
                          4292902, false, "give a larger disk");
        c.transcript = {E("Error: dravelin the partition size 0 MB in "
                          "/root/tovrel/bootpartition.xml is out of range: no size fits on "
                          "/dev/qvsd, give a larger disk"),
                        E(doesNotFit(4292902, 16, 1600, "give a larger disk"))};
        return c;
    }(),
    // A geometry of 99 cylinders gives any size 100 MB, which fits: the
    // default size does not.
    {.name = "default_size_past_the_end_of_99_cylinders",
     .geometry = Geometry{255, 63, 99, 0, 1606499},
     .settings = std::nullopt,
     .setup = writeOldOutputs,
     .transcript =
         join({kNoSettings,
               {E(doesNotFit(4292902, 63, 1606499,
                             "ask for 1 MB or more in /root/tovrel/bootpartition.xml"))}}),
     .status = 1,
     .table = OLD_TABLE,
     .script = OLD_SCRIPT,
     .bootAfter = bootSector()},
    // With no size in the file the default must fit as well.
    {.name = "default_size_past_the_end",
     .geometry = Geometry{255, 63, 1000, 0, 4096575},
     .settings = std::nullopt,
     .setup = writeOldOutputs,
     .transcript = join({kNoSettings, {E(doesNotFit(4292902, 63, 4096575, askAtMost("2000")))}}),
     .status = 1,
     .table = OLD_TABLE,
     .script = OLD_SCRIPT,
     .bootAfter = bootSector()},
    // At level 15 the geometry line shows the count as the kernel gave it.
    {.name = "wrapped_count_at_level_15",
     .args = {"-debF"},
     .geometry = driverDisk("nvme", 134217728),
     .transcript = join(
         {kHeader,
          {O("### DEBUG MODE:   15  ###"), O("#  .... cOSID = 6  "), O("#    getPrimaryBootType "),
           O("#    getPrimaryBootType (nil) "), O("#    __0__(null)  "), O(std::string(54, '-')),
           O("##      Heads_64_ Sectors_32_ Cylinders_0_ Start_0_"), O(std::string(54, '-')),
           O("# The value parsed is 2000."), O("#    The interger value is 2000."),
           O("#    The number of blocks is 4097600.")},
          outLines(tableText("/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable")),
          outLines(commandText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk")),
          {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
           O("##   SPT:_32_    HDS:_64_    HID:_32_"), O("###     return Exit Success     ###")}}),
     .table = tableText("/dev/qvsd1 : start=       32, size= 4097600, Id= 6, bootable"),
     .script = scriptText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
     .bootAfter = patched(bootSector(), 32, 64)},
    // A disk that gives no size keeps the kernel's count, wrapped or not.
    sizeCase("no_size_keeps_the_count", {64, 32, 0, 0}, "2000",
             "/dev/qvsd1 : start=       32, size= 204800, Id= 6, bootable",
             "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    // A size without a geometry: 255 heads and 63 sectors per track are
    // assumed, the cylinders come from the size (tests/cases_disks_test.cpp).
    {.name = "size_without_geometry",
     .geometry = Geometry{0, 0, 0, 0, 4194304},
     .table = tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
     .script = scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
     .bootAfter = patched(bootSector(), 63, 255)},
    // A disk of no sectors has no cylinder: 100 MB, which does not fit.
    [] {
        Case c = diskCase("disk_of_no_sectors", kTypical, "2000",
                          "/dev/qvsd1 : start=       63, size= 204800, Id= 6, bootable",
                          "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 255,
                          204800, false);
        c.env = {{"DRAVELIN_TEST_SECTORS", "0"}};
        c.transcript = {E(doesNotFit(204800, 63, 0, "give a larger disk"))};
        return c;
    }(),
    // No heads: the kernel's count of 100 cylinders stands, and a disk of no
    // sectors holds nothing.
    [] {
        Case c = diskCase("no_sectors_and_no_heads", {0, 16, 100, 0}, "2000",
                          "/dev/qvsd1 : start=       16, size= 4096000, Id= 6, bootable",
                          "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 16, 0,
                          4096000, false, "give a larger disk");
        c.env = {{"DRAVELIN_TEST_SECTORS", "0"}};
        return c;
    }(),
    // 32 TiB in tracks of 16 sectors: 2^32 cylinders, more than 32 bits hold.
    diskCase("count_past_32_bits", {1, 16, 0, 0, 68719476736ULL}, "2000",
             "/dev/qvsd1 : start=       16, size= 4096000, Id= 6, bootable",
             "sfdisk --force -S 16 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 16, 1, 4096000, true),
};
INSTANTIATE_TEST_SUITE_P(DiskEnd, RunTest, testing::ValuesIn(kDiskEndCases), caseName);

}  // namespace
