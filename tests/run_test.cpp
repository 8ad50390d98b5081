// Black-box runs of the real dravelin binary, each in a private world with
// its own /root/tovrel and /dev/qvsd (see testbed.h).  A case gives the
// arguments, environment, geometry and files, and what the run must print,
// in order, on which stream, its exit status and the three files it leaves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "fixtures.h"
#include "scratch.h"
#include "testbed.h"

using namespace testbed;
using namespace fixtures;

namespace {

const Geometry kTypical{255, 63, 1000, 0};

// One line of the expected transcript, on standard output (1) or error (2).
struct Line {
    int stream;
    std::string text;
};

Line O(std::string sText) {
    return {1, std::move(sText)};
}

Line E(std::string sText) {
    return {2, std::move(sText)};
}

std::vector<Line> outLines(const std::string& sText) {
    std::vector<Line> lines;
    std::istringstream in(sText);
    for (std::string sLine; std::getline(in, sLine);) {
        lines.push_back(O(sLine));
    }
    return lines;
}

std::vector<Line> join(std::initializer_list<std::vector<Line>> parts) {
    std::vector<Line> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::string textOf(const std::vector<Line>& lines, int nStream) {
    std::string sText;
    for (const auto& line : lines) {
        if (nStream == 0 || line.stream == nStream) {
            sText += line.text + "\n";
        }
    }
    return sText;
}

const std::vector<Line> kHeader = {O("#!/bin/bash "), O("")};

const std::vector<Line> kNoSettings = {
    E("loadFile: Error /root/tovrel/bootpartition.xml file was not found"),
    E("/root/tovrel/bootpartition.xml was not found. "),
    E("Error: dravelin could not find data in file /root/tovrel/bootpartition.xml")};

const std::string kNoData =
    "Error: dravelin could not find data in file /root/tovrel/bootpartition.xml";

struct Case {
    std::string name{};
    std::vector<std::string> args{};
    std::map<std::string, std::string> env{};
    std::optional<Geometry> geometry = kTypical;  // none: the request is refused
    bool device = true;
    std::optional<std::string> settings = settingsFor("2000");
    std::optional<std::string> boot = bootSector();
    std::function<void(Sandbox&)> setup{};
    Tovrel tovrel = Tovrel::Normal;

    std::vector<Line> transcript{};
    int status = 0;
    // Expected contents afterwards; none: no file there.
    std::optional<std::string> table = tableText(63, 4096512, '6');
    std::optional<std::string> script = scriptText(63);
    std::optional<std::string> bootAfter = patched(bootSector(), 63, 255);

    Case with(std::function<void(Sandbox&)> fnSetup) && {
        setup = std::move(fnSetup);
        return std::move(*this);
    }
};

void prepare(Sandbox& box, const Case& c) {
    if (c.device) {
        box.writeFile(DEVICE, "");
    }
    if (c.settings) {
        box.writeFile(SETTINGS, *c.settings);
    }
    if (c.boot) {
        box.writeFile(BOOT, *c.boot);
    }
    if (c.setup) {
        c.setup(box);
    }
}

// The address of the environment value changes from run to run.
std::string withoutAddress(const std::string& sText) {
    static const std::regex address("getPrimaryBootType 0x[0-9a-f]+ ");
    return std::regex_replace(sText, address, "getPrimaryBootType <address> ");
}

Result runDravelin(const Sandbox& box, const Case& c, bool bMerged, mode_t umaskValue = 022) {
    std::vector<std::string> argv = {dravelinPath(box)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result result = box.run(argv, {.env = runEnvironment(box, c.env, c.geometry),
                                   .umask = umaskValue,
                                   .merged = bMerged,
                                   .tovrel = c.tovrel});
    result.out = withoutAddress(result.out);
    return result;
}

void expectFile(const Sandbox& box, const std::string& sPath,
                const std::optional<std::string>& expected) {
    FileState state = box.file(sPath);
    if (!expected) {
        // Whatever else the case put there stays.
        EXPECT_FALSE(state.isRegular) << sPath << " should not be a file";
        return;
    }
    ASSERT_TRUE(state.exists) << sPath << " is missing";
    if (sPath == BOOT) {
        EXPECT_EQ(hexDump(*expected), hexDump(state.bytes)) << sPath;
    } else {
        EXPECT_EQ(*expected, state.bytes) << sPath;
    }
}

// The three outputs as the case expects them.
void expectOutputs(const Sandbox& box, const Case& c) {
    expectFile(box, TABLE, c.table);
    expectFile(box, SCRIPT, c.script);
    expectFile(box, BOOT, c.bootAfter);
}

// No temporary file is ever left beside the outputs.
void expectOnlyOutputs(const Sandbox& box) {
    EXPECT_EQ(std::vector<std::string>{}, strayFiles(box)) << "left in /root/tovrel";
}

void checkCase(const Case& c) {
    Sandbox box;
    prepare(box, c);
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(textOf(c.transcript, 1), result.out) << "standard output";
    EXPECT_EQ(textOf(c.transcript, 2), result.err) << "standard error";
    EXPECT_EQ(c.status, result.status) << "exit status";
    expectOutputs(box, c);
    expectOnlyOutputs(box);

    // The order of the two streams shows when they share one pipe.
    Sandbox mergedBox;
    prepare(mergedBox, c);
    Result merged = runDravelin(mergedBox, c, true);
    EXPECT_EQ(textOf(c.transcript, 0), merged.out) << "standard output and error together";
}

// Names the case in test listings in place of its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RunTest : public testing::TestWithParam<Case> {};

TEST_P(RunTest, Behaves) {
    SKIP_WITHOUT_NAMESPACE();
    checkCase(GetParam());
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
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
    {.name = "geometry_refused",
     .geometry = std::nullopt,
     .table = tableText(0, 204800, '6'),
     .script = scriptText(0),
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

// What each diagnostic level adds, line by line.
const Case kLevelCases[] = {
    {.name = "level_1",
     .args = {"-deb1"},
     .transcript = join({kHeader, outLines(tableText(63, 4096512, '6'))})},
    {.name = "level_2",
     .args = {"-deb2"},
     .transcript = join({kHeader, outLines(tableText(63, 4096512, '6'))})},
    {.name = "level_3_with_type",
     .args = {"-deb3", "-o", "b"},
     .transcript =
         join({kHeader,
               {O("#  .... cOSID = b  ")},
               outLines(tableText(63, 4096512, 'b')),
               outLines(commandText(63)),
               {O("# dravelin: putDosSectorValues"), O("###     return Exit Success     ###")}}),
     .table = tableText(63, 4096512, 'b')},
    // The controller kind is shown from level 5 on.
    {.name = "level_4",
     .args = {"-deb4"},
     .env = {{"QVPRIMARY", "XQDRV"}},
     .transcript =
         join({kHeader,
               {O("#  .... cOSID = 6  "), O("#    The interger value is 2000."),
                O("#    The number of blocks is 4096512.")},
               outLines(tableText(63, 4096512, '6')),
               outLines(commandText(63)),
               {O("# dravelin: putDosSectorValues"), O("##   SPT:_63_    HDS:_255_    HID:_63_"),
                O("###     return Exit Success     ###")}})},
    // The old values are the low bytes of the fields, not their neighbours.
    {.name = "level_5_unset_controller_shortest_image",
     .args = {"-deb5"},
     .boot = bootSector(0x0309, 0, 0x0205, 32),
     .transcript = join(
         {kHeader,
          {O("### DEBUG MODE:   5  ###"), O("#  .... cOSID = 6  "),
           O("#    getPrimaryBootType (nil) "), O("#    __0__(null)  "),
           O("#    The interger value is 2000."), O("#    The number of blocks is 4096512.")},
          outLines(tableText(63, 4096512, '6')),
          outLines(commandText(63)),
          {O("# dravelin: putDosSectorValues"), O("##   DOS: _9_5_"),
           O("##   SPT:_63_    HDS:_255_    HID:_63_"), O("###     return Exit Success     ###")}}),
     .bootAfter = patched(bootSector(0x0309, 0, 0x0205, 32), 63, 255)},
    // The empty type's own line comes from level 15 on.
    {.name = "level_14_empty_type",
     .args = {"-debE", "-o", ""},
     .transcript =
         join({kHeader,
               {O("### DEBUG MODE:   14  ###"), O("#  .... cOSID = 6  "),
                O("#    getPrimaryBootType (nil) "), O("#    __0__(null)  "),
                O("#    The interger value is 2000."), O("#    The number of blocks is 4096512.")},
               outLines(tableText(63, 4096512, '6')),
               outLines(commandText(63)),
               {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
                O("##   SPT:_63_    HDS:_255_    HID:_63_"),
                O("###     return Exit Success     ###")}})},
    {.name = "level_14",
     .args = {"-debE", "-o", "b"},
     .env = {{"QVPRIMARY", "SCSI"}},
     .transcript = join(
         {kHeader,
          {O("### DEBUG MODE:   14  ###"), O("#  .... cOSID = b  "),
           O("#    getPrimaryBootType <address> "), O("#   ,__SCSI__, "), O("#    __3__SCSI  "),
           O("#    The interger value is 2000."), O("#    The number of blocks is 4096512.")},
          outLines(tableText(63, 4096512, 'b')),
          outLines(commandText(63)),
          {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
           O("##   SPT:_63_    HDS:_255_    HID:_63_"), O("###     return Exit Success     ###")}}),
     .table = tableText(63, 4096512, 'b')},
    {.name = "level_15",
     .args = {"-debF", "-o", "b"},
     .env = {{"QVPRIMARY", "SCSI"}},
     .transcript = join(
         {kHeader,
          {O("### DEBUG MODE:   15  ###"), O("#  .. cOSID = b  "), O("#  .... cOSID = b  "),
           O("#    getPrimaryBootType "), O("#    getPrimaryBootType <address> "),
           O("#   ,__SCSI__, "), O("#    __3__SCSI  "), O(std::string(54, '-')),
           O("##      Heads_255_ Sectors_63_ Cylinders_1000_ Start_0_"), O(std::string(54, '-')),
           O("# The value parsed is 2000."), O("#    The interger value is 2000."),
           O("#    The number of blocks is 4096512.")},
          outLines(tableText(63, 4096512, 'b')),
          outLines(commandText(63)),
          {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
           O("##   SPT:_63_    HDS:_255_    HID:_63_"), O("###     return Exit Success     ###")}}),
     .table = tableText(63, 4096512, 'b')},
    {.name = "level_15_without_device",
     .args = {"-debF"},
     .geometry = std::nullopt,
     .device = false,
     .transcript = join(
         {kHeader,
          {O("### DEBUG MODE:   15  ###"), O("#  .... cOSID = 6  "), O("#    getPrimaryBootType "),
           O("#    getPrimaryBootType (nil) "), O("#    __0__(null)  "),
           O("Open of /dev/qvsd failed "), O("# The value parsed is 2000."),
           O("#    The interger value is 2000."), O("#    The number of blocks is 204800.")},
          outLines(tableText(32, 204800, '6')),
          outLines(commandText(32)),
          {O("###     return Exit Success     ###")}}),
     .table = tableText(32, 204800, '6'),
     .script = scriptText(32),
     .bootAfter = bootSector()},
    {.name = "level_15_empty_type",
     .args = {"-debF", "-o", ""},
     .geometry = std::nullopt,
     .device = false,
     .settings = std::nullopt,
     .boot = std::nullopt,
     .transcript = join({kHeader,
                         {O("### DEBUG MODE:   15  ###"), O(std::string("#  .. cOSID = \0  ", 17)),
                          O("#  ... cOSID = 6  "), O("#  .... cOSID = 6  "),
                          O("#    getPrimaryBootType "), O("#    getPrimaryBootType (nil) "),
                          O("#    __0__(null)  "), O("Open of /dev/qvsd failed ")},
                         kNoSettings,
                         outLines(tableText(32, 4292902, '6')),
                         outLines(commandText(32)),
                         {O("###     return Exit Success     ###")}}),
     .table = tableText(32, 4292902, '6'),
     .script = scriptText(32),
     .bootAfter = std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Levels, RunTest, testing::ValuesIn(kLevelCases), caseName);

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

const std::string OLD_TABLE = "old table\n";
const std::string OLD_SCRIPT = "old script\n";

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

Case settingsCase(std::string sName, std::optional<std::string> settings,
                  std::vector<Line> transcript) {
    return {.name = std::move(sName),
            .settings = std::move(settings),
            .transcript = std::move(transcript),
            .table = tableText(63, 4292902, '6')};
}

// A size refused at level 4: the number read, the refusal, the default size.
Case refusedAtLevel4(std::string sName, std::string sValue, const std::string& sRead,
                     const std::string& sError) {
    Case c = settingsCase(
        std::move(sName), settingsFor(sValue),
        join({kHeader,
              {O("#  .... cOSID = 6  "), O("#    The interger value is " + sRead + "."), E(sError)},
              outLines(tableText(63, 4292902, '6')),
              outLines(commandText(63)),
              {O("# dravelin: putDosSectorValues"), O("##   SPT:_63_    HDS:_255_    HID:_63_"),
               O("###     return Exit Success     ###")}}));
    c.args = {"-deb4"};
    return c;
}

Case notANumberCase(std::string sName, std::string sValue, std::string sShown) {
    return settingsCase(std::move(sName), settingsFor(sValue),
                        {E("Error: dravelin the partition size \"" + sShown +
                           "\" in /root/tovrel/bootpartition.xml is not a whole number")});
}

// A size that is not one or more decimal digits is refused as it stands in
// the file, whatever number the reading rule makes of it.
const Case kHandEditedCases[] = {
    notANumberCase("trailing_blank", "2000 ", "2000 "),
    notANumberCase("unit_after_number", "2000MB", "2000MB"),
    notANumberCase("hexadecimal", "0x7D0", "0x7D0"),
    notANumberCase("thousands_comma", "2,000", "2,000"),
    notANumberCase("decimal_point", "2.5", "2.5"),
    notANumberCase("minus_sign", "-5", "-5"),
    notANumberCase("plus_sign", "+5", "+5"),
    notANumberCase("tab_and_escape", "20\t\x1b[2J", "20\\x09\\x1b[2J"),
    notANumberCase("delete_and_high_byte", "2\x7f\xe9", "2\\x7f\\xe9"),
    notANumberCase("backslash", "2\\x35", "2\\x5cx35"),
    refusedAtLevel4("refused_text_at_level_4", "2000MB", "200308",
                    "Error: dravelin the partition size \"2000MB\" in "
                    "/root/tovrel/bootpartition.xml is not a whole number"),
};
INSTANTIATE_TEST_SUITE_P(HandEdited, RunTest, testing::ValuesIn(kHandEditedCases), caseName);

// A settings file that yields no size leaves the default size.
const Case kSettingsCases[] = {
    settingsCase("missing", std::nullopt, kNoSettings),
    settingsCase("no_key_line", "<bootpartition>\n<size>2000</size>\n</bootpartition>\n",
                 {E(kNoData)}),
    settingsCase("blank_before_value", settingsFor(" 2000"), {E(kNoData)}),
    settingsCase("tag_in_front", "<a><megabytesize>2000</megabytesize>\n", {E(kNoData)}),
    settingsCase("key_ends_last_line", "<bootpartition>\n<megab", {E(kNoData)}),
    settingsCase("key_across_two_pieces", std::string(75, 'x') + "<megabytesize>2000<\n",
                 {E(kNoData)}),
    {.name = "key_in_second_piece",
     .settings = std::string(79, 'x') + "<megabytesize>2000</megabytesize>\n"},
    settingsCase("empty_file", "", {E(kNoData)}),
    {.name = "without_closing_tag", .settings = "<megabytesize>2000\r\n"},
    // Neither blocks the run nor reads forever.
    settingsCase("fifo", std::nullopt, kNoSettings).with([](Sandbox& box) {
        box.makeFifo(SETTINGS);
    }),
    settingsCase("device", std::nullopt, kNoSettings).with([](Sandbox& box) {
        box.makeSymlink(SETTINGS, "/dev/full");
    }),
    settingsCase("directory", std::nullopt, kNoSettings).with([](Sandbox& box) {
        box.makeDirectory(SETTINGS);
    }),
    {.name = "symlink_to_settings",
     .settings = std::nullopt,
     .setup =
         [](Sandbox& box) {
             box.writeFile("root/elsewhere.xml", settingsFor("2000"));
             box.makeSymlink(SETTINGS, "../elsewhere.xml");
         }},
    // The key is "<megab", six characters: any line holding them counts.
    {.name = "key_is_six_characters", .settings = "<megabit>2000</megabit>\n"},
    {.name = "only_first_key_line_counts",
     .settings = "<megabytesize>2000</megabytesize>\n<megabytesize>100</megabytesize>\n"},
    refusedAtLevel4("refused_size_at_level_4", "0", "0",
                    "Error: dravelin the partition size 0 MB in "
                    "/root/tovrel/bootpartition.xml is out of range"),
};
INSTANTIATE_TEST_SUITE_P(Settings, RunTest, testing::ValuesIn(kSettingsCases), caseName);

// The reader takes a line 79 characters at a time.  A value that runs to the
// end of such a piece, with the line going on, may have lost its last
// digits, and is refused.
std::string blanksBefore(int nBlanks, const std::string& sEnd = "</megabytesize>\n") {
    return std::string(static_cast<size_t>(nBlanks), ' ') + "<megabytesize>2000" + sEnd;
}

const std::string kCutOff =
    "\" in /root/tovrel/bootpartition.xml is cut off: its line is longer than 79 characters";

std::vector<Case> pieceCases() {
    // What the first piece holds of the value; "": not even the whole tag.
    const struct {
        int nBlanks;
        const char* pValue;
        bool bWhole;
    } rows[] = {{55, "2000", true}, {56, "2000", true}, {57, "2000", true},  {58, "2000", true},
                {59, "2000", true}, {60, "2000", true}, {61, "2000", false}, {62, "200", false},
                {63, "20", false},  {64, "2", false},   {65, "", false},     {66, "", false},
                {67, "", false},    {68, "", false},    {69, "", false},     {70, "", false}};
    std::vector<Case> cases;
    for (const auto& row : rows) {
        Case c{.name = "blanks_" + std::to_string(row.nBlanks),
               .settings = blanksBefore(row.nBlanks)};
        if (!row.bWhole) {
            c.transcript = {E(*row.pValue == '\0' ? kNoData
                                                  : "Error: dravelin the partition size \"" +
                                                        std::string(row.pValue) + kCutOff)};
            c.table = tableText(63, 4292902, '6');
        }
        cases.push_back(c);
    }
    // The piece ends with the line, the file or both: nothing was cut.
    const struct {
        const char* pName;
        const char* pEnd;
    } ends[] = {{"blanks_61_then_lf", "\n"},
                {"blanks_61_then_crlf", "\r\n"},
                {"blanks_61_then_end_of_file", ""}};
    for (const auto& end : ends) {
        cases.push_back({.name = end.pName, .settings = blanksBefore(61, end.pEnd)});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Pieces, RunTest, testing::ValuesIn(pieceCases()), caseName);

// At level 4 the number read is still shown before the refusal.
Case cutAtLevel4() {
    Case c = refusedAtLevel4("cut_value_at_level_4", "", "20",
                             "Error: dravelin the partition size \"20" + kCutOff);
    c.settings = blanksBefore(63);
    return c;
}
INSTANTIATE_TEST_SUITE_P(PiecesAtLevel4, RunTest, testing::Values(cutAtLevel4()), caseName);

Case bootCase(std::string sName, std::string sImage, std::string sAfter) {
    return {.name = std::move(sName), .boot = std::move(sImage), .bootAfter = std::move(sAfter)};
}

// An image too short to hold the three fields is refused and left as it is.
Case shortBootCase(std::string sName, size_t nSize) {
    std::string sImage = bootSector(0, 0, 0, nSize);
    return {.name = std::move(sName),
            .boot = sImage,
            .transcript = {E("Error: dravelin the boot sector image /root/tovrel/dosboot.b is "
                             "shorter than 32 bytes")},
            .status = 1,
            .bootAfter = sImage};
}

// The image is opened only when it is a regular file: a failed open.
Case notRegularBootCase(std::string sName, std::function<void(Sandbox&)> setup) {
    return {.name = std::move(sName),
            .boot = std::nullopt,
            .setup = std::move(setup),
            .transcript = {E("# dravelin: Unable to open /root/tovrel/dosboot.b")},
            .status = 1,
            .bootAfter = std::nullopt};
}

// The patch writes three whole little-endian fields, never past the image's end.
const Case kBootCases[] = {
    bootCase("aligned_image_hidden_2048", bootSector(32, 64, 2048),
             patched(bootSector(32, 64, 2048), 63, 255)),
    bootCase("high_bytes_set", bootSector(0x1234, 0xabcd, 0xdeadbeef),
             patched(bootSector(0x1234, 0xabcd, 0xdeadbeef), 63, 255)),
    bootCase("image_32_bytes", bootSector(0, 0, 0, 32), patched(bootSector(0, 0, 0, 32), 63, 255)),
    shortBootCase("image_31_bytes", 31),
    shortBootCase("image_25_bytes", 25),
    shortBootCase("image_empty", 0),
    bootCase("image_530_bytes", bootSector(0, 0, 0, 530),
             patched(bootSector(0, 0, 0, 530), 63, 255)),
    {.name = "image_531_bytes_refused",
     .boot = bootSector(0, 0, 0, 531),
     .transcript = {E("Error: dravelin the boot sector image /root/tovrel/dosboot.b is longer "
                      "than 530 bytes")},
     .status = 1,
     .bootAfter = bootSector(0, 0, 0, 531)},
    {.name = "image_refused_before_value_lines",
     .args = {"-deb5"},
     .boot = bootSector(0, 0, 0, 4096),
     .transcript =
         join({kHeader,
               {O("### DEBUG MODE:   5  ###"), O("#  .... cOSID = 6  "),
                O("#    getPrimaryBootType (nil) "), O("#    __0__(null)  "),
                O("#    The interger value is 2000."), O("#    The number of blocks is 4096512.")},
               outLines(tableText(63, 4096512, '6')),
               outLines(commandText(63)),
               {O("# dravelin: putDosSectorValues"),
                E("Error: dravelin the boot sector image /root/tovrel/dosboot.b is "
                  "longer than 530 bytes"),
                O("###     return Exit Failure     ###")}}),
     .status = 1,
     .bootAfter = bootSector(0, 0, 0, 4096)},
    {.name = "image_missing",
     .boot = std::nullopt,
     .transcript = {E("# dravelin: Unable to open /root/tovrel/dosboot.b")},
     .bootAfter = std::nullopt},
    notRegularBootCase("image_is_a_directory", [](Sandbox& box) { box.makeDirectory(BOOT); }),
    notRegularBootCase("image_is_a_fifo", [](Sandbox& box) { box.makeFifo(BOOT); }),
    notRegularBootCase("image_is_a_device",
                       [](Sandbox& box) { box.makeSymlink(BOOT, "/dev/full"); }),
    {.name = "image_behind_a_symlink",
     .boot = std::nullopt,
     .setup =
         [](Sandbox& box) {
             box.writeFile("root/image.b", bootSector());
             box.makeSymlink(BOOT, "../image.b");
         },
     .bootAfter = std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(BootSector, RunTest, testing::ValuesIn(kBootCases), caseName);

// An output path that names something other than a regular file is a failed
// open: no copy of its text, nothing replaced, and the run fails.
Case notRegularOutputCase(std::string sName, const std::string& sPath,
                          std::function<void(Sandbox&)> setup) {
    const std::vector<Line> refused = {
        E("Error: dravelin could not open the output file /" + sPath)};
    Case c{.name = std::move(sName),
           .args = {"-deb3"},
           .setup = std::move(setup),
           .transcript = join(
               {kHeader,
                {O("#  .... cOSID = 6  ")},
                sPath == TABLE ? refused : outLines(tableText(63, 4096512, '6')),
                sPath == SCRIPT ? refused : outLines(commandText(63)),
                {O("# dravelin: putDosSectorValues"), O("###     return Exit Failure     ###")}}),
           .status = 1};
    (sPath == TABLE ? c.table : c.script) = std::nullopt;
    return c;
}

const std::vector<Line> kNoOutputs = {
    E("Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk"),
    E("Error: dravelin could not open the output file /root/tovrel/sfdisk.sh")};

// An output that cannot be written fails the run; the others are still tried.
const Case kOutputCases[] = {
    {.name = "tovrel_missing",
     .settings = std::nullopt,
     .boot = std::nullopt,
     .setup = [](Sandbox& box) { box.removeAll("root/tovrel"); },
     .transcript =
         join({kNoSettings, kNoOutputs, {E("# dravelin: Unable to open /root/tovrel/dosboot.b")}}),
     .status = 1,
     .table = std::nullopt,
     .script = std::nullopt,
     .bootAfter = std::nullopt},
    {.name = "tovrel_missing_at_level_3",
     .args = {"-deb3"},
     .settings = std::nullopt,
     .boot = std::nullopt,
     .setup = [](Sandbox& box) { box.removeAll("root/tovrel"); },
     .transcript = join({kHeader,
                         {O("#  .... cOSID = 6  ")},
                         kNoSettings,
                         kNoOutputs,
                         {O("# dravelin: putDosSectorValues"),
                          E("# dravelin: Unable to open /root/tovrel/dosboot.b"),
                          O("###     return Exit Failure     ###")}}),
     .status = 1,
     .table = std::nullopt,
     .script = std::nullopt,
     .bootAfter = std::nullopt},
    {.name = "tovrel_read_only",
     .setup =
         [](Sandbox& box) {
             box.writeFile(TABLE, "old table\n");
             box.writeFile(SCRIPT, "old script\n");
         },
     .tovrel = Tovrel::ReadOnly,
     .transcript = join({kNoOutputs, {E("# dravelin: Unable to open /root/tovrel/dosboot.b")}}),
     .status = 1,
     .table = "old table\n",
     .script = "old script\n",
     .bootAfter = bootSector()},
    notRegularOutputCase("table_is_a_directory", TABLE,
                         [](Sandbox& box) { box.makeDirectory(TABLE); }),
    notRegularOutputCase("table_is_a_fifo", TABLE, [](Sandbox& box) { box.makeFifo(TABLE); }),
    notRegularOutputCase("table_is_a_device", TABLE,
                         [](Sandbox& box) { box.makeSymlink(TABLE, "/dev/null"); }),
    notRegularOutputCase("script_is_a_directory", SCRIPT,
                         [](Sandbox& box) { box.makeDirectory(SCRIPT); }),
    notRegularOutputCase("script_is_a_fifo", SCRIPT, [](Sandbox& box) { box.makeFifo(SCRIPT); }),
    notRegularOutputCase("script_is_a_device", SCRIPT,
                         [](Sandbox& box) { box.makeSymlink(SCRIPT, "/dev/null"); }),
    {.name = "stale_temporary_files",
     .setup =
         [](Sandbox& box) {
             box.writeFile("root/tovrel/.dosboot.sfdisk.dravelin-tmp", "half a tab");
             box.writeFile("root/tovrel/.sfdisk.sh.dravelin-tmp", "half a scr");
         }},
};
INSTANTIATE_TEST_SUITE_P(Outputs, RunTest, testing::ValuesIn(kOutputCases), caseName);

}  // namespace

namespace {

std::string expectedPath(const std::string& sName) {
    return std::string(EXPECTED_DIR) + "/" + sName;
}

std::string expected(const std::string& sName) {
    return readFile(expectedPath(sName));
}

std::optional<std::string> expectedIfThere(const std::string& sName) {
    struct stat st;
    if (stat(expectedPath(sName).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return expected(sName);
}

void writeExpected(const std::string& sName, const std::optional<std::string>& text) {
    const std::string sPath = expectedPath(sName);
    if (!text) {
        EXPECT_TRUE(unlink(sPath.c_str()) == 0 || errno == ENOENT) << sPath;
        return;
    }
    std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << sPath;
}

// The run as an installer makes it, against files kept as they must be.
TEST(TypicalRun, WritesTheExpectedFiles) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{.args = {"-o", "6"},
           .env = {{"QVPRIMARY", "XQDRV"}},
           .settings = expected("typical_run/bootpartition.xml"),
           .boot = fromHexDump(expected("typical_run/dosboot.b.before.xxd"))};
    Sandbox box;
    prepare(box, c);
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(expected("typical_run/dosboot.sfdisk"), box.file(TABLE).bytes);
    EXPECT_EQ(expected("typical_run/sfdisk.sh"), box.file(SCRIPT).bytes);
    EXPECT_EQ(expected("typical_run/dosboot.b.after.xxd"), hexDump(box.file(BOOT).bytes));
}

// The builders that stand in for files in the tables above make what the
// files hold, so that a mistake shared with the code cannot hide there.
TEST(Fixtures, AgreeWithTheExpectedFiles) {
    const std::string sBefore = fromHexDump(expected("typical_run/dosboot.b.before.xxd"));
    EXPECT_EQ(hexDump(sBefore), expected("typical_run/dosboot.b.before.xxd"));
    EXPECT_EQ(hexDump(bootSector()), expected("typical_run/dosboot.b.before.xxd"));
    EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)), expected("typical_run/dosboot.b.after.xxd"));
    EXPECT_EQ(tableText(63, 4096512, '6'), expected("typical_run/dosboot.sfdisk"));
    EXPECT_EQ(scriptText(63), expected("typical_run/sfdisk.sh"));
}

// The dump is xxd's own, so that xxd -r gives the image back.
TEST(Fixtures, HexDumpIsXxds) {
    SKIP_WITHOUT_COMMAND("xxd");
    Sandbox box;
    const std::string sBytes = bootSector(0, 0, 0, 37);
    box.writeFile("root/image", sBytes);
    Result result = box.run({"xxd", "/root/image"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(result.out, hexDump(sBytes));
    EXPECT_EQ(sBytes, fromHexDump(result.out));
}

// Cases whose expected results are files in tests/expected/run/<case>/:
// stdout, stderr, merged (both on one pipe), status, and what /root/tovrel
// holds afterwards (dosboot.sfdisk, sfdisk.sh, and dosboot.b.xxd as xxd
// shows it).  An output file missing there must be missing after the run,
// or no regular file.  With DRAVELIN_REGENERATE_EXPECTED=1 the runs write
// the files instead; scripts/regenerate-expected shows what changed.
class ExpectedFilesTest : public testing::TestWithParam<Case> {};

struct Outcome {
    std::string out;
    std::string err;
    std::string merged;
    std::string status;
    std::optional<std::string> table;
    std::optional<std::string> script;
    std::optional<std::string> boot;
};

std::optional<std::string> regularFile(const Sandbox& box, const std::string& sPath) {
    FileState state = box.file(sPath);
    return state.isRegular ? std::optional<std::string>(state.bytes) : std::nullopt;
}

Outcome outcomeOf(const Case& c) {
    Outcome outcome;
    Sandbox box;
    prepare(box, c);
    Result result = runDravelin(box, c, false);
    outcome.out = result.out;
    outcome.err = result.err;
    outcome.status = std::to_string(result.status) + "\n";
    outcome.table = regularFile(box, TABLE);
    outcome.script = regularFile(box, SCRIPT);
    if (auto boot = regularFile(box, BOOT)) {
        outcome.boot = hexDump(*boot);
    }
    expectOnlyOutputs(box);

    Sandbox mergedBox;
    prepare(mergedBox, c);
    outcome.merged = runDravelin(mergedBox, c, true).out;
    return outcome;
}

TEST_P(ExpectedFilesTest, Behaves) {
    SKIP_WITHOUT_NAMESPACE();
    const Case& c = GetParam();
    const std::string sDirectory = "run/" + c.name + "/";
    const Outcome outcome = outcomeOf(c);
    const std::pair<const char*, std::optional<std::string>> files[] = {
        {"stdout", outcome.out},           {"stderr", outcome.err},
        {"merged", outcome.merged},        {"status", outcome.status},
        {"dosboot.sfdisk", outcome.table}, {"sfdisk.sh", outcome.script},
        {"dosboot.b.xxd", outcome.boot}};
    const char* pRegenerate = getenv("DRAVELIN_REGENERATE_EXPECTED");
    if (pRegenerate != nullptr && std::string(pRegenerate) == "1") {
        mkdir(expectedPath("run").c_str(), 0755);
        mkdir(expectedPath(sDirectory).c_str(), 0755);
        for (const auto& [pName, text] : files) {
            writeExpected(sDirectory + pName, text);
        }
        return;
    }
    for (const auto& [pName, text] : files) {
        EXPECT_EQ(expectedIfThere(sDirectory + pName), text) << sDirectory << pName;
    }
}

Case levelCase(const char* pLevel) {
    return {.name = std::string("typical_level_") + pLevel,
            .args = {std::string("-deb") + pLevel, "-o", "6"},
            .env = {{"QVPRIMARY", "XQDRV"}}};
}

// What the level transcripts of the typical run show, and each fallback and
// refusal at level 4, where the sizes and boot sector values show too.
Case atLevel4(Case c) {
    c.args.insert(c.args.begin(), "-deb4");
    return c;
}

const Case kExpectedFileCases[] = {
    levelCase("0"),
    levelCase("1"),
    levelCase("3"),
    levelCase("4"),
    levelCase("5"),
    {.name = "typical_level_15", .args = {"-debF", "-o", "6"}, .env = {{"QVPRIMARY", "XQDRV"}}},
    {.name = "typical_level_32", .args = {"-debw", "-o", "6"}, .env = {{"QVPRIMARY", "XQDRV"}}},
    atLevel4({.name = "no_device", .geometry = std::nullopt, .device = false}),
    atLevel4({.name = "device_is_a_directory",
              .geometry = std::nullopt,
              .device = false,
              .setup = [](Sandbox& box) { box.makeDirectory(DEVICE); }}),
    atLevel4({.name = "geometry_refused", .geometry = std::nullopt}),
    atLevel4({.name = "geometry_implausible", .geometry = Geometry{255, 63, 99, 0}}),
    atLevel4({.name = "no_settings_file", .settings = std::nullopt}),
    atLevel4({.name = "no_size_line", .settings = "<bootpartition>\n</bootpartition>\n"}),
    atLevel4({.name = "size_zero", .settings = settingsFor("0")}),
    atLevel4({.name = "size_past_32_bits", .settings = settingsFor("1048576")}),
    atLevel4({.name = "size_clamped", .settings = settingsFor("99999999999")}),
    atLevel4({.name = "size_not_a_whole_number", .settings = settingsFor("2000MB")}),
    atLevel4({.name = "size_cut_by_the_piece_read",
              .settings = std::string(63, ' ') + "<megabytesize>2000</megabytesize>\n"}),
    atLevel4({.name = "partition_does_not_fit",
              .geometry = Geometry{255, 63, 256, 0, 4112640},
              .settings = settingsFor("2100")}),
    atLevel4({.name = "tovrel_missing",
              .settings = std::nullopt,
              .boot = std::nullopt,
              .setup = [](Sandbox& box) { box.removeAll("root/tovrel"); }}),
    atLevel4({.name = "tovrel_read_only", .tovrel = Tovrel::ReadOnly}),
    atLevel4(
        {.name = "table_is_a_directory", .setup = [](Sandbox& box) { box.makeDirectory(TABLE); }}),
    atLevel4({.name = "script_is_a_fifo", .setup = [](Sandbox& box) { box.makeFifo(SCRIPT); }}),
    atLevel4({.name = "boot_image_missing", .boot = std::nullopt}),
    atLevel4({.name = "boot_image_too_short", .boot = bootSector(0, 0, 0, 31)}),
    atLevel4({.name = "boot_image_too_long", .boot = bootSector(0, 0, 0, 531)}),
    atLevel4({.name = "boot_image_is_a_directory",
              .boot = std::nullopt,
              .setup = [](Sandbox& box) { box.makeDirectory(BOOT); }}),
};
INSTANTIATE_TEST_SUITE_P(Expected, ExpectedFilesTest, testing::ValuesIn(kExpectedFileCases),
                         caseName);

}  // namespace

namespace {

// The level comes from the fifth character of a first argument that starts
// with -deb; it shows in the banner from level 5 and the header from level 1.
TEST(DebugLevel, ReadFromFirstArgument) {
    SKIP_WITHOUT_NAMESPACE();
    const struct {
        const char* pArg;
        int nLevel;
    } levels[] = {{"-deb5", 5},  {"-debF", 15}, {"-debf", 15}, {"-debw", 32},
                  {"-debx", 0},  {"-debG", 0},  {"-deb", 0},   {"-debug", 30},
                  {"-deb9x", 9}, {"x-deb5", 0}, {"-dEb5", 0},  {"-de5", 0},
                  {"deb5", 0},   {"-deb0", 0},  {"-debA", 10}, {"-deba", 10}};
    for (const auto& level : levels) {
        Case c{.args = {level.pArg}};
        Sandbox box;
        prepare(box, c);
        Result result = runDravelin(box, c, false);
        SCOPED_TRACE(level.pArg);
        EXPECT_EQ(0, result.status);
        if (level.nLevel == 0) {
            EXPECT_EQ("", result.out);
            continue;
        }
        EXPECT_EQ(0u, result.out.rfind("#!/bin/bash \n\n", 0)) << result.out;
        std::string sBanner = "### DEBUG MODE:   " + std::to_string(level.nLevel) + "  ###\n";
        EXPECT_EQ(level.nLevel > 4, result.out.find(sBanner) != std::string::npos) << result.out;
    }
}

// A new output is never writable by group or others, whatever the umask;
// a replaced one keeps its mode, owner and group.
TEST(OutputFiles, ModeOfNewAndReplacedFiles) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    const struct {
        mode_t umaskValue;
        mode_t mode;
    } umasks[] = {{000, 0644}, {022, 0644}, {027, 0640}, {077, 0600}};
    for (const auto& u : umasks) {
        SCOPED_TRACE("umask " + std::to_string(u.umaskValue));
        Sandbox box;
        prepare(box, c);
        Result result = runDravelin(box, c, false, u.umaskValue);
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(u.mode, box.file(TABLE).mode);
        EXPECT_EQ(u.mode, box.file(SCRIPT).mode);
    }
    {
        Sandbox box;
        prepare(box, c);
        box.writeFile(TABLE, "old table\n", 0600);
        box.writeFile(SCRIPT, "old script\n", 0755);
        Result result = runDravelin(box, c, false, 000);
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(*c.table, box.file(TABLE).bytes);
        EXPECT_EQ(*c.script, box.file(SCRIPT).bytes);
        EXPECT_EQ(0600u, box.file(TABLE).mode);
        EXPECT_EQ(0755u, box.file(SCRIPT).mode);
        expectOnlyOutputs(box);
    }
}

TEST(OutputFiles, ReplacedFileKeepsOwnerAndGroup) {
    SKIP_WITHOUT_NAMESPACE();
    if (geteuid() != 0) {
        SKIP_TEST() << "giving a file another owner needs root";
    }
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n", 0640);
    box.writeFile(SCRIPT, "old script\n", 0750);
    // One file of another owner, one of another group.
    ASSERT_EQ(0, chown(box.hostPath(TABLE).c_str(), 1234, 0));
    ASSERT_EQ(0, chown(box.hostPath(SCRIPT).c_str(), 0, 4321));
    ASSERT_EQ(0, chmod(box.hostPath(SCRIPT).c_str(), 02750));
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ(*c.table, box.file(TABLE).bytes);
    EXPECT_EQ(1234u, box.file(TABLE).owner);
    EXPECT_EQ(0u, box.file(TABLE).group);
    EXPECT_EQ(0640u, box.file(TABLE).mode);
    EXPECT_EQ(0u, box.file(SCRIPT).owner);
    EXPECT_EQ(4321u, box.file(SCRIPT).group);
    EXPECT_EQ(02750u, box.file(SCRIPT).mode);
}

// A symlinked output stays a symlink: the file it names is replaced, in its
// own directory, as writing through the link would have done; a dangling
// link gets the file it names.
TEST(OutputFiles, SymlinkedOutputsStayLinks) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.makeDirectory("root/real");
    box.writeFile("root/real/table", "old table\n", 0600);
    box.makeSymlink(TABLE, "../real/table");
    box.makeSymlink(SCRIPT, "/root/real/script");
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_TRUE(box.file(TABLE).isSymlink);
    EXPECT_TRUE(box.file(SCRIPT).isSymlink);
    EXPECT_EQ(*c.table, box.file("root/real/table").bytes);
    EXPECT_EQ(0600u, box.file("root/real/table").mode);
    EXPECT_EQ(*c.script, box.file("root/real/script").bytes);
    EXPECT_EQ((std::vector<std::string>{"script", "table"}), box.names("root/real"));
    expectOnlyOutputs(box);
}

// Runs a shell script in which "$0" is dravelin and "$1" the preload library,
// which may be built for another target than the shell: only the tool gets it.
Result runInShell(const Sandbox& box, const Case& c, const std::string& sScript) {
    std::map<std::string, std::string> env = runEnvironment(box, c.env, c.geometry);
    std::string sPreload = env["LD_PRELOAD"];
    env.erase("LD_PRELOAD");
    return box.run({"/bin/sh", "-c", sScript, dravelinPath(box), sPreload}, {.env = env});
}

// With its standard streams closed, the tool must not let the disk take
// their place: its messages would land on the disk's first sectors.
TEST(StandardStreams, ClosedStreamsNeverReachTheDisk) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{.settings = std::nullopt};
    Sandbox box;
    prepare(box, c);
    Result result = runInShell(box, c, "LD_PRELOAD=\"$1\" exec \"$0\" -deb5 >&- 2>&-");
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", box.file(DEVICE).bytes);
    EXPECT_EQ(tableText(63, 4292902, '6'), box.file(TABLE).bytes);
}

// Without a /dev/null to stand in for a closed stream (here an empty /dev)
// the run does nothing and says why, where it still can.
TEST(StandardStreams, ClosedStreamWithoutDevNullStopsTheRun) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n");
    Result result =
        runInShell(box, c, "mount -t tmpfs tmpfs /dev && LD_PRELOAD=\"$1\" exec \"$0\" -deb3 >&-");
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(
        "Error: dravelin could not open /dev/null for a closed standard stream: "
        "No such file or directory\n",
        result.err);
    EXPECT_EQ("old table\n", box.file(TABLE).bytes);
    EXPECT_FALSE(box.file(SCRIPT).exists);
}

// A reader of standard output that is gone before the first line must not
// kill the run halfway: every output is still written, and the lost
// diagnostics fail the run.
TEST(StandardStreams, ClosedPipeFailsTheRunButWritesEverything) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n");
    box.writeFile(SCRIPT, "old script\n");
    // The reader closes its end, then lets the run start.
    const char* pScript = R"(mkfifo /root/ready
(read -r line </root/ready; LD_PRELOAD="$1" "$0" -deb3; echo $? >/root/status) | (exec 0<&-; echo >/root/ready))";
    Result result = runInShell(box, c, pScript);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("1\n", box.file("root/status").bytes) << "the run's exit status";
    EXPECT_EQ("Error: dravelin could not write to standard output: Broken pipe\n", result.err);
    expectOutputs(box, c);
}

// An error line that cannot be written fails the run as a lost diagnostic
// does; a run with nothing to say on standard error is not hurt by it.
TEST(StandardStreams, FullStandardErrorFailsTheRun) {
    SKIP_WITHOUT_NAMESPACE();
    const struct {
        const char* pName;
        bool bSettings;
        int nStatus;
        const char* pClosing;
    } runs[] = {
        {"three error lines lost", false, 1, "###     return Exit Failure     ###\n"},
        {"nothing to say", true, 0, "###     return Exit Success     ###\n"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.pName);
        Case c{};
        if (!run.bSettings) {
            c.settings = std::nullopt;
        }
        Sandbox box;
        prepare(box, c);
        Result result = runInShell(box, c, "LD_PRELOAD=\"$1\" exec \"$0\" -deb3 2>/dev/full");
        EXPECT_EQ(run.nStatus, result.status);
        EXPECT_EQ("", result.err);
        EXPECT_NE(std::string::npos, result.out.find(run.pClosing)) << result.out;
        EXPECT_EQ(run.bSettings ? *c.table : tableText(63, 4292902, '6'), box.file(TABLE).bytes);
    }
}

// An error line lost on its own, with nothing from the settings reader,
// fails the run as well.
TEST(StandardStreams, LostErrorLineOfItsOwnFailsTheRun) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{.settings = settingsFor("20x0")};
    Sandbox box;
    prepare(box, c);
    Result result = runInShell(box, c, "LD_PRELOAD=\"$1\" exec \"$0\" -deb3 2>/dev/full");
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.err);
    EXPECT_NE(std::string::npos, result.out.find("###     return Exit Failure     ###\n"))
        << result.out;
    EXPECT_EQ(tableText(63, 4292902, '6'), box.file(TABLE).bytes);
}

// Past a file size limit a write fails with EFBIG instead of killing the
// run between its outputs: each failure is named and the old files stay.
TEST(FileSizeLimit, WritesFailAndAreReported) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n");
    box.writeFile(SCRIPT, "old script\n");
    Result result = runInShell(box, c, "ulimit -f 0 && LD_PRELOAD=\"$1\" exec \"$0\" -deb3");
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(
        "Error: dravelin could not write the output file /root/tovrel/dosboot.sfdisk: "
        "File too large\n"
        "Error: dravelin could not write the output file /root/tovrel/sfdisk.sh: "
        "File too large\n"
        "Error: dravelin could not write the boot sector image /root/tovrel/dosboot.b: "
        "File too large\n",
        result.err);
    EXPECT_NE(std::string::npos, result.out.find("###     return Exit Failure     ###\n"));
    EXPECT_EQ("old table\n", box.file(TABLE).bytes);
    EXPECT_EQ("old script\n", box.file(SCRIPT).bytes);
    EXPECT_EQ(hexDump(bootSector()), hexDump(box.file(BOOT).bytes));
    expectOnlyOutputs(box);
}

// A diagnostic that cannot be written is a failure like any other, from
// the first level that writes one.
TEST(StandardStreams, FullStandardOutputFailsTheRun) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    for (const char* pLevel : {"-deb1", "-deb2", "-deb3"}) {
        SCOPED_TRACE(pLevel);
        Sandbox box;
        prepare(box, c);
        Result result = runInShell(
            box, c, std::string("LD_PRELOAD=\"$1\" exec \"$0\" ") + pLevel + " >/dev/full");
        EXPECT_EQ(1, result.status);
        EXPECT_EQ("Error: dravelin could not write to standard output: No space left on device\n",
                  result.err);
        EXPECT_EQ(*c.table, box.file(TABLE).bytes);
        EXPECT_EQ(*c.script, box.file(SCRIPT).bytes);
        EXPECT_EQ(*c.bootAfter, box.file(BOOT).bytes);
    }
}

}  // namespace

namespace {

// Files that a user who controls a directory on the way would point the
// outputs at, stood in for by files of the sandbox.
struct Planted {
    std::string link;
    std::string target;
    std::string bytes;
};

const Planted kPlanted[] = {
    {SCRIPT, "root/.bashrc", "# root's shell start-up\n"},
    {TABLE, "root/shadow", "root:*:19000:0:99999:7:::\n"},
    {BOOT, "root/.ssh/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIStandIn root@host\n"},
};

void plantLinks(Sandbox& box) {
    box.makeDirectory("root/.ssh");
    for (const auto& p : kPlanted) {
        box.writeFile(p.target, p.bytes, 0600);
        box.removeAll(p.link);
        box.makeSymlink(p.link, "/" + p.target);
    }
}

void expectPlantedUntouched(const Sandbox& box) {
    for (const auto& p : kPlanted) {
        EXPECT_TRUE(box.file(p.link).isSymlink) << p.link;
        EXPECT_EQ(p.bytes, box.file(p.target).bytes) << p.target;
        EXPECT_EQ(0600u, box.file(p.target).mode) << p.target;
    }
    EXPECT_EQ((std::vector<std::string>{"authorized_keys"}), box.names("root/.ssh"));
}

void changeOwner(const Sandbox& box, const std::string& sPath, uid_t owner, gid_t group) {
    ASSERT_EQ(0, lchown(box.hostPath(sPath).c_str(), owner, group)) << sPath;
}

void changeMode(const Sandbox& box, const std::string& sPath, mode_t mode) {
    ASSERT_EQ(0, chmod(box.hostPath(sPath).c_str(), mode)) << sPath;
}

// A directory on the way that someone other than root could change.
struct UnsafeCase {
    std::string name;
    std::function<void(Sandbox&)> setup;
    std::string message;
    std::string command{};  // a command the setup needs
};

void PrintTo(const UnsafeCase& c, std::ostream* os) {
    *os << c.name;
}

std::string unsafeLine(const std::string& sDirectory, const std::string& sHow) {
    return "Error: dravelin the directory " + sDirectory + " is not safe to write in: " + sHow +
           "\n";
}

const UnsafeCase kUnsafeCases[] = {
    {"tovrel_of_another_user", [](Sandbox& box) { changeOwner(box, "root/tovrel", 1234, 0); },
     unsafeLine("/root/tovrel", "owner 1234, group 0, mode 0755")},
    {"tovrel_0777", [](Sandbox& box) { changeMode(box, "root/tovrel", 0777); },
     unsafeLine("/root/tovrel", "owner 0, group 0, mode 0777")},
    {"tovrel_sticky_as_tmp", [](Sandbox& box) { changeMode(box, "root/tovrel", 01777); },
     unsafeLine("/root/tovrel", "owner 0, group 0, mode 1777")},
    {"tovrel_0775_group_not_root",
     [](Sandbox& box) {
         changeOwner(box, "root/tovrel", 0, 1234);
         changeMode(box, "root/tovrel", 0775);
     },
     unsafeLine("/root/tovrel", "owner 0, group 1234, mode 0775")},
    {"tovrel_0770_group_not_root",
     [](Sandbox& box) {
         changeOwner(box, "root/tovrel", 0, 1234);
         changeMode(box, "root/tovrel", 0770);
     },
     unsafeLine("/root/tovrel", "owner 0, group 1234, mode 0770")},
    {"tovrel_0775_with_a_user_acl",
     [](Sandbox& box) {
         ASSERT_EQ(0, system(("setfacl -m u:1234:rwx " + box.hostPath("root/tovrel")).c_str()));
     },
     unsafeLine("/root/tovrel", "owner 0, group 0, mode 0775, an ACL that lets others write"),
     "setfacl"},
    {"parent_writable_by_others", [](Sandbox& box) { changeMode(box, "root", 0757); },
     unsafeLine("/root", "owner 0, group 0, mode 0757")},
    {"parent_of_another_user", [](Sandbox& box) { changeOwner(box, "root", 1234, 1234); },
     unsafeLine("/root", "owner 1234, group 1234, mode 0755")},
    {"tovrel_a_link_to_an_unsafe_directory",
     [](Sandbox& box) {
         ASSERT_EQ(0,
                   rename(box.hostPath("root/tovrel").c_str(), box.hostPath("root/drop").c_str()));
         changeMode(box, "root/drop", 0777);
         box.makeSymlink("root/tovrel", "drop");
     },
     unsafeLine("/root/drop", "owner 0, group 0, mode 0777")},
    // Whoever may make a missing directory decides, up to 40 missing levels
    // deep: below that the table's directory is given up on.
    {"table_links_41_missing_levels_deep",
     [](Sandbox& box) {
         std::string sTarget = "/root";
         for (int i = 1; i <= 41; ++i) {
             sTarget += "/m" + std::to_string(i);
         }
         box.removeAll(TABLE);
         box.makeSymlink(TABLE, sTarget + "/dosboot.sfdisk");
     },
     "Error: dravelin could not check the directory /root: Too many levels of symbolic links\n"},
    // Each dangling link on the way counts as a level too: 30 links to a
    // directory 15 levels deep give up 11 levels below /root.
    {"table_links_through_30_dangling_links",
     [](Sandbox& box) {
         box.removeAll(TABLE);
         box.makeSymlink(TABLE, "/root/d1/x");
         for (int k = 1; k < 30; ++k) {
             box.makeSymlink("root/d" + std::to_string(k),
                             "/root/d" + std::to_string(k + 1) + "/x");
         }
         std::string sTarget = "/root";
         for (int i = 1; i <= 15; ++i) {
             sTarget += "/m" + std::to_string(i);
         }
         box.makeSymlink("root/d30", sTarget + "/x");
     },
     "Error: dravelin could not check the directory /root/m1/m2/m3/m4: Too many levels of "
     "symbolic links\n"},
    // An error line longer than 1023 characters is cut there.
    {"error_line_cut_at_1023_characters",
     [](Sandbox& box) {
         std::string sPath = "root";
         for (int i = 0; i < 5; ++i) {
             sPath += "/" + std::string(250, static_cast<char>('a' + i));
             box.makeDirectory(sPath);
         }
         changeMode(box, sPath, 0777);
         box.removeAll(TABLE);
         box.makeSymlink(TABLE, "/" + sPath + "/dosboot.sfdisk");
     },
     ("Error: dravelin the directory /root/" + std::string(250, 'a') + "/" + std::string(250, 'b') +
      "/" + std::string(250, 'c') + "/" + std::string(250, 'd') + "/" + std::string(250, 'e'))
             .substr(0, 1023) +
         "\n"},
    // The table and the script are safe to write, the image is not: none is.
    {"image_links_into_an_unsafe_directory",
     [](Sandbox& box) {
         box.makeDirectory("root/drop");
         changeMode(box, "root/drop", 0777);
         box.removeAll(BOOT);
         box.makeSymlink(BOOT, "/root/drop/image");
     },
     unsafeLine("/root/drop", "owner 0, group 0, mode 0777")},
};

class UnsafeDirectoryTest : public testing::TestWithParam<UnsafeCase> {};

// Nothing is replaced, patched or made: the planted links stay, the files
// they name keep their bytes, and the run fails at every level.
TEST_P(UnsafeDirectoryTest, NothingIsWritten) {
    SKIP_WITHOUT_NAMESPACE();
    if (geteuid() != 0) {
        SKIP_TEST() << "giving a directory another owner, and runs as root, need root";
    }
    const UnsafeCase& u = GetParam();
    if (!u.command.empty()) {
        SKIP_WITHOUT_COMMAND(u.command);
    }
    for (const char* pLevel : {"-deb0", "-deb3"}) {
        SCOPED_TRACE(pLevel);
        Case c{.args = {pLevel}};
        // Under load the kernel now and then refuses a long chain of links
        // with ELOOP that it follows on another try (seen here with 30
        // nested links); only that refusal is tried again.
        std::unique_ptr<Sandbox> pBox;
        Result result;
        for (int nTry = 0; nTry < 5; ++nTry) {
            pBox = std::make_unique<Sandbox>();
            prepare(*pBox, c);
            plantLinks(*pBox);
            u.setup(*pBox);
            result = runDravelin(*pBox, c, false);
            if (result.err == u.message ||
                result.err.find("Too many levels of symbolic links") == std::string::npos) {
                break;
            }
        }
        const Sandbox& box = *pBox;
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(u.message, result.err);
        EXPECT_EQ(
            std::string(pLevel) == "-deb0"
                ? ""
                : "#!/bin/bash \n\n#  .... cOSID = 6  \n###     return Exit Failure     ###\n",
            result.out);
        expectPlantedUntouched(box);
        EXPECT_EQ(std::vector<std::string>{},
                  strayFiles(box, u.name.find("link_to") != std::string::npos ? "root/drop"
                                                                              : "root/tovrel"));
    }
}

std::string unsafeName(const testing::TestParamInfo<UnsafeCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Directories, UnsafeDirectoryTest, testing::ValuesIn(kUnsafeCases),
                         unsafeName);

// A run as another user writes where that user or root alone decides, and
// nowhere else.  No preload library: it would go into setpriv as well.
TEST(SafeDirectories, TheEffectiveUsersOwnAreWrittenIn) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("setpriv");
    if (geteuid() != 0) {
        SKIP_TEST() << "giving a directory another owner, and runs as another user, need root";
    }
    const struct {
        const char* pName;
        uid_t owner;
        std::string err;
        int status;
    } owners[] = {
        {"the user's own", 1234, "", 0},
        {"another user's", 4321, unsafeLine("/root/tovrel", "owner 4321, group 0, mode 0755"), 1},
    };
    for (const auto& o : owners) {
        SCOPED_TRACE(o.pName);
        Case c{.geometry = std::nullopt};
        Sandbox box;
        prepare(box, c);
        // The user must reach the copied binary, the device and the image.
        changeMode(box, "", 0755);
        changeOwner(box, "root/tovrel", o.owner, 0);
        changeOwner(box, DEVICE, 1234, 0);
        changeOwner(box, BOOT, 1234, 0);
        Result result = box.run(
            {"setpriv", "--reuid=1234", "--regid=1234", "--clear-groups", dravelinPath(box)},
            {.env = runEnvironment(box, {}, std::nullopt)});
        EXPECT_EQ(o.status, result.status);
        EXPECT_EQ(o.err, result.err);
        if (o.status == 0) {
            EXPECT_EQ(tableText(0, 204800, '6'), box.file(TABLE).bytes);
            EXPECT_EQ(scriptText(0), box.file(SCRIPT).bytes);
            EXPECT_EQ(1234u, box.file(TABLE).owner);
        } else {
            EXPECT_FALSE(box.file(TABLE).exists);
        }
        EXPECT_EQ(hexDump(bootSector()), hexDump(box.file(BOOT).bytes));
    }
}

// Root alone may change these, and a group may write only when it is root.
TEST(SafeDirectories, RootsOwnAreWrittenIn) {
    SKIP_WITHOUT_NAMESPACE();
    if (geteuid() != 0) {
        SKIP_TEST() << "runs as root need root";
    }
    const struct {
        const char* pName;
        mode_t mode;
    } modes[] = {{"0770 group root", 0770}, {"0775 group root", 0775}, {"0700", 0700}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.pName);
        Case c{};
        Sandbox box;
        prepare(box, c);
        changeMode(box, "root/tovrel", m.mode);
        Result result = runDravelin(box, c, false);
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("", result.err);
        expectOutputs(box, c);
    }
}

// An output linked into a directory that others may write, as /tmp, is
// refused; the file there and the other outputs stay as they were.
TEST(SafeDirectories, OutputLinkedIntoTmpIsRefused) {
    SKIP_WITHOUT_NAMESPACE();
    struct stat st;
    ASSERT_EQ(0, stat("/tmp", &st));
    if ((st.st_mode & S_IWOTH) == 0 || st.st_uid != 0) {
        SKIP_TEST() << "/tmp here is not a root-owned directory that everyone may write";
    }
    char pMode[8];
    snprintf(pMode, sizeof pMode, "%04o", st.st_mode & 07777);
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n");
    // The sandbox lies in /tmp, which the run sees as it is.
    box.makeDirectory("elsewhere");
    box.writeFile("elsewhere/script", "old script\n");
    box.makeSymlink(SCRIPT, box.hostPath("elsewhere/script"));
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(unsafeLine("/tmp", "owner 0, group " + std::to_string(st.st_gid) + ", mode " + pMode),
              result.err);
    EXPECT_EQ("old script\n", box.file("elsewhere/script").bytes);
    EXPECT_EQ((std::vector<std::string>{"script"}), box.names("elsewhere"));
    EXPECT_EQ("old table\n", box.file(TABLE).bytes);
    EXPECT_EQ(hexDump(bootSector()), hexDump(box.file(BOOT).bytes));
}

// The temporary file's name is the tool's own: a file beside a link's
// target that only looks like a temporary file is someone else's and stays,
// and so does anything of the tool's name that is no regular file.
TEST(TemporaryNames, OnlyTheToolsOwnStaleFileIsRemoved) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.makeDirectory("root/o");
    box.writeFile("root/o/keep", "old script\n", 0640);
    box.writeFile("root/o/.keep.tmp", "someone else's\n", 0600);
    box.writeFile("root/o/.keep.dravelin-tmp", "half a scr");
    box.makeSymlink(SCRIPT, "/root/o/keep");
    box.writeFile("root/victim", "a file a stale link names\n");
    box.makeSymlink("root/tovrel/.dosboot.sfdisk.dravelin-tmp", "/root/victim");
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk\n",
              result.err);
    EXPECT_EQ("someone else's\n", box.file("root/o/.keep.tmp").bytes);
    EXPECT_EQ(*c.script, box.file("root/o/keep").bytes);
    EXPECT_EQ(0640u, box.file("root/o/keep").mode);
    EXPECT_EQ((std::vector<std::string>{".keep.tmp", "keep"}), box.names("root/o"));
    EXPECT_TRUE(box.file("root/tovrel/.dosboot.sfdisk.dravelin-tmp").isSymlink);
    EXPECT_EQ("a file a stale link names\n", box.file("root/victim").bytes);
    EXPECT_FALSE(box.file(TABLE).exists);
}

// The output of a command run on the host, as it printed it.
std::string commandOutput(const std::string& sCommand) {
    std::string sText;
    FILE* pPipe = popen(sCommand.c_str(), "r");
    if (pPipe == nullptr) {
        ADD_FAILURE() << "popen " << sCommand;
        return sText;
    }
    char pBuffer[4096];
    size_t nCount;
    while ((nCount = fread(pBuffer, 1, sizeof pBuffer, pPipe)) > 0) {
        sText.append(pBuffer, nCount);
    }
    EXPECT_EQ(0, pclose(pPipe)) << sCommand;
    return sText;
}

// A replaced output keeps its ACL, with its named user and its mask, its
// other extended attributes and its flags, as cp -p would keep them: the
// owning group that could only read it still can only read it.
TEST(Attributes, ReplacedFileKeepsAclAttributesAndFlags) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("setfacl");
    SKIP_WITHOUT_COMMAND("getfattr");
    SKIP_WITHOUT_COMMAND("chattr");
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(SCRIPT, "old script\n", 0640);
    box.writeFile(TABLE, "old table\n", 0644);
    const std::string sScript = box.hostPath(SCRIPT);
    const std::string sTable = box.hostPath(TABLE);
    // The named user may read and write, the mask lets through reading only.
    ASSERT_EQ(0, system(("setfacl -m u:1234:rw-,g::r--,m::r-- " + sScript).c_str()));
    ASSERT_EQ(0, system(("setfattr -n user.origin -v installer " + sTable).c_str()));
    if (system(("chattr +d " + sTable + " 2>/dev/null").c_str()) != 0) {
        SKIP_TEST() << "the file system of " << sTable << " takes no chattr flags";
    }
    const std::string sAcl = "user::rw-\nuser:1234:rw-\ngroup::r--\nmask::r--\nother::---\n\n";
    const std::string sGetfacl = "getfacl -c -n -E --absolute-names " + sScript;
    ASSERT_EQ(sAcl, commandOutput(sGetfacl));

    Result result = runDravelin(box, c, false);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ(*c.script, box.file(SCRIPT).bytes);
    EXPECT_EQ(*c.table, box.file(TABLE).bytes);
    EXPECT_EQ(sAcl, commandOutput(sGetfacl));
    EXPECT_EQ(0640u, box.file(SCRIPT).mode) << "the group bits are the mask's";
    EXPECT_EQ("user.origin=\"installer\"\n",
              commandOutput("getfattr --absolute-names -d -m '^user\\.' " + sTable +
                            " | grep -v '^#' | grep ."));
    EXPECT_NE(std::string::npos,
              commandOutput("lsattr -d " + sTable + " | cut -d' ' -f1").find('d'))
        << "the nodump flag";
}

// An ACL that the new file takes from its directory's default ACL goes when
// the replaced file had none: the output is not opened to that user.
TEST(Attributes, AclFromTheDirectoryGoesWhenTheOldFileHadNone) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("setfacl");
    SKIP_WITHOUT_COMMAND("getfattr");
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n", 0644);
    ASSERT_EQ(0, system(("setfacl -d -m u:1234:rwx " + box.hostPath("root/tovrel")).c_str()));
    const std::string sHasAcl = "getfattr --absolute-names -n system.posix_acl_access " +
                                box.hostPath(TABLE) + " >/dev/null 2>&1";
    ASSERT_NE(0, system(sHasAcl.c_str())) << "the old table has an ACL";

    Result result = runDravelin(box, c, false);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ(*c.table, box.file(TABLE).bytes);
    EXPECT_NE(0, system(sHasAcl.c_str())) << "the replaced table took the directory's ACL";
    EXPECT_EQ(0644u, box.file(TABLE).mode);
}

}  // namespace

namespace {

// The test bed's own promises: a run ends at its deadline, however it
// hangs, and a sandbox that cannot be made leaves nothing behind.
TEST(TestBed, RunsEndAtTheirDeadline) {
    SKIP_WITHOUT_NAMESPACE();
    for (const char* pScript : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
        SCOPED_TRACE(pScript);
        Sandbox box;
        const auto start = std::chrono::steady_clock::now();
        Result result = box.run({"/bin/sh", "-c", pScript}, {.timeoutSeconds = 1});
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(128 + SIGKILL, result.status);
        EXPECT_NE(std::string::npos, result.err.find("testbed: the run timed out"));
        EXPECT_LT(elapsed, std::chrono::seconds(10));
    }
}

// An environment variable set for the scope, as it was afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char* pName, const std::string& sValue) : pName(pName) {
        if (const char* pOld = getenv(pName)) {
            old = pOld;
        }
        setenv(pName, sValue.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old) {
            setenv(pName, old->c_str(), 1);
        } else {
            unsetenv(pName);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* pName;
    std::optional<std::string> old;
};

TEST(TestBed, SandboxThatCannotBeMadeLeavesNothing) {
    ScratchDirectory parent;
    {
        ScopedVariable binary("DRAVELIN_TEST_BINARY", "/nonexistent/dravelin");
        EXPECT_THROW(Sandbox{parent.path()}, std::runtime_error);
    }
    DIR* pDir = opendir(parent.path().c_str());
    ASSERT_NE(nullptr, pDir);
    std::vector<std::string> left;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (std::string(pEntry->d_name) != "." && std::string(pEntry->d_name) != "..") {
            left.push_back(pEntry->d_name);
        }
    }
    closedir(pDir);
    EXPECT_EQ(std::vector<std::string>{}, left);
}

}  // namespace
