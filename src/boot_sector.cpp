#include "boot_sector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/all_io.h"
#include "paths.h"
#include "run_state.h"
#include "streams.h"

namespace {

enum class BootImage { Read, Missing, Unopened, Failed };

// What to do, said after a colon as the image's lines have always said it.
const char* const IMAGE_REMEDY = "give a boot sector image of 512 bytes";

Failure tooLong() {
    Failure failure = failureOf(std::string("the boot sector image ") + BOOT_FILE +
                                    " is longer than " + std::to_string(BOOT_IMAGE_MAX) + " bytes",
                                BOOT_FILE, 0);
    failure.sDetail = IMAGE_REMEDY;
    return failure;
}

// Reads the image through the descriptor that later writes it, so that the
// image patched is the image checked here.
BootImage readBootImage(int nDirectory, const char* pName,
                        unsigned char (&pSBuffer)[BOOT_IMAGE_MAX + 1], int& nDOS, size_t& nFileSize,
                        Failure& failure) {
    if (nDirectory == -1) {
        errno = ENOENT;  // its directory is missing
        nDOS = -1;
    } else {
        nDOS = openRegularFile(nDirectory, pName, O_RDWR | O_NOFOLLOW);
    }
    if (nDOS == -1) {
        // A missing image is no failure of the run: there is nothing to patch.
        BootImage eResult = errno == ENOENT ? BootImage::Missing : BootImage::Unopened;
        return eResult;
    }
    // One byte more than fits tells an image that is too long.
    BootImage eResult = BootImage::Failed;
    const ssize_t nRead = readAll(nDOS, pSBuffer, sizeof pSBuffer);
    const bool bReadError = nRead < 0;
    nFileSize = bReadError ? 0 : static_cast<size_t>(nRead);
    if (bReadError) {
        failure = failureOf(std::string("could not read the boot sector image ") + BOOT_FILE,
                            BOOT_FILE, errno);
    } else if (nFileSize > BOOT_IMAGE_MAX) {
        failure = tooLong();
    } else if (nFileSize < BOOT_FIELDS_END) {
        failure = failureOf(std::string("the boot sector image ") + BOOT_FILE +
                                " is shorter than " + std::to_string(BOOT_FIELDS_END) + " bytes",
                            BOOT_FILE, 0);
        failure.sDetail = IMAGE_REMEDY;
    } else {
        eResult = BootImage::Read;
    }
    if (eResult != BootImage::Read) {
        close(nDOS);  // nothing was written through it
        nDOS = -1;
    }
    return eResult;
}

// Little-endian, as the FAT boot sector keeps its fields.
void putField(unsigned char* pSBuffer, size_t nOffset, uint32_t nValue, size_t nBytes) {
    for (size_t i = 0; i < nBytes; ++i) {
        pSBuffer[nOffset + i] = static_cast<unsigned char>(nValue >> (8 * i));
    }
}

// Writes the three fields in place, so that a failure leaves the rest of
// the image as it was, and names the step that failed.
bool writeBootFields(int nDOS, const unsigned char* pSBuffer, Failure& failure) {
    const size_t nLength = BOOT_FIELDS_END - BOOT_SECTORS_OFFSET;
    const char* pFailed = nullptr;
    ssize_t nCount = pwrite(nDOS, pSBuffer + BOOT_SECTORS_OFFSET, nLength,
                            static_cast<off_t>(BOOT_SECTORS_OFFSET));
    if (nCount < 0 || static_cast<size_t>(nCount) != nLength) {
        if (nCount >= 0) {
            errno = EIO;  // a short write of eight bytes within one sector
        }
        pFailed = "write";
    } else if (fsync(nDOS) != 0) {
        pFailed = "sync";
    }
    if (!closeAfter(nDOS, pFailed == nullptr) && pFailed == nullptr) {
        pFailed = "close";
    }
    const int nSavedErrno = errno;
    if (pFailed != nullptr) {
        failure =
            failureOf(std::string("could not ") + pFailed + " the boot sector image " + BOOT_FILE,
                      BOOT_FILE, nSavedErrno);
        return false;
    }
    return true;
}

}  // namespace

Patch putDosSectorValues(int32_t nSectorsPerTrack, int nDirectory, const char* pName,
                         std::string& sImage, Failure& failure) {
    unsigned char pSBuffer[BOOT_IMAGE_MAX + 1] = {};
    int nDOS = -1;
    size_t nFileSize = 0;
    sImage.clear();

    switch (readBootImage(nDirectory, pName, pSBuffer, nDOS, nFileSize, failure)) {
        case BootImage::Read:
            break;
        case BootImage::Missing:
            return Patch::Missing;
        case BootImage::Unopened:
            return Patch::Unopened;
        case BootImage::Failed:
            return Patch::Failed;
    }
    if (nDebugState > 4) {
        printf("##   DOS: _%d_%d_\n", pSBuffer[BOOT_SECTORS_OFFSET], pSBuffer[BOOT_HIDDEN_OFFSET]);
        flushOutput();
    }
    const auto nSectors = static_cast<uint32_t>(nSectorsPerTrack);
    putField(pSBuffer, BOOT_SECTORS_OFFSET, nSectors, 2);
    putField(pSBuffer, BOOT_HEADS_OFFSET, bIsATA && !bBiosGeometry ? ATA_HEADS : ucSurfaces, 2);
    putField(pSBuffer, BOOT_HIDDEN_OFFSET, nSectors, 4);
    if (nDebugState > 3) {
        printf("##   SPT:_%d_    HDS:_%d_    HID:_%d_\n", pSBuffer[BOOT_SECTORS_OFFSET],
               pSBuffer[BOOT_HEADS_OFFSET], pSBuffer[BOOT_HIDDEN_OFFSET]);
        flushOutput();
    }
    if (!writeBootFields(nDOS, pSBuffer, failure)) {
        return Patch::Failed;
    }
    sImage.assign(reinterpret_cast<const char*>(pSBuffer), nFileSize);
    return Patch::Patched;
}

ImageRead readBootImageBytes(int nDirectory, const char* pName, std::string& sImage,
                             Failure& failure) {
    sImage.clear();
    if (nDirectory == -1) {
        return ImageRead::Missing;
    }
    const int nDOS = openRegularFile(nDirectory, pName, O_RDONLY | O_NOFOLLOW);
    if (nDOS == -1) {
        if (errno == ENOENT) {
            return ImageRead::Missing;
        }
        failure = failureOf(std::string("could not open the boot sector image ") + BOOT_FILE,
                            BOOT_FILE, errno);
        return ImageRead::Failed;
    }
    unsigned char pSBuffer[BOOT_IMAGE_MAX + 1] = {};
    const ssize_t nRead = readAll(nDOS, pSBuffer, sizeof pSBuffer);
    const bool bRead = nRead >= 0;
    if (!closeAfter(nDOS, bRead)) {
        failure = failureOf(std::string("could not read the boot sector image ") + BOOT_FILE,
                            BOOT_FILE, errno);
        return ImageRead::Failed;
    }
    if (static_cast<size_t>(nRead) > BOOT_IMAGE_MAX) {
        failure = tooLong();
        return ImageRead::Failed;
    }
    sImage.assign(reinterpret_cast<const char*>(pSBuffer), static_cast<size_t>(nRead));
    return ImageRead::Read;
}

uint32_t bootField(const std::string& sImage, size_t nOffset, size_t nBytes) {
    uint32_t nValue = 0;
    for (size_t i = 0; i < nBytes && nOffset + i < sImage.size(); ++i) {
        nValue |= static_cast<uint32_t>(static_cast<unsigned char>(sImage[nOffset + i])) << (8 * i);
    }
    return nValue;
}
