// The planning rules, called directly with literal tables: what the run
// makes of the level character, the type argument, the size, the disk's
// size and the settings text, and the texts it writes.
#include "planning.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Reads in binary so that line ends and trailing blanks are compared byte for byte. A file that
// cannot be opened raises nothing here: the result is an empty string, and the mismatch shows up
// in the comparison of the caller.
std::string expectedFile(const std::string& sName) {
    std::ifstream in(std::string(EXPECTED_DIR) + "/" + sName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Usage, ThreeLinesWithTheProjectVersion) {
    // EXPECTED_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time. The blanks before the line ends are part of the expected text.
    EXPECT_EQ("dravelin version " EXPECTED_VERSION
              " \n"
              " used to fdisk /dev/qvsd and create /dev/qvsd1 a Dos partiton \n"
              "\t\tdravelin -o 6        \n",
              usageText());
}

// Digits give their value and letters count on from 10, but upper case stops at F while lower case
// runs on: 'G' gives 0, 'u' gives 30, 'w' 32 and 'x' 0 again. The characters '/', ':', '@' and '`'
// sit directly beside the ranges in ASCII and catch a bound that is off by one.
TEST(Level, FromTheFifthCharacter) {
    const struct {
        char cLevel;
        int32_t nLevel;
    } cases[] = {{'0', 0},  {'5', 5},  {'9', 9},  {'A', 10}, {'F', 15}, {'G', 0},
                 {'a', 10}, {'f', 15}, {'u', 30}, {'w', 32}, {'x', 0},  {'/', 0},
                 {':', 0},  {'@', 0},  {'`', 0},  {'\0', 0}, {'-', 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.nLevel, levelFromCharacter(c.cLevel)) << c.cLevel;
    }
}

// An empty argument is accepted, two characters are not, even when both are hex digits. Case
// matters: "L" passes and "l" does not.
TEST(Type, OneAcceptedCharacterOrNone) {
    const struct {
        const char* pArg;
        bool bType;
    } cases[] = {{"6", true},   {"0", true},   {"9", true},   {"a", true},   {"f", true},
                 {"A", true},   {"F", true},   {"E", true},   {"L", true},   {"S", true},
                 {"X", true},   {"", true},    {"g", false},  {"G", false},  {"l", false},
                 {"/", false},  {":", false},  {"@", false},  {"`", false},  {" ", false},
                 {"0c", false}, {"83", false}, {"ef", false}, {"bb", false}, {"\x80", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.bType, isTypeArgument(c.pArg)) << '"' << c.pArg << '"';
    }
    // The second character decides: whatever stands before the 'o' or after it is ignored, and a
    // lone "o" has no second character.
    EXPECT_TRUE(isTypeOption("-o"));
    EXPECT_TRUE(isTypeOption("zo"));
    EXPECT_TRUE(isTypeOption("-odd"));
    EXPECT_FALSE(isTypeOption("o"));
    EXPECT_FALSE(isTypeOption(""));
    EXPECT_FALSE(isTypeOption("-O"));
}

// The size in MB times 2048 sectors is rounded up to cylinders of (heads + 1) * sectors. For
// 255/63 that is 256 * 63 = 16128; 2000 MB are 4096000 sectors, which need 254 cylinders, so
// 4096512. An exact multiple, as with 255/32, stays as it is.
TEST(CylinderBoundry, WholeCylindersOfOneHeadMore) {
    const struct {
        int32_t nHeads;
        int32_t nSectors;
        int32_t nCylinders;
        int32_t nMegabytes;
        int64_t nBlocks;
    } cases[] = {
        {255, 63, 1000, 2000, 4096512},
        {254, 63, 1000, 2000, 4096575},
        {255, 32, 1000, 2000, 4096000},
        {255, 63, 1000, 100, 209664},
        {64, 32, 65536, 2000, 4097600},
        {4, 16, 100, 2000, 4096000},
        // Below the trusted counts: the 100 MB fallback.
        {255, 63, 99, 2000, 204800},
        {255, 15, 1000, 2000, 204800},
        {255, 16, 100, 2000, 4096000},
        // No cylinder to round to: the fallback, not a division by zero.
        {-1, 63, 1000, 2000, 204800},
        {INT32_MIN, 63, 1000, 2000, 204800},
        // One cylinder of 63 * 2^31 sectors, counted without overflow.
        {INT32_MAX, 63, 1000, 2000, 135291469824},
        {255, 63, 1000, 1048576, 2147491584},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.nBlocks, CylinderBoundry(c.nHeads, c.nSectors, c.nCylinders, c.nMegabytes))
            << c.nHeads << "/" << c.nSectors << "/" << c.nCylinders << " " << c.nMegabytes;
    }
}

// A known disk size wins over the reported count, and -1 means unknown. The divisor is the plain
// heads * sectors, without the extra head: 4112640 / (255 * 63) = 256. A geometry of zeros gives
// 0, and 68719476736 / 16 = 2^32 is capped at INT32_MAX.
TEST(DiskCylinders, FromTheDiskSizeWhenItIsKnown) {
    const struct {
        unsigned char nHeads;
        unsigned char nSectors;
        unsigned short nCylinders;
        int64_t lDiskSectors;
        int32_t nExpected;
    } cases[] = {
        // 64 GiB under the nvme rule: the 16-bit count wrapped to 0.
        {64, 32, 0, 134217728, 65536}, {64, 32, 0, -1, 0},    {255, 63, 1000, -1, 1000},
        {255, 63, 1000, 4112640, 256}, {0, 0, 0, 4194304, 0}, {1, 16, 0, 68719476736, INT32_MAX},
    };
    for (const auto& c : cases) {
        hd_geometry hdparams{};
        hdparams.heads = c.nHeads;
        hdparams.sectors = c.nSectors;
        hdparams.cylinders = c.nCylinders;
        EXPECT_EQ(c.nExpected, diskCylinders(hdparams, c.lDiskSectors)) << c.lDiskSectors;
    }
}

// Start plus size may equal the disk's size: 63 + 4096512 = 4096575 fits, one sector less does
// not. A size of -1 is unknown and refuses nothing, whereas 0 is a real size.
TEST(PartitionFits, EndsOnTheDisk) {
    EXPECT_TRUE(partitionFits(63, 4096512, 4096575));
    EXPECT_FALSE(partitionFits(63, 4096512, 4096574));
    EXPECT_TRUE(partitionFits(63, 4096512, -1));
    EXPECT_TRUE(partitionFits(0, 0, 0));
    EXPECT_FALSE(partitionFits(INT32_MAX, LONG_MAX / 2, 0));
}

// The largest size that the refusals ask for: whole cylinders of one head
// more, held by the 32-bit count and by the disk after its first track.
TEST(LargestSize, WholeCylindersThatTheTableAndTheDiskHold) {
    const struct {
        int32_t nHeads, nSectors, nCylinders;
        int64_t lDiskSectors, lLargest;
    } rows[] = {
        {255, 63, 1000, -1, 1048572},    {255, 32, 1000, -1, 1048572},
        {254, 63, 1000, -1, 1048570},    {0, 16, 100, -1, 1048575},
        {255, 63, 1000, 16065000, 7843}, {255, 63, 256, 4112640, 2000},
        {255, 63, 1000, 16191, 7},       {255, 63, 1000, 16190, 0},
        {1, 16, 100, 1600, 0},           {0, 255, 100, 0, 0},
        {255, 15, 1000, -1, ANY_SIZE},   {255, 63, 99, 204863, ANY_SIZE},
        {255, 63, 99, 204862, 0},        {255, 63, 0, 0, 0},
    };
    // Traced for 255/63 on 4112640 sectors: less the first track of 63, 4112577 hold 254 cylinders
    // of 16128, which are 4096512 sectors or 2000 whole MB. With no disk size the limit is
    // INT32_MAX sectors, so 133152 cylinders and 1048572 MB. Where the geometry leads to the fixed
    // 204800 sectors, the size asked for has no effect: the answer is ANY_SIZE if 63 + 204800 fits
    // the disk, otherwise 0.
    for (const auto& row : rows) {
        EXPECT_EQ(row.lLargest,
                  largestSizeMB(row.nHeads, row.nSectors, row.nCylinders, row.lDiskSectors))
            << row.nHeads << "/" << row.nSectors << "/" << row.nCylinders << " on "
            << row.lDiskSectors;
    }
}

TEST(SettingsText, WholeNumbersCutValuesAndShownText) {
    const struct {
        const char* pText;
        bool bWhole;
    } numbers[] = {{"2000", true},   {"0", true},   {"0800", true}, {"", false},  {" 2000", false},
                   {"2000 ", false}, {"-5", false}, {"2.5", false}, {"/", false}, {":", false}};
    // At least one digit and nothing else: signs, blanks and points are refused, leading zeros are
    // not.
    for (const auto& c : numbers) {
        EXPECT_EQ(c.bWhole, isWholeNumber(c.pText)) << '"' << c.pText << '"';
    }
    const struct {
        const char* pLine;
        bool bToEnd;
    } lines[] = {{"<megabytesize>200", true},
                 {"   <megabytesize>2000</megab", false},
                 {"<megabytesize>2000<", false},
                 {"no tag", false},
                 {"<", true}};
    // A second '<' ends the value, so its absence tells that the line may have been cut inside the
    // number. A line without any '<' has no value to run on.
    for (const auto& c : lines) {
        EXPECT_EQ(c.bToEnd, valueRunsToLineEnd(c.pLine)) << c.pLine;
    }
    EXPECT_EQ("2000", shownText("2000"));
    // Control bytes, 0x7f and everything above become \x and two hex digits, so a settings value
    // cannot steer the terminal. The backslash is escaped as well, which keeps a literal "\x09"
    // distinct from a tab.
    EXPECT_EQ("20\\x09\\x1b[2J", shownText("20\t\x1b[2J"));
    EXPECT_EQ("~\\x7f\\x80\\xff\\x5c \\x1f", shownText("~\x7f\x80\xff\\ \x1f"));
}

TEST(Texts, TableAndScriptAsTheTypicalRunWritesThem) {
    EXPECT_EQ(expectedFile("typical_run/dosboot.sfdisk"), tableText(63, 4096512, '6'));
    EXPECT_EQ(expectedFile("typical_run/sfdisk.sh"), scriptText(63));
    EXPECT_EQ("sfdisk --force -S 0 /dev/qvsd < /root/tovrel/dosboot.sfdisk\n\n", applyCommand(0));
    // Start is padded to nine places and size to eight. The size is printed as given, with no
    // rounding, and the three unused entries are written out as zeros.
    EXPECT_EQ(
        "# partition table of /dev/qvsd\nunit: sectors\n\n"
        "/dev/qvsd1 : start=       32, size= 4292902, Id= b, bootable\n"
        "/dev/qvsd2 : start=        0, size=       0, Id= 0\n"
        "/dev/qvsd3 : start=        0, size=       0, Id= 0\n"
        "/dev/qvsd4 : start=        0, size=       0, Id= 0\n\n",
        tableText(32, 4292902, 'b'));
}

// Both ends belong to the range.
TEST(PatchRange, SixteenToOneHundredTwentyEight) {
    const struct {
        int32_t nSectors;
        bool bPatched;
    } cases[] = {{0, false},  {15, false},  {16, true},  {63, true},
                 {128, true}, {129, false}, {-16, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.bPatched, isPatchedSectorCount(c.nSectors)) << c.nSectors;
    }
}

}  // namespace
