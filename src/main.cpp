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
#include <optional>
#include <string>

#include "DataFind.h"
#include "all_io.h"
#include "atomic_file.h"
#include "bios_geometry.h"
#include "boot_sector.h"
#include "dir_lock.h"
#include "partition_entry.h"
#include "path_chase.h"
#include "paths.h"
#include "plan_record.h"
#include "planning.h"
#include "run_state.h"
#include "streams.h"
#include "trusted_dir.h"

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
                            int nSectorSize, const PartitionEntry& partition) {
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
    // A device that may be a partition is not planned as a whole disk.
    if (!partition.sFailure.empty()) {
        errorLine(
            "Error: dravelin could not tell whether %s is a partition: %s: give the whole disk",
            DEVICE_FILE, partition.sFailure.c_str());
        return false;
    }
    // A table inside a partition is one that no BIOS reads.  A partition of
    // a device without a geometry (loop0p1, nbd0p1) has no start in it:
    // sysfs tells that one.
    if (partition.bPartition || hdparams.start != 0) {
        const uint64_t lStart = partition.bPartition ? partition.lStart : hdparams.start;
        errorLine("Error: dravelin %s is a partition (it starts at sector %" PRIu64
                  "): give the whole disk",
                  DEVICE_FILE, lStart);
        return false;
    }
    return true;
}

// The geometry the BIOS boots the disk with, which the whole plan is made
// in: the kernel's drivers make up geometries of their own.  A disk that
// tells no size keeps the kernel's.  sGeometrySource names it for the plan
// record.
static void decideBiosGeometry(hd_geometry& hdparams, int64_t lDiskSectors,
                               std::string& sGeometrySource) {
    // Only the test bed's preload library makes a disk that tells no size.
    if (lDiskSectors < 0) {
        sGeometrySource = "kernel";
        return;
    }
    std::string sSignatureFailure;
    const BiosGeometry bios =
        findBiosGeometry(fd, static_cast<uint64_t>(lDiskSectors), EDD_DIRECTORY,
                         SYSFS_BLOCK_DIRECTORY, sSignatureFailure);
    hdparams.heads = static_cast<unsigned char>(bios.nHeads);
    hdparams.sectors = static_cast<unsigned char>(bios.nSectorsPerTrack);
    sGeometrySource = bios.sSource;
    bBiosGeometry = true;
    if (!sSignatureFailure.empty()) {
        errorLine(
            "Warning: dravelin could not read the disk signature of %s: %s: the EDD entries "
            "that name one are not matched",
            DEVICE_FILE, sSignatureFailure.c_str());
    }
    if (nDebugState > 2) {
        const std::string sFrom =
            bios.sEddName.empty() ? std::string("its size") : "EDD " + bios.sEddName;
        printf(
            "# dravelin: the BIOS geometry of %s is %d heads and %d sectors per track, from %s\n",
            DEVICE_FILE, bios.nHeads, bios.nSectorsPerTrack, sFrom.c_str());
        flushOutput();
    }
    if (bios.bDiffering) {
        errorLine("Warning: dravelin BIOSes differ on the geometry of a disk of %" PRId64
                  " MB: %d heads and 63 sectors per track are assumed; on a BIOS-booted installer, "
                  "load the edd module (modprobe edd) before dravelin",
                  lDiskSectors / SECTORS_PER_MB, bios.nHeads);
    }
}

// lDiskSectors is the device's size in 512-byte sectors, or -1 when the
// device does not tell it.  hdparams keeps the geometry the plan is made
// with: the BIOS's, or the kernel's for a disk that tells no size.
static DiskAnswer readDiskGeometry(hd_geometry& hdparams, int32_t& nSectorsPerTrack,
                                   int64_t& lDiskSectors, std::string& sGeometrySource) {
    if (fd == -1 && open_crom() == -1) {
        const int nOpenError = errno;
        printf("Open of /dev/qvsd failed \n");
        // Flushed here, where a failure keeps its reason: the reader's
        // flush through std::cout, next, would lose it.
        flushOutput();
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
    const PartitionEntry partition = readPartitionEntry(fd);
    if (!isPlannableDisk(hdparams, lDiskSectors, nSizeError, nSectorSize, partition)) {
        return DiskAnswer::Refused;
    }
    decideBiosGeometry(hdparams, lDiskSectors, sGeometrySource);
    nSectorsPerTrack = hdparams.sectors;
    ucSurfaces = hdparams.heads;
    return DiskAnswer::Answered;
}

// ---- Partition size -----------------------------------------------------

// The largest size that this disk takes, for the refusals of a size that
// it does not.
static int64_t largestSize(const hd_geometry& hdparams, int32_t nSectorsPerTrack,
                           int64_t lDiskSectors) {
    return largestSizeMB(hdparams.heads, nSectorsPerTrack, diskCylinders(hdparams, lDiskSectors),
                         lDiskSectors);
}

// Returns false when the settings file could not be read, or holds a size
// that is refused: the default size then stands for a size that may well
// be in the file, and the run fails.  A file without a size is no failure.
static bool readPartitionSize(DataFind& reader, const char* tempLine, char* tempLine2,
                              const hd_geometry& hdparams, int32_t nSectorsPerTrack,
                              int64_t lDiskSectors, int32_t& nPartitionSizeMB,
                              long& lNumberOfBlocks) {
    if (!reader.getTagValue(tempLine, tempLine2)) {
        errorLine("Error: dravelin could not find data in file %s", SETTINGS_FILE);
        // A line cut by the piece read may hold its size after the cut.
        return !reader.readFailed() && !reader.lineWasCut();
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
            "longer than 79 characters; shorten the line to 79 characters at most",
            shownText(tempLine2).c_str(), SETTINGS_FILE);
        return false;
    }
    if (!isWholeNumber(tempLine2)) {
        errorLine(
            "Error: dravelin the partition size \"%s\" in %s is not a whole number: give the "
            "megabytes in digits alone",
            shownText(tempLine2).c_str(), SETTINGS_FILE);
        return false;
    }
    int64_t lBlocks = 0;
    if (nPartitionSizeMB > 0) {
        lBlocks = CylinderBoundry(hdparams.heads, nSectorsPerTrack,
                                  diskCylinders(hdparams, lDiskSectors), nPartitionSizeMB);
    }
    // sfdisk and the table take 32-bit sector counts.
    if (lBlocks <= 0 || lBlocks > INT32_MAX) {
        const int64_t lLargest = largestSize(hdparams, nSectorsPerTrack, lDiskSectors);
        const std::string sShown = shownText(tempLine2);
        if (lLargest == ANY_SIZE) {
            errorLine(
                "Error: dravelin the partition size %s MB in %s is out of range: ask for "
                "1 MB or more",
                sShown.c_str(), SETTINGS_FILE);
        } else if (lLargest == 0) {
            errorLine(
                "Error: dravelin the partition size %s MB in %s is out of range: no size "
                "fits on %s, give a larger disk",
                sShown.c_str(), SETTINGS_FILE, DEVICE_FILE);
        } else {
            errorLine(
                "Error: dravelin the partition size %s MB in %s is out of range: ask for "
                "1 to %" PRId64 " MB",
                sShown.c_str(), SETTINGS_FILE, lLargest);
        }
        return false;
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
static bool checkPartitionFits(const hd_geometry& hdparams, int32_t nSectorsPerTrack,
                               long lNumberOfBlocks, int64_t lDiskSectors) {
    if (partitionFits(nSectorsPerTrack, lNumberOfBlocks, lDiskSectors)) {
        return true;
    }
    const int64_t lLargest = largestSize(hdparams, nSectorsPerTrack, lDiskSectors);
    std::string sRemedy = "give a larger disk";
    if (lLargest == ANY_SIZE) {
        sRemedy = std::string("ask for 1 MB or more in ") + SETTINGS_FILE;
    } else if (lLargest > 0) {
        sRemedy = "ask for at most " + std::to_string(lLargest) + " MB in " + SETTINGS_FILE;
    }
    errorLine(
        "Error: dravelin the partition of %ld sectors from sector %d does not fit on %s "
        "of %" PRId64 " sectors: %s",
        lNumberOfBlocks, nSectorsPerTrack, DEVICE_FILE, lDiskSectors, sRemedy.c_str());
    return false;
}

// ---- Output directories -------------------------------------------------

// Where each output goes, found once: the rest of the run works through
// these descriptors and never looks the paths up again.
struct Outputs {
    ChasedPath table;
    ChasedPath script;
    ChasedPath image;
};

// The lock's directory is checked before it is locked in: a directory that
// another user can change could make every run wait, or hold a link that
// turns an output into any file at all.
static bool checkLockedDirectory(const DirectoryLock& outputLock) {
    if (!outputLock.refused()) {
        return true;
    }
    errorLine("%s", outputLock.refusal().c_str());
    return false;
}

// Root writes only where root alone decides, and replaces or patches only
// files that root alone can change.  Each output is resolved from the
// locked directory, so that the three land together.  Nothing is written
// when one output could go wrong; an output whose directory is missing
// stays without one, and fails where it is written.
static bool checkOutputDirectories(const DirectoryLock& outputLock, Outputs& outputs) {
    if (outputLock.directory() == -1) {
        return true;
    }
    std::string sRefusal;
    for (auto [pPath, pFound] :
         {std::pair{TABLE_FILE, &outputs.table}, std::pair{SCRIPT_FILE, &outputs.script},
          std::pair{BOOT_FILE, &outputs.image}}) {
        const char* pName = strrchr(pPath, '/') + 1;
        const Chase eFound = chasePathAt(outputLock.directory(), outputLock.directoryPath(), pName,
                                         *pFound, sRefusal);
        if (eFound == Chase::Refused ||
            (eFound == Chase::Found &&
             !checkTrustedFile(pFound->directory.get(), pFound->sName.c_str(), pFound->path(),
                               sRefusal))) {
            errorLine("%s", sRefusal.c_str());
            return false;
        }
    }
    return true;
}

// ---- Partition table and apply script -----------------------------------

// The table and the script are written whole and synced first, and put in
// place together after: a run then never leaves one of them half-made, and
// the directory is synced once for all that the run replaced in it.
static bool reportOutputFailure(const AtomicFile& out) {
    errorLine("%s", out.failure().c_str());
    return false;
}

// Says why an output failed, then removes its temporary file, whose own
// failure is said after it.
static bool dropOutput(std::optional<AtomicFile>& out) {
    reportOutputFailure(*out);
    out.reset();
    return false;
}

// Writes one output whole beside where it was found, to be put in place
// later.  Its copy (sShown, when not empty) goes to standard output once
// the file is known to be writable.
static bool writeOutput(const ChasedPath& where, const char* pPath, const std::string& sText,
                        const std::string& sShown, std::optional<AtomicFile>& out) {
    if (where.directory.get() == -1) {
        errorLine("Error: dravelin could not open the output file %s", pPath);
        return false;
    }
    out.emplace(where.directory.get(), where.sDirectory, where.sName, pPath);
    if (!out->open(NEW_FILE_MODE)) {
        return dropOutput(out);
    }
    if (!sShown.empty()) {
        fwrite(sShown.data(), 1, sShown.size(), stdout);
        flushOutput();
    }
    if (!out->write(sText)) {
        return dropOutput(out);
    }
    return true;
}

// pOutput holds the table's path from the start of the run.
static bool writeTableFile(const Outputs& outputs, char (&pOutput)[PATH_BUFFER],
                           const std::string& sTable, std::optional<AtomicFile>& table) {
    return writeOutput(outputs.table, pOutput, sTable, nDebugState > 0 ? sTable : std::string(),
                       table);
}

static bool writeApplyScript(const Outputs& outputs, char (&pOutput)[PATH_BUFFER],
                             int32_t nSectorsPerTrack, const std::string& sScript,
                             std::optional<AtomicFile>& script) {
    snprintf(pOutput, sizeof pOutput, "%s", SCRIPT_FILE);
    return writeOutput(outputs.script, pOutput, sScript,
                       nDebugState > 2 ? applyCommand(nSectorsPerTrack) : std::string(), script);
}

// Puts a written output in its place.
static bool replaceOutput(std::optional<AtomicFile>& out) {
    if (!out->replace()) {
        return dropOutput(out);
    }
    out.reset();
    return true;
}

// ---- Plan record --------------------------------------------------------

// The record of the plan, beside the lock: dravelin-apply applies only
// outputs that a record describes.  It is removed as the run starts and
// written last by a run that succeeds, so that a run that fails anywhere
// leaves none.
struct PlanRecordState {
    int nDirectory = -1;    // the locked directory; -1 while there is none
    bool bChanged = false;  // a record was removed or written since the last sync
    bool bWritten = false;
};

static bool removePlanRecord(PlanRecordState& state) {
    if (state.nDirectory == -1) {
        return true;
    }
    if (unlinkat(state.nDirectory, PLAN_RECORD_NAME, 0) == 0) {
        state.bChanged = true;
        state.bWritten = false;
        return true;
    }
    if (errno == ENOENT) {
        return true;
    }
    errorLine("Error: dravelin could not remove the plan record %s: %s", PLAN_RECORD_FILE,
              strerror(errno));
    return false;
}

// The image as it stands after the patch stage, for the record, and
// whether there is one: an empty image is there all the same.  A patched
// image is never empty: one too short to patch fails the run.
static bool imageForRecord(const Outputs& outputs, bool bPatched, std::string& sImage,
                           bool& bImage) {
    if (bPatched) {
        bImage = !sImage.empty();  // the patch gave it
        return true;
    }
    const ImageRead eRead =
        readBootImageBytes(outputs.image.directory.get(), outputs.image.sName.c_str(), sImage);
    bImage = eRead == ImageRead::Read;
    return eRead != ImageRead::Failed;
}

static bool writePlanRecord(PlanRecordState& state, const hd_geometry& hdparams,
                            const char* pSource, long lNumberOfBlocks, char cOSID, bool bPatched,
                            const std::string& sTable, const std::string& sScript,
                            const std::string& sImage, bool bImage) {
    PlanRecord record;
    record.nHeads = hdparams.heads;
    record.nSectorsPerTrack = hdparams.sectors;
    record.sSource = pSource;
    record.lStart = hdparams.sectors;
    record.lSize = lNumberOfBlocks;
    record.cType = static_cast<unsigned char>(cOSID);
    record.bBootPatched = bPatched;
    record.nBootSectorsPerTrack = bootField(sImage, BOOT_SECTORS_OFFSET, 2);
    record.nBootHeads = bootField(sImage, BOOT_HEADS_OFFSET, 2);
    record.nBootHidden = bootField(sImage, BOOT_HIDDEN_OFFSET, 4);
    record.table = digestOf(sTable);
    record.script = digestOf(sScript);
    if (bImage) {
        record.image = digestOf(sImage);
    }
    AtomicFile out(state.nDirectory, OUTPUT_DIRECTORY, PLAN_RECORD_NAME, PLAN_RECORD_FILE);
    state.bChanged = true;  // its temporary file, at least
    if (!out.open(NEW_FILE_MODE) || !out.write(planRecordText(record)) || !out.replace()) {
        return reportOutputFailure(out);
    }
    state.bWritten = true;
    return true;
}

// One sync of the directory makes every rename and removal of the run
// durable: the outputs' and the record's.
static bool syncOutputDirectory(PlanRecordState& state) {
    if (state.nDirectory == -1 || !state.bChanged) {
        return true;
    }
    state.bChanged = false;
    if (syncDirectory(state.nDirectory)) {
        return true;
    }
    errorLine("Error: dravelin could not sync the directory %s: %s", OUTPUT_DIRECTORY,
              strerror(errno));
    return false;
}

// ---- Closing line -------------------------------------------------------

// The outputs went to the directory locked at the start: a /root/tovrel
// moved away and made anew during the run does not hold them.
static bool checkDirectoryKept(const DirectoryLock& outputLock) {
    if (outputLock.stillNamed()) {
        return true;
    }
    if (outputLock.checkError() != 0) {
        errorLine("Error: dravelin could not check that %s is still the directory written in: %s",
                  OUTPUT_DIRECTORY, strerror(outputLock.checkError()));
        return false;
    }
    errorLine(
        "Error: dravelin %s was replaced during the run: the outputs are in the directory it "
        "named when the run began; run dravelin again",
        OUTPUT_DIRECTORY);
    return false;
}

// The streams are checked last, as any careful tool does before it exits:
// diagnostics or error lines already lost fail the run, and the closing
// line says so.
// A run that fails leaves no record of its plan, durably: a record
// written already is taken back.
static int finishRun(bool bFailed, PlanRecordState& record) {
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
        bFailed = true;
    }
    if (bFailed && record.bWritten) {
        removePlanRecord(record);
    }
    if (bFailed) {
        syncOutputDirectory(record);
    }
    return bFailed ? 1 : 0;
}

int main(int argc, char** argv) {
    char pSizeIn[PATH_BUFFER] = {};
    char pOutput[PATH_BUFFER] = {};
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
    // Where the plan's geometry came from, for the plan record.
    std::string sGeometrySource;
    bool bFailed = false;
    snprintf(pSizeIn, sizeof pSizeIn, "%s", SETTINGS_FILE);
    snprintf(pOutput, sizeof pOutput, "%s", TABLE_FILE);

    if (!prepareStandardStreams()) {
        return 1;
    }
    // Only root may open the disk and write where root alone decides: a
    // user's run would fail at each in turn, with lines that mislead.
    if (geteuid() != 0) {
        errorLine(
            "Error: dravelin must be run as root: it reads /dev/qvsd and writes below "
            "/root/tovrel");
        return 1;
    }
    // libgcrypt stops the process where it cannot start: here, nothing is changed yet.
    prepareDigests();

    readCommandLine(argc, argv, cOSID);

    // The whole run works in the directory found and locked here: its
    // settings and its outputs come from one directory, and the three
    // outputs from one run, as another run waits here until this one ends.
    const DirectoryLock outputLock(OUTPUT_DIRECTORY);
    PlanRecordState record;
    if (!checkLockedDirectory(outputLock)) {
        return finishRun(true, record);
    }
    record.nDirectory = outputLock.directory();
    if (!removePlanRecord(record)) {
        return finishRun(true, record);
    }

    nBootType = getPrimaryBootType();
    // No later stage reads the kind: it shows in the stage's own lines.
    (void)nBootType;

    const DiskAnswer disk =
        readDiskGeometry(hdparams, nSectorsPerTrack, lDiskSectors, sGeometrySource);
    if (disk == DiskAnswer::Unopenable) {
        bFailed = true;
    }
    // Nothing is written for a device that no plan could fit.
    if (disk == DiskAnswer::Refused) {
        return finishRun(true, record);
    }

    snprintf(pID, sizeof pID, "%s", "<megabytesize>");
    pID[6] = '\0';  // the key is "<megab": any line holding it matches
    DFsize = new DataFind(outputLock.directory(), pSizeIn, pID, tempLine);
    if (!readPartitionSize(*DFsize, tempLine, tempLine2, hdparams, nSectorsPerTrack, lDiskSectors,
                           nPartitionSizeMB, lNumberOfBlocks)) {
        bFailed = true;
    }
    // Nothing is written for a partition that the disk cannot hold.
    if (!checkPartitionFits(hdparams, nSectorsPerTrack, lNumberOfBlocks, lDiskSectors)) {
        return finishRun(true, record);
    }

    Outputs outputs;
    if (!checkOutputDirectories(outputLock, outputs)) {
        return finishRun(true, record);
    }

    const std::string sTable = tableText(nSectorsPerTrack, lNumberOfBlocks, cOSID);
    const std::string sScript = scriptText(nSectorsPerTrack);
    std::optional<AtomicFile> table;
    std::optional<AtomicFile> script;
    bool bTable = writeTableFile(outputs, pOutput, sTable, table);
    bool bScript = writeApplyScript(outputs, pOutput, nSectorsPerTrack, sScript, script);
    bTable = bTable && replaceOutput(table);
    bScript = bScript && replaceOutput(script);
    if (bTable || bScript) {
        record.bChanged = true;
    }
    if (!bTable || !bScript) {
        bFailed = true;
    }

    // Only the geometry of a disk that answered goes into the boot sector:
    // the BIOS's, or the kernel's for a disk that tells no size.
    // An image beside a table or a script that was not replaced would
    // belong to no plan.
    const bool bPatch = disk == DiskAnswer::Answered && isPatchedSectorCount(nSectorsPerTrack);
    std::string sImage;
    bool bImage = false;
    if (bTable && bScript && bPatch &&
        !putDosSectorValues(nSectorsPerTrack, outputs.image.directory.get(),
                            outputs.image.sName.c_str(), sImage)) {
        bFailed = true;
    }

    // Last, and only for a plan made whole from a disk that answered, with
    // every line it said delivered.
    if (!bFailed && disk == DiskAnswer::Answered && !streamsFailed() &&
        (!imageForRecord(outputs, bPatch, sImage, bImage) ||
         !writePlanRecord(record, hdparams, sGeometrySource.c_str(), lNumberOfBlocks, cOSID, bPatch,
                          sTable, sScript, sImage, bImage))) {
        bFailed = true;
    }
    if (!syncOutputDirectory(record)) {
        bFailed = true;
    }

    if (!checkDirectoryKept(outputLock)) {
        bFailed = true;
    }

    return finishRun(bFailed, record);
}
