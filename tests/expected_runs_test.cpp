// Black-box runs checked against expected files in tests/expected: the run
// as an installer makes it, what each diagnostic level shows, and each
// fallback and refusal at level 4.  scripts/regenerate-expected writes the
// files anew.
#include <gtest/gtest.h>

#include "bed/case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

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

TEST_P(ExpectedFilesTest, Behaves) {
    SKIP_WITHOUT_NAMESPACE();
    checkExpectedFiles(GetParam());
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
    // Without a geometry but with a size (loop refuses the request): 255
    // heads and 63 sectors per track, with a note from level 3.
    atLevel4({.name = "geometry_refused",
              .geometry = Geometry{.diskSectors = 8388608, .geometryRefused = true}}),
    {.name = "geometry_refused_level_0",
     .geometry = Geometry{.diskSectors = 8388608, .geometryRefused = true}},
    {.name = "geometry_refused_level_3",
     .args = {"-deb3"},
     .geometry = Geometry{.diskSectors = 8388608, .geometryRefused = true}},
    {.name = "geometry_of_zeros_level_15",
     .args = {"-debF"},
     .geometry = Geometry{0, 0, 0, 0, 8388608}},
    // Refused devices: nothing is written, the image is untouched.
    atLevel4({.name = "not_a_disk", .geometry = std::nullopt}),
    {.name = "not_a_disk_level_0", .geometry = std::nullopt},
    {.name = "not_a_disk_level_15", .args = {"-debF"}, .geometry = std::nullopt},
    atLevel4({.name = "sectors_of_4096", .geometry = Geometry{255, 63, 1000, 0, 0, "", 4096}}),
    {.name = "sectors_of_4096_level_0", .geometry = Geometry{255, 63, 1000, 0, 0, "", 4096}},
    {.name = "sectors_of_4096_level_15",
     .args = {"-debF"},
     .geometry = Geometry{255, 63, 1000, 0, 0, "", 4096}},
    atLevel4({.name = "partition", .geometry = Geometry{255, 63, 1000, 2048}}),
    {.name = "partition_level_0", .geometry = Geometry{255, 63, 1000, 2048}},
    {.name = "partition_level_15", .args = {"-debF"}, .geometry = Geometry{255, 63, 1000, 2048}},
    atLevel4({.name = "geometry_implausible", .geometry = Geometry{255, 63, 99, 0}}),
    atLevel4({.name = "no_settings_file", .settings = std::nullopt}),
    atLevel4({.name = "no_size_line", .settings = "<bootpartition>\n</bootpartition>\n"}),
    atLevel4({.name = "size_zero", .settings = settingsFor("0")}),
    atLevel4({.name = "size_past_32_bits", .settings = settingsFor("1048576")}),
    atLevel4({.name = "size_clamped", .settings = settingsFor("99999999999")}),
    atLevel4({.name = "size_not_a_whole_number", .settings = settingsFor("2000MB")}),
    atLevel4({.name = "size_cut_by_the_piece_read",
              .settings = std::string(63, ' ') + "<megabytesize>2000</megabytesize>\n"}),
    // Found by the model test: a NUL ends the value, not the line, whose
    // line feed the piece read holds; 2000 MB is planned.
    atLevel4({.name = "size_line_with_a_nul",
              .settings = std::string("<megabytesize>2000\0\n", 20) +
                          "<megabytesize>100</megabytesize>\n"}),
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

// What each diagnostic level adds, line by line, with the option and the
// controller kinds that show in it.
const Case kLevelCases[] = {
    {.name = "level_1", .args = {"-deb1"}},
    {.name = "level_2", .args = {"-deb2"}},
    {.name = "level_3_with_type", .args = {"-deb3", "-o", "b"}},
    // The controller kind is shown from level 5 on.
    {.name = "level_4", .args = {"-deb4"}, .env = {{"QVPRIMARY", "XQDRV"}}},
    // The old values are the low bytes of the fields, not their neighbours.
    {.name = "level_5_unset_controller_shortest_image",
     .args = {"-deb5"},
     .boot = bootSector(0x0309, 0, 0x0205, 32)},
    // The empty type's own line comes from level 15 on.
    {.name = "level_14_empty_type", .args = {"-debE", "-o", ""}},
    {.name = "level_14", .args = {"-debE", "-o", "b"}, .env = {{"QVPRIMARY", "SCSI"}}},
    {.name = "level_15", .args = {"-debF", "-o", "b"}, .env = {{"QVPRIMARY", "SCSI"}}},
    {.name = "level_15_without_device",
     .args = {"-debF"},
     .geometry = std::nullopt,
     .device = false},
    {.name = "level_15_empty_type",
     .args = {"-debF", "-o", ""},
     .geometry = std::nullopt,
     .device = false,
     .settings = std::nullopt,
     .boot = std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Levels, ExpectedFilesTest, testing::ValuesIn(kLevelCases), caseName);

// The level comes from the fifth character of a first argument that starts
// with -deb; it shows in the banner from level 5 and the header from level 1.
TEST(DebugLevel, ReadFromFirstArgument) {
    SKIP_WITHOUT_NAMESPACE();
    const struct {
        std::vector<std::string> args;
        int nLevel;
    } levels[] = {{{"-deb5"}, 5},  {{"-debF"}, 15},     {{"-debf"}, 15},    {{"-debw"}, 32},
                  {{"-debx"}, 0},  {{"-debG"}, 0},      {{"-deb"}, 0},      {{"-debug"}, 30},
                  {{"-deb9x"}, 9}, {{"x-deb5"}, 0},     {{"-dEb5"}, 0},     {{"-de5"}, 0},
                  {{"-dex5"}, 0},  {{"deb5"}, 0},       {{"-deb0"}, 0},     {{"-debA"}, 10},
                  {{"-deba"}, 10}, {{"x", "-deb5"}, 0}, {{"-deb5", "x"}, 5}};
    for (const auto& level : levels) {
        Case c{.args = level.args};
        Sandbox box;
        prepare(box, c);
        Result result = runDravelin(box, c, false);
        SCOPED_TRACE(testing::PrintToString(level.args));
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

}  // namespace
