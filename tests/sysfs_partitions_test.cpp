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

#include <map>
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

// ---- The BIOS geometry from EDD ------------------------------------------

// A 1 GiB loop device, in the window (1008, 1039.5] MiB, with 500 MB asked.
// The run sees a /sys/firmware of the test's own, whose edd entry
// int13_dev80 tells 32 heads and 63 sectors for a disk of the loop
// device's size, and, where the row says so, a /sys/dev/block whose entry
// for the loop device links it to a virtio disk under the entry's PCI
// device (the device tree lies in the same directory, so that the links
// resolve in the run's namespace).  Without that entry, the real one has
// no device link: a loop device never matches.
struct EddRow {
    std::string name;
    std::string sLevel;
    bool bDeviceLink = false;
    std::map<std::string, std::string> env{};
    // What the run writes, merged, between the header and the table (or
    // all of it at level 0); the partition's size and the image's heads.
    std::string sNotes{};
    std::string sSize{};
    uint32_t nHeads = 0;
};

const std::string kFromEdd =
    "# dravelin: the BIOS geometry of /dev/qvsd is 32 heads and 63 sectors per track, from "
    "EDD int13_dev80\n";
const std::string kFromSize =
    "# dravelin: the BIOS geometry of /dev/qvsd is 64 heads and 63 sectors per track, from its "
    "size\n";
const std::string kWindowWarning =
    "Warning: dravelin BIOSes differ on the geometry of a disk of 1024 MB: 64 heads and 63 "
    "sectors per track are assumed; on a BIOS-booted installer, load the edd module (modprobe "
    "edd) before dravelin\n";

const EddRow kEddRows[] = {
    // 500 MB round up to 493 cylinders of 33 tracks.
    {.name = "edd_match",
     .sLevel = "-deb3",
     .bDeviceLink = true,
     .sNotes = kFromEdd,
     .sSize = "1024947",
     .nHeads = 32},
    // The ATA kind's 255 heads give way to the BIOS's.
    {.name = "edd_match_on_ata",
     .sLevel = "-deb3",
     .bDeviceLink = true,
     .env = {{"QVPRIMARY", "ATA"}},
     .sNotes = kFromEdd,
     .sSize = "1024947",
     .nHeads = 32},
    // No warning: the BIOS's own geometry is known.
    {.name = "edd_match_at_level_0", .sLevel = "-deb0", .bDeviceLink = true, .nHeads = 32},
    // 251 cylinders of 65 tracks.
    {.name = "loop_beside_an_entry_of_its_size",
     .sLevel = "-deb3",
     .sNotes = kFromSize + kWindowWarning,
     .sSize = "1027845",
     .nHeads = 64},
    {.name = "loop_at_level_0", .sLevel = "-deb0", .sNotes = kWindowWarning, .nHeads = 64},
};

std::string eddRowName(const testing::TestParamInfo<EddRow>& info) {
    return info.param.name;
}

class EddGeometryTest : public testing::TestWithParam<EddRow> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACE();
        SKIP_WITHOUT_LOOP_DEVICES();
    }
};

TEST_P(EddGeometryTest, PlansInTheGeometryFound) {
    const EddRow& row = GetParam();
    ScratchDirectory scratch;
    Sandbox box;
    const std::string sImage = scratch.writeFile("disk.img", "");
    ASSERT_EQ(0, truncate(sImage.c_str(), GiB)) << strerror(errno);
    LoopDevice loop(sImage);
    box.bindNode(loop.path(), DEVICE);
    const std::string sPci = "/sys/dev/block/devices/pci0000:00/0000:00:04.0";
    box.makeDirectory("firmware");
    box.makeDirectory("firmware/edd");
    box.makeDirectory("firmware/edd/int13_dev80");
    box.writeFile("firmware/edd/int13_dev80/sectors", "2097152\n");
    box.writeFile("firmware/edd/int13_dev80/legacy_max_head", "31\n");
    box.writeFile("firmware/edd/int13_dev80/legacy_sectors_per_track", "63\n");
    box.makeSymlink("firmware/edd/int13_dev80/pci_dev", sPci);
    box.bindOver("firmware", "/sys/firmware");
    if (row.bDeviceLink) {
        const std::string sNumbers = deviceNumbers(loop.path());
        for (const char* pDirectory : {"block", "block/devices", "block/devices/pci0000:00",
                                       "block/devices/pci0000:00/0000:00:04.0",
                                       "block/devices/pci0000:00/0000:00:04.0/virtio1"}) {
            box.makeDirectory(pDirectory);
        }
        box.makeDirectory("block/" + sNumbers);
        box.makeSymlink("block/" + sNumbers + "/device", sPci + "/virtio1");
        box.bindOver("block", "/sys/dev/block");
    }
    box.writeFile(SETTINGS, settingsFor("500"));
    box.writeFile(BOOT, bootSector());

    Result result = box.run({dravelinPath(box), row.sLevel},
                            {.env = runEnvironment(box, row.env, std::nullopt), .merged = true});

    const std::string sPartition =
        "/dev/qvsd1 : start=       63, size= " + row.sSize + ", Id= 6, bootable";
    const std::string sCommand = "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk";
    if (row.sLevel == "-deb0") {
        EXPECT_EQ(row.sNotes, result.out);
    } else {
        EXPECT_EQ(kHead + row.sNotes + tableText(sPartition) + commandText(sCommand) +
                      "# dravelin: putDosSectorValues\n###     return Exit Success     ###\n",
                  result.out);
        EXPECT_EQ(tableText(sPartition), box.file(TABLE).bytes);
    }
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(scriptText(sCommand), box.file(SCRIPT).bytes);
    EXPECT_EQ(hexDump(patched(bootSector(), 63, row.nHeads)), hexDump(box.file(BOOT).bytes));
}

INSTANTIATE_TEST_SUITE_P(Bios, EddGeometryTest, testing::ValuesIn(kEddRows), eddRowName);

// An EDD geometry of fewer than 16 sectors per track is no geometry to
// round on: any size is planned as 100 MB, which this disk holds, and the
// default size it does not hold is refused with that remedy.
TEST(EddGeometry, UntrustedGeometryAsksForAnySize) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_LOOP_DEVICES();
    ScratchDirectory scratch;
    Sandbox box;
    const std::string sImage = scratch.writeFile("disk.img", "");
    ASSERT_EQ(0, truncate(sImage.c_str(), off_t{400000} * 512)) << strerror(errno);
    LoopDevice loop(sImage);
    box.bindNode(loop.path(), DEVICE);
    const std::string sPci = "/sys/dev/block/devices/pci0000:00/0000:00:04.0";
    box.makeDirectory("firmware");
    box.makeDirectory("firmware/edd");
    box.makeDirectory("firmware/edd/int13_dev80");
    box.writeFile("firmware/edd/int13_dev80/sectors", "400000\n");
    box.writeFile("firmware/edd/int13_dev80/legacy_max_head", "15\n");
    box.writeFile("firmware/edd/int13_dev80/legacy_sectors_per_track", "8\n");
    box.makeSymlink("firmware/edd/int13_dev80/pci_dev", sPci);
    box.bindOver("firmware", "/sys/firmware");
    const std::string sNumbers = deviceNumbers(loop.path());
    for (const char* pDirectory : {"block", "block/devices", "block/devices/pci0000:00",
                                   "block/devices/pci0000:00/0000:00:04.0",
                                   "block/devices/pci0000:00/0000:00:04.0/virtio1"}) {
        box.makeDirectory(pDirectory);
    }
    box.makeDirectory("block/" + sNumbers);
    box.makeSymlink("block/" + sNumbers + "/device", sPci + "/virtio1");
    box.bindOver("block", "/sys/dev/block");
    box.writeFile(BOOT, bootSector());

    Result result = box.run({dravelinPath(box)}, {.env = runEnvironment(box, {}, std::nullopt)});

    EXPECT_EQ(1, result.status);
    const std::string sLine =
        "Error: dravelin the partition of 4292902 sectors from sector 8 does not fit on /dev/qvsd "
        "of 400000 sectors: ask for 1 MB or more in /root/tovrel/bootpartition.xml\n";
    ASSERT_GE(result.err.size(), sLine.size()) << result.err;
    EXPECT_EQ(sLine, result.err.substr(result.err.size() - sLine.size())) << result.err;
    EXPECT_EQ(hexDump(bootSector()), hexDump(box.file(BOOT).bytes));
}

}  // namespace
