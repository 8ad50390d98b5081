// dravelin: prepares one bootable DOS primary partition on /dev/qvsd.
//
// It asks the kernel for the disk's geometry, reads the wanted size from the
// settings file, rounds it up to whole cylinders, writes the partition table
// in sfdisk's input format with a bash script that applies it, and patches
// the geometry fields of the DOS boot sector image.  It never writes the disk.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "DataFind.h"
#include "fileutils.h"

const int LINE_LENGTH = 126;
const int LINE_LNGTH2 = 46;

// The size of the run's path buffers, pSizeIn and pOutput.
const size_t PATH_BUFFER = 32;

const char* const DEVICE_FILE = "/dev/qvsd";
const char* const OUTPUT_DIRECTORY = "/root/tovrel";
const char* const SETTINGS_FILE = "/root/tovrel/bootpartition.xml";
const char* const TABLE_FILE = "/root/tovrel/dosboot.sfdisk";
const char* const SCRIPT_FILE = "/root/tovrel/sfdisk.sh";
const char* const BOOT_FILE = "/root/tovrel/dosboot.b";

// A new output is never writable by others: root runs the script.
const mode_t NEW_FILE_MODE = 0644;

// Sectors per track for which the boot sector is patched.
const int32_t MIN_PATCH_SECTORS = 16;
const int32_t MAX_PATCH_SECTORS = 128;

// The boot sector's geometry fields, little-endian: sectors per track and
// heads of 16 bits, hidden sectors of 32, ending at byte 32.
const size_t BOOT_SECTORS_OFFSET = 24;
const size_t BOOT_HEADS_OFFSET = 26;
const size_t BOOT_HIDDEN_OFFSET = 28;
const size_t BOOT_FIELDS_END = 32;
// The largest boot sector image the patch takes.
const size_t BOOT_IMAGE_MAX = 530;

const long DEFAULT_BLOCKS = 4292902;
const int64_t FALLBACK_BLOCKS = 204800;  // 100 MB, for a geometry that cannot be trusted
const int64_t SECTORS_PER_MB = 2048;
const int64_t SECTOR_BYTES = 512;

// The run state shared by the stages.
int32_t nDebugState = 0;
uint8_t ucSurfaces = 0;
bool bIsATA = false;
static int fd = -1;
// The settings reader is held until the process ends and never destroyed:
// its destructor would report a close.  "used" keeps the pointer stored,
// where leak checkers see the reader held.
__attribute__((used)) static DataFind* DFsize = nullptr;
// The reason standard output first failed, reported by the closing line.
static int nOutputError = 0;

// Outside this file only the run's named entry points are seen (the usage
// text, the controller kind, the size rule and the boot sector patch, which
// the fuzzer calls).  Every other function is a piece of one stage, static,
// and declared here in the order the run reaches it.
static bool prepareStandardStreams();
static void readDebugLevel(int argc, char** argv);
static bool isTypeOption(const char* pArg);
static bool isAcceptedType(char cType);
static bool isTypeArgument(const char* pArg);
static void readCommandLine(int argc, char** argv, char& cOSID);
static int open_crom();
static bool readDiskGeometry(hd_geometry& hdparams, int32_t& nSectorsPerTrack,
                             int64_t& lDiskSectors);
static int32_t diskCylinders(const hd_geometry& hdparams, int64_t lDiskSectors);
static bool isWholeNumber(const char* pText);
static bool valueRunsToLineEnd(const char* tempLine);
static std::string shownText(const char* pText);
static bool readPartitionSize(DataFind& reader, const char* tempLine, char* tempLine2,
                              const hd_geometry& hdparams, int32_t nSectorsPerTrack,
                              int64_t lDiskSectors, int32_t& nPartitionSizeMB,
                              long& lNumberOfBlocks);
static bool partitionFits(int32_t nSectorsPerTrack, long lNumberOfBlocks, int64_t lDiskSectors);
static std::string tableText(int32_t nSectorsPerTrack, long lNumberOfBlocks, char cOSID);
static std::string applyCommand(int32_t nSectorsPerTrack);
static bool checkOutputDirectories();
static bool writeOutput(const char* pPath, const std::string& sText, const std::string& sShown);
static bool reportOutputFailure(const AtomicFile& out, const char* pPath);
static bool writeTableFile(char (&pOutput)[PATH_BUFFER], int32_t nSectorsPerTrack,
                           long lNumberOfBlocks, char cOSID);
static bool writeApplyScript(char (&pOutput)[PATH_BUFFER], int32_t nSectorsPerTrack);
enum class BootImage { Read, Missing, Failed };
static BootImage readBootImage(unsigned char (&pSBuffer)[BOOT_IMAGE_MAX + 1], size_t& nFileSize,
                               int& nDOS);
static void putField(unsigned char* pSBuffer, size_t nOffset, uint32_t nValue, size_t nBytes);
static bool writeBootFields(int nDOS, const unsigned char* pSBuffer);
static int finishRun(bool bFailed);
static void flushOutput();
__attribute__((format(printf, 1, 2))) static void errorLine(const char* pFormat, ...);

// ---- Standard streams ---------------------------------------------------

// A closed standard descriptor would be handed to the next open, and a
// message meant for the terminal would land on the disk or in an output
// file.  A reader of standard output that goes away, or a file size limit,
// must not kill the run halfway through its outputs: the failed write is
// reported instead.
static bool prepareStandardStreams() {
    for (int nStream = 0; nStream <= 2; ++nStream) {
        if (fcntl(nStream, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is the closed stream's.
        if (open("/dev/null", O_RDWR) == -1) {
            errorLine("Error: dravelin could not open /dev/null for a closed standard stream: %s",
                      strerror(errno));
            return false;
        }
    }
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        errorLine("Error: dravelin could not ignore SIGPIPE and SIGXFSZ: %s", strerror(errno));
        return false;
    }
    return true;
}

static void flushOutput() {
    if (fflush(stdout) != 0 && nOutputError == 0) {
        nOutputError = errno;
    }
}

// Variadic like printf: the compiler checks the format of every call.
// NOLINTNEXTLINE(cert-dcl50-cpp)
static void errorLine(const char* pFormat, ...) {
    va_list args;
    char pLine[1024];

    va_start(args, pFormat);
    int nLength = vsnprintf(pLine, sizeof pLine, pFormat, args);
    va_end(args);
    if (nLength < 0) {
        return;
    }
    size_t nUsed = std::min(static_cast<size_t>(nLength), sizeof pLine - 1);
    // Both streams keep program order when they share one pipe.
    flushOutput();
    fwrite(pLine, 1, nUsed, stderr);
    fputc('\n', stderr);
    fflush(stderr);
}

// ---- Command line -------------------------------------------------------

static void readDebugLevel(int argc, char** argv) {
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
static bool isTypeOption(const char* pArg) {
    return pArg[0] != '\0' && pArg[1] == 'o';
}

// sfdisk reads a hexadecimal digit as a type code, and L, S and X as the
// Linux, swap and Linux extended types; any other character would give an
// empty entry or a refused table.  The empty argument is replaced later.
static bool isAcceptedType(char cType) {
    return cType == '\0' || (cType >= '0' && cType <= '9') || (cType >= 'a' && cType <= 'f') ||
           (cType >= 'A' && cType <= 'F') || cType == 'L' || cType == 'S' || cType == 'X';
}

// A type is one character: of "0c" or "83" only the first would reach the
// table, another type than the one meant.  The empty argument counts.
static bool isTypeArgument(const char* pArg) {
    return isAcceptedType(pArg[0]) && (pArg[0] == '\0' || pArg[1] == '\0');
}

static void readCommandLine(int argc, char** argv, char& cOSID) {
    readDebugLevel(argc, argv);
    if (nDebugState > 0) {
        printf("#!/bin/bash %c%c", '\n', '\n');
        flushOutput();
    }
    if (nDebugState > 4) {
        printf("### DEBUG MODE:   %d  ###\n", nDebugState);
    }

    if (argc == 3 && isTypeOption(argv[1]) && isTypeArgument(argv[2])) {
        cOSID = argv[2][0];
    } else if (argc == 4 && isTypeOption(argv[2]) && isTypeArgument(argv[3])) {
        cOSID = argv[3][0];
        if (nDebugState > 14) {
            printf("#  .. cOSID = %c  \n", cOSID);
            flushOutput();
        }
    }
    if (cOSID == '\0') {
        cOSID = '6';
        if (nDebugState > 14) {
            printf("#  ... cOSID = %c  \n", cOSID);
            flushOutput();
        }
    }
    if (nDebugState > 2) {
        printf("#  .... cOSID = %c  \n", cOSID);
        flushOutput();
    }
}

// The usage text; the run itself never prints it.  The build gives the
// project's version.
void syntaxMessage() {
    printf("dravelin version " DRAVELIN_VERSION " \n");
    printf(" used to fdisk /dev/qvsd and create /dev/qvsd1 a Dos partiton \n");
    printf("\t\tdravelin -o 6        \n");
}

// ---- Controller kind ----------------------------------------------------

int32_t getPrimaryBootType() {
    int32_t nBootType = 0;

    if (nDebugState > 14) {
        printf("#    getPrimaryBootType \n");
        flushOutput();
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
            flushOutput();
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
        flushOutput();
    }
    return nBootType;
}

// ---- Disk geometry ------------------------------------------------------

static int open_crom() {
    fd = open(DEVICE_FILE, O_RDWR | O_CLOEXEC);
    return fd == -1 ? -1 : 0;
}

// Returns false when the device is there but cannot be opened: a missing
// node is the one quiet case.  lDiskSectors is the device's size, or -1
// when the device does not tell it.
static bool readDiskGeometry(hd_geometry& hdparams, int32_t& nSectorsPerTrack,
                             int64_t& lDiskSectors) {
    if (fd == -1 && open_crom() == -1) {
        const int nOpenError = errno;
        printf("Open of /dev/qvsd failed \n");
        if (nOpenError == ENOENT) {
            return true;
        }
        errorLine("Error: dravelin could not open %s: %s", DEVICE_FILE, strerror(nOpenError));
        return false;
    }
    hdparams = hd_geometry{};
    // The kernel refuses the request for a node that is not a disk; the
    // record then stays zero and so does every value taken from it.
    if (ioctl(fd, HDIO_GETGEO, &hdparams) == -1) {
        hdparams = hd_geometry{};
    }
    uint64_t nBytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &nBytes) == 0) {
        lDiskSectors = static_cast<int64_t>(nBytes / SECTOR_BYTES);
    }
    if (nDebugState > 14) {
        const std::string sDashes(54, '-');
        printf("%s\n", sDashes.c_str());
        printf("##      Heads_%d_ Sectors_%d_ Cylinders_%d_ Start_%lu_\n", hdparams.heads,
               hdparams.sectors, hdparams.cylinders, hdparams.start);
        printf("%s\n", sDashes.c_str());
        flushOutput();
    }
    nSectorsPerTrack = hdparams.sectors;
    ucSurfaces = hdparams.heads;
    return true;
}

// Drivers without a geometry of their own (NVMe, virtio, mmc) make one up
// and keep its cylinder count in 16 bits, which wraps on the usual disk
// sizes: a 64 GiB disk reports 0 cylinders.  The device's size tells the
// true count.
static int32_t diskCylinders(const hd_geometry& hdparams, int64_t lDiskSectors) {
    const int64_t lTrackSectors = static_cast<int64_t>(hdparams.heads) * hdparams.sectors;
    if (lDiskSectors < 0 || lTrackSectors == 0) {
        return hdparams.cylinders;
    }
    return static_cast<int32_t>(std::min<int64_t>(lDiskSectors / lTrackSectors, INT32_MAX));
}

// ---- Partition size -----------------------------------------------------

// The partition size in sectors: the wanted megabytes rounded up to whole
// cylinders.  A cylinder is counted with one head more than the disk
// reports.  64 bits on every target, so that the caller's range check sees
// the true size.
int64_t CylinderBoundry(int32_t nHeads, int32_t nSectorsPerTrack, int32_t nCylinders,
                        int32_t nPartitionMegaByteSize) {
    const int64_t lHeads = static_cast<int64_t>(nHeads) + 1;
    if (lHeads <= 0 || nSectorsPerTrack < 16 || nCylinders < 100) {
        return FALLBACK_BLOCKS;
    }
    const int64_t lTempCylinder = nSectorsPerTrack * lHeads;
    int64_t lBlocks = static_cast<int64_t>(nPartitionMegaByteSize) * SECTORS_PER_MB;
    if (lBlocks % lTempCylinder != 0) {
        lBlocks = (lBlocks / lTempCylinder + 1) * lTempCylinder;
    }
    return lBlocks;
}

// A hand-edited size such as "2000 " or "2000MB" would be read as some
// other number entirely.
static bool isWholeNumber(const char* pText) {
    if (*pText == '\0') {
        return false;
    }
    for (const char* p = pText; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// Whether the value taken from the line runs on to the line's end: it
// starts after the line's first '<' and ends at the next one.
static bool valueRunsToLineEnd(const char* tempLine) {
    const char* pTag = strchr(tempLine, '<');
    return pTag != nullptr && strchr(pTag + 1, '<') == nullptr;
}

// The text as written, with bytes that a terminal would act on escaped.
static std::string shownText(const char* pText) {
    std::string sShown;
    for (const char* p = pText; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char pEscape[8];
            snprintf(pEscape, sizeof pEscape, "\\x%02x", c);
            sShown += pEscape;
        } else {
            sShown += static_cast<char>(c);
        }
    }
    return sShown;
}

// Returns false when the settings file could not be read: the default size
// then stands for a size that may well be in the file.
static bool readPartitionSize(DataFind& reader, const char* tempLine, char* tempLine2,
                              const hd_geometry& hdparams, int32_t nSectorsPerTrack,
                              int64_t lDiskSectors, int32_t& nPartitionSizeMB,
                              long& lNumberOfBlocks) {
    if (!reader.getTagValue(tempLine, tempLine2)) {
        errorLine("Error: dravelin could not find data in file %s", SETTINGS_FILE);
        return !reader.readFailed();
    }
    if (nDebugState > 14) {
        printf("# The value parsed is %s.\n", tempLine2);
    }
    nPartitionSizeMB = reader.getDecimalValue(tempLine2);
    if (nDebugState > 3) {
        printf("#    The interger value is %d.\n", nPartitionSizeMB);
        flushOutput();
    }
    // The reader takes a long line in pieces: "2000" across a piece's end
    // would be read as "20".
    if (reader.lineWasCut() && valueRunsToLineEnd(tempLine)) {
        errorLine(
            "Error: dravelin the partition size \"%s\" in %s is cut off: its line is "
            "longer than 79 characters",
            shownText(tempLine2).c_str(), SETTINGS_FILE);
        return !reader.readFailed();
    }
    if (!isWholeNumber(tempLine2)) {
        errorLine("Error: dravelin the partition size \"%s\" in %s is not a whole number",
                  shownText(tempLine2).c_str(), SETTINGS_FILE);
        return true;
    }
    int64_t lBlocks = 0;
    if (nPartitionSizeMB > 0) {
        lBlocks = CylinderBoundry(hdparams.heads, nSectorsPerTrack,
                                  diskCylinders(hdparams, lDiskSectors), nPartitionSizeMB);
    }
    // sfdisk and the table take 32-bit sector counts.
    if (lBlocks <= 0 || lBlocks > INT32_MAX) {
        errorLine("Error: dravelin the partition size %s MB in %s is out of range",
                  shownText(tempLine2).c_str(), SETTINGS_FILE);
        return true;
    }
    lNumberOfBlocks = static_cast<long>(lBlocks);
    if (nDebugState > 3) {
        printf("#    The number of blocks is %ld.\n", lNumberOfBlocks);
        flushOutput();
    }
    return true;
}

// The old sfdisk that the script calls writes a table that runs past the
// disk's end when it is forced to.
static bool partitionFits(int32_t nSectorsPerTrack, long lNumberOfBlocks, int64_t lDiskSectors) {
    const int64_t lEnd = static_cast<int64_t>(nSectorsPerTrack) + lNumberOfBlocks;
    if (lDiskSectors < 0 || lEnd <= lDiskSectors) {
        return true;
    }
    errorLine(
        "Error: dravelin the partition of %ld sectors from sector %d does not fit on %s "
        "of %" PRId64 " sectors",
        lNumberOfBlocks, nSectorsPerTrack, DEVICE_FILE, lDiskSectors);
    return false;
}

// ---- Partition table and apply script -----------------------------------

static std::string tableText(int32_t nSectorsPerTrack, long lNumberOfBlocks, char cOSID) {
    return std::string("# partition table of /dev/qvsd\n") + "unit: sectors\n\n" +
           "/dev/qvsd1 : start=       " + std::to_string(nSectorsPerTrack) +
           ", size= " + std::to_string(lNumberOfBlocks) + ", Id= " + cOSID + ", bootable\n" +
           "/dev/qvsd2 : start=        0, size=       0, Id= 0\n" +
           "/dev/qvsd3 : start=        0, size=       0, Id= 0\n" +
           "/dev/qvsd4 : start=        0, size=       0, Id= 0\n\n";
}

static std::string applyCommand(int32_t nSectorsPerTrack) {
    return "sfdisk --force -S " + std::to_string(nSectorsPerTrack) + " /dev/qvsd < " + TABLE_FILE +
           "\n\n";
}

// Root writes only where root alone decides: a directory that another user
// can change could hold a link that turns an output into any file at all.
// Nothing is written when one output could go wrong.
static bool checkOutputDirectories() {
    for (const char* pPath : {TABLE_FILE, SCRIPT_FILE, BOOT_FILE}) {
        UntrustedDirectory why;
        if (isSafeToWrite(pPath, why)) {
            continue;
        }
        if (why.bLinks) {
            errorLine("Error: dravelin could not follow the links of %s: %s", pPath,
                      strerror(why.nError));
        } else if (why.nError != 0) {
            errorLine("Error: dravelin could not check the directory %s: %s", why.sPath.c_str(),
                      strerror(why.nError));
        } else {
            errorLine(
                "Error: dravelin the directory %s is not safe to write in: owner %u, "
                "group %u, mode %04o%s",
                why.sPath.c_str(), static_cast<unsigned>(why.owner),
                static_cast<unsigned>(why.group), static_cast<unsigned>(why.mode),
                why.bAcl ? ", an ACL that lets others write" : "");
        }
        return false;
    }
    return true;
}

// Writes one output whole.  Its copy (sShown, when not empty) goes to
// standard output once the file is known to be writable.
static bool writeOutput(const char* pPath, const std::string& sText, const std::string& sShown) {
    AtomicFile out(pPath);
    if (!out.open(NEW_FILE_MODE)) {
        return reportOutputFailure(out, pPath);
    }
    if (!sShown.empty()) {
        fwrite(sShown.data(), 1, sShown.size(), stdout);
        flushOutput();
    }
    if (!out.commit(sText)) {
        return reportOutputFailure(out, pPath);
    }
    return true;
}

static bool reportOutputFailure(const AtomicFile& out, const char* pPath) {
    // The verb of each step, in the order of AtomicFile::Step.
    static const char* const kVerbs[] = {"open", "open",  "open",    "write",
                                         "sync", "close", "replace", "sync"};
    const AtomicFile::Step eStep = out.failedStep();
    const char* pReason = strerror(out.errorNumber());
    if (eStep == AtomicFile::Step::None || eStep == AtomicFile::Step::Open) {
        errorLine("Error: dravelin could not open the output file %s", pPath);
    } else if (eStep == AtomicFile::Step::SyncDirectory) {
        errorLine("Error: dravelin could not sync the directory of %s: %s", pPath, pReason);
    } else {
        errorLine("Error: dravelin could not %s the output file %s: %s",
                  kVerbs[static_cast<size_t>(eStep)], pPath, pReason);
    }
    return false;
}

// pOutput holds the table's path from the start of the run.
static bool writeTableFile(char (&pOutput)[PATH_BUFFER], int32_t nSectorsPerTrack,
                           long lNumberOfBlocks, char cOSID) {
    const std::string sTable = tableText(nSectorsPerTrack, lNumberOfBlocks, cOSID);
    return writeOutput(pOutput, sTable, nDebugState > 0 ? sTable : std::string());
}

static bool writeApplyScript(char (&pOutput)[PATH_BUFFER], int32_t nSectorsPerTrack) {
    snprintf(pOutput, sizeof pOutput, "%s", SCRIPT_FILE);
    const std::string sCommand = applyCommand(nSectorsPerTrack);
    return writeOutput(pOutput, "#!/bin/bash \n\n" + sCommand,
                       nDebugState > 2 ? sCommand : std::string());
}

// ---- Boot sector --------------------------------------------------------

// Reads the image through the descriptor that later writes it, so that the
// image patched is the image checked here.
static BootImage readBootImage(unsigned char (&pSBuffer)[BOOT_IMAGE_MAX + 1], size_t& nFileSize,
                               int& nDOS) {
    nDOS = openRegularFile(BOOT_FILE, O_RDWR);
    if (nDOS == -1) {
        // A missing image is no failure of the run: there is nothing to patch.
        BootImage eResult = errno == ENOENT ? BootImage::Missing : BootImage::Failed;
        errorLine("# dravelin: Unable to open %s", BOOT_FILE);
        return eResult;
    }
    // One byte more than fits tells an image that is too long.
    BootImage eResult = BootImage::Failed;
    bool bReadError = false;
    nFileSize = 0;
    while (nFileSize < sizeof pSBuffer) {
        ssize_t nCount = read(nDOS, pSBuffer + nFileSize, sizeof pSBuffer - nFileSize);
        if (nCount < 0 && errno == EINTR) {
            continue;
        }
        if (nCount <= 0) {
            bReadError = nCount < 0;
            break;
        }
        nFileSize += static_cast<size_t>(nCount);
    }
    if (bReadError) {
        errorLine("Error: dravelin could not read the boot sector image %s: %s", BOOT_FILE,
                  strerror(errno));
    } else if (nFileSize > BOOT_IMAGE_MAX) {
        errorLine("Error: dravelin the boot sector image %s is longer than %zu bytes", BOOT_FILE,
                  BOOT_IMAGE_MAX);
    } else if (nFileSize < BOOT_FIELDS_END) {
        errorLine("Error: dravelin the boot sector image %s is shorter than %zu bytes", BOOT_FILE,
                  BOOT_FIELDS_END);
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
static void putField(unsigned char* pSBuffer, size_t nOffset, uint32_t nValue, size_t nBytes) {
    for (size_t i = 0; i < nBytes; ++i) {
        pSBuffer[nOffset + i] = static_cast<unsigned char>(nValue >> (8 * i));
    }
}

// Writes the three fields in place, so that a failure leaves the rest of
// the image as it was.
static bool writeBootFields(int nDOS, const unsigned char* pSBuffer) {
    const size_t nLength = BOOT_FIELDS_END - BOOT_SECTORS_OFFSET;
    ssize_t nCount = pwrite(nDOS, pSBuffer + BOOT_SECTORS_OFFSET, nLength,
                            static_cast<off_t>(BOOT_SECTORS_OFFSET));
    if (nCount >= 0 && static_cast<size_t>(nCount) != nLength) {
        errno = EIO;  // a short write of eight bytes within one sector
    }
    bool bWritten = nCount >= 0 && static_cast<size_t>(nCount) == nLength && fsync(nDOS) == 0;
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

// Returns false when the image was found but could not be patched.
bool putDosSectorValues(int32_t nSectorsPerTrack) {
    unsigned char pSBuffer[BOOT_IMAGE_MAX + 1] = {};
    size_t nFileSize = 0;
    int nDOS = -1;

    if (nDebugState > 2) {
        printf("# dravelin: putDosSectorValues\n");
    }
    BootImage eImage = readBootImage(pSBuffer, nFileSize, nDOS);
    if (eImage != BootImage::Read) {
        return eImage == BootImage::Missing;
    }
    if (nDebugState > 4) {
        printf("##   DOS: _%d_%d_\n", pSBuffer[BOOT_SECTORS_OFFSET], pSBuffer[BOOT_HIDDEN_OFFSET]);
        flushOutput();
    }
    const auto nSectors = static_cast<uint32_t>(nSectorsPerTrack);
    putField(pSBuffer, BOOT_SECTORS_OFFSET, nSectors, 2);
    putField(pSBuffer, BOOT_HEADS_OFFSET, bIsATA ? 255 : ucSurfaces, 2);
    putField(pSBuffer, BOOT_HIDDEN_OFFSET, nSectors, 4);
    if (nDebugState > 3) {
        printf("##   SPT:_%d_    HDS:_%d_    HID:_%d_\n", pSBuffer[BOOT_SECTORS_OFFSET],
               pSBuffer[BOOT_HEADS_OFFSET], pSBuffer[BOOT_HIDDEN_OFFSET]);
        flushOutput();
    }
    return writeBootFields(nDOS, pSBuffer);
}

// ---- Closing line -------------------------------------------------------

// Standard output is checked last, as any careful tool does before it exits.
static int finishRun(bool bFailed) {
    // Diagnostics and error lines already lost fail the run, and the
    // closing line says so.
    flushOutput();
    if (ferror(stdout) != 0 || ferror(stderr) != 0 || std::cerr.fail()) {
        bFailed = true;
    }
    if (nDebugState > 2) {
        printf(bFailed ? "###     return Exit Failure     ###\n"
                       : "###     return Exit Success     ###\n");
    }
    flushOutput();
    if (ferror(stdout) != 0) {
        if (nOutputError != 0) {
            errorLine("Error: dravelin could not write to standard output: %s",
                      strerror(nOutputError));
        } else {
            errorLine("Error: dravelin could not write to standard output");
        }
        return 1;
    }
    return bFailed ? 1 : 0;
}

int main(int argc, char** argv) {
    char pSizeIn[PATH_BUFFER] = "/root/tovrel/bootpartition.xml";
    char pOutput[PATH_BUFFER] = "/root/tovrel/dosboot.sfdisk";
    char tempLine[LINE_LENGTH + 2] = {};
    char tempLine2[LINE_LENGTH] = {};
    char cOSID = '6';
    char pID[LINE_LNGTH2 + 2] = {};
    int32_t nBootType = 0;
    int32_t nSectorsPerTrack = 32;
    int32_t nPartitionSizeMB = 10;
    long lNumberOfBlocks = DEFAULT_BLOCKS;
    hd_geometry hdparams = {};
    int64_t lDiskSectors = -1;
    bool bFailed = false;

    if (!prepareStandardStreams()) {
        return 1;
    }

    readCommandLine(argc, argv, cOSID);

    nBootType = getPrimaryBootType();
    (void)nBootType;  // kept for the diagnostic lines only

    if (!readDiskGeometry(hdparams, nSectorsPerTrack, lDiskSectors)) {
        bFailed = true;
    }

    snprintf(pID, sizeof pID, "%s", "<megabytesize>");
    pID[6] = '\0';  // the key is "<megab": any line holding it matches
    DFsize = new DataFind(pSizeIn, pID, tempLine);
    if (!readPartitionSize(*DFsize, tempLine, tempLine2, hdparams, nSectorsPerTrack, lDiskSectors,
                           nPartitionSizeMB, lNumberOfBlocks)) {
        bFailed = true;
    }
    // Nothing is written for a partition that the disk cannot hold.
    if (!partitionFits(nSectorsPerTrack, lNumberOfBlocks, lDiskSectors)) {
        return finishRun(true);
    }

    // The three outputs always come from one run: another run waits here
    // until this one has ended.
    const DirectoryLock outputLock(OUTPUT_DIRECTORY);

    if (!checkOutputDirectories()) {
        return finishRun(true);
    }

    if (!writeTableFile(pOutput, nSectorsPerTrack, lNumberOfBlocks, cOSID)) {
        bFailed = true;
    }
    if (!writeApplyScript(pOutput, nSectorsPerTrack)) {
        bFailed = true;
    }

    // Only a geometry that the disk reported goes into the boot sector.
    if (fd != -1 && nSectorsPerTrack >= MIN_PATCH_SECTORS &&
        nSectorsPerTrack <= MAX_PATCH_SECTORS && !putDosSectorValues(nSectorsPerTrack)) {
        bFailed = true;
    }

    return finishRun(bFailed);
}
