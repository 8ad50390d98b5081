// The BIOS geometry: the size rule's table at both edges of every step and
// window, the EDD attributes as the kernel writes them, and the matching
// of an EDD entry to the disk on a sysfs and an EDD directory of the
// test's own, with a real loop device as the disk.
#include "bios_geometry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bed/loop_device.h"
#include "bed/scratch.h"

using testbed::LoopDevice;

namespace {

// ---- The size rule ------------------------------------------------------

struct SizeRow {
    int64_t lSectors;
    int32_t nHeads;
    bool bDiffering;
};

// 504, 535.5, 1008, 1039.5, 2016, 2047.5, 4032 and 4063.5 MiB are 1032192,
// 1096704, 2064384, 2128896, 4128768, 4193280, 8257536 and 8322048 sectors.
const SizeRow kSizeRows[] = {
    {0, 16, false},       {1, 16, false},        {1032192, 16, false},  {1032193, 32, true},
    {1096704, 32, true},  {1096705, 32, false},  {2064384, 32, false},  {2064385, 64, true},
    {2128896, 64, true},  {2128897, 64, false},  {4128768, 64, false},  {4128769, 128, true},
    {4193280, 128, true}, {4193281, 128, false}, {8257536, 128, false}, {8257537, 255, true},
    {8322048, 255, true}, {8322049, 255, false}, {8388608, 255, false}, {6442450944LL, 255, false},
};

TEST(SizeRule, HeadsAndWindowsAtEveryEdge) {
    for (const SizeRow& row : kSizeRows) {
        SCOPED_TRACE(row.lSectors);
        EXPECT_EQ(row.nHeads, sizeRuleHeads(row.lSectors));
        EXPECT_EQ(row.bDiffering, isDifferingSize(row.lSectors));
    }
}

// ---- The attributes' text -----------------------------------------------

TEST(EddText, NumbersAsTheKernelWritesThem) {
    uint64_t lValue = 7;
    EXPECT_TRUE(parseEddNumber("2097152\n", lValue));
    EXPECT_EQ(2097152u, lValue);
    EXPECT_TRUE(parseEddNumber("0\n", lValue));
    EXPECT_EQ(0u, lValue);
    for (const char* pText :
         {"", "\n", "12", "1 2\n", "-1\n", "0x10\n", "18446744073709551616\n"}) {
        SCOPED_TRACE(pText);
        EXPECT_FALSE(parseEddNumber(pText, lValue));
    }
}

TEST(EddText, InterfaceGivesTheAtaDevice) {
    const struct {
        const char* pText;
        bool bParsed;
        bool bAta;
        uint32_t nDevice;
    } rows[] = {
        {"ATA     \tdevice: 1\n", true, true, 1},
        {"ATA     \tdevice: 0\n", true, true, 0},
        // Other interfaces tell nothing of ATA ports.
        {"ATAPI   \tdevice: 0  lun: 0\n", true, false, 0},
        {"SATA    \tdevice: 0\n", true, false, 0},
        {"SCSI    \tid: 0  lun: 0\n", true, false, 0},
        {"ATA     \tdevice: x\n", false, false, 0},
        {"ATA     \tdevice: 1", false, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pText);
        bool bAta = !row.bAta;
        uint32_t nDevice = 99;
        EXPECT_EQ(row.bParsed, parseEddInterface(row.pText, bAta, nDevice));
        EXPECT_EQ(row.bAta, bAta);
        if (row.bAta) {
            EXPECT_EQ(row.nDevice, nDevice);
        }
    }
}

TEST(EddText, HostBusGivesTheChannel) {
    bool bChannel = false;
    uint32_t nChannel = 9;
    EXPECT_TRUE(parseEddHostBus("PCI \t00:01.1  channel: 1\n", bChannel, nChannel));
    EXPECT_TRUE(bChannel);
    EXPECT_EQ(1u, nChannel);
    EXPECT_TRUE(parseEddHostBus("ISA \tbase_address: 1f0\n", bChannel, nChannel));
    EXPECT_FALSE(bChannel);
    EXPECT_FALSE(parseEddHostBus("PCI \t00:01.1  channel: \n", bChannel, nChannel));
}

TEST(EddText, SignatureIsEightHexDigits) {
    uint32_t nSignature = 0;
    EXPECT_TRUE(parseEddSignature("0x1a2b3c4d\n", nSignature));
    EXPECT_EQ(0x1a2b3c4du, nSignature);
    for (const char* pText : {"0x1a2b3c4\n", "0x1a2b3c4d", "1a2b3c4d00\n", "0x1A2B3C4D\n"}) {
        SCOPED_TRACE(pText);
        EXPECT_FALSE(parseEddSignature(pText, nSignature));
    }
}

// ---- Matching, on a tree of the test's own -------------------------------

// 1 GiB: the size rule gives 64 heads, in a window where BIOSes differ.
constexpr off_t kDiskBytes = off_t{1} << 30;
constexpr const char* kDiskSectors = "2097152\n";
// The disk's signature, bytes 440 to 443.
constexpr const char* kSignature = "0x04030201\n";

// The disk as libata shows it: device 1 on the second port of the IDE
// controller at 00:01.1; a virtio disk at 00:04.0; a controller at
// 00:01.10, whose name begins as the IDE one's does.
const char* const kAtaDisk = "devices/pci0000:00/0000:00:01.1/ata2/host1/target1:0:1/1:0:1:0";
// A disk behind a port multiplier: channel 1 of the port, not a master or
// slave of an IDE channel.
const char* const kMultipliedDisk =
    "devices/pci0000:00/0000:00:01.1/ata2/host1/target1:1:1/1:1:1:0";
const char* const kVirtioDisk = "devices/pci0000:00/0000:00:04.0/virtio1";
const char* const kIdeController = "devices/pci0000:00/0000:00:01.1";
const char* const kOtherController = "devices/pci0000:00/0000:00:04.0";
const char* const kLookalike = "devices/pci0000:00/0000:00:01.10";

// An entry's files; a value of "@..." makes pci_dev a link to that path
// of the tree.
struct Entry {
    std::string sName;
    std::vector<std::pair<std::string, std::string>> files;
};

// A plain entry of the disk's size with the geometry 32/63.
Entry sized(std::string sName, std::string sSectors = kDiskSectors, std::string sMaxHead = "31\n") {
    return {std::move(sName),
            {{"sectors", std::move(sSectors)},
             {"legacy_max_head", std::move(sMaxHead)},
             {"legacy_sectors_per_track", "63\n"},
             {"legacy_max_cylinder", "1015\n"},
             // The physical geometry, which is never used.
             {"default_heads", "16\n"},
             {"default_sectors_per_track", "32\n"}}};
}

Entry with(Entry entry, const std::string& sFile, const std::string& sValue) {
    entry.files.emplace_back(sFile, sValue);
    return entry;
}

struct MatchRow {
    std::string name;
    std::vector<Entry> entries{};
    // The disk's device in the tree; empty: no device link, as a loop
    // device's entry.
    std::string sDevice = kAtaDisk;
    bool bEddDirectory = true;
    // What is decided.
    std::string sSource{};
    int32_t nHeads = 0;
};

const std::string kSize = "size";

const MatchRow kMatchRows[] = {
    {.name = "size", .entries = {sized("int13_dev80")}, .sSource = "edd:int13_dev80", .nHeads = 32},
    {.name = "other_size",
     .entries = {sized("int13_dev80", "2097153\n")},
     .sSource = kSize,
     .nHeads = 64},
    // default_* is the physical geometry: legacy_* alone counts.
    {.name = "no_legacy_geometry",
     .entries = {{"int13_dev80",
                  {{"sectors", kDiskSectors},
                   {"default_heads", "16\n"},
                   {"default_sectors_per_track", "63\n"}}}},
     .sSource = kSize,
     .nHeads = 64},
    {.name = "heads_past_255",
     .entries = {sized("int13_dev80", kDiskSectors, "255\n")},
     .sSource = kSize,
     .nHeads = 64},
    {.name = "largest_head_254",
     .entries = {sized("int13_dev80", kDiskSectors, "254\n")},
     .sSource = "edd:int13_dev80",
     .nHeads = 255},
    {.name = "pci_ancestor",
     .entries = {with(sized("int13_dev80"), "pci_dev", std::string("@") + kIdeController)},
     .sSource = "edd:int13_dev80",
     .nHeads = 32},
    {.name = "pci_of_another_disk",
     .entries = {with(sized("int13_dev80"), "pci_dev", std::string("@") + kOtherController)},
     .sSource = kSize,
     .nHeads = 64},
    {.name = "pci_whose_name_begins_alike",
     .entries = {with(sized("int13_dev80"), "pci_dev", std::string("@") + kIdeController)},
     .sDevice = std::string(kLookalike) + "/virtio2",
     .sSource = kSize,
     .nHeads = 64},
    // The disk is device 1 on port_no 2: channel 1.
    {.name = "ata_channel_and_device",
     .entries = {with(with(sized("int13_dev81"), "interface", "ATA     \tdevice: 1\n"), "host_bus",
                      "PCI \t00:01.1  channel: 1\n")},
     .sSource = "edd:int13_dev81",
     .nHeads = 32},
    {.name = "ata_other_channel",
     .entries = {with(with(sized("int13_dev80"), "interface", "ATA     \tdevice: 1\n"), "host_bus",
                      "PCI \t00:01.1  channel: 0\n")},
     .sSource = kSize,
     .nHeads = 64},
    {.name = "ata_other_device",
     .entries = {with(with(sized("int13_dev80"), "interface", "ATA     \tdevice: 0\n"), "host_bus",
                      "PCI \t00:01.1  channel: 1\n")},
     .sSource = kSize,
     .nHeads = 64},
    {.name = "ata_entry_for_a_disk_behind_a_port_multiplier",
     .entries = {with(with(sized("int13_dev80"), "interface", "ATA     \tdevice: 1\n"), "host_bus",
                      "PCI \t00:01.1  channel: 1\n")},
     .sDevice = kMultipliedDisk,
     .sSource = kSize,
     .nHeads = 64},
    {.name = "ata_entry_for_a_disk_on_no_ata_port",
     .entries = {with(with(sized("int13_dev80"), "interface", "ATA     \tdevice: 1\n"), "host_bus",
                      "PCI \t00:01.1  channel: 1\n")},
     .sDevice = kVirtioDisk,
     .sSource = kSize,
     .nHeads = 64},
    {.name = "mbr_signature",
     .entries = {with(sized("int13_dev80"), "mbr_signature", kSignature)},
     .sSource = "edd:int13_dev80",
     .nHeads = 32},
    {.name = "other_mbr_signature",
     .entries = {with(sized("int13_dev80"), "mbr_signature", "0x01020304\n")},
     .sSource = kSize,
     .nHeads = 64},
    // Two disks of one size that nothing else tells apart (AHCI, NVMe).
    {.name = "ambiguous_same_geometry",
     .entries = {sized("int13_dev81"), sized("int13_dev80")},
     .sSource = "edd:int13_dev80",
     .nHeads = 32},
    {.name = "ambiguous_other_geometries",
     .entries = {sized("int13_dev80"), sized("int13_dev81", kDiskSectors, "15\n")},
     .sSource = kSize,
     .nHeads = 64},
    // Another disk's signature tells the two apart.
    {.name = "ambiguity_the_signature_settles",
     .entries = {with(sized("int13_dev80"), "mbr_signature", "0x01020304\n"),
                 sized("int13_dev81", kDiskSectors, "15\n")},
     .sSource = "edd:int13_dev81",
     .nHeads = 16},
    // An attribute is read whole up to 256 bytes; a longer one is no
    // kernel's, and its entry tells no geometry.
    {.name = "attribute_of_256_bytes",
     .entries = {sized("int13_dev80", kDiskSectors, std::string(253, '0') + "31\n")},
     .sSource = "edd:int13_dev80",
     .nHeads = 32},
    {.name = "attribute_of_257_bytes",
     .entries = {sized("int13_dev80", kDiskSectors, std::string(254, '0') + "31\n")},
     .sSource = kSize,
     .nHeads = 64},
    {.name = "no_edd", .bEddDirectory = false, .sSource = kSize, .nHeads = 64},
    {.name = "empty_edd", .sSource = kSize, .nHeads = 64},
    // A loop device has no device: an entry of its size is another disk.
    {.name = "no_device_beside_an_entry_of_its_size",
     .entries = {sized("int13_dev80")},
     .sDevice = "",
     .sSource = kSize,
     .nHeads = 64},
};

std::string rowName(const testing::TestParamInfo<MatchRow>& info) {
    return info.param.name;
}

void makeDirectories(const std::string& sPath) {
    for (size_t nAt = sPath.find('/', 1); nAt != std::string::npos;
         nAt = sPath.find('/', nAt + 1)) {
        mkdir(sPath.substr(0, nAt).c_str(), 0755);
    }
    if (mkdir(sPath.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("mkdir " + sPath + ": " + strerror(errno));
    }
}

void makeLink(const std::string& sTarget, const std::string& sPath) {
    if (symlink(sTarget.c_str(), sPath.c_str()) != 0) {
        throw std::runtime_error("symlink " + sPath + ": " + strerror(errno));
    }
}

std::string numbersOf(const std::string& sNode) {
    struct stat st;
    if (stat(sNode.c_str(), &st) != 0) {
        throw std::runtime_error("stat " + sNode + ": " + strerror(errno));
    }
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// A disk of no sectors (a loop device of an empty file) under the virtio
// device of a tree of the scratch directory's own, sys/, with the one EDD
// entry int13_dev80: a disk whose signature cannot be read.
std::string emptyVirtioDiskWithEntry(ScratchDirectory& scratch, const LoopDevice& loop,
                                     const Entry& entry) {
    const std::string sSys = scratch.pathOf("sys");
    makeDirectories(sSys + "/" + kVirtioDisk);
    const std::string sEntry = sSys + "/block/" + numbersOf(loop.path());
    makeDirectories(sEntry);
    makeLink(std::string("../../") + kVirtioDisk, sEntry + "/device");
    makeDirectories(sSys + "/edd/int13_dev80");
    for (const auto& [sFile, sValue] : entry.files) {
        scratch.writeFile("sys/edd/int13_dev80/" + sFile, sValue, 0444);
    }
    return sSys;
}

// The descriptors open in this process.
int openDescriptors() {
    int nCount = 0;
    for (int nFile = 0; nFile < 1024; ++nFile) {
        nCount += fcntl(nFile, F_GETFD) != -1;
    }
    return nCount;
}

class EddMatchTest : public testing::TestWithParam<MatchRow> {
protected:
    void SetUp() override {
        if (!testbed::loopDevicesUnavailable().empty()) {
            GTEST_SKIP() << testbed::loopDevicesUnavailable();
        }
    }
};

// The tree: sys/devices/..., sys/block/MAJ:MIN/device, sys/edd/int13_dev8X.
TEST_P(EddMatchTest, DecidesTheGeometry) {
    const MatchRow& row = GetParam();
    ScratchDirectory scratch;
    const std::string sImage = scratch.writeFile("disk.img", "");
    ASSERT_EQ(0, truncate(sImage.c_str(), kDiskBytes)) << strerror(errno);
    {
        const int nImage = open(sImage.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_NE(-1, nImage) << strerror(errno);
        const unsigned char signature[4] = {1, 2, 3, 4};
        ASSERT_EQ(4, pwrite(nImage, signature, 4, 440)) << strerror(errno);
        ASSERT_EQ(0, close(nImage));
    }
    LoopDevice loop(sImage);
    const std::string sSys = scratch.pathOf("sys");
    for (const char* pDevice :
         {kAtaDisk, kMultipliedDisk, kVirtioDisk, kIdeController, kOtherController}) {
        makeDirectories(sSys + "/" + pDevice);
    }
    makeDirectories(sSys + "/" + kLookalike + "/virtio2");
    makeDirectories(sSys + "/devices/pci0000:00/0000:00:01.1/ata2/ata_port/ata2");
    scratch.writeFile("sys/devices/pci0000:00/0000:00:01.1/ata2/ata_port/ata2/port_no", "2\n");
    const std::string sEntry = sSys + "/block/" + numbersOf(loop.path());
    makeDirectories(sEntry);
    if (!row.sDevice.empty()) {
        makeLink("../../" + row.sDevice, sEntry + "/device");
    }
    if (row.bEddDirectory) {
        makeDirectories(sSys + "/edd");
    }
    for (const Entry& entry : row.entries) {
        makeDirectories(sSys + "/edd/" + entry.sName);
        for (const auto& [sFile, sValue] : entry.files) {
            const std::string sPath = "sys/edd/" + entry.sName + "/" + sFile;
            if (sValue[0] == '@') {
                makeLink("../../" + sValue.substr(1), scratch.pathOf(sPath));
            } else {
                scratch.writeFile(sPath, sValue, 0444);
            }
        }
    }
    const int nDisk = open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(-1, nDisk) << strerror(errno);

    std::string sFailure;
    const int nOpenBefore = openDescriptors();
    const BiosGeometry geometry =
        findBiosGeometry(nDisk, 2097152, sSys + "/edd", sSys + "/block", sFailure);
    EXPECT_EQ(nOpenBefore, openDescriptors()) << "a descriptor of the tree's left open";
    close(nDisk);

    EXPECT_EQ(row.sSource, geometry.sSource);
    EXPECT_EQ(row.nHeads, geometry.nHeads);
    EXPECT_EQ(63, geometry.nSectorsPerTrack);
    // Only the size rule leaves the disk in its window.
    EXPECT_EQ(row.sSource == kSize, geometry.bDiffering);
    EXPECT_EQ("", sFailure);
}

INSTANTIATE_TEST_SUITE_P(Edd, EddMatchTest, testing::ValuesIn(kMatchRows), rowName);

// A disk whose bytes 440 to 443 cannot be read (here one of no sectors)
// matches no entry that names a signature, and says why.
TEST(EddMatch, ASignatureThatCannotBeReadMatchesNothing) {
    if (!testbed::loopDevicesUnavailable().empty()) {
        GTEST_SKIP() << testbed::loopDevicesUnavailable();
    }
    ScratchDirectory scratch;
    LoopDevice loop(scratch.writeFile("disk.img", ""));
    const std::string sSys = emptyVirtioDiskWithEntry(
        scratch, loop, with(sized("int13_dev80", "0\n"), "mbr_signature", "0x00000000\n"));
    const int nDisk = open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(-1, nDisk) << strerror(errno);
    uint32_t nSignature = 0;
    errno = 0;
    EXPECT_FALSE(readDiskSignature(nDisk, nSignature));
    EXPECT_EQ(EIO, errno);

    std::string sFailure;
    const BiosGeometry geometry =
        findBiosGeometry(nDisk, 0, sSys + "/edd", sSys + "/block", sFailure);
    close(nDisk);

    EXPECT_EQ("size", geometry.sSource);
    EXPECT_EQ(16, geometry.nHeads);
    EXPECT_EQ(strerror(EIO), sFailure);
}

// The disk is read only where an entry of its own size names a signature:
// an entry of its size without one, or one of another size with one, has
// a disk that cannot be read (one of no sectors) decided by the entries
// alone, with no failure to tell.
TEST(EddMatch, TheDiskIsReadOnlyForASignatureOfAnEntryOfItsSize) {
    if (!testbed::loopDevicesUnavailable().empty()) {
        GTEST_SKIP() << testbed::loopDevicesUnavailable();
    }
    struct Row {
        const char* pName;
        Entry entry;
        const char* pSource;
        int32_t nHeads;
    };
    const Row rows[] = {
        {"its size, no signature", sized("int13_dev80", "0\n"), "edd:int13_dev80", 32},
        {"another size, a signature",
         with(sized("int13_dev80", "1\n"), "mbr_signature", "0x00000000\n"), "size", 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pName);
        ScratchDirectory scratch;
        LoopDevice loop(scratch.writeFile("disk.img", ""));
        const std::string sSys = emptyVirtioDiskWithEntry(scratch, loop, row.entry);
        const int nDisk = open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(-1, nDisk) << strerror(errno);
        std::string sFailure;
        const BiosGeometry geometry =
            findBiosGeometry(nDisk, 0, sSys + "/edd", sSys + "/block", sFailure);
        close(nDisk);
        EXPECT_EQ(row.pSource, geometry.sSource);
        EXPECT_EQ(row.nHeads, geometry.nHeads);
        EXPECT_EQ("", sFailure);
    }
}

// The pure rule, without a tree: a disk that has no device never matches,
// whatever the entry tells.
TEST(EddMatch, ADiskWithoutADeviceMatchesNothing) {
    EddEntry entry;
    entry.sName = "int13_dev80";
    entry.bSectors = true;
    entry.lSectors = 2097152;
    entry.nHeads = 32;
    entry.nSectorsPerTrack = 63;
    DiskIdentity disk;
    disk.lSectors = 2097152;
    EXPECT_FALSE(eddEntryMatches(entry, disk));
    disk.sDevice = "/sys/devices/pci0000:00/0000:00:05.0/nvme/nvme0";
    EXPECT_TRUE(eddEntryMatches(entry, disk));
    const EddChoice choice = chooseEddEntry({entry}, disk);
    EXPECT_TRUE(choice.bKnown);
    EXPECT_EQ("int13_dev80", choice.sName);
}

}  // namespace
