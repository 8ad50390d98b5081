// Tables of black-box runs, a row per case: the typical run and the run with
// nothing to go on, the controller kinds, the partition type option, the
// size rule, the geometries that the kernel's drivers make up, the end of
// the disk and a device that cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

TEST_P(RunTest, Behaves) {
    SKIP_WITHOUT_NAMESPACE();
    checkCase(GetParam());
}

// The run as an installer makes it, and the run with nothing to go on.
const Case kRunCases[] = {
    {.name = "typical_run", .args = {"-o", "6"}, .env = {{"QVPRIMARY", "XQDRV"}}},
    {.name = "nothing_available",
     .geometry = std::nullopt,
     .device = false,
     .settings = std::nullopt,
     .transcript = join({{O("Open of /dev/qvsd failed ")}, kNoSettings}),
     .table = tableText(32, 4292902, '6'),
     .script = scriptText(32),
     .bootAfter = bootSector()},
    {.name = "nothing_available_on_ata",
     .env = {{"QVPRIMARY", "ATA"}},
     .geometry = std::nullopt,
     .device = false,
     .settings = std::nullopt,
     .transcript = join({{O("Open of /dev/qvsd failed ")}, kNoSettings}),
     .table = tableText(32, 4292902, '6'),
     .script = scriptText(32),
     .bootAfter = bootSector()},
    {.name = "no_device_with_size",
     .geometry = std::nullopt,
     .device = false,
     .transcript = {O("Open of /dev/qvsd failed ")},
     .table = tableText(32, 204800, '6'),
     .script = scriptText(32),
     .bootAfter = bootSector()},
};
INSTANTIATE_TEST_SUITE_P(Runs, RunTest, testing::ValuesIn(kRunCases), caseName);

// Level 5 shows each controller kind's code.
Case kindCase(std::string sName, const char* pValue, const char* pCode) {
    return {
        .name = std::move(sName),
        .args = {"-deb5"},
        .env = {{"QVPRIMARY", pValue}},
        .transcript = join(
            {kHeader,
             {O("### DEBUG MODE:   5  ###"), O("#  .... cOSID = 6  "),
              O("#    getPrimaryBootType <address> "), O(std::string("#   ,__") + pValue + "__, "),
              O(std::string("#    __") + pCode + "__" + pValue + "  "),
              O("#    The interger value is 2000."), O("#    The number of blocks is 4096512.")},
             outLines(tableText(63, 4096512, '6')),
             outLines(commandText(63)),
             {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
              O("##   SPT:_63_    HDS:_255_    HID:_63_"),
              O("###     return Exit Success     ###")}})};
}

const Case kKindCases[] = {
    kindCase("xqdrv", "XQDRV", "1"),       kindCase("scsi", "SCSI", "3"),
    kindCase("vrtarray", "VRTARRAY", "2"), kindCase("ata", "ATA", "4"),
    kindCase("unknown", "IDE", "0"),
};
INSTANTIATE_TEST_SUITE_P(Kinds, RunTest, testing::ValuesIn(kKindCases), caseName);

Case typeCase(std::string sName, std::vector<std::string> args, char cType) {
    return {
        .name = std::move(sName), .args = std::move(args), .table = tableText(63, 4096512, cType)};
}

// The partition type option: a character that sfdisk reads as a type goes
// into the table as it is; any other leaves the type 6.
const Case kTypeCases[] = {
    typeCase("option_b", {"-o", "b"}, 'b'),
    typeCase("option_upper_f", {"-o", "F"}, 'F'),
    typeCase("digit_zero", {"-o", "0"}, '0'),
    typeCase("digit_nine", {"-o", "9"}, '9'),
    typeCase("letter_a", {"-o", "a"}, 'a'),
    typeCase("letter_f", {"-o", "f"}, 'f'),
    typeCase("letter_upper_a", {"-o", "A"}, 'A'),
    typeCase("extended_e", {"-o", "E"}, 'E'),
    typeCase("linux_l", {"-o", "L"}, 'L'),
    typeCase("swap_s", {"-o", "S"}, 'S'),
    typeCase("extended_x", {"-o", "X"}, 'X'),
    typeCase("lower_l", {"-o", "l"}, '6'),
    typeCase("upper_g", {"-o", "G"}, '6'),
    typeCase("upper_z", {"-o", "Z"}, '6'),
    typeCase("at_sign", {"-o", "@"}, '6'),
    typeCase("colon", {"-o", ":"}, '6'),
    typeCase("slash", {"-o", "/"}, '6'),
    typeCase("backquote", {"-o", "`"}, '6'),
    typeCase("exclamation", {"-o", "!"}, '6'),
    typeCase("high_byte", {"-o", "\xe9"}, '6'),
    typeCase("byte_0x80", {"-o", "\x80"}, '6'),
    typeCase("any_second_char_o", {"zo", "c"}, 'c'),
    typeCase("option_second_of_three", {"x", "-o", "a"}, 'a'),
    typeCase("empty_type", {"-o", ""}, '6'),
    typeCase("above_f", {"-o", "g"}, '6'),
    typeCase("delete_char", {"-o", "\x7f"}, '6'),
    typeCase("control_char", {"-o", "\x01"}, '6'),
    typeCase("unit_separator", {"-o", "\x1f"}, '6'),
    typeCase("blank", {"-o", " "}, '6'),
    typeCase("option_too_short", {"o", "c"}, '6'),
    typeCase("three_without_option", {"-o", "7", "x"}, '6'),
    typeCase("four_arguments", {"-o", "b", "c", "d"}, '6'),
    // A type is one character: FAT32 LBA written as 0c is no type 0.
    typeCase("two_digits_0c", {"-o", "0c"}, '6'),
    typeCase("two_digits_83", {"-o", "83"}, '6'),
    typeCase("two_letters_ef", {"-o", "ef"}, '6'),
    typeCase("two_letters_bb", {"-o", "bb"}, '6'),
    typeCase("two_characters_second_of_three", {"-deb0", "-o", "0c"}, '6'),
};
INSTANTIATE_TEST_SUITE_P(Types, RunTest, testing::ValuesIn(kTypeCases), caseName);

Case controllerCase(std::string sName, std::optional<std::string> value, unsigned nHeads) {
    Case c{.name = std::move(sName),
           .geometry = Geometry{16, 63, 1000, 0},
           .table = tableText(63, 4096575, '6'),
           .bootAfter = patched(bootSector(), 63, nHeads)};
    if (value) {
        c.env["QVPRIMARY"] = *value;
    }
    return c;
}

// Only the exact word ATA gives the boot sector 255 heads.
const Case kControllerCases[] = {
    controllerCase("ata", "ATA", 255),
    controllerCase("ata_lower_case", "ata", 16),
    controllerCase("ata_leading_blank", " ATA", 16),
    controllerCase("xqdrv", "XQDRV", 16),
    controllerCase("vrtarray", "VRTARRAY", 16),
    controllerCase("unset", std::nullopt, 16),
};
INSTANTIATE_TEST_SUITE_P(Controllers, RunTest, testing::ValuesIn(kControllerCases), caseName);

enum class Boot { Patched, Untouched };

Case sizeCase(std::string sName, Geometry geometry, std::string sValue, long nBlocks,
              Boot eBoot = Boot::Patched) {
    return {.name = std::move(sName),
            .geometry = geometry,
            .settings = settingsFor(sValue),
            .table = tableText(geometry.sectors, nBlocks, '6'),
            .script = scriptText(geometry.sectors),
            .bootAfter = eBoot == Boot::Patched
                             ? patched(bootSector(), geometry.sectors, geometry.heads)
                             : bootSector()};
}

// The refusal names the size as the file gives it.
Case refusedSizeCase(std::string sName, Geometry geometry, const std::string& sValue) {
    Case c = sizeCase(std::move(sName), geometry, sValue, 4292902);
    c.transcript = {E("Error: dravelin the partition size " + sValue +
                      " MB in /root/tovrel/bootpartition.xml is out of range")};
    return c;
}

// The size rule: whole cylinders of (heads + 1) tracks, 100 MB for a
// geometry that cannot be trusted, the default for a size that cannot be used.
const Case kSizeCases[] = {
    sizeCase("heads_255", kTypical, "2000", 4096512),
    sizeCase("heads_254", {254, 63, 1000, 0}, "2000", 4096575),
    sizeCase("already_whole", {255, 32, 1000, 0}, "2000", 4096000),
    sizeCase("hundred_mb", kTypical, "100", 209664),
    sizeCase("one_mb", kTypical, "1", 16128),
    sizeCase("fifty_mb", kTypical, "50", 112896),
    sizeCase("leading_zero", kTypical, "0800", 1645056),
    sizeCase("cylinders_99", {255, 63, 99, 0}, "2000", 204800),
    sizeCase("cylinders_100", {255, 63, 100, 0}, "2000", 4096512),
    sizeCase("cylinders_99_small", {255, 63, 99, 0}, "50", 204800),
    // No size at all is refused, even where any size would get 100 MB.
    refusedSizeCase("zero_with_cylinders_99", {255, 63, 99, 0}, "0"),
    sizeCase("sectors_15", {255, 15, 1000, 0}, "2000", 204800, Boot::Untouched),
    sizeCase("sectors_16", {255, 16, 1000, 0}, "2000", 4096000),
    sizeCase("sectors_128", {255, 128, 1000, 0}, "2000", 4096000),
    sizeCase("sectors_129", {255, 129, 1000, 0}, "2000", 4128000, Boot::Untouched),
    sizeCase("largest_that_fits", {255, 32, 1000, 0}, "1048572", 2147475456),
    refusedSizeCase("rounding_past_the_limit", {255, 32, 1000, 0}, "1048573"),
    refusedSizeCase("raw_past_the_limit", kTypical, "1048576"),
    refusedSizeCase("zero", kTypical, "0"),
    refusedSizeCase("zeros", kTypical, "000"),
    refusedSizeCase("clamped", kTypical, "99999999999"),
    // Past 32 bits on every target, however wide its long.
    refusedSizeCase("three_million_mb", kTypical, "3000000"),
    refusedSizeCase("two_million_100_thousand_mb", kTypical, "2100000"),
};
INSTANTIATE_TEST_SUITE_P(Sizes, RunTest, testing::ValuesIn(kSizeCases), caseName);

void writeOldOutputs(Sandbox& box) {
    box.writeFile(TABLE, OLD_TABLE);
    box.writeFile(SCRIPT, OLD_SCRIPT);
}

std::string doesNotFit(long nBlocks, long nStart, unsigned long long nDiskSectors) {
    return "Error: dravelin the partition of " + std::to_string(nBlocks) + " sectors from sector " +
           std::to_string(nStart) + " does not fit on /dev/qvsd of " +
           std::to_string(nDiskSectors) + " sectors";
}

// A disk of known size: the partition planned on it, or the refusal of one
// that ends past its last sector, with the earlier outputs kept and the
// image untouched.
Case diskCase(std::string sName, Geometry geometry, const std::string& sMegabytes, long nStart,
              unsigned nHeads, long nBlocks, bool bFits) {
    Case c = sizeCase(std::move(sName), geometry, sMegabytes, nBlocks);
    c.setup = writeOldOutputs;
    c.table = tableText(nStart, nBlocks, '6');
    c.script = scriptText(nStart);
    c.bootAfter = patched(bootSector(), static_cast<uint32_t>(nStart), nHeads);
    if (!bFits) {
        c.transcript = {E(doesNotFit(nBlocks, nStart, geometry.diskSectors))};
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
};

const DriverRow kDriverRows[] = {
    {"sd", "8gib", 16777216, 100, 32, 64, 205920, true},
    {"sd", "8gib", 16777216, 2000, 32, 64, 4097600, true},
    {"sd", "8gib", 16777216, 100000, 32, 64, 204800960, false},
    {"sd", "64gib", 134217728, 100, 63, 255, 209664, true},
    {"sd", "64gib", 134217728, 2000, 63, 255, 4096512, true},
    {"sd", "64gib", 134217728, 100000, 63, 255, 204809472, false},
    {"sd", "128gib", 268435456, 100, 63, 255, 209664, true},
    {"sd", "128gib", 268435456, 2000, 63, 255, 4096512, true},
    {"sd", "128gib", 268435456, 100000, 63, 255, 204809472, true},
    {"sd", "500gb", 976562500, 100, 63, 255, 209664, true},
    {"sd", "500gb", 976562500, 2000, 63, 255, 4096512, true},
    {"sd", "500gb", 976562500, 100000, 63, 255, 204809472, true},
    {"sd", "1tib", 2147483648, 100, 63, 255, 209664, true},
    {"sd", "1tib", 2147483648, 2000, 63, 255, 4096512, true},
    {"sd", "1tib", 2147483648, 100000, 63, 255, 204809472, true},
    {"nvme", "8gib", 16777216, 100, 32, 64, 205920, true},
    {"nvme", "8gib", 16777216, 2000, 32, 64, 4097600, true},
    {"nvme", "8gib", 16777216, 100000, 32, 64, 204800960, false},
    {"nvme", "64gib", 134217728, 100, 32, 64, 205920, true},
    {"nvme", "64gib", 134217728, 2000, 32, 64, 4097600, true},
    {"nvme", "64gib", 134217728, 100000, 32, 64, 204800960, false},
    {"nvme", "128gib", 268435456, 100, 32, 64, 205920, true},
    {"nvme", "128gib", 268435456, 2000, 32, 64, 4097600, true},
    {"nvme", "128gib", 268435456, 100000, 32, 64, 204800960, true},
    {"nvme", "500gb", 976562500, 100, 32, 64, 205920, true},
    {"nvme", "500gb", 976562500, 2000, 32, 64, 4097600, true},
    {"nvme", "500gb", 976562500, 100000, 32, 64, 204800960, true},
    {"nvme", "1tib", 2147483648, 100, 32, 64, 205920, true},
    {"nvme", "1tib", 2147483648, 2000, 32, 64, 4097600, true},
    {"nvme", "1tib", 2147483648, 100000, 32, 64, 204800960, true},
    {"virtio", "8gib", 16777216, 100, 32, 64, 205920, true},
    {"virtio", "8gib", 16777216, 2000, 32, 64, 4097600, true},
    {"virtio", "8gib", 16777216, 100000, 32, 64, 204800960, false},
    {"virtio", "64gib", 134217728, 100, 32, 64, 205920, true},
    {"virtio", "64gib", 134217728, 2000, 32, 64, 4097600, true},
    {"virtio", "64gib", 134217728, 100000, 32, 64, 204800960, false},
    {"virtio", "128gib", 268435456, 100, 32, 64, 205920, true},
    {"virtio", "128gib", 268435456, 2000, 32, 64, 4097600, true},
    {"virtio", "128gib", 268435456, 100000, 32, 64, 204800960, true},
    {"virtio", "500gb", 976562500, 100, 32, 64, 205920, true},
    {"virtio", "500gb", 976562500, 2000, 32, 64, 4097600, true},
    {"virtio", "500gb", 976562500, 100000, 32, 64, 204800960, true},
    {"virtio", "1tib", 2147483648, 100, 32, 64, 205920, true},
    {"virtio", "1tib", 2147483648, 2000, 32, 64, 4097600, true},
    {"virtio", "1tib", 2147483648, 100000, 32, 64, 204800960, true},
    {"mmc", "8gib", 16777216, 100, 16, 4, 204800, true},
    {"mmc", "8gib", 16777216, 2000, 16, 4, 4096000, true},
    {"mmc", "8gib", 16777216, 100000, 16, 4, 204800000, false},
    {"mmc", "64gib", 134217728, 100, 16, 4, 204800, true},
    {"mmc", "64gib", 134217728, 2000, 16, 4, 4096000, true},
    {"mmc", "64gib", 134217728, 100000, 16, 4, 204800000, false},
    {"mmc", "128gib", 268435456, 100, 16, 4, 204800, true},
    {"mmc", "128gib", 268435456, 2000, 16, 4, 4096000, true},
    {"mmc", "128gib", 268435456, 100000, 16, 4, 204800000, true},
    {"mmc", "500gb", 976562500, 100, 16, 4, 204800, true},
    {"mmc", "500gb", 976562500, 2000, 16, 4, 4096000, true},
    {"mmc", "500gb", 976562500, 100000, 16, 4, 204800000, true},
    {"mmc", "1tib", 2147483648, 100, 16, 4, 204800, true},
    {"mmc", "1tib", 2147483648, 2000, 16, 4, 4096000, true},
    {"mmc", "1tib", 2147483648, 100000, 16, 4, 204800000, true},
};

std::vector<Case> driverCases() {
    std::vector<Case> cases;
    for (const auto& row : kDriverRows) {
        cases.push_back(diskCase(std::string(row.pDriver) + "_" + row.pDisk + "_" +
                                     std::to_string(row.nMegabytes) + "_mb",
                                 driverDisk(row.pDriver, row.nDiskSectors),
                                 std::to_string(row.nMegabytes), row.nSectorsPerTrack, row.nHeads,
                                 row.nBlocks, row.bFits));
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Drivers, RunTest, testing::ValuesIn(driverCases()), caseName);

// The end of the disk: a partition may end on its last sector, not past it.
const Case kDiskEndCases[] = {
    diskCase("ends_on_the_last_sector", {255, 63, 1000, 0, 4096575}, "2000", 63, 255, 4096512,
             true),
    diskCase("ends_one_past_the_last_sector", {255, 63, 1000, 0, 4096574}, "2000", 63, 255, 4096512,
             false),
    diskCase("small_disk_2100_mb", {255, 63, 256, 0, 4112640}, "2100", 63, 255, 4306176, false),
    // With no size in the file the default must fit as well.
    {.name = "default_size_past_the_end",
     .geometry = Geometry{255, 63, 1000, 0, 4096575},
     .settings = std::nullopt,
     .setup = writeOldOutputs,
     .transcript = join({kNoSettings, {E(doesNotFit(4292902, 63, 4096575))}}),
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
          outLines(tableText(32, 4097600, '6')),
          outLines(commandText(32)),
          {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
           O("##   SPT:_32_    HDS:_64_    HID:_32_"), O("###     return Exit Success     ###")}}),
     .table = tableText(32, 4097600, '6'),
     .script = scriptText(32),
     .bootAfter = patched(bootSector(), 32, 64)},
    // A disk that gives no size keeps the kernel's count, wrapped or not.
    sizeCase("no_size_keeps_the_count", {64, 32, 0, 0}, "2000", 204800),
    // A size with a refused geometry: no track to divide it by.
    sizeCase("size_without_geometry", {0, 0, 0, 0, 4194304}, "2000", 204800, Boot::Untouched),
    // A disk of no sectors has no cylinder: 100 MB, which does not fit.
    [] {
        Case c = diskCase("disk_of_no_sectors", kTypical, "2000", 63, 255, 204800, false);
        c.env = {{"DRAVELIN_TEST_SECTORS", "0"}};
        c.transcript = {E(doesNotFit(204800, 63, 0))};
        return c;
    }(),
    // 32 TiB in tracks of 16 sectors: 2^32 cylinders, more than 32 bits hold.
    diskCase("count_past_32_bits", {1, 16, 0, 0, 68719476736ULL}, "2000", 16, 1, 4096000, true),
};
INSTANTIATE_TEST_SUITE_P(DiskEnd, RunTest, testing::ValuesIn(kDiskEndCases), caseName);

// A device node that is there but cannot be opened fails the run.  The
// table and script take the defaults; the image gets no made-up geometry.
Case unopenableDeviceCase(std::string sName, const std::string& sReason,
                          std::function<void(Sandbox&)> setup) {
    return {.name = std::move(sName),
            .geometry = std::nullopt,
            .device = false,
            .setup = std::move(setup),
            .transcript = {O("Open of /dev/qvsd failed "),
                           E("Error: dravelin could not open /dev/qvsd: " + sReason)},
            .status = 1,
            .table = tableText(32, 204800, '6'),
            .script = scriptText(32),
            .bootAfter = bootSector()};
}

const Case kDeviceCases[] = {
    unopenableDeviceCase(
        "device_without_driver", "No such device or address",
        [](Sandbox& box) {
            // Major 240 is kept for local use: no driver has it.
            ASSERT_EQ(0, mknod(box.hostPath(DEVICE).c_str(), S_IFBLK | 0660, makedev(240, 7)))
                << strerror(errno);
        }),
    unopenableDeviceCase("device_read_only", "Read-only file system",
                         [](Sandbox& box) {
                             box.writeFile(DEVICE, "");
                             box.bindReadOnly(DEVICE);
                         }),
    unopenableDeviceCase("device_is_a_directory", "Is a directory",
                         [](Sandbox& box) { box.makeDirectory(DEVICE); }),
    {.name = "device_failure_at_level_3",
     .args = {"-deb3"},
     .geometry = std::nullopt,
     .device = false,
     .setup = [](Sandbox& box) { box.makeDirectory(DEVICE); },
     .transcript = join({kHeader,
                         {O("#  .... cOSID = 6  "), O("Open of /dev/qvsd failed "),
                          E("Error: dravelin could not open /dev/qvsd: Is a directory")},
                         outLines(tableText(32, 204800, '6')),
                         outLines(commandText(32)),
                         {O("###     return Exit Failure     ###")}}),
     .status = 1,
     .table = tableText(32, 204800, '6'),
     .script = scriptText(32),
     .bootAfter = bootSector()},
};
INSTANTIATE_TEST_SUITE_P(Device, RunTest, testing::ValuesIn(kDeviceCases), caseName);

}  // namespace
