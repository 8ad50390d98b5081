// dravelin: prepares one bootable DOS primary partition on /dev/qvsd.
//
// It asks the kernel for the disk's geometry, reads the wanted size from the
// settings file, rounds it up to whole cylinders, writes the partition table
// in sfdisk's input format with a bash script that applies it, and patches
// the geometry fields of the DOS boot sector image.  It never writes the disk.
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "DataFind.h"

const int LINE_LENGTH = 126;
const int LINE_LNGTH2 = 46;

int32_t nDebugState = 0;
uint8_t ucSurfaces = 0;
bool bIsATA = false;
static int fd = -1;

namespace {

const char* const DEVICE_FILE = "/dev/qvsd";
const char* const SETTINGS_FILE = "/root/tovrel/bootpartition.xml";
const char* const TABLE_FILE = "/root/tovrel/dosboot.sfdisk";
const char* const SCRIPT_FILE = "/root/tovrel/sfdisk.sh";
const char* const BOOT_FILE = "/root/tovrel/dosboot.b";

// Sectors per track for which the boot sector's one-byte fields are patched.
const int32_t MIN_PATCH_SECTORS = 16;
const int32_t MAX_PATCH_SECTORS = 128;

// The largest boot sector image the patch takes.
const size_t BOOT_IMAGE_MAX = 530;

const long DEFAULT_BLOCKS = 4292902;
const long FALLBACK_BLOCKS = 204800;  // 100 MB, for a geometry that cannot be trusted
const long SECTORS_PER_MB = 2048;

// Variadic like printf: the compiler checks the format of every call.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 1, 2))) void errorLine(const char* pFormat, ...) {
    va_list args;
    char pLine[512];

    va_start(args, pFormat);
    int nLength = vsnprintf(pLine, sizeof pLine - 1, pFormat, args);
    va_end(args);
    if (nLength < 0) {
        return;
    }
    size_t nUsed = std::min(static_cast<size_t>(nLength), sizeof pLine - 2);
    pLine[nUsed] = '\n';
    // Both streams keep program order when they share one pipe.
    fflush(stdout);
    fwrite(pLine, 1, nUsed + 1, stderr);
    fflush(stderr);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): as errorLine
__attribute__((format(printf, 1, 2))) std::string formatText(const char* pFormat, ...) {
    va_list args;
    char pText[256];

    va_start(args, pFormat);
    int nLength = vsnprintf(pText, sizeof pText, pFormat, args);
    va_end(args);
    if (nLength < 0 || static_cast<size_t>(nLength) >= sizeof pText) {
        abort();  // the formats used here are far shorter
    }
    return std::string(pText, static_cast<size_t>(nLength));
}

// A closed standard descriptor would be handed to the next open, and a
// message meant for the terminal would land on the disk or in an output file.
bool keepStandardStreamsOpen() {
    for (int nStream = 0; nStream <= 2; ++nStream) {
        if (fcntl(nStream, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        int nNull = open("/dev/null", O_RDWR);
        if (nNull != nStream) {
            return false;
        }
    }
    return true;
}

// ---- Command line -------------------------------------------------------

void readDebugLevel(int argc, char** argv) {
    if (argc < 2 || strncmp(argv[1], "-deb", 4) != 0) {
        return;
    }
    char cLevel = argv[1][4];
    if (cLevel >= '0' && cLevel <= '9') {
        nDebugState = cLevel - '0';
    } else if (cLevel >= 'A' && cLevel <= 'F') {
        nDebugState = cLevel - 'A' + 10;
    } else if (cLevel >= 'a' && cLevel <= 'w') {
        nDebugState = cLevel - 87;
    }
}

// The option is any argument whose second character is 'o'.
bool isTypeOption(const char* pArg) {
    return pArg[0] != '\0' && pArg[1] == 'o';
}

// Codes above 'f' are no hexadecimal digit; control characters and the
// blank would break the table's line.
bool isAcceptedType(char cType) {
    auto c = static_cast<signed char>(cType);
    return c <= 'f' && (c == '\0' || c < 0 || c > ' ');
}

void readCommandLine(int argc, char** argv, char& cOSID) {
    readDebugLevel(argc, argv);
    if (nDebugState > 0) {
        printf("#!/bin/bash %c%c", '\n', '\n');
        fflush(stdout);
    }
    if (nDebugState > 4) {
        printf("### DEBUG MODE:   %d  ###\n", nDebugState);
    }

    if (argc == 3 && isTypeOption(argv[1]) && isAcceptedType(argv[2][0])) {
        cOSID = argv[2][0];
    } else if (argc == 4 && isTypeOption(argv[2]) && isAcceptedType(argv[3][0])) {
        cOSID = argv[3][0];
        if (nDebugState > 14) {
            printf("#  .. cOSID = %c  \n", cOSID);
            fflush(stdout);
        }
    }
    if (cOSID == '\0') {
        cOSID = '6';
        if (nDebugState > 14) {
            printf("#  ... cOSID = %c  \n", cOSID);
            fflush(stdout);
        }
    }
    if (nDebugState > 2) {
        printf("#  .... cOSID = %c  \n", cOSID);
        fflush(stdout);
    }
}

}  // namespace

// The usage text; the run itself never prints it.
void syntaxMessage() {
    printf("dravelin version 0.1.0 \n");
    printf(" used to fdisk /dev/qvsd and create /dev/qvsd1 a Dos partiton \n");
    printf("\t\tdravelin -o 6        \n");
}

// ---- Controller kind ----------------------------------------------------

int32_t getPrimaryBootType() {
    int32_t nBootType = 0;

    if (nDebugState > 14) {
        printf("#    getPrimaryBootType \n");
        fflush(stdout);
    }
    const char* pPrimary = getenv("QVPRIMARY");
    if (nDebugState > 4) {
        if (pPrimary != nullptr) {
            printf("#    getPrimaryBootType %p \n", static_cast<const void*>(pPrimary));
        } else {
            printf("#    getPrimaryBootType (nil) \n");
        }
    }
    if (pPrimary != nullptr) {
        if (nDebugState > 4) {
            printf("#   ,__%s__, \n", pPrimary);
            fflush(stdout);
        }
        if (strcmp(pPrimary, "XQDRV") == 0) {
            nBootType = 1;
        }
        if (strcmp(pPrimary, "VRTARRAY") == 0) {
            nBootType = 2;
        }
        if (strcmp(pPrimary, "SCSI") == 0) {
            nBootType = 3;
        }
        if (strcmp(pPrimary, "ATA") == 0) {
            nBootType = 4;
            bIsATA = true;
        }
    }
    if (nDebugState > 4) {
        printf("#    __%d__%s  \n", nBootType, pPrimary != nullptr ? pPrimary : "(null)");
        fflush(stdout);
    }
    return nBootType;
}

// ---- Disk geometry ------------------------------------------------------

static int open_crom() {
    fd = open(DEVICE_FILE, O_RDWR | O_CLOEXEC);
    return fd == -1 ? -1 : 0;
}

namespace {

void readDiskGeometry(hd_geometry& hdparams, int32_t& nSectorsPerTrack) {
    if (fd == -1 && open_crom() == -1) {
        printf("Open of /dev/qvsd failed \n");
        return;
    }
    hdparams = hd_geometry{};
    // The kernel refuses the request for a node that is not a disk; the
    // record then stays zero and so does every value taken from it.
    if (ioctl(fd, HDIO_GETGEO, &hdparams) == -1) {
        hdparams = hd_geometry{};
    }
    if (nDebugState > 14) {
        const std::string sDashes(54, '-');
        printf("%s\n", sDashes.c_str());
        printf("##      Heads_%d_ Sectors_%d_ Cylinders_%d_ Start_%lu_\n", hdparams.heads,
               hdparams.sectors, hdparams.cylinders, hdparams.start);
        printf("%s\n", sDashes.c_str());
        fflush(stdout);
    }
    nSectorsPerTrack = hdparams.sectors;
    ucSurfaces = hdparams.heads;
}

}  // namespace

// ---- Partition size -----------------------------------------------------

// The partition size in sectors: the wanted megabytes rounded up to whole
// cylinders.  A cylinder is counted with one head more than the disk reports.
long CylinderBoundry(int32_t nHeads, int32_t nSectorsPerTrack, int32_t nCylinders,
                     int32_t nPartitionMegaByteSize) {
    // 64-bit arithmetic: the caller refuses what does not fit 32 bits.
    const int64_t lHeads = static_cast<int64_t>(nHeads) + 1;
    if (lHeads <= 0 || nSectorsPerTrack < 16 || nCylinders < 100) {
        return FALLBACK_BLOCKS;
    }
    const int64_t lTempCylinder = nSectorsPerTrack * lHeads;
    int64_t lBlocks = static_cast<int64_t>(nPartitionMegaByteSize) * SECTORS_PER_MB;
    if (lBlocks % lTempCylinder != 0) {
        lBlocks = (lBlocks / lTempCylinder + 1) * lTempCylinder;
    }
    return static_cast<long>(lBlocks);
}

namespace {

void readPartitionSize(DataFind& DFsize, const char* tempLine, char* tempLine2,
                       const hd_geometry& hdparams, int32_t nSectorsPerTrack,
                       int32_t& nPartitionSizeMB, long& lNumberOfBlocks) {
    if (!DFsize.getTagValue(tempLine, tempLine2)) {
        errorLine("Error: dravelin could not find data in file %s", SETTINGS_FILE);
        return;
    }
    if (nDebugState > 14) {
        printf("# The value parsed is %s.\n", tempLine2);
    }
    nPartitionSizeMB = DFsize.getDecimalValue(tempLine2);
    if (nDebugState > 3) {
        printf("#    The interger value is %d.\n", nPartitionSizeMB);
        fflush(stdout);
    }
    long lBlocks = 0;
    if (nPartitionSizeMB > 0) {
        lBlocks =
            CylinderBoundry(hdparams.heads, nSectorsPerTrack, hdparams.cylinders, nPartitionSizeMB);
    }
    // sfdisk and the table take 32-bit sector counts.
    if (lBlocks <= 0 || lBlocks > INT32_MAX) {
        errorLine("Error: dravelin the partition size %d MB in %s is out of range",
                  nPartitionSizeMB, SETTINGS_FILE);
        return;
    }
    lNumberOfBlocks = lBlocks;
    if (nDebugState > 3) {
        printf("#    The number of blocks is %ld.\n", lNumberOfBlocks);
        fflush(stdout);
    }
}

// ---- Output files -------------------------------------------------------

// An output file is built beside its target and renamed over it only when
// complete, so that an installer never finds a half-written table or script.
// Until it is complete the file has no name (O_TMPFILE), so that a run killed
// on the way leaves nothing behind; where the file system cannot do that, it
// is written under its temporary name from the start.
struct OutputFile {
    const char* pPath = nullptr;
    std::string sTempPath;
    bool bNameless = false;
    FILE* fpMain = nullptr;
};

std::string directoryOf(const char* pPath) {
    return std::string(pPath, strrchr(pPath, '/') - pPath);
}

bool syncDirectoryOf(const char* pPath) {
    int nDirectory = open(directoryOf(pPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDirectory == -1) {
        return false;
    }
    bool bSynced = fsync(nDirectory) == 0;
    int nSavedErrno = errno;
    if (close(nDirectory) != 0) {
        return false;
    }
    errno = nSavedErrno;
    return bSynced;
}

void removeTemporary(const OutputFile& out) {
    if (unlink(out.sTempPath.c_str()) != 0 && errno != ENOENT) {
        errorLine("Error: dravelin could not remove the temporary file %s: %s",
                  out.sTempPath.c_str(), strerror(errno));
    }
}

int createTemporary(OutputFile& out) {
    int nFile = open(directoryOf(out.pPath).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    out.bNameless = nFile != -1;
    if (nFile == -1 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        nFile =
            open(out.sTempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    return nFile;
}

// Gives the complete nameless file its temporary name, from which the
// rename moves it over the target in one step.
bool nameTemporary(const OutputFile& out) {
    int nFile = fileno(out.fpMain);
    std::string sSelf = "/proc/self/fd/" + std::to_string(nFile);
    if (linkat(AT_FDCWD, sSelf.c_str(), AT_FDCWD, out.sTempPath.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    // Without /proc, root can still link the descriptor itself.
    return errno == ENOENT &&
           linkat(nFile, "", AT_FDCWD, out.sTempPath.c_str(), AT_EMPTY_PATH) == 0;
}

bool openOutput(const char* pPath, OutputFile& out) {
    const char* pBase = strrchr(pPath, '/') + 1;

    out.pPath = pPath;
    out.sTempPath = directoryOf(pPath) + "/." + pBase + ".tmp";
    // A temporary file left by a killed run is stale.  Should it resist
    // removal, naming the new one fails and says so.
    unlink(out.sTempPath.c_str());
    int nFile = createTemporary(out);
    if (nFile == -1) {
        errorLine("Error: dravelin could not open the output file %s", pPath);
        return false;
    }
    // A replaced file keeps the permissions it had.
    struct stat stTarget;
    bool bKeepMode = stat(pPath, &stTarget) == 0 && S_ISREG(stTarget.st_mode);
    if ((bKeepMode && fchmod(nFile, stTarget.st_mode & 07777) != 0) ||
        (out.fpMain = fdopen(nFile, "w")) == nullptr) {
        errorLine("Error: dravelin could not open the output file %s: %s", pPath, strerror(errno));
        close(nFile);
        removeTemporary(out);
        return false;
    }
    return true;
}

bool commitOutput(OutputFile& out, const std::string& sText) {
    const char* pFailed = nullptr;

    if (fwrite(sText.data(), 1, sText.size(), out.fpMain) != sText.size() ||
        fflush(out.fpMain) != 0) {
        pFailed = "write";
    } else if (fsync(fileno(out.fpMain)) != 0) {
        pFailed = "sync";
    } else if (out.bNameless && !nameTemporary(out)) {
        pFailed = "create";
    }
    int nSavedErrno = errno;
    if (fclose(out.fpMain) != 0 && pFailed == nullptr) {
        pFailed = "close";
        nSavedErrno = errno;
    }
    out.fpMain = nullptr;
    if (pFailed == nullptr && rename(out.sTempPath.c_str(), out.pPath) != 0) {
        pFailed = "replace";
        nSavedErrno = errno;
    }
    if (pFailed != nullptr) {
        errorLine("Error: dravelin could not %s the output file %s: %s", pFailed, out.pPath,
                  strerror(nSavedErrno));
        removeTemporary(out);
        return false;
    }
    if (!syncDirectoryOf(out.pPath)) {
        errorLine("Error: dravelin could not sync the directory of %s: %s", out.pPath,
                  strerror(errno));
        return false;
    }
    return true;
}

bool writeTableFile(char* pOutput, int32_t nSectorsPerTrack, long lNumberOfBlocks, char cOSID) {
    OutputFile out;
    std::string sTable = "# partition table of /dev/qvsd\n";
    sTable += "unit: sectors\n\n";
    sTable += formatText("/dev/qvsd1 : start=       %d, size= %ld, Id= %c, bootable\n",
                         nSectorsPerTrack, lNumberOfBlocks, cOSID);
    sTable += "/dev/qvsd2 : start=        0, size=       0, Id= 0\n";
    sTable += "/dev/qvsd3 : start=        0, size=       0, Id= 0\n";
    sTable += "/dev/qvsd4 : start=        0, size=       0, Id= 0\n\n";

    snprintf(pOutput, 32, "%s", TABLE_FILE);
    if (!openOutput(pOutput, out)) {
        return false;
    }
    if (nDebugState > 0) {
        fputs(sTable.c_str(), stdout);
        fflush(stdout);
    }
    return commitOutput(out, sTable);
}

bool writeApplyScript(char* pOutput, int32_t nSectorsPerTrack) {
    OutputFile out;
    std::string sCommand = formatText("sfdisk --force -S %d /dev/qvsd %c %s%c\n", nSectorsPerTrack,
                                      '<', TABLE_FILE, '\n');

    snprintf(pOutput, 32, "%s", SCRIPT_FILE);
    if (!openOutput(pOutput, out)) {
        return false;
    }
    if (nDebugState > 2) {
        fputs(sCommand.c_str(), stdout);
        fflush(stdout);
    }
    return commitOutput(out, formatText("#!/bin/bash %c%c", '\n', '\n') + sCommand);
}

// ---- Boot sector --------------------------------------------------------

// Little-endian, as the FAT boot sector keeps its fields.
void putField(unsigned char* pSBuffer, size_t nOffset, uint32_t nValue, size_t nBytes) {
    for (size_t i = 0; i < nBytes; ++i) {
        pSBuffer[nOffset + i] = static_cast<unsigned char>(nValue >> (8 * i));
    }
}

enum class BootImage { Read, Missing, Failed };

BootImage readBootImage(unsigned char* pSBuffer, size_t& nFileSize) {
    FILE* fpDOS = fopen(BOOT_FILE, "rb");
    if (fpDOS == nullptr) {
        // A missing image is no failure of the run: there is nothing to patch.
        BootImage eResult = errno == ENOENT ? BootImage::Missing : BootImage::Failed;
        errorLine("# dravelin: Unable to open %s", BOOT_FILE);
        return eResult;
    }
    // One byte more than fits tells an image that is too long.
    nFileSize = fread(pSBuffer, 1, BOOT_IMAGE_MAX + 1, fpDOS);
    bool bReadError = ferror(fpDOS) != 0;
    int nSavedErrno = errno;
    fclose(fpDOS);  // opened for reading only: nothing is lost on close
    if (bReadError) {
        errorLine("Error: dravelin could not read the boot sector image %s: %s", BOOT_FILE,
                  strerror(nSavedErrno));
        return BootImage::Failed;
    }
    if (nFileSize > BOOT_IMAGE_MAX) {
        errorLine("Error: dravelin the boot sector image %s is longer than %zu bytes", BOOT_FILE,
                  BOOT_IMAGE_MAX);
        return BootImage::Failed;
    }
    return BootImage::Read;
}

// Writes the patched fields in place, so that a failure leaves the rest of
// the image as it was.  Bytes past the image's end are never added.
bool writeBootFields(const unsigned char* pSBuffer, size_t nFileSize) {
    const size_t nFirst = 24;
    const size_t nEnd = nFileSize < 32 ? nFileSize : 32;

    int nDOS = open(BOOT_FILE, O_WRONLY | O_CLOEXEC);
    if (nDOS == -1) {
        errorLine("# dravelin: Unable to open %s", BOOT_FILE);
        return false;
    }
    bool bWritten = true;
    // cppcheck 2.10 takes nFileSize for the 0 it starts as in the caller,
    // not following readBootImage's reference that sets it.
    // cppcheck-suppress knownConditionTrueFalse
    if (nEnd > nFirst) {
        ssize_t nCount = pwrite(nDOS, pSBuffer + nFirst, nEnd - nFirst, nFirst);
        if (nCount >= 0 && static_cast<size_t>(nCount) != nEnd - nFirst) {
            errno = EIO;  // a short write of eight bytes within one sector
        }
        bWritten = nCount >= 0 && static_cast<size_t>(nCount) == nEnd - nFirst;
    }
    bWritten = bWritten && fsync(nDOS) == 0;
    int nSavedErrno = errno;
    if (close(nDOS) != 0 && bWritten) {
        bWritten = false;
        nSavedErrno = errno;
    }
    if (!bWritten) {
        errorLine("Error: dravelin could not write the boot sector image %s: %s", BOOT_FILE,
                  strerror(nSavedErrno));
    }
    return bWritten;
}

}  // namespace

// Returns false when the image was found but could not be patched.
bool putDosSectorValues(int32_t nSectorsPerTrack) {
    unsigned char pSBuffer[BOOT_IMAGE_MAX + 1] = {};
    size_t nFileSize = 0;

    if (nDebugState > 2) {
        printf("# dravelin: putDosSectorValues\n");
    }
    BootImage eImage = readBootImage(pSBuffer, nFileSize);
    if (eImage != BootImage::Read) {
        return eImage == BootImage::Missing;
    }
    if (nDebugState > 4) {
        printf("##   DOS: _%d_%d_\n", pSBuffer[24], pSBuffer[28]);
        fflush(stdout);
    }
    const auto nSectors = static_cast<uint32_t>(nSectorsPerTrack);
    putField(pSBuffer, 24, nSectors, 2);
    putField(pSBuffer, 26, bIsATA ? 255 : ucSurfaces, 2);
    putField(pSBuffer, 28, nSectors, 4);
    if (nDebugState > 3) {
        printf("##   SPT:_%d_    HDS:_%d_    HID:_%d_\n", pSBuffer[24], pSBuffer[26], pSBuffer[28]);
        fflush(stdout);
    }
    return writeBootFields(pSBuffer, nFileSize);
}

namespace {

// Standard output is checked last, as any careful tool does before it exits.
int finishRun(bool bFailed) {
    if (nDebugState > 2) {
        printf(bFailed ? "###     return Exit Failure     ###\n"
                       : "###     return Exit Success     ###\n");
    }
    bool bWriteError = ferror(stdout) != 0;
    errno = 0;
    if (fflush(stdout) != 0 || bWriteError) {
        if (errno != 0) {
            errorLine("Error: dravelin could not write to standard output: %s", strerror(errno));
        } else {
            errorLine("Error: dravelin could not write to standard output");
        }
        return 1;
    }
    return bFailed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    char pSizeIn[32] = "/root/tovrel/bootpartition.xml";
    char pOutput[32] = "/root/tovrel/dosboot.sfdisk";
    char tempLine[LINE_LENGTH + 2] = {};
    char tempLine2[LINE_LENGTH] = {};
    char cOSID = '6';
    char pID[LINE_LNGTH2 + 2] = {};
    int32_t nBootType = 0;
    int32_t nSectorsPerTrack = 32;
    int32_t nPartitionSizeMB = 10;
    long lNumberOfBlocks = DEFAULT_BLOCKS;
    // The reader is held until the process ends and never destroyed: its
    // destructor would report a close.  It lives in static storage, so that
    // leak checkers do not take it for lost memory.
    alignas(DataFind) static unsigned char readerStorage[sizeof(DataFind)];
    DataFind* DFsize = nullptr;
    hd_geometry hdparams = {};
    bool bFailed = false;

    if (!keepStandardStreamsOpen()) {
        return 1;
    }

    readCommandLine(argc, argv, cOSID);

    nBootType = getPrimaryBootType();
    (void)nBootType;  // kept for the diagnostic lines only

    readDiskGeometry(hdparams, nSectorsPerTrack);

    snprintf(pID, sizeof pID, "%s", "<megabytesize>");
    pID[6] = '\0';  // the key is "<megab": any line holding it matches
    DFsize = new (readerStorage) DataFind(pSizeIn, pID, tempLine);
    readPartitionSize(*DFsize, tempLine, tempLine2, hdparams, nSectorsPerTrack, nPartitionSizeMB,
                      lNumberOfBlocks);

    if (!writeTableFile(pOutput, nSectorsPerTrack, lNumberOfBlocks, cOSID)) {
        bFailed = true;
    }
    if (!writeApplyScript(pOutput, nSectorsPerTrack)) {
        bFailed = true;
    }

    if (nSectorsPerTrack >= MIN_PATCH_SECTORS && nSectorsPerTrack <= MAX_PATCH_SECTORS &&
        !putDosSectorValues(nSectorsPerTrack)) {
        bFailed = true;
    }

    return finishRun(bFailed);
}
