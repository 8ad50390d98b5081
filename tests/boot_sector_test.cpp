#include "boot_sector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bed/failure_line.h"
#include "bed/scratch.h"
#include "run_state.h"

namespace {

// An image of nBytes, each byte its offset's low 8 bits, so that a field
// written in the wrong place shows.
std::string countingImage(size_t nBytes) {
    std::string sImage(nBytes, '\0');
    for (size_t i = 0; i < nBytes; ++i) {
        sImage[i] = static_cast<char>(i);
    }
    return sImage;
}

std::string bytesAt(const std::string& sImage, size_t nOffset, size_t nCount) {
    return sImage.substr(nOffset, nCount);
}

// The three fields, little-endian, from bytes 24 to 31; the rest of the
// image as it was.  The heads: the disk's, or 255 on ATA where no BIOS
// geometry is known.
TEST(PutDosSectorValues, WritesTheThreeFieldsInPlace) {
    const struct {
        const char* pName;
        size_t nBytes;
        int32_t nSectors;
        bool bAta;
        bool bBios;
        const char* pFields;  // bytes 24 to 31 after the patch
    } cases[] = {
        {"512 bytes, 63 sectors, 16 heads", 512, 63, false, true,
         "\x3f\x00\x10\x00\x3f\x00\x00\x00"},
        {"shortest, 32 bytes", 32, 32, false, true, "\x20\x00\x10\x00\x20\x00\x00\x00"},
        {"longest, 530 bytes, 128 sectors", 530, 128, false, true,
         "\x80\x00\x10\x00\x80\x00\x00\x00"},
        {"ATA with the BIOS geometry", 512, 63, true, true, "\x3f\x00\x10\x00\x3f\x00\x00\x00"},
        {"ATA without it", 512, 63, true, false, "\x3f\x00\xff\x00\x3f\x00\x00\x00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        ScratchDirectory scratch;
        const std::string sBefore = countingImage(c.nBytes);
        scratch.writeFile("dosboot.b", sBefore);
        const int nDirectory = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_NE(-1, nDirectory);
        ucSurfaces = 16;
        bIsATA = c.bAta;
        bBiosGeometry = c.bBios;
        std::string sImage;
        Failure failure;
        EXPECT_EQ(Patch::Patched,
                  putDosSectorValues(c.nSectors, nDirectory, "dosboot.b", sImage, failure))
            << failure;
        close(nDirectory);
        bIsATA = false;
        bBiosGeometry = false;

        std::string sExpected = sBefore;
        sExpected.replace(24, 8, std::string(c.pFields, 8));
        int nFile = open(scratch.pathOf("dosboot.b").c_str(), O_RDONLY);
        std::string sAfter(c.nBytes + 1, '\0');
        sAfter.resize(static_cast<size_t>(read(nFile, sAfter.data(), sAfter.size())));
        close(nFile);
        EXPECT_EQ(sExpected, sAfter);
        EXPECT_EQ(sExpected, sImage) << "the image as it stands after the patch";
        EXPECT_EQ(std::string(c.pFields, 8), bytesAt(sAfter, 24, 8));
    }
}

// An image that is missing is no failure and nothing to patch; one of
// another size, or no regular file, is left as it was and fails.
TEST(PutDosSectorValues, LeavesWhatItCannotPatch) {
    const struct {
        const char* pName;
        long nBytes;  // -1: missing; -2: a directory
        Patch eResult;
        const char* pLine;
    } cases[] = {
        {"missing", -1, Patch::Missing, ""},
        {"a directory", -2, Patch::Unopened, ""},
        {"31 bytes", 31, Patch::Failed,
         "Error: dravelin the boot sector image /root/tovrel/dosboot.b is shorter than 32 bytes: "
         "give a boot sector image of 512 bytes"},
        {"531 bytes", 531, Patch::Failed,
         "Error: dravelin the boot sector image /root/tovrel/dosboot.b is longer than 530 bytes: "
         "give a boot sector image of 512 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        ScratchDirectory scratch;
        std::string sBefore;
        if (c.nBytes >= 0) {
            sBefore = countingImage(static_cast<size_t>(c.nBytes));
            scratch.writeFile("dosboot.b", sBefore);
        } else if (c.nBytes == -2) {
            ASSERT_EQ(0, mkdir(scratch.pathOf("dosboot.b").c_str(), 0755));
        }
        const int nDirectory = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_NE(-1, nDirectory);
        std::string sImage = "stale";
        Failure failure;
        EXPECT_EQ(c.eResult, putDosSectorValues(63, nDirectory, "dosboot.b", sImage, failure));
        EXPECT_EQ(c.pLine, dravelinLine(failure));
        EXPECT_EQ("", sImage);
        if (c.nBytes >= 0) {
            const int nFile = open(scratch.pathOf("dosboot.b").c_str(), O_RDONLY);
            std::string sAfter(600, '\0');
            sAfter.resize(static_cast<size_t>(read(nFile, sAfter.data(), sAfter.size())));
            close(nFile);
            EXPECT_EQ(sBefore, sAfter) << "unchanged";
        }
        close(nDirectory);
    }
    std::string sImage;
    Failure failure;
    EXPECT_EQ(Patch::Missing, putDosSectorValues(63, -1, "dosboot.b", sImage, failure))
        << "a missing directory holds no image";
}

// The image read whole for the plan's record, and its fields.
TEST(ReadBootImageBytes, ReadsWhatThePatchWouldTake) {
    ScratchDirectory scratch;
    scratch.writeFile("image", countingImage(40));
    scratch.writeFile("long", countingImage(531));
    const int nDirectory = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_NE(-1, nDirectory);
    std::string sImage;
    Failure failure;
    EXPECT_EQ(ImageRead::Read, readBootImageBytes(nDirectory, "image", sImage, failure));
    EXPECT_EQ(countingImage(40), sImage);
    EXPECT_EQ(0x1b1a1918U, bootField(sImage, 24, 4));
    EXPECT_EQ(0x1d1cU, bootField(sImage, 28, 2));
    EXPECT_EQ(0x27U, bootField(sImage, 39, 2)) << "bytes past the end count 0";
    EXPECT_EQ(ImageRead::Missing, readBootImageBytes(nDirectory, "none", sImage, failure));
    EXPECT_EQ(ImageRead::Missing, readBootImageBytes(-1, "image", sImage, failure));
    EXPECT_EQ(ImageRead::Failed, readBootImageBytes(nDirectory, "long", sImage, failure));
    EXPECT_EQ(
        "Error: dravelin the boot sector image /root/tovrel/dosboot.b is longer than 530 bytes: "
        "give a boot sector image of 512 bytes",
        dravelinLine(failure));
    close(nDirectory);
}

}  // namespace
