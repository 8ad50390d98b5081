// Black-box runs of the real dravelin binary, each in a private world with
// its own /root/tovrel and /dev/qvsd (see testbed.h).  A case gives the
// arguments, environment, geometry and files, and what the run must print,
// in order, on which stream, its exit status and the three files it leaves.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "fixtures.h"
#include "testbed.h"

using namespace testbed;
using namespace fixtures;

namespace {

const Geometry kTypical{255, 63, 1000, 0};

const std::string SETTINGS = "root/tovrel/bootpartition.xml";
const std::string TABLE = "root/tovrel/dosboot.sfdisk";
const std::string SCRIPT = "root/tovrel/sfdisk.sh";
const std::string BOOT = "root/tovrel/dosboot.b";
const std::string DEVICE = "dev/qvsd";

#define SKIP_WITHOUT_NAMESPACE()                       \
    do {                                               \
        if (!namespaceUnavailable().empty()) {         \
            GTEST_SKIP() << namespaceUnavailable();    \
        }                                              \
    } while (0)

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
    // Expected contents afterwards; none: the file must not exist.
    std::optional<std::string> table = tableText(63, 4096512, '6');
    std::optional<std::string> script = scriptText(63);
    std::optional<std::string> bootAfter = patched(bootSector(), 63, 255);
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

std::map<std::string, std::string> environmentFor(const Sandbox& box,
                                                  std::map<std::string, std::string> env,
                                                  const std::optional<Geometry>& geometry) {
    if (geometry) {
        env["LD_PRELOAD"] = preloadPath(box);
        env["DRAVELIN_TEST_GEOMETRY"] = std::to_string(geometry->heads) + "/" +
                                        std::to_string(geometry->sectors) + "/" +
                                        std::to_string(geometry->cylinders) + "/" +
                                        std::to_string(geometry->start);
    }
    // Sanitizer builds must accept the preload library ahead of their runtime.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return env;
}

// The address of the environment value changes from run to run.
std::string withoutAddress(const std::string& sText) {
    static const std::regex address("getPrimaryBootType 0x[0-9a-f]+ ");
    return std::regex_replace(sText, address, "getPrimaryBootType <address> ");
}

Result runDravelin(const Sandbox& box, const Case& c, bool bMerged, mode_t umaskValue = 022) {
    std::vector<std::string> argv = {dravelinPath(box)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result result = box.run(argv, environmentFor(box, c.env, c.geometry), umaskValue, bMerged,
                            c.tovrel);
    result.out = withoutAddress(result.out);
    return result;
}

void expectFile(const Sandbox& box, const std::string& sPath,
                const std::optional<std::string>& expected) {
    FileState state = box.file(sPath);
    if (!expected) {
        EXPECT_FALSE(state.exists) << sPath << " should not exist";
        return;
    }
    ASSERT_TRUE(state.exists) << sPath << " is missing";
    if (sPath == BOOT) {
        EXPECT_EQ(hexDump(*expected), hexDump(state.bytes)) << sPath;
    } else {
        EXPECT_EQ(*expected, state.bytes) << sPath;
    }
}

// No temporary file is ever left beside the outputs.
void expectOnlyOutputs(const Sandbox& box) {
    for (const auto& sName : box.names("root/tovrel")) {
        EXPECT_TRUE(sName == "bootpartition.xml" || sName == "dosboot.sfdisk" ||
                    sName == "sfdisk.sh" || sName == "dosboot.b")
            << "left in /root/tovrel: " << sName;
    }
}

void checkCase(const Case& c) {
    Sandbox box;
    prepare(box, c);
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(textOf(c.transcript, 1), result.out) << "standard output";
    EXPECT_EQ(textOf(c.transcript, 2), result.err) << "standard error";
    EXPECT_EQ(c.status, result.status) << "exit status";
    expectFile(box, TABLE, c.table);
    expectFile(box, SCRIPT, c.script);
    expectFile(box, BOOT, c.bootAfter);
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
    {.name = "typical_run",
     .args = {"-o", "6"},
     .env = {{"QVPRIMARY", "XQDRV"}}},
    {.name = "nothing_available",
     .geometry = std::nullopt,
     .device = false,
     .settings = std::nullopt,
     .transcript = join({{O("Open of /dev/qvsd failed ")}, kNoSettings}),
     .table = tableText(32, 4292902, '6'),
     .script = scriptText(32),
     .bootAfter = patched(bootSector(), 32, 0)},
    {.name = "nothing_available_on_ata",
     .env = {{"QVPRIMARY", "ATA"}},
     .geometry = std::nullopt,
     .device = false,
     .settings = std::nullopt,
     .transcript = join({{O("Open of /dev/qvsd failed ")}, kNoSettings}),
     .table = tableText(32, 4292902, '6'),
     .script = scriptText(32),
     .bootAfter = patched(bootSector(), 32, 255)},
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
     .bootAfter = patched(bootSector(), 32, 0)},
};
INSTANTIATE_TEST_SUITE_P(Runs, RunTest, testing::ValuesIn(kRunCases), caseName);

// What each diagnostic level adds, line by line.
const Case kLevelCases[] = {
    {.name = "level_1",
     .args = {"-deb1"},
     .transcript = join({kHeader, outLines(tableText(63, 4096512, '6'))})},
    {.name = "level_3_with_type",
     .args = {"-deb3", "-o", "b"},
     .transcript = join({kHeader,
                         {O("#  .... cOSID = b  ")},
                         outLines(tableText(63, 4096512, 'b')),
                         outLines(commandText(63)),
                         {O("# dravelin: putDosSectorValues"),
                          O("###     return Exit Success     ###")}}),
     .table = tableText(63, 4096512, 'b')},
    {.name = "level_4",
     .args = {"-deb4"},
     .transcript = join({kHeader,
                         {O("#  .... cOSID = 6  "), O("#    The interger value is 2000."),
                          O("#    The number of blocks is 4096512.")},
                         outLines(tableText(63, 4096512, '6')),
                         outLines(commandText(63)),
                         {O("# dravelin: putDosSectorValues"),
                          O("##   SPT:_63_    HDS:_255_    HID:_63_"),
                          O("###     return Exit Success     ###")}})},
    {.name = "level_5_unset_controller_short_image",
     .args = {"-deb5"},
     .boot = bootSector(9, 0, 0, 25),
     .transcript = join({kHeader,
                         {O("### DEBUG MODE:   5  ###"), O("#  .... cOSID = 6  "),
                          O("#    getPrimaryBootType (nil) "), O("#    __0__(null)  "),
                          O("#    The interger value is 2000."),
                          O("#    The number of blocks is 4096512.")},
                         outLines(tableText(63, 4096512, '6')),
                         outLines(commandText(63)),
                         {O("# dravelin: putDosSectorValues"), O("##   DOS: _9_0_"),
                          O("##   SPT:_63_    HDS:_255_    HID:_63_"),
                          O("###     return Exit Success     ###")}}),
     .bootAfter = patched(bootSector(9, 0, 0, 25), 63, 255)},
    {.name = "level_5_scsi",
     .args = {"-deb5"},
     .env = {{"QVPRIMARY", "SCSI"}},
     .transcript = join({kHeader,
                         {O("### DEBUG MODE:   5  ###"), O("#  .... cOSID = 6  "),
                          O("#    getPrimaryBootType <address> "), O("#   ,__SCSI__, "),
                          O("#    __3__SCSI  "), O("#    The interger value is 2000."),
                          O("#    The number of blocks is 4096512.")},
                         outLines(tableText(63, 4096512, '6')),
                         outLines(commandText(63)),
                         {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
                          O("##   SPT:_63_    HDS:_255_    HID:_63_"),
                          O("###     return Exit Success     ###")}})},
    {.name = "level_15",
     .args = {"-debF", "-o", "b"},
     .env = {{"QVPRIMARY", "SCSI"}},
     .transcript = join({kHeader,
                         {O("### DEBUG MODE:   15  ###"), O("#  .. cOSID = b  "),
                          O("#  .... cOSID = b  "), O("#    getPrimaryBootType "),
                          O("#    getPrimaryBootType <address> "), O("#   ,__SCSI__, "),
                          O("#    __3__SCSI  "), O(std::string(54, '-')),
                          O("##      Heads_255_ Sectors_63_ Cylinders_1000_ Start_0_"),
                          O(std::string(54, '-')), O("# The value parsed is 2000."),
                          O("#    The interger value is 2000."),
                          O("#    The number of blocks is 4096512.")},
                         outLines(tableText(63, 4096512, 'b')),
                         outLines(commandText(63)),
                         {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
                          O("##   SPT:_63_    HDS:_255_    HID:_63_"),
                          O("###     return Exit Success     ###")}}),
     .table = tableText(63, 4096512, 'b')},
    {.name = "level_15_without_device",
     .args = {"-debF"},
     .geometry = std::nullopt,
     .device = false,
     .transcript = join({kHeader,
                         {O("### DEBUG MODE:   15  ###"), O("#  .... cOSID = 6  "),
                          O("#    getPrimaryBootType "), O("#    getPrimaryBootType (nil) "),
                          O("#    __0__(null)  "), O("Open of /dev/qvsd failed "),
                          O("# The value parsed is 2000."), O("#    The interger value is 2000."),
                          O("#    The number of blocks is 204800.")},
                         outLines(tableText(32, 204800, '6')),
                         outLines(commandText(32)),
                         {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
                          O("##   SPT:_32_    HDS:_0_    HID:_32_"),
                          O("###     return Exit Success     ###")}}),
     .table = tableText(32, 204800, '6'),
     .script = scriptText(32),
     .bootAfter = patched(bootSector(), 32, 0)},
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
                         {O("# dravelin: putDosSectorValues"),
                          E("# dravelin: Unable to open /root/tovrel/dosboot.b"),
                          O("###     return Exit Success     ###")}}),
     .table = tableText(32, 4292902, '6'),
     .script = scriptText(32),
     .bootAfter = std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Levels, RunTest, testing::ValuesIn(kLevelCases), caseName);

}  // namespace
