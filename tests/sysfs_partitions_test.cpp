// Partitions told by sysfs: a partition of a device without a geometry
// (loop0p1, nbd0p1) reports no start to the geometry request, and only
// /sys/dev/block/MAJ:MIN says that it is a partition.  This kernel makes no
// partition nodes for loop devices, so each run binds a /sys/dev/block (or
// a /sys/dev) of the test's own over the real one, and a real loop device
// as /dev/qvsd; its own numbers name its entry.  No preload library is
// loaded, but for the row of a plain file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

#include "fixtures.h"
#include "loop_device.h"
#include "testbed.h"

using namespace testbed;
using namespace fixtures;

namespace {

const off_t GiB = off_t{1} << 30;

// A directory made in the test's sysfs.
const std::string kDirectory = "<directory>";

struct Row {
    std::string name;
    // Where the test's directory is mounted.
    std::string sMountPoint = "/sys/dev/block";
    // Its files, relative to it: "@" stands for the device's MAJ:MIN;
    // kDirectory makes a directory.
    std::vector<std::pair<std::string, std::string>> files{};
    // A plain file with a preload geometry as /dev/qvsd, in place of a loop
    // device: its numbers are 0:0.
    bool bPlainFile = false;
    // The refusal; empty: planned.
    std::string sRefusal{};
};

std::string partitionLine(const std::string& sStart) {
    return "Error: dravelin /dev/qvsd is a partition (it starts at sector " + sStart +
           "): give the whole disk\n";
}

std::string unknownLine(const std::string& sWhy) {
    return "Error: dravelin could not tell whether /dev/qvsd is a partition: " + sWhy +
           ": give the whole disk\n";
}

const Row kRows[] = {
    {.name = "partition_at_2048",
     .files = {{"@/partition", "1\n"}, {"@/start", "2048\n"}},
     .sRefusal = partitionLine("2048")},
    // Past 32 bits, as on the 32-bit builds too.
    {.name = "partition_past_32_bits",
     .files = {{"@/partition", "2\n"}, {"@/start", "4294969344\n"}},
     .sRefusal = partitionLine("4294969344")},
    {.name = "largest_start",
     .files = {{"@/partition", "1\n"}, {"@/start", "18446744073709551615\n"}},
     .sRefusal = partitionLine("18446744073709551615")},
    // A whole disk's entry has no partition file, whatever else it holds.
    {.name = "entry_without_partition", .files = {{"@/start", "2048\n"}, {"@/size", "8388608\n"}}},
    // sysfs that does not list the device, or has no block directory
    // (not mounted): the geometry alone decides.
    {.name = "no_entry", .files = {{"0:0", kDirectory}}},
    {.name = "no_block_directory", .sMountPoint = "/sys/dev", .files = {{"char", kDirectory}}},
    {.name = "block_not_a_directory",
     .sMountPoint = "/sys/dev",
     .files = {{"block", ""}},
     .sRefusal = unknownLine("/sys/dev/block: Not a directory")},
    {.name = "entry_not_a_directory",
     .files = {{"@", ""}},
     .sRefusal = unknownLine("/sys/dev/block/@: Not a directory")},
    {.name = "partition_not_a_file",
     .files = {{"@/partition", kDirectory}, {"@/start", "2048\n"}},
     .sRefusal = unknownLine("/sys/dev/block/@/partition: not a regular file")},
    // A partition whose start cannot be read may start anywhere.
    {.name = "start_missing",
     .files = {{"@/partition", "1\n"}},
     .sRefusal = unknownLine("/sys/dev/block/@/start: No such file or directory")},
    {.name = "start_not_a_file",
     .files = {{"@/partition", "1\n"}, {"@/start", kDirectory}},
     .sRefusal = unknownLine("/sys/dev/block/@/start: not a regular file")},
    {.name = "start_empty",
     .files = {{"@/partition", "1\n"}, {"@/start", ""}},
     .sRefusal = unknownLine("/sys/dev/block/@/start: holds no sector number")},
    {.name = "start_not_a_number",
     .files = {{"@/partition", "1\n"}, {"@/start", "20x48\n"}},
     .sRefusal = unknownLine("/sys/dev/block/@/start: holds no sector number")},
    // The characters next to the digits.
    {.name = "start_with_a_colon",
     .files = {{"@/partition", "1\n"}, {"@/start", "20:48\n"}},
     .sRefusal = unknownLine("/sys/dev/block/@/start: holds no sector number")},
    {.name = "start_with_a_slash",
     .files = {{"@/partition", "1\n"}, {"@/start", "/\n"}},
     .sRefusal = unknownLine("/sys/dev/block/@/start: holds no sector number")},
    {.name = "start_negative",
     .files = {{"@/partition", "1\n"}, {"@/start", "-2048\n"}},
     .sRefusal = unknownLine("/sys/dev/block/@/start: holds no sector number")},
    {.name = "start_past_64_bits",
     .files = {{"@/partition", "1\n"}, {"@/start", "18446744073709551616\n"}},
     .sRefusal = unknownLine("/sys/dev/block/@/start: holds no sector number")},
    {.name = "start_too_long",
     .files = {{"@/partition", "1\n"}, {"@/start", "00000000000000000000002048\n"}},
     .sRefusal = unknownLine("/sys/dev/block/@/start: holds no sector number")},
    // Only a block device has a sysfs entry: a plain file's numbers, 0:0,
    // name none.
    {.name = "plain_file_with_an_entry",
     .files = {{"0:0/partition", "1\n"}, {"0:0/start", "2048\n"}},
     .bPlainFile = true},
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::string rowName(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

std::string replaceAll(std::string sText, const std::string& sFrom, const std::string& sTo) {
    for (size_t nAt = sText.find(sFrom); nAt != std::string::npos;
         nAt = sText.find(sFrom, nAt + sTo.size())) {
        sText.replace(nAt, sFrom.size(), sTo);
    }
    return sText;
}

std::string deviceNumbers(const std::string& sNode) {
    struct stat st;
    if (stat(sNode.c_str(), &st) != 0) {
        throw std::runtime_error("stat " + sNode + ": " + strerror(errno));
    }
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The test's sysfs directory in the sandbox, at "sys".
void makeSysfs(Sandbox& box, const Row& row, const std::string& sNumbers) {
    box.makeDirectory("sys");
    for (const auto& [sName, sBytes] : row.files) {
        const std::string sPath = "sys/" + replaceAll(sName, "@", sNumbers);
        const size_t nSlash = sPath.rfind('/');
        if (nSlash > 3 && !box.file(sPath.substr(0, nSlash)).exists) {
            box.makeDirectory(sPath.substr(0, nSlash));
        }
        if (sBytes == kDirectory) {
            box.makeDirectory(sPath);
        } else {
            box.writeFile(sPath, sBytes);
        }
    }
    box.bindOver("sys", row.sMountPoint);
}

class SysfsPartitionTest : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACE();
        SKIP_WITHOUT_LOOP_DEVICES();
    }
};

const std::string kHead = "#!/bin/bash \n\n#  .... cOSID = 6  \n";
// A 4 GiB disk, a loop device or a plain file that tells its size alike.
const std::string kAssumed =
    "# dravelin: the BIOS geometry of /dev/qvsd is 255 heads and 63 sectors per track, from its "
    "size\n";
const std::string kPartition = "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable";
const std::string kCommand = "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk";

// At level 3, a 4 GiB disk and 2000 MB asked.
TEST_P(SysfsPartitionTest, RefusesWhatSysfsCallsAPartition) {
    const Row& row = GetParam();
    ScratchDirectory scratch;
    Sandbox box;
    std::unique_ptr<LoopDevice> loop;
    std::string sNumbers = "0:0";
    std::optional<Geometry> geometry;
    if (row.bPlainFile) {
        box.writeFile(DEVICE, "");
        geometry = Geometry{255, 63, 1000, 0, 8388608};
    } else {
        const std::string sImage = scratch.writeFile("disk.img", "");
        ASSERT_EQ(0, truncate(sImage.c_str(), 4 * GiB)) << strerror(errno);
        loop = std::make_unique<LoopDevice>(sImage);
        box.bindNode(loop->path(), DEVICE);
        sNumbers = deviceNumbers(loop->path());
    }
    makeSysfs(box, row, sNumbers);
    box.writeFile(SETTINGS, settingsFor("2000"));
    box.writeFile(BOOT, bootSector());

    Result result = box.run({dravelinPath(box), "-deb3"},
                            {.env = runEnvironment(box, {}, geometry), .merged = true});

    if (!row.sRefusal.empty()) {
        EXPECT_EQ(kHead + replaceAll(row.sRefusal, "@", sNumbers) +
                      "###     return Exit Failure     ###\n",
                  result.out);
        EXPECT_EQ(1, result.status);
        EXPECT_FALSE(box.file(TABLE).exists);
        EXPECT_FALSE(box.file(SCRIPT).exists);
        EXPECT_EQ(hexDump(bootSector()), hexDump(box.file(BOOT).bytes));
        return;
    }
    EXPECT_EQ(kHead + kAssumed + tableText(kPartition) + commandText(kCommand) +
                  "# dravelin: putDosSectorValues\n###     return Exit Success     ###\n",
              result.out);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(tableText(kPartition), box.file(TABLE).bytes);
    EXPECT_EQ(scriptText(kCommand), box.file(SCRIPT).bytes);
    EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)), hexDump(box.file(BOOT).bytes));
}

INSTANTIATE_TEST_SUITE_P(Sysfs, SysfsPartitionTest, testing::ValuesIn(kRows), rowName);

// The level-15 block still shows what the geometry request gave, before
// the refusal; at level 0 the refusal is the only line.
TEST(SysfsPartition, LevelsShowTheGeometryAndTheRefusal) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_LOOP_DEVICES();
    ScratchDirectory scratch;
    const std::string sImage = scratch.writeFile("disk.img", "");
    ASSERT_EQ(0, truncate(sImage.c_str(), 4 * GiB)) << strerror(errno);
    LoopDevice loop(sImage);
    const Row row{.name = "at_63", .files = {{"@/partition", "1\n"}, {"@/start", "63\n"}}};
    for (const std::string sLevel : {"-debF", "-deb0"}) {
        SCOPED_TRACE(sLevel);
        Sandbox box;
        box.bindNode(loop.path(), DEVICE);
        makeSysfs(box, row, deviceNumbers(loop.path()));
        box.writeFile(SETTINGS, settingsFor("2000"));

        Result result = box.run({dravelinPath(box), sLevel},
                                {.env = runEnvironment(box, {}, std::nullopt), .merged = true});

        const std::string sDashes(54, '-');
        if (sLevel == "-debF") {
            EXPECT_NE(
                std::string::npos,
                result.out.find(sDashes + "\n##      Heads_0_ Sectors_0_ Cylinders_0_ Start_0_\n" +
                                sDashes + "\n" + partitionLine("63") +
                                "###     return Exit Failure     ###\n"))
                << result.out;
        } else {
            EXPECT_EQ(partitionLine("63"), result.out);
        }
        EXPECT_EQ(1, result.status);
        EXPECT_FALSE(box.file(TABLE).exists);
    }
}

}  // namespace
