// dravelin: prepares one bootable DOS primary partition on /dev/qvsd.
//
// It asks the kernel for the disk's geometry, reads the wanted size from the
// settings file, rounds it up to whole cylinders, writes the partition table
// in sfdisk's input format with a bash script that applies it, and patches
// the geometry fields of the DOS boot sector image.  It never writes the disk.
//
// This file holds the stages of the run, in the order main calls them; the
// rules they apply and the files they touch live in the modules below.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DataFind.h"
#include "boot_sector.h"
#include "fileutils.h"
#include "planning.h"
#include "run_state.h"
#include "streams.h"

const int LINE_LENGTH = 126;
const int LINE_LNGTH2 = 46;

// The size of the run's path buffers, pSizeIn and pOutput.
const size_t PATH_BUFFER = 32;

// A new output is never writable by others: root runs the script.
const mode_t NEW_FILE_MODE = 0644;

// The open target device, -1 while none is open.
static int fd = -1;
// The settings reader is held until the process ends and never destroyed:
// its destructor would report a close.  "used" keeps the pointer stored,
// where leak checkers see the reader held.
__attribute__((used)) static DataFind* DFsize = nullptr;

// ---- Command line -------------------------------------------------------

static void readDebugLevel(int argc, char** argv) {
    if (argc >= 2 && strncmp(argv[1], "-deb", 4) == 0) {
        nDebugState = levelFromCharacter(argv[1][4]);
    }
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

// The usage text; the run itself never prints it.
void syntaxMessage() {
    fputs(usageText().c_str(), stdout);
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

// What the geometry stage found.
enum class DiskAnswer {
    Missing,     // no node: the defaults stand, quietly
    Unopenable,  // a node that cannot be opened: the defaults stand, the run fails
    Answered,    // the device is open and the plan is made from what it told
    Refused,     // no plan made for this device could work: nothing is written
};

// Refuses a device on which no plan of 512-byte sectors from sector 0 of a
// whole disk could work; each line ends by saying what to do.
static bool isPlannableDisk(const hd_geometry& hdparams, int64_t lDiskSectors, int nSizeError,
                            int nSectorSize) {
    if (hdparams.sectors == 0 && lDiskSectors < 0) {
        errorLine(
            "Error: dravelin %s is not a disk: it tells neither a geometry nor a size (%s): "
            "give the node of the whole target disk",
            DEVICE_FILE, strerror(nSizeError));
        return false;
    }
    // sfdisk reads "unit: sectors" in the device's own logical sectors.
    if (nSectorSize != SECTOR_BYTES) {
        errorLine(
            "Error: dravelin %s has logical sectors of %d bytes, and the table and the boot "
            "sector count sectors of 512 bytes: give a disk with 512-byte logical sectors",
            DEVICE_FILE, nSectorSize);
        return false;
    }
    // A table inside a partition is one that no BIOS reads.
    if (hdparams.start != 0) {
        errorLine(
            "Error: dravelin %s is a partition (it starts at sector %lu): give the whole disk",
            DEVICE_FILE, hdparams.start);
        return false;
    }
    return true;
}

// lDiskSectors is the device's size in 512-byte sectors, or -1 when the
// device does not tell it.  hdparams keeps the geometry the plan is made
// with: the kernel's, or the one assumed for a disk that reports none.
static DiskAnswer readDiskGeometry(hd_geometry& hdparams, int32_t& nSectorsPerTrack,
                                   int64_t& lDiskSectors) {
    if (fd == -1 && open_crom() == -1) {
        const int nOpenError = errno;
        printf("Open of /dev/qvsd failed \n");
        if (nOpenError == ENOENT) {
            return DiskAnswer::Missing;
        }
        errorLine("Error: dravelin could not open %s: %s", DEVICE_FILE, strerror(nOpenError));
        return DiskAnswer::Unopenable;
    }
    // Drivers without a geometry of their own (loop, zram, nbd) refuse the
    // request; the record then stays zero, as device-mapper answers it.
    if (ioctl(fd, HDIO_GETGEO, &hdparams) == -1) {
        hdparams = hd_geometry{};
    }
    uint64_t nBytes = 0;
    int nSizeError = 0;
    if (ioctl(fd, BLKGETSIZE64, &nBytes) == 0) {
        lDiskSectors = static_cast<int64_t>(nBytes / SECTOR_BYTES);
    } else {
        nSizeError = errno;
    }
    // A device that does not tell its sector size has the usual one.
    int nSectorSize = 0;
    if (ioctl(fd, BLKSSZGET, &nSectorSize) == -1) {
        nSectorSize = SECTOR_BYTES;
    }
    if (nDebugState > 14) {
        const std::string sDashes(54, '-');
        printf("%s\n", sDashes.c_str());
        printf("##      Heads_%d_ Sectors_%d_ Cylinders_%d_ Start_%lu_\n", hdparams.heads,
               hdparams.sectors, hdparams.cylinders, hdparams.start);
        printf("%s\n", sDashes.c_str());
        flushOutput();
    }
    if (!isPlannableDisk(hdparams, lDiskSectors, nSizeError, nSectorSize)) {
        return DiskAnswer::Refused;
    }
    if (hdparams.sectors == 0) {
        hdparams = assumedGeometry();
        if (nDebugState > 2) {
            printf(
                "# dravelin: %s reports no geometry: %d heads and %d sectors per track are "
                "assumed\n",
                DEVICE_FILE, hdparams.heads, hdparams.sectors);
            flushOutput();
        }
    }
    nSectorsPerTrack = hdparams.sectors;
    ucSurfaces = hdparams.heads;
    return DiskAnswer::Answered;
}

// ---- Partition size -----------------------------------------------------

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
static bool checkPartitionFits(int32_t nSectorsPerTrack, long lNumberOfBlocks,
                               int64_t lDiskSectors) {
    if (partitionFits(nSectorsPerTrack, lNumberOfBlocks, lDiskSectors)) {
        return true;
    }
    errorLine(
        "Error: dravelin the partition of %ld sectors from sector %d does not fit on %s "
        "of %" PRId64 " sectors",
        lNumberOfBlocks, nSectorsPerTrack, DEVICE_FILE, lDiskSectors);
    return false;
}

// ---- Output directories -------------------------------------------------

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

// ---- Partition table and apply script -----------------------------------

static bool reportOutputFailure(const AtomicFile& out, const char* pPath) {
    const char* pReason = strerror(out.errorNumber());
    const char* pVerb = "open";
    switch (out.failedStep()) {
        case AtomicFile::Step::None:
        case AtomicFile::Step::Open:
            errorLine("Error: dravelin could not open the output file %s", pPath);
            return false;
        case AtomicFile::Step::SyncDirectory:
            errorLine("Error: dravelin could not sync the directory of %s: %s", pPath, pReason);
            return false;
        case AtomicFile::Step::Prepare:
            pVerb = "open";
            break;
        case AtomicFile::Step::Write:
            pVerb = "write";
            break;
        case AtomicFile::Step::Sync:
            pVerb = "sync";
            break;
        case AtomicFile::Step::Close:
            pVerb = "close";
            break;
        case AtomicFile::Step::Replace:
            pVerb = "replace";
            break;
    }
    errorLine("Error: dravelin could not %s the output file %s: %s", pVerb, pPath, pReason);
    return false;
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

// pOutput holds the table's path from the start of the run.
static bool writeTableFile(char (&pOutput)[PATH_BUFFER], int32_t nSectorsPerTrack,
                           long lNumberOfBlocks, char cOSID) {
    const std::string sTable = tableText(nSectorsPerTrack, lNumberOfBlocks, cOSID);
    return writeOutput(pOutput, sTable, nDebugState > 0 ? sTable : std::string());
}

static bool writeApplyScript(char (&pOutput)[PATH_BUFFER], int32_t nSectorsPerTrack) {
    snprintf(pOutput, sizeof pOutput, "%s", SCRIPT_FILE);
    return writeOutput(pOutput, scriptText(nSectorsPerTrack),
                       nDebugState > 2 ? applyCommand(nSectorsPerTrack) : std::string());
}

// ---- Closing line -------------------------------------------------------

// The streams are checked last, as any careful tool does before it exits:
// diagnostics or error lines already lost fail the run, and the closing
// line says so.
static int finishRun(bool bFailed) {
    if (streamsFailed()) {
        bFailed = true;
    }
    if (nDebugState > 2) {
        printf(bFailed ? "###     return Exit Failure     ###\n"
                       : "###     return Exit Success     ###\n");
    }
    flushOutput();
    if (ferror(stdout) != 0) {
        if (outputError() != 0) {
            errorLine("Error: dravelin could not write to standard output: %s",
                      strerror(outputError()));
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
    // No later stage reads the kind: it shows in the stage's own lines.
    (void)nBootType;

    const DiskAnswer disk = readDiskGeometry(hdparams, nSectorsPerTrack, lDiskSectors);
    if (disk == DiskAnswer::Unopenable) {
        bFailed = true;
    }
    // Nothing is written for a device that no plan could fit.
    if (disk == DiskAnswer::Refused) {
        return finishRun(true);
    }

    snprintf(pID, sizeof pID, "%s", "<megabytesize>");
    pID[6] = '\0';  // the key is "<megab": any line holding it matches
    DFsize = new DataFind(pSizeIn, pID, tempLine);
    if (!readPartitionSize(*DFsize, tempLine, tempLine2, hdparams, nSectorsPerTrack, lDiskSectors,
                           nPartitionSizeMB, lNumberOfBlocks)) {
        bFailed = true;
    }
    // Nothing is written for a partition that the disk cannot hold.
    if (!checkPartitionFits(nSectorsPerTrack, lNumberOfBlocks, lDiskSectors)) {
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

    // Only the geometry of a disk that answered goes into the boot sector:
    // the one it reported, or the one assumed for a disk that reports none.
    if (disk == DiskAnswer::Answered && isPatchedSectorCount(nSectorsPerTrack) &&
        !putDosSectorValues(nSectorsPerTrack)) {
        bFailed = true;
    }

    return finishRun(bFailed);
}
