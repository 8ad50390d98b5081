// dravelin-apply: applies the plan that dravelin left in /root/tovrel and
// checks it on the disk.
//
// It applies only a whole plan from one successful run: the record that
// such a run writes last (/root/tovrel/.dravelin.plan) must be there and
// trusted, and the table, the script and the boot sector image must be the
// ones it describes, digests included.  It runs nothing that root did not
// check: bash, the sfdisk wrapper and the real sfdisk are resolved by
// absolute paths through directories that root alone can change, and the
// script gets a fixed PATH and a clean environment.  It writes only a disk
// that nothing else uses, held open exclusively and locked as udev honours
// it until the table has been read back; then it writes partition 1's CHS
// fields in the plan's geometry, reads the table back with the real sfdisk
// and compares it and the boot sector image's fields with the plan,
// planned beside found.  It exits 0 only when everything agrees.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "boot_sector.h"
#include "disk.h"
#include "failure.h"
#include "files/all_io.h"
#include "files/path_chase.h"
#include "files/trusted_dir.h"
#include "paths.h"
#include "plan_record.h"
#include "planning.h"
#include "streams.h"

namespace {

// The table and the script are a few hundred bytes; a file far longer is
// none that dravelin wrote.
const size_t MAX_PLAN_BYTES = 65536;
const size_t BOOT_IMAGE_MIN = BOOT_FIELDS_END;

// The MBR: partition 1's entry and its CHS fields.
const size_t MBR_BYTES = 512;
const size_t CHS_START_OFFSET = 447;
const size_t CHS_END_OFFSET = 451;
const unsigned CHS_MAX_CYLINDER = 1023;
const int32_t CHS_MAX_SECTOR = 63;

// One entry of a partition table: what dravelin planned or sfdisk found.
struct Entry {
    long long lStart = 0;
    long long lSize = 0;
    std::string sType;  // as sfdisk --dump shows it: hexadecimal, no leading zeros
    bool bBootable = false;
    bool empty() const { return lStart == 0 && lSize == 0; }
};

struct Plan {
    Entry entries[4];
    char cTypeCharacter = 0;  // partition 1's Id as the table writes it
    PlanRecord record;
};

// The open plan: the files, each read through the descriptor that was
// checked.
struct PlanFiles {
    std::string sTable;
    std::string sScript;
    std::string sBootImage;
    std::string sRecord;
};

// A program that was checked: its directory open, so that it is run by
// what was found and never looked up by name again.
struct Program {
    ChasedPath where;
    std::string path() const { return where.path(); }
};

// What runs the plan: bash, the wrapper's directory (first on the script's
// PATH) and the real sfdisk.
struct Programs {
    Program bash;
    ChasedPath helper;
    Program wrapper;
    Program sfdisk;
};

// One row of the comparison; the first that differs is named at the end.
struct Row {
    std::string sWhat;
    std::string sPlanned;
    std::string sFound;
    bool bChecked = true;  // false: nothing to compare with, shown only
};

const char* progName() {
    return "dravelin-apply";
}

void usage(FILE* pStream) {
    fprintf(pStream,
            "usage: %s\n"
            "Runs %s with the sfdisk wrapper first on PATH, then checks\n"
            "the partition table on %s and the boot sector image against the plan.\n",
            progName(), SCRIPT_FILE, DEVICE_FILE);
}

// ---- Trust --------------------------------------------------------------

// What the file layer says failed, as this program's line.
void sayFailure(const Failure& failure) {
    errorLine("Error: dravelin-apply %s", failureText(failure).c_str());
}

void reportMissing(const char* pPath) {
    errorLine("Error: dravelin-apply could not open %s: %s", pPath, strerror(ENOENT));
}

// /root/tovrel itself, entered from / with every directory on the way
// judged by dravelin's rules.
bool checkOutputDirectory() {
    ChasedPath found;
    Failure refusal;
    switch (chaseDirectory(OUTPUT_DIRECTORY, found, refusal)) {
        case Chase::Found:
            return true;
        case Chase::Missing:
            reportMissing(OUTPUT_DIRECTORY);
            return false;
        case Chase::Refused:
            break;
    }
    sayFailure(refusal);
    return false;
}

// Opens one file: its path chased once from /, every directory on the way
// and the file itself judged as dravelin judges what it writes, then
// opened through the directory it was found in.  -1 with sWhy (the line's
// words after the program's name) and bMissing set where it is missing.
int openTrusted(const char* pPath, std::string& sWhy, bool& bMissing) {
    ChasedPath found;
    Failure refusal;
    bMissing = false;
    const Chase eChase = chasePath(pPath, found, refusal);
    if (eChase == Chase::Missing) {
        bMissing = true;
        sWhy = std::string("could not open ") + pPath + ": " + strerror(ENOENT);
        return -1;
    }
    if (eChase == Chase::Refused ||
        !checkTrustedFile(found.directory.get(), found.sName.c_str(), found.path(), refusal)) {
        sWhy = failureText(refusal);
        return -1;
    }
    int nFile = openRegularFile(found.directory.get(), found.sName.c_str(), O_RDONLY | O_NOFOLLOW);
    if (nFile == -1) {
        bMissing = errno == ENOENT;
        sWhy = std::string("could not open ") + pPath + ": " +
               (errno == EINVAL ? "not a regular file" : strerror(errno));
    }
    return nFile;
}

// Reads the whole file, at most nLimit bytes; false, with the error line
// in sWhy (its words after the program's name), on a read error or a
// longer file.
bool readAllOf(int nFile, const char* pPath, size_t nLimit, std::string& sText, std::string& sWhy) {
    sText.clear();
    switch (readToString(nFile, sText, nLimit)) {
        case ReadEnd::Whole:
            return true;
        case ReadEnd::Failed:
            sWhy = std::string("could not read ") + pPath + ": " + strerror(errno);
            return false;
        case ReadEnd::TooLong:
            sWhy = std::string(pPath) + " is longer than " + std::to_string(nLimit) + " bytes";
            return false;
    }
    return false;
}

// A trusted file's whole content; false with the line's words in sWhy.
bool readTrusted(const char* pPath, size_t nLimit, std::string& sText, std::string& sWhy,
                 bool& bMissing) {
    const int nFile = openTrusted(pPath, sWhy, bMissing);
    if (nFile == -1) {
        return false;
    }
    const bool bRead = readAllOf(nFile, pPath, nLimit, sText, sWhy);
    if (!closeAfter(nFile, bRead) && bRead) {
        sWhy = std::string("could not close ") + pPath + ": " + strerror(errno);
        return false;
    }
    return bRead;
}

bool readPlanFile(const char* pPath, size_t nLimit, std::string& sText) {
    std::string sWhy;
    bool bMissing = false;
    if (!readTrusted(pPath, nLimit, sText, sWhy, bMissing)) {
        errorLine("Error: dravelin-apply %s", sWhy.c_str());
        return false;
    }
    return true;
}

// The directory first, then each file: nothing is run or believed that
// another user could have put there.
bool openPlan(PlanFiles& files) {
    if (!checkOutputDirectory()) {
        return false;
    }
    if (!readPlanFile(TABLE_FILE, MAX_PLAN_BYTES, files.sTable) ||
        !readPlanFile(SCRIPT_FILE, MAX_PLAN_BYTES, files.sScript) ||
        !readPlanFile(BOOT_FILE, BOOT_IMAGE_MAX, files.sBootImage)) {
        return false;
    }
    if (files.sBootImage.size() < BOOT_IMAGE_MIN) {
        errorLine("Error: dravelin-apply %s is shorter than %zu bytes", BOOT_FILE, BOOT_IMAGE_MIN);
        return false;
    }
    return true;
}

// ---- The plan -----------------------------------------------------------

// The type as sfdisk shows it once applied: the letters that name a type
// are that type, a digit is itself.
std::string dumpedType(char cType) {
    switch (cType) {
        case 'E':
            return "5";
        case 'L':
            return "83";
        case 'S':
            return "82";
        case 'X':
            return "85";
        default:
            break;
    }
    if (cType >= 'A' && cType <= 'F') {
        return std::string(1, static_cast<char>(cType - 'A' + 'a'));
    }
    return std::string(1, cType);
}

// The four entries as dravelin writes them, each once and in order.
bool readPlan(const std::string& sTable, Plan& plan) {
    TableEntry entries[TABLE_ENTRIES];
    if (!parseTable(sTable, entries)) {
        errorLine("Error: dravelin-apply %s does not hold the four entries that dravelin writes",
                  TABLE_FILE);
        return false;
    }
    for (int i = 0; i < TABLE_ENTRIES; ++i) {
        plan.entries[i].lStart = entries[i].lStart;
        plan.entries[i].lSize = entries[i].lSize;
        plan.entries[i].sType = dumpedType(entries[i].cType);
        plan.entries[i].bBootable = entries[i].bBootable;
    }
    plan.cTypeCharacter = entries[0].cType;
    return true;
}

// The -S of the script's sfdisk line as dravelin writes it, or none.
std::optional<long long> scriptSectors(const std::string& sScript) {
    const long long lSectors = parseScriptSectors(sScript);
    return lSectors < 0 ? std::nullopt : std::optional<long long>(lSectors);
}

// Why the files are not the ones a record describes, or empty.
std::string digestDisagreement(const char* pPath, const std::string& sBytes,
                               const FileDigest& recorded) {
    if (!recorded.bPresent) {
        return std::string(pPath) + " is there, the record says it is missing";
    }
    const FileDigest found = digestOf(sBytes);
    if (found.nBytes != recorded.nBytes) {
        return std::string(pPath) + " holds " + std::to_string(found.nBytes) +
               " bytes, the record says " + std::to_string(recorded.nBytes);
    }
    if (found.sSha256 != recorded.sSha256) {
        return std::string(pPath) + " has SHA-256 " + found.sSha256 + ", the record says " +
               recorded.sSha256;
    }
    return "";
}

// What in the files disagrees with the record, or empty: the digests
// first, then what they hold.
std::string planDisagreement(const PlanFiles& files, const Plan& plan) {
    const PlanRecord& record = plan.record;
    // Checked before anything is written: the CHS fields need it.
    if (record.nHeads < 1 || record.nSectorsPerTrack < 1 ||
        record.nSectorsPerTrack > CHS_MAX_SECTOR) {
        return "its geometry of " + std::to_string(record.nHeads) + " heads and " +
               std::to_string(record.nSectorsPerTrack) + " sectors per track has no CHS addresses";
    }
    for (const auto& [pPath, pBytes, pDigest] :
         {std::tuple{TABLE_FILE, &files.sTable, &record.table},
          std::tuple{SCRIPT_FILE, &files.sScript, &record.script},
          std::tuple{BOOT_FILE, &files.sBootImage, &record.image}}) {
        std::string sWhy = digestDisagreement(pPath, *pBytes, *pDigest);
        if (!sWhy.empty()) {
            return sWhy;
        }
    }
    const Entry& first = plan.entries[0];
    const auto number = [](long long lValue) { return std::to_string(lValue); };
    if (first.lStart != record.lStart) {
        return std::string("partition 1 starts at ") + number(first.lStart) + " in " + TABLE_FILE +
               ", at " + number(record.lStart) + " in the record";
    }
    if (first.lSize != record.lSize) {
        return std::string("partition 1 has ") + number(first.lSize) + " sectors in " + TABLE_FILE +
               ", " + number(record.lSize) + " in the record";
    }
    if (static_cast<unsigned char>(plan.cTypeCharacter) != record.cType || !first.bBootable) {
        return std::string("partition 1 in ") + TABLE_FILE +
               " is not the bootable one of the type the record gives";
    }
    for (int i = 1; i < 4; ++i) {
        if (!plan.entries[i].empty()) {
            return "partition " + std::to_string(i + 1) + " in " + TABLE_FILE + " is not empty";
        }
    }
    const std::optional<long long> sectors = scriptSectors(files.sScript);
    if (!sectors) {
        return std::string(SCRIPT_FILE) + " holds no sfdisk line as dravelin writes it";
    }
    if (*sectors != record.nSectorsPerTrack) {
        return std::string(SCRIPT_FILE) + " gives -S " + number(*sectors) + ", the record " +
               number(record.nSectorsPerTrack) + " sectors per track";
    }
    const struct {
        const char* pField;
        size_t nOffset;
        size_t nBytes;
        uint32_t nRecorded;
    } fields[] = {{"sectors per track", BOOT_SECTORS_OFFSET, 2, record.nBootSectorsPerTrack},
                  {"heads", BOOT_HEADS_OFFSET, 2, record.nBootHeads},
                  {"hidden sectors", BOOT_HIDDEN_OFFSET, 4, record.nBootHidden}};
    for (const auto& field : fields) {
        const unsigned nFound = bootField(files.sBootImage, field.nOffset, field.nBytes);
        if (nFound != field.nRecorded) {
            return std::string(BOOT_FILE) + " holds " + number(nFound) + " " + field.pField +
                   ", the record " + number(field.nRecorded);
        }
    }
    return "";
}

void refusePlan(const std::string& sWhy) {
    errorLine(
        "Error: dravelin-apply the plan in %s is not from one successful run of dravelin: %s; "
        "run dravelin again",
        OUTPUT_DIRECTORY, sWhy.c_str());
}

// The record of the run that made the plan, and the files as it describes
// them; a plan that no record describes is refused before anything runs.
bool checkPlanRecord(PlanFiles& files, Plan& plan) {
    std::string sWhy;
    bool bMissing = false;
    if (!readTrusted(PLAN_RECORD_FILE, PLAN_RECORD_MAX, files.sRecord, sWhy, bMissing)) {
        refusePlan(bMissing ? std::string(PLAN_RECORD_FILE) + " is missing" : sWhy);
        return false;
    }
    if (!parsePlanRecord(files.sRecord, plan.record, sWhy)) {
        refusePlan(std::string(PLAN_RECORD_FILE) + " is no plan record: " + sWhy);
        return false;
    }
    sWhy = planDisagreement(files, plan);
    if (!sWhy.empty()) {
        refusePlan(sWhy);
        return false;
    }
    return true;
}

// ---- The programs it runs -------------------------------------------------

// The helper directory: DRAVELIN_HELPER_DIR, else where the package
// installs it.  Either is checked before anything in it runs.
std::string helperDirectory() {
    const char* pDirectory = getenv("DRAVELIN_HELPER_DIR");
    return pDirectory != nullptr && *pDirectory != '\0' ? pDirectory : DRAVELIN_HELPER_DIR;
}

// "the program P is not safe to run: <what, and why>; <what makes it safe>".
void refuseProgram(const std::string& sProgram, const Failure& refusal) {
    if (refusal.sRemedy.empty()) {
        errorLine("Error: dravelin-apply the program %s is not safe to run: %s", sProgram.c_str(),
                  failureReason(refusal).c_str());
        return;
    }
    errorLine("Error: dravelin-apply the program %s is not safe to run: %s; %s", sProgram.c_str(),
              failureReason(refusal).c_str(), refusal.sRemedy.c_str());
}

// A refusal of this program's own, with what makes it safe.
Failure unsafeBecause(const std::string& sWhat, const char* pFix) {
    Failure refusal;
    refusal.sStep = sWhat;
    refusal.sRemedy = std::string("to make it safe: ") + pFix;
    return refusal;
}

enum class ProgramFound { Yes, Missing, Refused };

// A program by its absolute path: every directory from / and the file
// itself judged by the plan's rules, and the file a regular one.
ProgramFound findProgram(const std::string& sPath, Program& program, const std::string& sShown) {
    Failure refusal;
    const Chase eChase = chasePath(sPath.c_str(), program.where, refusal);
    if (eChase == Chase::Missing) {
        return ProgramFound::Missing;
    }
    if (eChase == Chase::Refused) {
        refuseProgram(sShown, refusal);
        return ProgramFound::Refused;
    }
    struct stat st;
    if (fstatat(program.where.directory.get(), program.where.sName.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return ProgramFound::Missing;
        }
        refuseProgram(sShown,
                      failureOf("could not check " + program.path(), program.path(), errno));
        return ProgramFound::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        refuseProgram(sShown, unsafeBecause(program.path() + " is not a regular file",
                                            "reinstall what provides it"));
        return ProgramFound::Refused;
    }
    if (!checkTrustedFile(program.where.directory.get(), program.where.sName.c_str(),
                          program.path(), refusal)) {
        refuseProgram(sShown, refusal);
        return ProgramFound::Refused;
    }
    // A file that root may not run is no program there.
    return (st.st_mode & S_IXUSR) != 0 ? ProgramFound::Yes : ProgramFound::Missing;
}

// bash, the helper directory and the wrapper in it, and the real sfdisk:
// each found by its absolute path and judged before the disk is touched.
bool checkPrograms(Programs& programs) {
    switch (findProgram(BASH_PROGRAM, programs.bash, BASH_PROGRAM)) {
        case ProgramFound::Yes:
            break;
        case ProgramFound::Missing:
            errorLine("Error: dravelin-apply finds no %s: the bash package provides it",
                      BASH_PROGRAM);
            return false;
        case ProgramFound::Refused:
            return false;
    }
    const std::string sHelper = helperDirectory();
    const std::string sWrapper = sHelper + "/sfdisk";
    if (sHelper.empty() || sHelper[0] != '/') {
        refuseProgram(sWrapper, unsafeBecause("DRAVELIN_HELPER_DIR is not an absolute path",
                                              "give the directory from /"));
        return false;
    }
    Failure refusal;
    switch (chaseDirectory(sHelper.c_str(), programs.helper, refusal)) {
        case Chase::Found:
            break;
        case Chase::Missing:
            errorLine("Error: dravelin-apply its sfdisk wrapper %s is missing: reinstall dravelin",
                      sWrapper.c_str());
            return false;
        case Chase::Refused:
            refuseProgram(sWrapper, refusal);
            return false;
    }
    switch (
        findProgram(joinPath(programs.helper.sDirectory, "sfdisk"), programs.wrapper, sWrapper)) {
        case ProgramFound::Yes:
            break;
        case ProgramFound::Missing:
            errorLine("Error: dravelin-apply its sfdisk wrapper %s is missing: reinstall dravelin",
                      sWrapper.c_str());
            return false;
        case ProgramFound::Refused:
            return false;
    }
    for (const char* pCandidate : SFDISK_PROGRAMS) {
        switch (findProgram(pCandidate, programs.sfdisk, pCandidate)) {
            case ProgramFound::Yes:
                return true;
            case ProgramFound::Missing:
                continue;
            case ProgramFound::Refused:
                return false;
        }
    }
    errorLine(
        "Error: dravelin-apply finds no sfdisk in /usr/sbin or /sbin: the fdisk package "
        "provides it");
    return false;
}

// ---- The disk -------------------------------------------------------------

// The disk, open for writing with O_EXCL: no partition of it is mounted or
// held, and nothing can claim it while this descriptor lives.
struct HeldDisk {
    int nFile = -1;
    bool bBlock = false;
    ~HeldDisk() {
        if (nFile != -1) {
            close(nFile);
        }
    }
    // The exclusive hold and the lock end here, once the table is read
    // back; a failed close is said.
    bool release() {
        const int nClosing = nFile;
        nFile = -1;
        if (close(nClosing) != 0) {
            errorLine("Error: dravelin-apply could not close %s: %s", DEVICE_FILE, strerror(errno));
            return false;
        }
        return true;
    }
};

void refuseBusy(const std::string& sWhy) {
    errorLine("Error: dravelin-apply %s is in use: %s; unmount or stop what holds it first",
              DEVICE_FILE, sWhy.c_str());
}

// What /sys/dev/block/MAJ:MIN/holders lists (device-mapper, md, bcache on
// top of the disk): empty when nothing holds it, or sysfs cannot tell.
bool checkHolders(dev_t device) {
    const std::string sHolders = sysfsBlockEntry(device, "holders");
    const int nHolders = open(sHolders.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nHolders == -1) {
        // Without sysfs, or for a device it does not list, O_EXCL alone decides.
        if (errno == ENOENT) {
            return true;
        }
        errorLine("Error: dravelin-apply could not tell whether %s is in use: %s: %s", DEVICE_FILE,
                  sHolders.c_str(), strerror(errno));
        return false;
    }
    DIR* pDirectory = fdopendir(nHolders);
    if (pDirectory == nullptr) {
        errorLine("Error: dravelin-apply could not tell whether %s is in use: %s: %s", DEVICE_FILE,
                  sHolders.c_str(), strerror(errno));
        close(nHolders);
        return false;
    }
    std::string sHeld;
    errno = 0;
    while (const struct dirent* pEntry = readdir(pDirectory)) {
        const std::string sName = pEntry->d_name;
        if (sName != "." && sName != "..") {
            sHeld += (sHeld.empty() ? "" : ", ") + sName;
        }
    }
    const int nReadError = errno;
    closedir(pDirectory);
    if (nReadError != 0) {
        errorLine("Error: dravelin-apply could not tell whether %s is in use: %s: %s", DEVICE_FILE,
                  sHolders.c_str(), strerror(nReadError));
        return false;
    }
    if (!sHeld.empty()) {
        refuseBusy("it is held by " + sHeld + " (" + sHolders + ")");
        return false;
    }
    return true;
}

// Opens the disk exclusively and takes the lock that udev and sfdisk
// --lock honour, so that nothing mounts, claims or probes it until the
// table has been read back.
bool holdDisk(HeldDisk& disk) {
    disk.nFile = openDisk(true);
    if (disk.nFile == -1) {
        if (errno == EBUSY) {
            refuseBusy("it or a partition of it is mounted or held open exclusively");
        } else {
            errorLine("Error: dravelin-apply could not open %s: %s", DEVICE_FILE, strerror(errno));
        }
        return false;
    }
    struct stat st;
    if (fstat(disk.nFile, &st) != 0) {
        errorLine("Error: dravelin-apply could not check %s: %s", DEVICE_FILE, strerror(errno));
        return false;
    }
    disk.bBlock = S_ISBLK(st.st_mode);
    if (!disk.bBlock && !S_ISREG(st.st_mode)) {
        errorLine("Error: dravelin-apply %s is neither a disk nor a disk image", DEVICE_FILE);
        return false;
    }
    if (disk.bBlock && !checkHolders(st.st_rdev)) {
        return false;
    }
    if (retryOnInterrupt([&] { return flock(disk.nFile, LOCK_EX); }) != 0) {
        errorLine("Error: dravelin-apply could not lock %s: %s", DEVICE_FILE, strerror(errno));
        return false;
    }
    return true;
}

// ---- Running the script and sfdisk --------------------------------------

// The environment of what it runs, as sudo's env_reset makes it: root's
// own names, the fixed PATH, the terminal and the language when they name
// no file, and what the wrapper needs.
std::vector<std::string> cleanEnvironment(const Programs& programs) {
    std::vector<std::string> env = {
        "PATH=" + programs.helper.sDirectory + ":" + SYSTEM_PATH,
        std::string("HOME=") + ROOT_HOME,
        "LOGNAME=root",
        "USER=root",
        "SHELL=" + programs.bash.path(),
        "DRAVELIN_REAL_SFDISK=" + programs.sfdisk.path(),
        // This program holds the disk's lock: sfdisk must not wait for it.
        "LOCK_BLOCK_DEVICE=no",
        // And its exclusive descriptor: the re-read is its own.
        "DRAVELIN_APPLY_REREADS=yes",
    };
    for (char** pEntry = environ; *pEntry != nullptr; ++pEntry) {
        const std::string sEntry = *pEntry;
        const std::string sName = sEntry.substr(0, sEntry.find('='));
        const bool bKept =
            sName == "TERM" || sName == "LANG" || sName == "LANGUAGE" || sName.rfind("LC_", 0) == 0;
        // A value with a slash or a percent sign could name a file to load.
        if (bKept && sEntry.find_first_of("/%", sName.size()) == std::string::npos) {
            env.push_back(sEntry);
        }
    }
    return env;
}

// The strings as exec takes them, ended by a null pointer.
std::vector<char*> execList(const std::vector<std::string>& strings) {
    std::vector<char*> list(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), list.begin(),
                   [](const std::string& sText) { return const_cast<char*>(sText.c_str()); });
    return list;
}

// Runs the checked program with argv and the clean environment.  Its
// standard error stays the user's; its standard output too, unless pOutput
// takes it.  nKeep stays open in the child.  Returns the wait status, or -1
// (said) when it could not run.
int runProgram(const Program& program, const std::vector<std::string>& argv,
               const std::vector<std::string>& env, int nKeep, std::string* pOutput) {
    int outPipe[2] = {-1, -1};
    if (pOutput != nullptr && pipe2(outPipe, O_CLOEXEC) != 0) {
        errorLine("Error: dravelin-apply could not make a pipe for %s: %s", program.path().c_str(),
                  strerror(errno));
        return -1;
    }
    std::vector<char*> args = execList(argv);
    std::vector<char*> envp = execList(env);
    flushOutput();
    fflush(stderr);
    const pid_t nChild = fork();
    if (nChild < 0) {
        errorLine("Error: dravelin-apply could not start %s: %s", program.path().c_str(),
                  strerror(errno));
        if (pOutput != nullptr) {
            close(outPipe[0]);
            close(outPipe[1]);
        }
        return -1;
    }
    if (nChild == 0) {
        if (pOutput != nullptr && dup2(outPipe[1], 1) < 0) {
            _exit(127);
        }
        if (nKeep != -1 && fcntl(nKeep, F_SETFD, 0) != 0) {
            _exit(127);
        }
        // Run what was checked, through the directory it was found in.
        execveat(program.where.directory.get(), program.where.sName.c_str(), args.data(),
                 envp.data(), AT_SYMLINK_NOFOLLOW);
        dprintf(2, "Error: dravelin-apply could not run %s: %s\n", program.path().c_str(),
                strerror(errno));
        _exit(127);
    }
    bool bRead = true;
    if (pOutput != nullptr) {
        close(outPipe[1]);
        if (readToString(outPipe[0], *pOutput) == ReadEnd::Failed) {
            errorLine("Error: dravelin-apply could not read what %s said: %s",
                      program.path().c_str(), strerror(errno));
            bRead = false;
        }
        close(outPipe[0]);
    }
    int nStatus = 0;
    if (retryOnInterrupt([&] { return waitpid(nChild, &nStatus, 0); }) < 0) {
        errorLine("Error: dravelin-apply could not wait for %s: %s", program.path().c_str(),
                  strerror(errno));
        return -1;
    }
    return bRead ? nStatus : -1;
}

// "status N" or "signal N", for a command that did not succeed.
std::string howItEnded(int nStatus) {
    if (WIFSIGNALED(nStatus)) {
        return "was killed by signal " + std::to_string(WTERMSIG(nStatus));
    }
    return "failed with status " + std::to_string(WEXITSTATUS(nStatus));
}

bool succeeded(int nStatus) {
    return nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

// The script as it was checked, sealed in memory: bash reads the very
// bytes whose digest the record gave.
int sealedScript(const std::string& sScript) {
    const int nFile = memfd_create("sfdisk.sh", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (nFile == -1) {
        errorLine("Error: dravelin-apply could not keep %s in memory: %s", SCRIPT_FILE,
                  strerror(errno));
        return -1;
    }
    if (!writeAll(nFile, sScript.data(), sScript.size()) ||
        fcntl(nFile, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        errorLine("Error: dravelin-apply could not keep %s in memory: %s", SCRIPT_FILE,
                  strerror(errno));
        close(nFile);
        return -1;
    }
    return nFile;
}

bool runApplyScript(const PlanFiles& files, const Programs& programs,
                    const std::vector<std::string>& env) {
    printf("== PATH=%s:%s %s %s\n", programs.helper.sDirectory.c_str(), SYSTEM_PATH,
           programs.bash.path().c_str(), SCRIPT_FILE);
    const int nScript = sealedScript(files.sScript);
    if (nScript == -1) {
        return false;
    }
    // bash opens the script by its descriptor, which it inherits.
    const std::string sScript = processFdPath(nScript);
    const int nStatus = runProgram(programs.bash, {"bash", sScript}, env, nScript, nullptr);
    if (close(nScript) != 0) {
        errorLine("Error: dravelin-apply could not close %s: %s", sScript.c_str(), strerror(errno));
        return false;
    }
    if (nStatus == -1) {
        return false;
    }
    if (!succeeded(nStatus)) {
        errorLine("Error: dravelin-apply %s %s", SCRIPT_FILE, howItEnded(nStatus).c_str());
        return false;
    }
    return true;
}

// The CHS address of sector lSector in a geometry of nHeads and
// nSectors, as the MBR holds it: head; sector and the cylinder's top two
// bits; the cylinder's low byte.  Past cylinder 1023, 1023/H-1/S.
struct Chs {
    unsigned nCylinder = 0;
    unsigned nHead = 0;
    unsigned nSector = 0;
    std::string text() const {
        return std::to_string(nCylinder) + "/" + std::to_string(nHead) + "/" +
               std::to_string(nSector);
    }
};

Chs chsOf(long long lSector, unsigned nHeads, unsigned nSectors) {
    const long long lTrack = lSector / nSectors;
    const long long lCylinder = lTrack / nHeads;
    if (lCylinder > CHS_MAX_CYLINDER) {
        return {CHS_MAX_CYLINDER, nHeads - 1, nSectors};
    }
    return {static_cast<unsigned>(lCylinder), static_cast<unsigned>(lTrack % nHeads),
            static_cast<unsigned>(lSector % nSectors + 1)};
}

void putChs(unsigned char* pBytes, const Chs& chs) {
    pBytes[0] = static_cast<unsigned char>(chs.nHead);
    pBytes[1] = static_cast<unsigned char>((chs.nSector & 0x3f) | ((chs.nCylinder >> 8) & 3) << 6);
    pBytes[2] = static_cast<unsigned char>(chs.nCylinder & 0xff);
}

Chs readChs(const unsigned char* pBytes) {
    return {static_cast<unsigned>(pBytes[2]) | (static_cast<unsigned>(pBytes[1]) & 0xc0) << 2,
            pBytes[0], static_cast<unsigned>(pBytes[1]) & 0x3f};
}

// The plan's CHS start and end of partition 1.
std::pair<Chs, Chs> plannedChs(const PlanRecord& record) {
    const auto nHeads = static_cast<unsigned>(record.nHeads);
    const auto nSectors = static_cast<unsigned>(record.nSectorsPerTrack);
    return {chsOf(record.lStart, nHeads, nSectors),
            chsOf(record.lStart + record.lSize - 1, nHeads, nSectors)};
}

// sfdisk writes partition 1's CHS fields in a geometry of its own; a BIOS
// that derives its translation from the table must find the plan's.
bool writeChsFields(const HeldDisk& disk, const PlanRecord& record) {
    const auto [start, end] = plannedChs(record);
    unsigned char pStart[3];
    unsigned char pEnd[3];
    putChs(pStart, start);
    putChs(pEnd, end);
    const auto write3 = [&](const unsigned char* pBytes, size_t nOffset) {
        const ssize_t nDone = retryOnInterrupt(
            [&] { return pwrite(disk.nFile, pBytes, 3, static_cast<off_t>(nOffset)); });
        if (nDone != 3 && nDone >= 0) {
            errno = EIO;
        }
        return nDone == 3;
    };
    if (!write3(pStart, CHS_START_OFFSET) || !write3(pEnd, CHS_END_OFFSET) ||
        fsync(disk.nFile) != 0) {
        errorLine("Error: dravelin-apply could not write the CHS fields of partition 1 on %s: %s",
                  DEVICE_FILE, strerror(errno));
        return false;
    }
    return true;
}

// The kernel takes the new table through the exclusive descriptor, which
// sfdisk could not do while it was held.  Honestly said either way.
bool rereadTable(const HeldDisk& disk) {
    if (!disk.bBlock) {
        return true;
    }
    if (retryOnInterrupt([&] { return ioctl(disk.nFile, BLKRRPART); }) == 0) {
        printf("dravelin-apply: the kernel has read the new partition table of %s\n", DEVICE_FILE);
        return true;
    }
    if (errno == EINVAL) {
        // A device the kernel keeps no partitions for (a loop device
        // without partition scanning): it has no old table to keep.
        printf("dravelin-apply: the kernel keeps no partitions for %s\n", DEVICE_FILE);
        return true;
    }
    errorLine(
        "Error: dravelin-apply the kernel could not read the new partition table of %s: %s; "
        "it still uses the old one until it reads it again (partprobe %s)",
        DEVICE_FILE, strerror(errno), DEVICE_FILE);
    return false;
}

// The first sector as the disk holds it, past the page cache.
bool readMbr(const HeldDisk& disk, std::string& sMbr) {
    // Clean pages go: the read below comes from the disk.
    (void)posix_fadvise(disk.nFile, 0, 0, POSIX_FADV_DONTNEED);
    sMbr.assign(MBR_BYTES, '\0');
    const ssize_t nRead =
        retryOnInterrupt([&] { return pread(disk.nFile, sMbr.data(), MBR_BYTES, 0); });
    if (nRead != static_cast<ssize_t>(MBR_BYTES)) {
        errorLine("Error: dravelin-apply could not read the first sector of %s: %s", DEVICE_FILE,
                  nRead < 0 ? strerror(errno) : "the disk is shorter");
        return false;
    }
    return true;
}

// The table on the disk as the real sfdisk reads it back: the entries it
// lists, by number.
bool readDiskTable(const Programs& programs, const std::vector<std::string>& env,
                   std::vector<std::pair<int, Entry>>& found) {
    std::string sDump;
    const int nStatus =
        runProgram(programs.sfdisk, {"sfdisk", "--dump", DEVICE_FILE}, env, -1, &sDump);
    if (nStatus == -1) {
        return false;
    }
    if (!succeeded(nStatus)) {
        errorLine("Error: dravelin-apply sfdisk --dump %s %s", DEVICE_FILE,
                  howItEnded(nStatus).c_str());
        return false;
    }
    printf("== sfdisk --dump %s\n%s", DEVICE_FILE, sDump.c_str());
    static const std::regex entryLine(
        "^" + literally(DEVICE_FILE) +
        "p?([0-9]{1,4}) : start= *([0-9]{1,18}), size= *([0-9]{1,18}), type=([0-9a-f]+)(, .*)?$");
    std::istringstream lines(sDump);
    bool bDos = false;
    for (std::string sLine; std::getline(lines, sLine);) {
        bDos = bDos || sLine == "label: dos";
        std::smatch match;
        if (!std::regex_match(sLine, match, entryLine)) {
            continue;
        }
        Entry entry;
        entry.lStart = std::stoll(match[2]);
        entry.lSize = std::stoll(match[3]);
        entry.sType = match[4];
        entry.bBootable = match[5].str().find("bootable") != std::string::npos;
        found.emplace_back(std::stoi(match[1]), entry);
    }
    if (!bDos) {
        errorLine("Error: dravelin-apply sfdisk finds no DOS partition table on %s", DEVICE_FILE);
        return false;
    }
    return true;
}

// ---- The comparison ------------------------------------------------------

std::string entryText(const std::optional<Entry>& entry) {
    if (!entry || entry->empty()) {
        return "empty";
    }
    return std::to_string(entry->lStart) + "+" + std::to_string(entry->lSize) + " type " +
           entry->sType + (entry->bBootable ? " bootable" : "");
}

std::vector<Row> compare(const Plan& plan, const std::vector<std::pair<int, Entry>>& found,
                         const std::string& sMbr, const std::string& sImage) {
    std::optional<Entry> onDisk[5];
    std::vector<Row> rows;
    for (const auto& [nNumber, entry] : found) {
        if (nNumber >= 1 && nNumber <= 4) {
            onDisk[nNumber] = entry;
        } else {
            rows.push_back({"partition " + std::to_string(nNumber), "none", entryText(entry)});
        }
    }
    const Entry& first = plan.entries[0];
    const Entry found1 = onDisk[1].value_or(Entry{});
    const auto* pMbr = reinterpret_cast<const unsigned char*>(sMbr.data());
    const auto [chsStart, chsEnd] = plannedChs(plan.record);
    std::vector<Row> table = {
        {"partition 1 start", std::to_string(first.lStart),
         onDisk[1] ? std::to_string(found1.lStart) : "none"},
        {"partition 1 sectors", std::to_string(first.lSize),
         onDisk[1] ? std::to_string(found1.lSize) : "none"},
        {"partition 1 type", first.sType, onDisk[1] ? found1.sType : "none"},
        {"partition 1 bootable", first.bBootable ? "yes" : "no",
         onDisk[1] && found1.bBootable ? "yes" : "no"},
        {"partition 1 CHS start", chsStart.text(), readChs(pMbr + CHS_START_OFFSET).text()},
        {"partition 1 CHS end", chsEnd.text(), readChs(pMbr + CHS_END_OFFSET).text()},
    };
    for (int nNumber = 2; nNumber <= 4; ++nNumber) {
        table.push_back({"partition " + std::to_string(nNumber),
                         entryText(plan.entries[nNumber - 1]), entryText(onDisk[nNumber])});
    }
    rows.insert(rows.begin(), table.begin(), table.end());

    // The geometry the plan was made with, as its record gives it.
    const PlanRecord& record = plan.record;
    rows.push_back({"plan geometry",
                    std::to_string(record.nHeads) + "/" + std::to_string(record.nSectorsPerTrack) +
                        " " + record.sSource,
                    "", false});
    rows.push_back({"boot sector sectors/track", std::to_string(record.nSectorsPerTrack),
                    std::to_string(bootField(sImage, BOOT_SECTORS_OFFSET, 2))});
    rows.push_back({"boot sector heads", std::to_string(record.nBootHeads),
                    std::to_string(bootField(sImage, BOOT_HEADS_OFFSET, 2))});
    rows.push_back({"boot sector hidden sectors", std::to_string(first.lStart),
                    std::to_string(bootField(sImage, BOOT_HIDDEN_OFFSET, 4))});
    return rows;
}

// Planned beside found, a verdict on each line; the first difference is
// named on standard error.  True when all agree.
bool showComparison(const std::vector<Row>& rows) {
    printf("\n%-28s %-24s %-24s\n", "", "planned", "found");
    const Row* pFirst = nullptr;
    for (const Row& row : rows) {
        const bool bAgree = !row.bChecked || row.sPlanned == row.sFound;
        const char* pVerdict = !row.bChecked ? "" : bAgree ? "agree" : "DIFFER";
        printf("%-28s %-24s %-24s %s\n", row.sWhat.c_str(), row.sPlanned.c_str(),
               row.sFound.c_str(), pVerdict);
        if (!bAgree && pFirst == nullptr) {
            pFirst = &row;
        }
    }
    flushOutput();
    if (pFirst != nullptr) {
        errorLine("Error: dravelin-apply %s: planned %s, found %s", pFirst->sWhat.c_str(),
                  pFirst->sPlanned.c_str(), pFirst->sFound.c_str());
        return false;
    }
    printf("dravelin-apply: %s and %s hold what was planned\n", DEVICE_FILE, BOOT_FILE);
    return true;
}

// Lost output fails the run, as in dravelin.
int finish(bool bAgreed) {
    flushOutput();
    if (streamsFailed() || ferror(stdout) != 0) {
        errorLine("Error: dravelin-apply could not write to standard output");
        return 1;
    }
    return bAgreed ? 0 : 1;
}

// The stages in order; each says why it stops.
int applyPlan(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return finish(true);
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s %s\n", progName(), DRAVELIN_VERSION);
        return finish(true);
    }
    if (argc != 1) {
        usage(stderr);
        return 1;
    }

    PlanFiles files;
    Plan plan;
    if (!openPlan(files) || !readPlan(files.sTable, plan) || !checkPlanRecord(files, plan)) {
        return finish(false);
    }
    Programs programs;
    if (!checkPrograms(programs)) {
        return finish(false);
    }
    HeldDisk disk;
    if (!holdDisk(disk)) {
        return finish(false);
    }
    const std::vector<std::string> env = cleanEnvironment(programs);
    if (!runApplyScript(files, programs, env) || !writeChsFields(disk, plan.record)) {
        return finish(false);
    }
    const bool bReread = rereadTable(disk);
    std::vector<std::pair<int, Entry>> found;
    std::string sMbr;
    if (!readDiskTable(programs, env, found) || !readMbr(disk, sMbr)) {
        return finish(false);
    }
    const bool bReleased = disk.release();
    const bool bAgreed = showComparison(compare(plan, found, sMbr, files.sBootImage));
    return finish(bAgreed && bReread && bReleased);
}

}  // namespace

int main(int argc, char** argv) {
    if (const Failure streams = prepareStandardStreams(); streams.failed()) {
        sayFailure(streams);
        return 1;
    }
    // Only root may trust the plan and write the disk: a user's run would
    // fail at each in turn, with lines that mislead.
    if (geteuid() != 0) {
        errorLine("Error: dravelin-apply must be run as root: it reads %s and writes %s",
                  OUTPUT_DIRECTORY, DEVICE_FILE);
        return 1;
    }
    // The comparison's strings and patterns may run out of memory.
    try {
        return applyPlan(argc, argv);
    } catch (const std::exception& error) {
        errorLine("Error: dravelin-apply %s", error.what());
        return 1;
    }
}
