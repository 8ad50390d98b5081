// Runs of the real dravelin binary on real block devices, whose every
// answer comes from the kernel: loop devices on sparse images (which refuse
// the geometry request, as loop does), one of 4096-byte logical sectors,
// and nodes that are no disk at all.  No preload library is loaded.  Where
// the plan is accepted, the apply script goes through the sfdisk wrapper to
// the same loop device, and sfdisk and parted read the table back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>

#include "fixtures.h"
#include "loop_device.h"
#include "testbed.h"

using namespace testbed;
using namespace fixtures;

namespace {

const off_t GiB = off_t{1} << 30;
const off_t TiB = off_t{1} << 40;

enum class Node { Loop, DevNull, Fifo };

// A loop device never matches an EDD entry: its geometry comes from its size.
std::string geometryLine(unsigned nHeads) {
    return "# dravelin: the BIOS geometry of /dev/qvsd is " + std::to_string(nHeads) +
           " heads and 63 sectors per track, from its size\n";
}

const std::string kAssumed = geometryLine(255);
// 1 GiB lies in the window (1008, 1039.5] MiB.
const std::string kWindowOf1024 =
    "Warning: dravelin BIOSes differ on the geometry of a disk of 1024 MB: 64 heads and 63 "
    "sectors per track are assumed; on a BIOS-booted installer, load the edd module (modprobe "
    "edd) before dravelin\n";

struct Disk {
    std::string name;
    Node node = Node::Loop;
    off_t nBytes = 0;
    unsigned nSectorSize = 512;
    std::string sizeMB = "2000";
    // Partition 1's planned size in sectors, and its line in the table; 0:
    // the run refuses the disk.
    long nPlanned = 0;
    std::string sPartition{};
    // A refused run's lines between the header and the closing line.
    std::string sRefusal{};
    // The size rule's heads, in the boot sector; the lines a planned run
    // writes between the header and the table.
    unsigned nHeads = 255;
    std::string sNotes = geometryLine(255);
};
const std::string kNotADisk =
    "Error: dravelin /dev/qvsd is not a disk: it tells neither a geometry nor a size "
    "(Inappropriate ioctl for device): give the node of the whole target disk\n";

const Disk kDisks[] = {
    // 251 cylinders of 65 tracks of 63 sectors.
    {.name = "gib_1",
     .nBytes = 1 * GiB,
     .sizeMB = "500",
     .nPlanned = 1027845,
     .sPartition = "/dev/qvsd1 : start=       63, size= 1027845, Id= 6, bootable",
     .nHeads = 64,
     .sNotes = geometryLine(64) + kWindowOf1024},
    {.name = "gib_4",
     .nBytes = 4 * GiB,
     .nPlanned = 4096512,
     .sPartition = "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"},
    {.name = "tib_3",
     .nBytes = 3 * TiB,
     .nPlanned = 4096512,
     .sPartition = "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"},
    {.name = "tib_3_largest_size",
     .nBytes = 3 * TiB,
     .sizeMB = "1048572",
     .nPlanned = 2147475456,
     .sPartition = "/dev/qvsd1 : start=       63, size= 2147475456, Id= 6, bootable"},
    // 3000 MB in sectors of 512 bytes would fit on this disk.
    {.name = "sectors_4096",
     .nBytes = 4 * GiB,
     .nSectorSize = 4096,
     .sizeMB = "3000",
     .sRefusal = "Error: dravelin /dev/qvsd has logical sectors of 4096 bytes, and the table "
                 "and the boot sector count sectors of 512 bytes: give a disk with 512-byte "
                 "logical sectors\n"},
    {.name = "too_small",
     .nBytes = 1 * GiB,
     .sRefusal = geometryLine(64) + kWindowOf1024 +
                 "Error: dravelin the partition of 4099095 sectors from sector 63 does not "
                 "fit on /dev/qvsd of 2097152 sectors: ask for at most 1023 MB in "
                 "/root/tovrel/bootpartition.xml\n"},
    // A loop device on an empty file is a disk all the same, of no
    // cylinders: the 100 MB of a geometry that cannot be trusted.
    {.name = "empty",
     .nBytes = 0,
     .sRefusal = geometryLine(16) +
                 "Error: dravelin the partition of 204800 sectors from sector 63 does not "
                 "fit on /dev/qvsd of 0 sectors: give a larger disk\n"},
    {.name = "dev_null", .node = Node::DevNull, .sRefusal = kNotADisk},
    {.name = "fifo", .node = Node::Fifo, .sRefusal = kNotADisk},
};

void PrintTo(const Disk& disk, std::ostream* os) {
    *os << disk.name;
}

std::string diskName(const testing::TestParamInfo<Disk>& info) {
    return info.param.name;
}

// The sandbox's /dev/qvsd as the row gives it; a loop device lives in
// loop, on an image in scratch.
void makeNode(Sandbox& box, const ScratchDirectory& scratch, const Disk& disk,
              std::unique_ptr<LoopDevice>& loop) {
    switch (disk.node) {
        case Node::Loop: {
            const std::string sImage = scratch.writeFile("disk.img", "");
            ASSERT_EQ(0, truncate(sImage.c_str(), disk.nBytes)) << strerror(errno);
            loop = std::make_unique<LoopDevice>(sImage, disk.nSectorSize);
            box.bindNode(loop->path(), DEVICE);
            break;
        }
        case Node::DevNull:
            box.bindNode("/dev/null", DEVICE);
            break;
        case Node::Fifo:
            box.makeFifo(DEVICE);
            break;
    }
}

// The sfdisk wrapper first on PATH, as an installer runs the script;
// DRAVELIN_TEST_SFDISK_COMPAT puts another copy, such as the packaged one,
// in place of the source tree's.
void applyScript(Sandbox& box) {
    const char* pWrapper = getenv("DRAVELIN_TEST_SFDISK_COMPAT");
    box.writeFile("bin/sfdisk", readFile(pWrapper != nullptr ? pWrapper : SFDISK_COMPAT), 0755);
    Result applied = box.run(
        {"bash", "/root/tovrel/sfdisk.sh"},
        {.env = {{"PATH", box.binDirectory() + ":/usr/sbin:/usr/bin:/sbin:/bin"}}, .merged = true});
    ASSERT_EQ(0, applied.status) << applied.out;
}

// sfdisk's account of the device: 512-byte sectors and exactly one
// partition, bootable, from 63, of the planned size and type 6.
void expectSfdiskReads(const LoopDevice& loop, long nPlanned) {
    Result dump = runOnHost({"sfdisk", "-d", loop.path()});
    ASSERT_EQ(0, dump.status) << dump.err;
    EXPECT_NE(std::string::npos, dump.out.find("\nsector-size: 512\n")) << dump.out;
    static const std::regex entry(
        "^\\S+ : start= *(\\d+), size= *(\\d+), type=([0-9a-f]+)(, bootable)?$");
    std::istringstream lines(dump.out);
    std::vector<std::string> kept;
    for (std::string sLine; std::getline(lines, sLine);) {
        if (sLine.rfind(loop.path(), 0) == 0) {
            kept.push_back(sLine);
        }
    }
    ASSERT_EQ(1u, kept.size()) << dump.out;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(kept[0], match, entry)) << kept[0];
    EXPECT_EQ("63", match[1]);
    EXPECT_EQ(std::to_string(nPlanned), match[2]);
    EXPECT_EQ("6", match[3]);
    EXPECT_EQ(", bootable", match[4]) << kept[0];
}

// parted's account: a DOS table, one primary partition from 63 of the
// planned size, with the boot flag.
void expectPartedReads(const LoopDevice& loop, long nPlanned) {
    Result print = runOnHost({"parted", "-s", loop.path(), "unit", "s", "print"});
    ASSERT_EQ(0, print.status) << print.err << print.out;
    EXPECT_NE(std::string::npos, print.out.find("\nPartition Table: msdos\n")) << print.out;
    EXPECT_NE(std::string::npos, print.out.find("Sector size (logical/physical): 512B/"))
        << print.out;
    static const std::regex entry("^ *(\\d+) +(\\d+)s +(\\d+)s +(\\d+)s +(\\w+) +(.*)$");
    std::vector<std::string> kept;
    std::istringstream lines(print.out);
    for (std::string sLine; std::getline(lines, sLine);) {
        std::smatch match;
        if (std::regex_match(sLine, match, entry)) {
            kept.push_back(sLine);
        }
    }
    ASSERT_EQ(1u, kept.size()) << print.out;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(kept[0], match, entry));
    EXPECT_EQ("1", match[1]);
    EXPECT_EQ("63", match[2]);
    EXPECT_EQ(std::to_string(nPlanned), match[4]);
    EXPECT_EQ("primary", match[5]);
    EXPECT_NE(std::string::npos, match[6].str().find("boot")) << kept[0];
}

class BlockDeviceTest : public testing::TestWithParam<Disk> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACE();
        SKIP_WITHOUT_LOOP_DEVICES();
        SKIP_WITHOUT_COMMAND("sfdisk");
        SKIP_WITHOUT_COMMAND("parted");
    }
};

// At level 3, where the line on the geometry shows.
TEST_P(BlockDeviceTest, PlansOrRefusesAndTheTableReadsBack) {
    const Disk& disk = GetParam();
    ScratchDirectory scratch;
    Sandbox box;
    std::unique_ptr<LoopDevice> loop;
    ASSERT_NO_FATAL_FAILURE(makeNode(box, scratch, disk, loop));
    box.writeFile(SETTINGS, settingsFor(disk.sizeMB));
    box.writeFile(BOOT, bootSector());

    Result result = box.run({dravelinPath(box), "-deb3"},
                            {.env = runEnvironment(box, {}, std::nullopt), .merged = true});

    const std::string sHead = "#!/bin/bash \n\n#  .... cOSID = 6  \n";
    if (disk.nPlanned == 0) {
        EXPECT_EQ(sHead + disk.sRefusal + "###     return Exit Failure     ###\n", result.out);
        EXPECT_EQ(1, result.status);
        EXPECT_FALSE(box.file(TABLE).exists);
        EXPECT_FALSE(box.file(SCRIPT).exists);
        EXPECT_EQ(hexDump(bootSector()), hexDump(box.file(BOOT).bytes));
        return;
    }
    const std::string sCommand = "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk";
    EXPECT_EQ(sHead + disk.sNotes + tableText(disk.sPartition) + commandText(sCommand) +
                  "# dravelin: putDosSectorValues\n###     return Exit Success     ###\n",
              result.out);
    ASSERT_EQ(0, result.status);
    EXPECT_EQ(tableText(disk.sPartition), box.file(TABLE).bytes);
    EXPECT_EQ(scriptText(sCommand), box.file(SCRIPT).bytes);
    EXPECT_EQ(hexDump(patched(bootSector(), 63, disk.nHeads)), hexDump(box.file(BOOT).bytes));

    ASSERT_NO_FATAL_FAILURE(applyScript(box));
    expectSfdiskReads(*loop, disk.nPlanned);
    expectPartedReads(*loop, disk.nPlanned);
}

INSTANTIATE_TEST_SUITE_P(Disks, BlockDeviceTest, testing::ValuesIn(kDisks), diskName);

// The geometry block shows what the kernel said: loop has no geometry.
TEST(LoopDevice, TheGeometryBlockShowsTheRefusedRequest) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_LOOP_DEVICES();
    ScratchDirectory scratch;
    Sandbox box;
    const std::string sImage = scratch.writeFile("disk.img", "");
    ASSERT_EQ(0, truncate(sImage.c_str(), 4 * GiB)) << strerror(errno);
    LoopDevice loop(sImage);
    box.bindNode(loop.path(), DEVICE);
    box.writeFile(SETTINGS, settingsFor("2000"));

    Result result = box.run({dravelinPath(box), "-debF"},
                            {.env = runEnvironment(box, {}, std::nullopt), .merged = true});

    const std::string sDashes(54, '-');
    EXPECT_NE(std::string::npos,
              result.out.find(sDashes + "\n##      Heads_0_ Sectors_0_ Cylinders_0_ Start_0_\n" +
                              sDashes + "\n" + kAssumed))
        << result.out;
    EXPECT_EQ(0, result.status) << result.out;
}

// The loop device is gone with the object, and only that one.
TEST(LoopDevice, IsDetachedWhenItGoes) {
    SKIP_WITHOUT_LOOP_DEVICES();
    ScratchDirectory scratch;
    const std::string sImage = scratch.writeFile("disk.img", std::string(1 << 20, '\0'));
    std::string sPath;
    {
        LoopDevice loop(sImage);
        sPath = loop.path();
        Result shown = runOnHost({"losetup", "-n", "-O", "BACK-FILE", sPath});
        EXPECT_NE(std::string::npos, shown.out.find(sImage)) << shown.out << shown.err;
    }
    // Another test may attach the same number at once, but not to this image.
    // The kernel lets the device go a moment after its last close, later
    // while other devices come and go: it is asked again for up to 10 s.
    std::string sShown;
    for (int nTry = 0; nTry < 200; ++nTry) {
        sShown = runOnHost({"losetup", "-n", "-O", "BACK-FILE", sPath}).out;
        if (sShown.find(sImage) == std::string::npos) {
            break;
        }
        usleep(50 * 1000);
    }
    EXPECT_EQ(std::string::npos, sShown.find(sImage)) << sShown;
}

}  // namespace
