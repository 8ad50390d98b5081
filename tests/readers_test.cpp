// The files dravelin writes, read by the real programs that consume them:
// sfdisk applies the table, straight and through the apply script, to a
// sparse disk image standing in for /dev/qvsd; fsck.fat and minfo read the
// patched boot sector of a FAT16 file system made by mkfs.fat.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "bed/case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

const off_t SECTOR = 512;

struct Layout {
    std::string name;
    // The line of partition 1 in the table.
    std::string partition;
    std::optional<Geometry> geometry;  // none: the request is refused
    bool device = true;
    std::optional<std::string> sizeMB = "2000";  // none: no settings file
    std::vector<std::string> args{};
    // What the tool plans for partition 1.
    long start = 0;
    long size = 0;
    std::string type = "6";
    // The type as sfdisk --dump shows it, where it differs from the letter.
    std::string dumped{};
};

const Layout kLayouts[] = {
    {"typical",
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     kTypical,
     true,
     "2000",
     {},
     63,
     4096512},
    {"heads_254",
     "/dev/qvsd1 : start=       63, size= 4096575, Id= 6, bootable",
     Geometry{254, 63, 1000, 0},
     true,
     "2000",
     {},
     63,
     4096575},
    {"sectors_32",
     "/dev/qvsd1 : start=       32, size= 4096000, Id= 6, bootable",
     Geometry{255, 32, 1000, 0},
     true,
     "2000",
     {},
     32,
     4096000},
    {"smallest_size",
     "/dev/qvsd1 : start=       63, size= 16128, Id= 6, bootable",
     kTypical,
     true,
     "1",
     {},
     63,
     16128},
    {"largest_size",
     "/dev/qvsd1 : start=       32, size= 2147475456, Id= 6, bootable",
     Geometry{255, 32, 1000, 0},
     true,
     "1048572",
     {},
     32,
     2147475456},
    {"type_b",
     "/dev/qvsd1 : start=       63, size= 4096512, Id= b, bootable",
     kTypical,
     true,
     "2000",
     {"-o", "b"},
     63,
     4096512,
     "b"},
    // The named types mean the same to the old and the current sfdisk.
    {"type_L",
     "/dev/qvsd1 : start=       63, size= 4096512, Id= L, bootable",
     kTypical,
     true,
     "2000",
     {"-o", "L"},
     63,
     4096512,
     "L",
     "83"},
    {"type_S",
     "/dev/qvsd1 : start=       63, size= 4096512, Id= S, bootable",
     kTypical,
     true,
     "2000",
     {"-o", "S"},
     63,
     4096512,
     "S",
     "82"},
    {"type_X",
     "/dev/qvsd1 : start=       63, size= 4096512, Id= X, bootable",
     kTypical,
     true,
     "2000",
     {"-o", "X"},
     63,
     4096512,
     "X",
     "85"},
    {"type_E",
     "/dev/qvsd1 : start=       63, size= 4096512, Id= E, bootable",
     kTypical,
     true,
     "2000",
     {"-o", "E"},
     63,
     4096512,
     "E",
     "5"},
    {"no_device",
     "/dev/qvsd1 : start=       32, size= 204800, Id= 6, bootable",
     std::nullopt,
     false,
     "2000",
     {},
     32,
     204800},
    {"no_device_no_settings",
     "/dev/qvsd1 : start=       32, size= 4292902, Id= 6, bootable",
     std::nullopt,
     false,
     std::nullopt,
     {},
     32,
     4292902},
    // No geometry (loop refuses the request, device-mapper answers zeros):
    // the 255/63 that sfdisk then assumes too.
    {"geometry_refused",
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     Geometry{.diskSectors = 8388608, .geometryRefused = true},
     true,
     "2000",
     {},
     63,
     4096512},
    {"geometry_of_zeros",
     "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable",
     Geometry{0, 0, 0, 0, 8388608},
     true,
     "2000",
     {},
     63,
     4096512},
};

void PrintTo(const Layout& layout, std::ostream* os) {
    *os << layout.name;
}

// Runs the tool for the layout, then puts a disk image where /dev/qvsd is,
// large enough for the planned partition and a megabyte more.
void runTool(Sandbox& box, const Layout& layout) {
    const Case c{
        .args = layout.args,
        .geometry = layout.geometry,
        .device = layout.device,
        .settings = layout.sizeMB ? std::optional(settingsFor(*layout.sizeMB)) : std::nullopt,
        .boot = std::nullopt};
    prepare(box, c);
    Result result = runDravelin(box, c, true);
    ASSERT_EQ(0, result.status) << result.out;
    ASSERT_EQ(tableText(layout.partition), box.file(TABLE).bytes);
    box.makeSparseFile(DEVICE, (layout.start + layout.size + 2048) * SECTOR);
}

// sfdisk's own account of the image: exactly one partition, bootable, with
// the planned start, size and type.
void expectPartition(const Sandbox& box, const Layout& layout) {
    Result dump = box.run({"sfdisk", "--dump", "/dev/qvsd"});
    ASSERT_EQ(0, dump.status) << dump.err;
    static const std::regex entry(
        "^/dev/qvsd(\\d+) : start= *(\\d+), size= *(\\d+), "
        "type=([0-9a-f]+)(, bootable)?$");
    std::istringstream lines(dump.out);
    std::vector<std::string> kept;
    for (std::string sLine; std::getline(lines, sLine);) {
        if (sLine.rfind("/dev/qvsd", 0) == 0) {
            kept.push_back(sLine);
        }
    }
    ASSERT_EQ(1u, kept.size()) << dump.out;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(kept[0], match, entry)) << kept[0];
    EXPECT_EQ("1", match[1]);
    EXPECT_EQ(std::to_string(layout.start), match[2]);
    EXPECT_EQ(std::to_string(layout.size), match[3]);
    EXPECT_EQ(layout.dumped.empty() ? layout.type : layout.dumped, match[4]);
    EXPECT_EQ(", bootable", match[5]) << kept[0];
}

void expectApplied(const Sandbox& box, const Layout& layout, const Result& applied) {
    ASSERT_EQ(0, applied.status) << applied.out;
    expectPartition(box, layout);
}

// The tools run where /dev/qvsd is the image; the apply script finds the
// sfdisk wrapper first on PATH.
std::map<std::string, std::string> withWrapper(const Sandbox& box) {
    return {{"PATH", box.binDirectory() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
}

// DRAVELIN_TEST_SFDISK_COMPAT puts another copy of the wrapper, such as the
// one in the package, in place of the source tree's.
std::string wrapperPath() {
    const char* pWrapper = getenv("DRAVELIN_TEST_SFDISK_COMPAT");
    return pWrapper != nullptr ? pWrapper : SFDISK_COMPAT;
}

void installWrapper(Sandbox& box) {
    box.writeFile("bin/sfdisk", readFile(wrapperPath()), 0755);
}

// The wrapper first on PATH, with the script sRecorder as its real sfdisk.
std::map<std::string, std::string> withRecorder(Sandbox& box, const std::string& sRecorder) {
    box.writeFile("root/recorder", sRecorder, 0755);
    installWrapper(box);
    std::map<std::string, std::string> env = withWrapper(box);
    env["DRAVELIN_REAL_SFDISK"] = "/root/recorder";
    return env;
}

class SfdiskTest : public testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACE();
        SKIP_WITHOUT_COMMAND("sfdisk");
    }
};

TEST_P(SfdiskTest, AppliesTheTable) {
    const Layout& layout = GetParam();
    Sandbox box;
    ASSERT_NO_FATAL_FAILURE(runTool(box, layout));
    Result applied =
        box.run({"/bin/sh", "-c", "sfdisk --force /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
                {.merged = true});
    expectApplied(box, layout, applied);
}

TEST_P(SfdiskTest, AppliesTheScript) {
    const Layout& layout = GetParam();
    Sandbox box;
    ASSERT_NO_FATAL_FAILURE(runTool(box, layout));
    installWrapper(box);
    Result applied =
        box.run({"bash", "/root/tovrel/sfdisk.sh"}, {.env = withWrapper(box), .merged = true});
    expectApplied(box, layout, applied);
}

std::string layoutName(const testing::TestParamInfo<Layout>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Layouts, SfdiskTest, testing::ValuesIn(kLayouts), layoutName);

// The wrapper stands in for an sfdisk that knows -S, so it must be as strict
// as the script's caller: -S must be the table's start, the table must come
// on standard input, and a refused call leaves the disk alone.
TEST(SfdiskWrapper, RefusesWhatTheScriptWouldNotDo) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    const struct {
        const char* pCommand;
        const char* pMessage;
    } refusals[] = {
        {"sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk",
         "sfdisk (dravelin wrapper): -S 32 but partition 1 starts at '63'\n"},
        {"sfdisk --force -S 63 /dev/qvsd",
         "sfdisk (dravelin wrapper): no table on standard input\n"},
        {"sfdisk --force -S < /root/tovrel/dosboot.sfdisk",
         "sfdisk (dravelin wrapper): -S needs a value\n"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.pCommand);
        Sandbox box;
        box.writeFile(TABLE,
                      tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"));
        box.makeSparseFile(DEVICE, 8 << 20);
        installWrapper(box);
        Result result =
            box.run({"/bin/sh", "-c", refusal.pCommand}, {.env = withWrapper(box), .merged = true});
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(refusal.pMessage, result.out);
        EXPECT_EQ(std::string(SECTOR, '\0'), box.file(DEVICE).bytes.substr(0, SECTOR));
    }
}

// What the real sfdisk gets: the table byte for byte (its closing blank
// line included) and the other arguments in order, -S and its value gone.
TEST(SfdiskWrapper, HandsTheTableOnUnchanged) {
    SKIP_WITHOUT_NAMESPACE();
    Sandbox box;
    const std::string sTable =
        tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= L, bootable") + "\n\n";
    box.writeFile(TABLE, sTable);
    const std::map<std::string, std::string> env = withRecorder(
        box, "#!/bin/sh\ncat >/root/tovrel/handed\nprintf '%s\\n' \"$@\" >/root/tovrel/args\n");
    Result result =
        box.run({"/bin/sh", "-c", "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
                {.env = env, .merged = true});
    ASSERT_EQ(0, result.status) << result.out;
    EXPECT_EQ(sTable, box.file("root/tovrel/handed").bytes);
    EXPECT_EQ("--force\n/dev/qvsd\n", box.file("root/tovrel/args").bytes);
}

// With -S the wrapper runs the real sfdisk as a child: its status, a
// refusal's too, is the wrapper's.
TEST(SfdiskWrapper, ExitsWithTheRealSfdisksStatus) {
    SKIP_WITHOUT_NAMESPACE();
    Sandbox box;
    box.writeFile(TABLE, tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"));
    const std::map<std::string, std::string> env =
        withRecorder(box, "#!/bin/sh\ncat >/dev/null\nexit 3\n");
    Result result =
        box.run({"/bin/sh", "-c", "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"},
                {.env = env, .merged = true});
    EXPECT_EQ(3, result.status) << result.out;
    EXPECT_EQ("", result.out);
}

// First on PATH the wrapper takes every sfdisk call: one without -S goes to
// the real sfdisk unchanged, in the same process (exec), with the same
// arguments and the same standard input, not a copy of it.
TEST(SfdiskWrapper, PassesACallWithoutSOnUnchanged) {
    SKIP_WITHOUT_NAMESPACE();
    const struct {
        const char* pName;
        const char* pCommand;
        const char* pArgs;
        const char* pStdin;
        std::string sHanded;
    } cases[] = {
        {"a table, other options", "sfdisk --force -X dos '' 'a b' /dev/qvsd <$TABLE",
         "--force\n-X\ndos\n\na b\n/dev/qvsd\n", "/root/tovrel/dosboot.sfdisk\n",
         tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable")},
        {"no table", "sfdisk --version", "--version\n", "/dev/null\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Sandbox box;
        box.writeFile(TABLE,
                      tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"));
        std::map<std::string, std::string> env = withRecorder(
            box,
            "#!/bin/sh\necho $$ >/root/pid.real\nreadlink /proc/self/fd/0 >/root/stdin\n"
            "cat >/root/handed\nprintf '%s\\n' \"$@\" >/root/args\nexit 3\n");
        env["TABLE"] = "/" + TABLE;
        Result result =
            box.run({"/bin/sh", "-c", std::string("echo $$ >/root/pid.caller; exec ") + c.pCommand},
                    {.env = env, .merged = true});
        EXPECT_EQ(3, result.status) << result.out;
        EXPECT_EQ("", result.out);
        EXPECT_EQ(c.pArgs, box.file("root/args").bytes);
        EXPECT_EQ(c.pStdin, box.file("root/stdin").bytes);
        EXPECT_EQ(c.sHanded, box.file("root/handed").bytes);
        EXPECT_EQ(box.file("root/pid.caller").bytes, box.file("root/pid.real").bytes)
            << "the wrapper did not exec the real sfdisk";
    }
}

// An installer's other sfdisk calls in the shell where the wrapper is first
// on PATH say what the real sfdisk says.
TEST(SfdiskWrapper, OtherCallsReachTheRealSfdisk) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    Sandbox box;
    box.writeFile(TABLE, tableText("/dev/qvsd1 : start=       63, size= 16128, Id= 6, bootable"));
    box.makeSparseFile(DEVICE, 8 << 20);
    box.makeSparseFile("root/blank", 8 << 20);
    installWrapper(box);
    const std::string sApply = "sfdisk --force /dev/qvsd < /root/tovrel/dosboot.sfdisk";
    Result applied = box.run({"/bin/sh", "-c", sApply}, {.env = withWrapper(box), .merged = true});
    ASSERT_EQ(0, applied.status) << applied.out;
    const struct {
        const char* pArgs;
        const char* pExpected;  // a line of what the real sfdisk says
    } calls[] = {
        {"--version", "sfdisk from util-linux "},
        {"--dump /dev/qvsd",
         "/dev/qvsd1 : start=          63, size=       16128, type=6, bootable\n"},
        {"--dump /root/blank", "does not contain a recognized partition table"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.pArgs);
        Result wrapped = box.run({"/bin/sh", "-c", std::string("sfdisk ") + call.pArgs},
                                 {.env = withWrapper(box), .merged = true});
        Result straight = box.run({"/bin/sh", "-c", std::string("/usr/sbin/sfdisk ") + call.pArgs},
                                  {.merged = true});
        EXPECT_NE(std::string::npos, wrapped.out.find(call.pExpected)) << wrapped.out;
        EXPECT_EQ(straight.out, wrapped.out);
        EXPECT_EQ(straight.status, wrapped.status);
    }
}

// Installed as sfdisk first on PATH, or even over the real one, the wrapper
// must find the real sfdisk or say there is none, never call itself.
TEST(SfdiskWrapper, NeverTakesItselfForTheRealSfdisk) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    const std::string sApply = "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk";
    const struct {
        const char* pName;
        std::string sCommand;
        bool bRealOnPath;  // a copy of the real sfdisk later on PATH
        bool bRealIsWrapper;
        int nStatus;
        const char* pMessage;
    } cases[] = {
        {"over the real sfdisk", "mount --bind \"$WRAPPER\" /usr/sbin/sfdisk && " + sApply, false,
         false, 1,
         "sfdisk (dravelin wrapper): no real sfdisk found that root alone can change; the fdisk "
         "package provides it\n"},
        {"over it, the real one on PATH", "mount --bind \"$WRAPPER\" /usr/sbin/sfdisk && " + sApply,
         true, false, 0, nullptr},
        {"named as the real one", sApply, false, true, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Sandbox box;
        box.writeFile(TABLE,
                      tableText("/dev/qvsd1 : start=       63, size= 16128, Id= 6, bootable"));
        box.makeSparseFile(DEVICE, 8 << 20);
        installWrapper(box);
        std::map<std::string, std::string> env = withWrapper(box);
        env["WRAPPER"] = box.binDirectory() + "/sfdisk";
        if (c.bRealOnPath) {
            // Below the run's /root: a directory that root alone can change.
            box.makeDirectory("root/real");
            box.writeFile("root/real/sfdisk", readFile("/usr/sbin/sfdisk"), 0755);
            env["PATH"] = box.binDirectory() + ":/root/real:/usr/bin:/bin";
        }
        if (c.bRealIsWrapper) {
            env["DRAVELIN_REAL_SFDISK"] = env["WRAPPER"];
        }
        Result result = box.run({"/bin/sh", "-c", c.sCommand}, {.env = env, .merged = true});
        EXPECT_EQ(c.nStatus, result.status) << result.out;
        if (c.pMessage != nullptr) {
            EXPECT_EQ(c.pMessage, result.out);
        }
        if (c.nStatus == 0) {
            Layout applied{"applied",  "/dev/qvsd1 : start=       63, size= 16128, Id= 6, bootable",
                           Geometry{}, true,
                           "1",        {},
                           63,         16128};
            expectPartition(box, applied);
        } else {
            EXPECT_EQ(std::string(SECTOR, '\0'), box.file(DEVICE).bytes.substr(0, SECTOR));
        }
    }
}

struct FatCase {
    std::string name;
    Geometry geometry;
    std::string controller;
    std::vector<std::string> mkfsArgs;
    unsigned sectors;
    unsigned heads;
    unsigned hidden;
};

const FatCase kFatCases[] = {
    {"typical", {255, 63, 1000, 0}, "XQDRV", {}, 63, 255, 63},
    {"ata_16_heads", {16, 63, 1000, 0}, "ATA", {}, 63, 255, 63},
    {"scsi_16_heads", {16, 63, 1000, 0}, "SCSI", {}, 63, 16, 63},
    {"sectors_32", {255, 32, 1000, 0}, "", {}, 32, 255, 32},
    {"fewest_sectors", {16, 16, 1000, 0}, "", {}, 16, 16, 16},
    {"most_sectors", {255, 128, 1000, 0}, "", {}, 128, 255, 128},
    // From a 1 MiB aligned partition the old hidden count has a high byte.
    {"hidden_2048_before", {254, 63, 1000, 0}, "", {"-h", "2048", "-g", "64/32"}, 63, 254, 63},
};

void PrintTo(const FatCase& c, std::ostream* os) {
    *os << c.name;
}

// minfo's reading of the boot sector, field by field.
std::map<std::string, std::string> bootSectorInformation(const std::string& sMinfo) {
    std::map<std::string, std::string> fields;
    size_t nStart = sMinfo.find("bootsector information");
    std::istringstream lines(nStart == std::string::npos ? "" : sMinfo.substr(nStart));
    for (std::string sLine; std::getline(lines, sLine);) {
        size_t nColon = sLine.find(": ");
        if (nColon != std::string::npos) {
            fields[sLine.substr(0, nColon)] = sLine.substr(nColon + 2);
        }
    }
    return fields;
}

class FatTest : public testing::TestWithParam<FatCase> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACE();
        SKIP_WITHOUT_COMMAND("mkfs.fat");
        SKIP_WITHOUT_COMMAND("fsck.fat");
        SKIP_WITHOUT_COMMAND("minfo");
    }
};

TEST_P(FatTest, PatchedBootSectorReadsBack) {
    const FatCase& c = GetParam();
    Sandbox box;
    const std::string IMAGE = "root/fat16.img";
    std::vector<std::string> mkfs = {"mkfs.fat", "-F", "16", "-C", "/" + IMAGE, "65536"};
    mkfs.insert(mkfs.end(), c.mkfsArgs.begin(), c.mkfsArgs.end());
    Result made = box.run(mkfs, {.merged = true});
    ASSERT_EQ(0, made.status) << made.out;
    const std::string sFileSystem = box.file(IMAGE).bytes;
    const std::string sBefore = sFileSystem.substr(0, SECTOR);

    box.writeFile(DEVICE, "");
    box.writeFile(SETTINGS, settingsFor("2000"));
    box.writeFile(BOOT, sBefore);
    std::map<std::string, std::string> env;
    if (!c.controller.empty()) {
        env["QVPRIMARY"] = c.controller;
    }
    Result result =
        box.run({dravelinPath(box)}, {.env = runEnvironment(box, env, c.geometry), .merged = true});
    ASSERT_EQ(0, result.status) << result.out;
    const std::string sAfter = box.file(BOOT).bytes;
    ASSERT_EQ(static_cast<size_t>(SECTOR), sAfter.size());

    // Only the three fields may change, and they change whole.
    std::string sExpected = sBefore;
    putLittleEndian(sExpected, 24, c.sectors, 2);
    putLittleEndian(sExpected, 26, c.heads, 2);
    putLittleEndian(sExpected, 28, c.hidden, 4);
    EXPECT_EQ(hexDump(sExpected), hexDump(sAfter));

    box.writeFile(IMAGE, sAfter + sFileSystem.substr(SECTOR));
    Result checked = box.run({"fsck.fat", "-n", "/" + IMAGE}, {.merged = true});
    EXPECT_EQ(0, checked.status) << checked.out;

    Result info = box.run({"minfo", "-i", "/" + IMAGE, "::"},
                          {.env = {{"MTOOLS_SKIP_CHECK", "1"}}, .merged = true});
    ASSERT_EQ(0, info.status) << info.out;
    std::map<std::string, std::string> fields = bootSectorInformation(info.out);
    EXPECT_EQ(std::to_string(c.sectors), fields["sectors per track"]) << info.out;
    EXPECT_EQ(std::to_string(c.heads), fields["heads"]) << info.out;
    EXPECT_EQ(std::to_string(c.hidden), fields["hidden sectors"]) << info.out;
}

std::string fatName(const testing::TestParamInfo<FatCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FatTest, testing::ValuesIn(kFatCases), fatName);

}  // namespace
