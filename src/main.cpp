// dravelin: prepares one bootable DOS primary partition on /dev/qvsd.
//
// It asks the disk its size and takes the geometry the BIOS boots it in,
// reads the wanted size from the settings file, rounds it up to whole
// cylinders, writes the partition table in sfdisk's input format with a
// bash script that applies it, patches the geometry fields of the DOS boot
// sector image, and records the plan last, for dravelin-apply.  It never
// writes the disk.
//
// This file holds the stages of the run, in the order main calls them, and
// words their lines; the device, the rules and the files they touch live in
// the modules below, which say what failed as a value.
#include <fcntl.h>
#include <linux/hdreg.h>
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
#include "bios_geometry.h"
#include "boot_sector.h"
#include "disk.h"
#include "failure.h"
#include "files/all_io.h"
#include "files/atomic_file.h"
#include "files/dir_lock.h"
#include "files/path_chase.h"
#include "files/trusted_dir.h"
#include "paths.h"
#include "plan_record.h"
#include "planning.h"
#include "run_state.h"
#include "streams.h"

// The run state's buffer sizes, by the system's own names: LINE_LENGTH
// sizes the settings line and the size value taken from it, LINE_LNGTH2 the
// search key.
const int LINE_LENGTH = 126;
const int LINE_LNGTH2 = 46;
// What each buffer holds, and so how large it is.
const int SETTINGS_LINE_CAPACITY = LINE_LENGTH + 2;  // tempLine
const int SIZE_VALUE_CAPACITY = LINE_LENGTH;         // tempLine2
const int SEARCH_KEY_CAPACITY = LINE_LNGTH2 + 2;     // pID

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

// ---- Error lines --------------------------------------------------------

// What a module says failed, as dravelin's line.
static void sayFailure(const Failure& failure) {
    errorLine("Error: dravelin %s", failureText(failure).c_str());
}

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
    fd = openDisk();
    return fd == -1 ? -1 : 0;
}

// What the geometry stage found.
enum class DiskAnswer {
    Missing,     // no node: the defaults stand, quietly
    Unopenable,  // a node that cannot be opened: the defaults stand, the run fails
    Answered,    // the device is open and the plan is made from what it told
    Refused,     // no plan made for this device could work: nothing is written
};

static void showKernelGeometry(const hd_geometry& hdparams) {
    const std::string sDashes(54, '-');
    printf("%s\n", sDashes.c_str());
    printf("##      Heads_%d_ Sectors_%d_ Cylinders_%d_ Start_%lu_\n", hdparams.heads,
           hdparams.sectors, hdparams.cylinders, hdparams.start);
    printf("%s\n", sDashes.c_str());
    flushOutput();
}

// A device on which no plan of 512-byte sectors from sector 0 of a whole
// disk could work; each line ends by saying what to do.
static void refuseDisk(const Disk& disk) {
    switch (disk.eProblem) {
        case DiskProblem::None:
            break;
        case DiskProblem::NoGeometryNorSize:
            errorLine(
                "Error: dravelin %s is not a disk: it tells neither a geometry nor a size (%s): "
                "give the node of the whole target disk",
                DEVICE_FILE, strerror(disk.nSizeError));
            break;
        case DiskProblem::SectorSize:
            errorLine(
                "Error: dravelin %s has logical sectors of %d bytes, and the table and the boot "
                "sector count sectors of 512 bytes: give a disk with 512-byte logical sectors",
                DEVICE_FILE, disk.nSectorSize);
            break;
        case DiskProblem::PartitionUnknown:
            errorLine(
                "Error: dravelin could not tell whether %s is a partition: %s: give the whole "
                "disk",
                DEVICE_FILE, disk.partition.sFailure.c_str());
            break;
        case DiskProblem::Partition:
            // A table inside a partition is one that no BIOS reads.
            errorLine("Error: dravelin %s is a partition (it starts at sector %" PRIu64
                      "): give the whole disk",
                      DEVICE_FILE, partitionStart(disk));
            break;
    }
}

// What the BIOS geometry came from, and where BIOSes may disagree.
static void showBiosGeometry(const Disk& disk) {
    if (!disk.bBiosGeometry) {
        return;
    }
    const BiosGeometry& bios = disk.bios;
    if (!disk.sSignatureFailure.empty()) {
        errorLine(
            "Warning: dravelin could not read the disk signature of %s: %s: the EDD entries "
            "that name one are not matched",
            DEVICE_FILE, disk.sSignatureFailure.c_str());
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
                  disk.lDiskSectors / SECTORS_PER_MB, bios.nHeads);
    }
}

// The disk's geometry: the BIOS's, which the whole plan is made in (the
// kernel's drivers make up geometries of their own), or the kernel's for a
// disk that tells no size.
static DiskAnswer readDiskGeometry(Disk& disk) {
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
    disk = examineDisk(fd);
    if (nDebugState > 14) {
        showKernelGeometry(disk.kernelGeometry);
    }
    if (disk.eProblem != DiskProblem::None) {
        refuseDisk(disk);
        return DiskAnswer::Refused;
    }
    showBiosGeometry(disk);
    bBiosGeometry = disk.bBiosGeometry;
    ucSurfaces = disk.hdparams.heads;
    return DiskAnswer::Answered;
}

// ---- Partition size -----------------------------------------------------

// Returns false when the settings file could not be read, or holds a size
// that is refused: the default size then stands for a size that may well
// be in the file, and the run fails.  A file without a size is no failure.
static bool readPartitionSize(DataFind& reader, const char* tempLine, char* tempLine2,
                              const Disk& disk, int32_t& nPartitionSizeMB, long& lNumberOfBlocks) {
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
    const int64_t lBlocks = nPartitionSizeMB > 0 ? plannedBlocks(disk, nPartitionSizeMB) : 0;
    // sfdisk and the table take 32-bit sector counts.
    if (lBlocks <= 0 || lBlocks > INT32_MAX) {
        const int64_t lLargest = largestSize(disk);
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
static bool checkPartitionFits(const Disk& disk, long lNumberOfBlocks) {
    if (partitionFits(disk, lNumberOfBlocks)) {
        return true;
    }
    const int64_t lLargest = largestSize(disk);
    std::string sRemedy = "give a larger disk";
    if (lLargest == ANY_SIZE) {
        sRemedy = std::string("ask for 1 MB or more in ") + SETTINGS_FILE;
    } else if (lLargest > 0) {
        sRemedy = "ask for at most " + std::to_string(lLargest) + " MB in " + SETTINGS_FILE;
    }
    errorLine(
        "Error: dravelin the partition of %ld sectors from sector %d does not fit on %s "
        "of %" PRId64 " sectors: %s",
        lNumberOfBlocks, disk.nSectorsPerTrack, DEVICE_FILE, disk.lDiskSectors, sRemedy.c_str());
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
    Failure refusal = outputLock.refusal();
    if (outputLock.gaveUp()) {
        refusal.sRemedy = "run dravelin again";
    }
    sayFailure(refusal);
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
    Failure refusal;
    for (auto [pName, pFound] :
         {std::pair{TABLE_NAME, &outputs.table}, std::pair{SCRIPT_NAME, &outputs.script},
          std::pair{BOOT_NAME, &outputs.image}}) {
        const Chase eFound = chasePathAt(outputLock.directory(), outputLock.directoryPath(), pName,
                                         *pFound, refusal);
        if (eFound == Chase::Refused ||
            (eFound == Chase::Found &&
             !checkTrustedFile(pFound->directory.get(), pFound->sName.c_str(), pFound->path(),
                               refusal))) {
            sayFailure(refusal);
            return false;
        }
    }
    return true;
}

// ---- Partition table and apply script -----------------------------------

// The table and the script are written whole and synced first, and put in
// place together after: a run then never leaves one of them half-made, and
// the directory is synced once for all that the run replaced in it.
// Says why an output failed, then removes its temporary file, whose own
// failure is said after it.
static bool dropFile(AtomicFile& out) {
    sayFailure(out.failure());
    const Failure removal = out.discard();
    if (removal.failed()) {
        sayFailure(removal);
    }
    return false;
}

static bool dropOutput(std::optional<AtomicFile>& out) {
    dropFile(*out);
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

// Both written before either is put in place; true when both were put in
// place.  bChanged: the directory holds a renamed file to sync.
static bool writeTableAndScript(const Outputs& outputs, char (&pOutput)[PATH_BUFFER],
                                int32_t nSectorsPerTrack, const std::string& sTable,
                                const std::string& sScript, bool& bChanged) {
    std::optional<AtomicFile> table;
    std::optional<AtomicFile> script;
    bool bTable = writeTableFile(outputs, pOutput, sTable, table);
    bool bScript = writeApplyScript(outputs, pOutput, nSectorsPerTrack, sScript, script);
    bTable = bTable && replaceOutput(table);
    bScript = bScript && replaceOutput(script);
    bChanged = bTable || bScript;
    return bTable && bScript;
}

// ---- Boot sector image ---------------------------------------------------

// The image's geometry fields patched in place; sImage gets the image as
// it then stands.  A missing image is no failure of the run: there is
// nothing to patch.
static bool patchBootImage(const Outputs& outputs, int32_t nSectorsPerTrack, std::string& sImage) {
    if (nDebugState > 2) {
        printf("# dravelin: putDosSectorValues\n");
    }
    Failure failure;
    const Patch ePatch = putDosSectorValues(nSectorsPerTrack, outputs.image.directory.get(),
                                            outputs.image.sName.c_str(), sImage, failure);
    switch (ePatch) {
        case Patch::Patched:
            return true;
        case Patch::Missing:
        case Patch::Unopened:
            errorLine("# dravelin: Unable to open %s", BOOT_FILE);
            return ePatch == Patch::Missing;
        case Patch::Failed:
            sayFailure(failure);
            return false;
    }
    return false;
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
    Failure failure;
    const ImageRead eRead = readBootImageBytes(outputs.image.directory.get(),
                                               outputs.image.sName.c_str(), sImage, failure);
    bImage = eRead == ImageRead::Read;
    if (eRead != ImageRead::Failed) {
        return true;
    }
    sayFailure(failure);
    return false;
}

static bool writePlanRecord(PlanRecordState& state, const Disk& disk, long lNumberOfBlocks,
                            char cOSID, bool bPatched, const std::string& sTable,
                            const std::string& sScript, const std::string& sImage, bool bImage) {
    PlanRecord record;
    record.nHeads = disk.hdparams.heads;
    record.nSectorsPerTrack = disk.hdparams.sectors;
    record.sSource = disk.sGeometrySource;
    record.lStart = disk.hdparams.sectors;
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
        return dropFile(out);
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
    char tempLine[SETTINGS_LINE_CAPACITY] = {};
    char tempLine2[SIZE_VALUE_CAPACITY] = {};
    char cOSID = '6';
    char pID[SEARCH_KEY_CAPACITY] = {};
    int32_t nBootType = 0;
    int32_t nPartitionSizeMB = 10;
    long lNumberOfBlocks = DEFAULT_BLOCKS;
    // The geometry stage's record: hdparams, all zero, and nSectorsPerTrack,
    // 32, until a disk answers; the disk's size, and where the plan's
    // geometry came from.
    Disk disk;
    bool bFailed = false;
    snprintf(pSizeIn, sizeof pSizeIn, "%s", SETTINGS_FILE);
    snprintf(pOutput, sizeof pOutput, "%s", TABLE_FILE);

    if (const Failure streams = prepareStandardStreams(); streams.failed()) {
        sayFailure(streams);
        return 1;
    }
    // Only root may open the disk and write where root alone decides: a
    // user's run would fail at each in turn, with lines that mislead.
    if (geteuid() != 0) {
        errorLine("Error: dravelin must be run as root: it reads %s and writes below %s",
                  DEVICE_FILE, OUTPUT_DIRECTORY);
        return 1;
    }
    // libgcrypt stops the process where it cannot start: here, nothing is changed yet.
    prepareDigests();

    readCommandLine(argc, argv, cOSID);

    // The whole run works in the directory found and locked here: its
    // settings and its outputs come from one directory, and the three
    // outputs from one run, as another run waits here until this one ends.
    const DirectoryLock outputLock(OUTPUT_DIRECTORY, [] {
        errorLine("dravelin: waiting for another run to finish with %s", OUTPUT_DIRECTORY);
    });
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

    const DiskAnswer eDisk = readDiskGeometry(disk);
    if (eDisk == DiskAnswer::Unopenable) {
        bFailed = true;
    }
    // Nothing is written for a device that no plan could fit.
    if (eDisk == DiskAnswer::Refused) {
        return finishRun(true, record);
    }

    snprintf(pID, sizeof pID, "%s", "<megabytesize>");
    pID[6] = '\0';  // the key is "<megab": any line holding it matches
    DFsize = new DataFind(outputLock.directory(), pSizeIn, pID, tempLine);
    if (!readPartitionSize(*DFsize, tempLine, tempLine2, disk, nPartitionSizeMB, lNumberOfBlocks)) {
        bFailed = true;
    }
    // Nothing is written for a partition that the disk cannot hold.
    if (!checkPartitionFits(disk, lNumberOfBlocks)) {
        return finishRun(true, record);
    }

    Outputs outputs;
    if (!checkOutputDirectories(outputLock, outputs)) {
        return finishRun(true, record);
    }

    const std::string sTable = tableText(disk.nSectorsPerTrack, lNumberOfBlocks, cOSID);
    const std::string sScript = scriptText(disk.nSectorsPerTrack);
    bool bAnyReplaced = false;
    const bool bBothReplaced =
        writeTableAndScript(outputs, pOutput, disk.nSectorsPerTrack, sTable, sScript, bAnyReplaced);
    if (!bBothReplaced) {
        bFailed = true;
    }
    record.bChanged = record.bChanged || bAnyReplaced;

    // Only the geometry of a disk that answered goes into the boot sector:
    // the BIOS's, or the kernel's for a disk that tells no size.
    // An image beside a table or a script that was not replaced would
    // belong to no plan.
    const bool bPatch =
        eDisk == DiskAnswer::Answered && isPatchedSectorCount(disk.nSectorsPerTrack);
    std::string sImage;
    bool bImage = false;
    if (bBothReplaced && bPatch && !patchBootImage(outputs, disk.nSectorsPerTrack, sImage)) {
        bFailed = true;
    }

    // Last, and only for a plan made whole from a disk that answered, with
    // every line it said delivered.
    if (!bFailed && eDisk == DiskAnswer::Answered && !streamsFailed() &&
        (!imageForRecord(outputs, bPatch, sImage, bImage) ||
         !writePlanRecord(record, disk, lNumberOfBlocks, cOSID, bPatch, sTable, sScript, sImage,
                          bImage))) {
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
