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

// Runs one black-box case per test: three suites feed rows into this one body, and a row carries
// both the input of a run and what is expected after it. Small builders make most rows: sizeCase
// expects a partition to be written, refusedSizeCase adds an error line about the size to that,
// and diskCase checks the plan against the end of the disk and expects a run that changes nothing
// when it does not fit. The expected numbers are written out by hand in the rows and not computed
// here, so a row does not repeat an error in the arithmetic it tests.
TEST_P(RunTest, Behaves) {
    // Has to stay in the test body and ahead of checkCase. A gtest skip returns only from the
    // function that issues it, so from a helper the case would still go on to run.
    SKIP_WITHOUT_NAMESPACE();
    checkCase(GetParam());
}

// What the boot sector should look like after a run that wrote its partition. The rows at 15 and
// 129 sectors per track expect Untouched and those at 16 and 128 expect Patched, so both edges of
// the range are pinned. The choice is separate from the size: cylinders_99 falls back to 100 MB
// and is still patched.
enum class Boot { Patched, Untouched };

// sPartition: the line of partition 1 in the table; sCommand: the script's.
Case sizeCase(std::string sName, Geometry geometry, std::string sValue,
              const std::string& sPartition, const std::string& sCommand,
              Boot eBoot = Boot::Patched) {
    // Members not named here keep their defaults, and the builders on top of this one fill them
    // in. The size in sPartition is sValue * 2048 sectors rounded up to a multiple of (heads + 1)
    // * sectors per track. For 2000 MB with 255 heads and 63 sectors that is 4096000 over 16128,
    // so 254 units or 4096512 sectors. With 32 sectors the unit is 8192, 4096000 is exactly 500 of
    // them, and nothing is added. The sectors per track go into the patch because the partition
    // starts one track into the disk.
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
// The names that caseName gives must be unique within a suite and hold only letters, digits and
// underscores, or gtest rejects them. The rows bracket the upper limit after rounding as well as
// before it: 1048573 MB is 2147477504 sectors, still below 2^31, but rounding up to a multiple of
// 8192 gives exactly 2^31 and the size is refused. With 254 heads the unit is 16065, the last
// multiple below the limit is 2147472810, and so 1048570 MB is the most that can be asked for.
INSTANTIATE_TEST_SUITE_P(Sizes, RunTest, testing::ValuesIn(kSizeCases), caseName);

// Builds the text of the refusal and decides nothing: whether the partition fits is up to the
// caller. The two longs come in the order of the message, length before start, and swapping them
// would compile without complaint. The disk's size is unsigned long long because disks in these
// tables reach 2^31 sectors and more, past a 32-bit long. sRemedy ends the sentence, so it has to
// be a complete instruction such as the one askAtMost gives.
std::string doesNotFit(long nBlocks, long nStart, unsigned long long nDiskSectors,
                       const std::string& sRemedy) {
    return "Error: dravelin the partition of " + std::to_string(nBlocks) + " sectors from sector " +
           std::to_string(nStart) + " does not fit on /dev/qvsd of " +
           std::to_string(nDiskSectors) + " sectors: " + sRemedy;
}

// The remedy for a disk on which some smaller size would fit; where none does, callers pass "give
// a larger disk". The number has to allow for the rounding. On a disk of 4096574 sectors, 4096511
// are left after the first track of 63, which hold 253 units of 16128 or 4080384 sectors, and that
// covers 1992 whole megabytes. Dividing the free sectors by 2048 would give 2000, which rounds up
// to one sector too many.
std::string askAtMost(const std::string& sMegabytes) {
    return "ask for at most " + sMegabytes + " MB in /root/tovrel/bootpartition.xml";
}

// A disk of known size: the partition planned on it, or the refusal of one
// that ends past its last sector, with the earlier outputs kept and the
// image untouched.
Case diskCase(std::string sName, Geometry geometry, const std::string& sMegabytes,
              const std::string& sPartition, const std::string& sCommand, long nStart,
              unsigned nHeads, long nBlocks, bool bFits, const std::string& sRemedy = "") {
    // Begins with the expectations of a run that succeeds and replaces them below when the
    // partition does not fit. For such a row sPartition and sCommand are therefore dropped again:
    // they document the plan that is refused, and a mistake in them would not fail the test.
    Case c = sizeCase(std::move(sName), geometry, sMegabytes, sPartition, sCommand);
    // Set for both outcomes. When the partition fits, the new table and script must replace files
    // that already exist, not just appear in an empty place; when it does not, there is something
    // whose survival can be checked.
    c.setup = writeOldOutputs;
    // Replaces the patch that sizeCase made from the geometry. In driverCases the geometry comes
    // from driverDisk, so taking the start and the heads from the row keeps the expected boot
    // sector independent of that helper. The starts in the tables are 16, 32 and 63, so the cast
    // loses nothing.
    c.bootAfter = patched(bootSector(), static_cast<uint32_t>(nStart), nHeads);
    // bFits is stated by the row and not worked out from the other arguments. The rule behind it
    // is that start + length may equal the number of sectors but not exceed it: 63 + 4096512 =
    // 4096575 fits on a disk of 4096575 sectors and not on one of 4096574.
    if (!bFits) {
        // The size in the message is read from geometry.diskSectors. A case that gives the disk's
        // size in another way has to make sure that the two agree, or replace the transcript
        // afterwards.
        c.transcript = {E(doesNotFit(nBlocks, nStart, geometry.diskSectors, sRemedy))};
        // A partition past the end of the disk stops the run, whereas a size out of range only
        // makes it fall back to the default. When that default does not fit either, both errors
        // appear and this status applies.
        c.status = 1;
        // The old contents, and not missing or empty files, are what a refusal leaves. This holds
        // the program to checking the plan before it opens either output for writing.
        c.table = OLD_TABLE;
        c.script = OLD_SCRIPT;
        // Takes back the patch set above: the refusal must also come before the boot sector is
        // changed, or the image would describe a partition that the table does not have.
        c.bootAfter = bootSector();
    }
    return c;
}

// The geometries that the kernel's drivers make up, and the size each
// partition gets on them.  nvme, virtio and mmc keep the cylinder count in
// 16 bits, which wraps to 0 on 64 GiB, 128 GiB and 1 TiB (and on 8 GiB for
// mmc); sd clamps at 65535.  None of them is the BIOS's: every disk here
// tells its size, and from 8 GiB on the size rule gives 255 heads and 63
// sectors per track whatever the driver made up (mend 50).
struct DriverRow {
    // Passed to driverDisk to pick the made-up geometry, and also the first half of the key into
    // kLargestOnDriverDisk.
    const char* pDriver;
    // A label for the test's name and the lookup key only; nothing parses it, so it must be kept
    // in step with nDiskSectors by hand. Sectors are 512 bytes: 16777216 of them are 8 GiB, and
    // 976562500 are 500 * 10^9 bytes.
    const char* pDisk;
    unsigned long long nDiskSectors;
    int nMegabytes;
    long nSectorsPerTrack;  // also the start of the partition
    // Rounding uses one head more than this. With 64 heads and 32 sectors the unit is 65 * 32 =
    // 2080, so 100 MB or 204800 sectors become 99 units, 205920. With 4 heads and 16 sectors it is
    // 80, which divides the three sizes used here exactly.
    unsigned nHeads;
    // The same number as the size in pPartition. It is needed apart from that text for the
    // refusal's message, so on a row that fits it has no effect; change both together.
    long nBlocks;
    // False on the 100000 MB rows of the 8 GiB and 64 GiB disks. Setting it to false on a row for
    // another disk also calls for an entry in kLargestOnDriverDisk.
    bool bFits;
    const char* pPartition;  // the line of partition 1 in the table
    const char* pCommand;    // the script's command
};

const DriverRow kDriverRows[] = {
    {"sd", "8gib", 16777216, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "8gib", 16777216, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"sd", "8gib", 16777216, 100000, 63, 255, 204809472, false,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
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
    {"nvme", "8gib", 16777216, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "8gib", 16777216, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "8gib", 16777216, 100000, 63, 255, 204809472, false,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "64gib", 134217728, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "64gib", 134217728, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "64gib", 134217728, 100000, 63, 255, 204809472, false,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "128gib", 268435456, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "128gib", 268435456, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "128gib", 268435456, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "500gb", 976562500, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "500gb", 976562500, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "500gb", 976562500, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "1tib", 2147483648, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "1tib", 2147483648, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"nvme", "1tib", 2147483648, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "8gib", 16777216, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "8gib", 16777216, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "8gib", 16777216, 100000, 63, 255, 204809472, false,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "64gib", 134217728, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "64gib", 134217728, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "64gib", 134217728, 100000, 63, 255, 204809472, false,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "128gib", 268435456, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "128gib", 268435456, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "128gib", 268435456, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "500gb", 976562500, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "500gb", 976562500, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "500gb", 976562500, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "1tib", 2147483648, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "1tib", 2147483648, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"virtio", "1tib", 2147483648, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "8gib", 16777216, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "8gib", 16777216, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "8gib", 16777216, 100000, 63, 255, 204809472, false,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "64gib", 134217728, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "64gib", 134217728, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "64gib", 134217728, 100000, 63, 255, 204809472, false,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "128gib", 268435456, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "128gib", 268435456, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "128gib", 268435456, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "500gb", 976562500, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "500gb", 976562500, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "500gb", 976562500, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "1tib", 2147483648, 100, 63, 255, 209664, true,
     "/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "1tib", 2147483648, 2000, 63, 255, 4096512, true,
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
    {"mmc", "1tib", 2147483648, 100000, 63, 255, 204809472, true,
     "/dev/qvsd1 : start=       63, size= 204809472, Id= 6, bootable",
     "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
};

// The largest size that the refusal asks for on the disks that a row does
// not fit: whole cylinders of (heads + 1) tracks after the first track.
const std::map<std::string, std::string> kLargestOnDriverDisk = {
    {"sd_8gib", "8190"},     {"sd_64gib", "65535"},   {"nvme_8gib", "8190"},
    {"nvme_64gib", "65535"}, {"virtio_8gib", "8190"}, {"virtio_64gib", "65535"},
    {"mmc_8gib", "8190"},    {"mmc_64gib", "65535"},
};

// Turns the rows into cases in the order of the table. The wrapped cylinder counts are what these
// cases guard against: on a 64 GiB nvme disk 134217728 / (64 * 32) = 65536, which is 0 in 16 bits.
// Taken at face value, fewer than 100 cylinders would give a flat 204800 sectors, while the rows
// expect rounded sizes such as 205920.
std::vector<Case> driverCases() {
    std::vector<Case> cases;
    for (const auto& row : kDriverRows) {
        // Must be spelled like the keys of kLargestOnDriverDisk, for example "nvme_64gib"; a
        // mismatch would not stop the build but would lose the remedy.
        const std::string sDisk = std::string(row.pDriver) + "_" + row.pDisk;
        // Looked up by disk without regard to the size, so the 100 MB row of sd_8gib finds an
        // entry too; diskCase ignores the remedy when the partition fits. find is used because the
        // map is const and operator[] is not available on it.
        const auto largest = kLargestOnDriverDisk.find(sDisk);
        // The size is appended to keep the three cases of a disk apart, as in "sd_8gib_2000_mb".
        // "(fits)" is a filler for disks without an entry: it is never expected on a row that
        // fits, and on a row wrongly marked as not fitting it would show up in the expected error
        // and fail the test.
        cases.push_back(diskCase(
            sDisk + "_" + std::to_string(row.nMegabytes) + "_mb",
            driverDisk(row.pDriver, row.nDiskSectors), std::to_string(row.nMegabytes),
            row.pPartition, row.pCommand, row.nSectorsPerTrack, row.nHeads, row.nBlocks, row.bFits,
            largest == kLargestOnDriverDisk.end() ? "(fits)" : askAtMost(largest->second)));
    }
    return cases;
}
// ValuesIn copies the cases out of the vector, so it does no harm that driverCases returns a
// temporary.
INSTANTIATE_TEST_SUITE_P(Drivers, RunTest, testing::ValuesIn(driverCases()), caseName);

// The end of the disk: a partition may end on its last sector, not past it.
// Every disk here tells its size, so the plan is made in the size rule's
// geometry, whatever the kernel made up: 64 heads and 63 sectors per track
// from 1008 to 2016 MiB, cylinders of 65 tracks (4095 sectors).
const Case kDiskEndCases[] = {
    // 2000 MB round up to 1001 cylinders, 4099095 sectors after the first track.
    diskCase("ends_on_the_last_sector", {255, 63, 1000, 0, 4099158}, "2000",
             "/dev/qvsd1 : start=       63, size= 4099095, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 64, 4099095, true),
    diskCase("ends_one_past_the_last_sector", {255, 63, 1000, 0, 4099157}, "2000",
             "/dev/qvsd1 : start=       63, size= 4099095, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 64, 4099095, false,
             askAtMost("1999")),
    diskCase("small_disk_2100_mb", {255, 63, 256, 0, 4112640}, "2100",
             "/dev/qvsd1 : start=       63, size= 4303845, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 64, 4303845, false,
             askAtMost("2007")),
    // The size it asks for is the largest that fits: 2007 MB round up to
    // 1004 cylinders, which end before the disk's last sector, 2008 MB to 1005.
    diskCase("largest_that_the_small_disk_takes", {255, 63, 256, 0, 4112640}, "2007",
             "/dev/qvsd1 : start=       63, size= 4111380, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 64, 4111380, true),
    diskCase("one_more_than_the_small_disk_takes", {255, 63, 256, 0, 4112640}, "2008",
             "/dev/qvsd1 : start=       63, size= 4115475, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 64, 4115475, false,
             askAtMost("2007")),
    // A disk of 1600 sectors has one cylinder of 16 heads and 63 sectors:
    // a geometry the size rule does not trust, whose 100 MB do not fit.
    diskCase("no_size_fits", {1, 16, 100, 0, 1600}, "1",
             "/dev/qvsd1 : start=       63, size= 204800, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 16, 204800, false,
             "give a larger disk"),
    [] {
        Case c = diskCase("zero_where_no_size_fits", {1, 16, 100, 0, 1600}, "0",
                          "/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable",
                          "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 16,
                          4292902, false, "give a larger disk");
        c.transcript = {E("Error: dravelin the partition size 0 MB in "
                          "/root/tovrel/bootpartition.xml is out of range: no size fits on "
                          "/dev/qvsd, give a larger disk"),
                        E(doesNotFit(4292902, 63, 1600, "give a larger disk"))};
        return c;
    }(),
    // The kernel's 99 cylinders no longer decide for a disk that tells its
    // size: 32 heads give it 796 cylinders, of which 772 hold 783 MB.
    {.name = "default_size_past_the_end_of_99_cylinders",
     .geometry = Geometry{255, 63, 99, 0, 1606499},
     .settings = std::nullopt,
     .setup = writeOldOutputs,
     .transcript = join({kNoSettings, {E(doesNotFit(4292902, 63, 1606499, askAtMost("783")))}}),
     .status = 1,
     .table = OLD_TABLE,
     .script = OLD_SCRIPT,
     .bootAfter = bootSector()},
    // With no size in the file the default must fit as well.
    {.name = "default_size_past_the_end",
     .geometry = Geometry{255, 63, 1000, 0, 4096575},
     .settings = std::nullopt,
     .setup = writeOldOutputs,
     .transcript = join({kNoSettings, {E(doesNotFit(4292902, 63, 4096575, askAtMost("1999")))}}),
     .status = 1,
     .table = OLD_TABLE,
     .script = OLD_SCRIPT,
     .bootAfter = bootSector()},
    // At level 15 the geometry line shows the geometry as the kernel gave
    // it, its wrapped count too; the plan is made in the size rule's.
    {.name = "wrapped_count_at_level_15",
     .args = {"-debF"},
     .geometry = driverDisk("nvme", 134217728),
     .transcript = join(
         {kHeader,
          {O("### DEBUG MODE:   15  ###"), O("#  .... cOSID = 6  "), O("#    getPrimaryBootType "),
           O("#    getPrimaryBootType (nil) "), O("#    __0__(null)  "), O(std::string(54, '-')),
           O("##      Heads_64_ Sectors_32_ Cylinders_0_ Start_0_"), O(std::string(54, '-')),
           O("# dravelin: the BIOS geometry of /dev/qvsd is 255 heads and 63 sectors per track, "
             "from its size"),
           O("# The value parsed is 2000."), O("#    The interger value is 2000."),
           O("#    The number of blocks is 4096512.")},
          outLines(tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable")),
          outLines(commandText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk")),
          {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
           O("##   SPT:_63_    HDS:_255_    HID:_63_"), O("###     return Exit Success     ###")}}),
     .table = tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
     .script = scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
     .bootAfter = patched(bootSector(), 63, 255)},
    // A disk that gives no size keeps the kernel's geometry, wrapped count
    // and all.
    sizeCase("no_size_keeps_the_count", {64, 32, 0, 0}, "2000",
             "/dev/qvsd1 : start=       32, size= 204800, Id= 6, bootable",
             "sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
    // A size without a geometry: 2048 MiB, just above the last window below
    // 4032 MiB, gets 128 heads and 63 sectors (tests/cases_disks_test.cpp).
    {.name = "size_without_geometry",
     .geometry = Geometry{0, 0, 0, 0, 4194304},
     .table = tableText("/dev/qvsd1 : start=       63, size= 4096008, Id= 6, bootable"),
     .script = scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
     .bootAfter = patched(bootSector(), 63, 128)},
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
    // No heads from the kernel: a disk of no sectors still gets the size
    // rule's 16 heads and 63 sectors, and holds nothing.
    [] {
        Case c = diskCase("no_sectors_and_no_heads", {0, 16, 100, 0}, "2000",
                          "/dev/qvsd1 : start=       63, size= 204800, Id= 6, bootable",
                          "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 16,
                          204800, false, "give a larger disk");
        c.env = {{"DRAVELIN_TEST_SECTORS", "0"}};
        return c;
    }(),
    // 32 TiB: the kernel's tracks of 16 sectors would count 2^32 cylinders;
    // the size rule's 255 heads count 4277589.
    diskCase("count_past_32_bits", {1, 16, 0, 0, 68719476736ULL}, "2000",
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
             "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", 63, 255, 4096512,
             true),
};
// Several of these rows tell the count of cylinders apart from the fit. In
// default_size_past_the_end_of_99_cylinders 1606499 / 16065 gives 99, so any size in the file
// would get 204800 sectors and fit, yet the default of 4292902 is used as it is and does not. In
// count_past_32_bits the count is 68719476736 / 16 = 2^32; kept in 32 bits it would be 0, and the
// plan would drop from 4096000 sectors to 204800.
INSTANTIATE_TEST_SUITE_P(DiskEnd, RunTest, testing::ValuesIn(kDiskEndCases), caseName);

}  // namespace
