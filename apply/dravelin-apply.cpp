// dravelin-apply: applies the plan that dravelin left in /root/tovrel and
// checks it on the disk.
//
// It trusts the plan only where dravelin would have written it, runs the
// apply script with the sfdisk wrapper first on PATH (so that the current
// sfdisk takes its legacy -S option), reads the partition table back from
// the disk with the real sfdisk, and compares it and the boot sector
// image's geometry fields with the plan, planned beside found.  It exits 0
// only when everything agrees.
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
#include <vector>

#include "all_io.h"
#include "boot_sector.h"
#include "path_chase.h"
#include "paths.h"
#include "planning.h"
#include "streams.h"
#include "trusted_dir.h"

namespace {

// The table and the script are a few hundred bytes; a file far longer is
// none that dravelin wrote.
const size_t MAX_PLAN_BYTES = 65536;
const size_t BOOT_IMAGE_MIN = BOOT_FIELDS_END;

// With QVPRIMARY=ATA the boot sector gets 255 heads whatever the disk says.
const unsigned ATA_HEADS = 255;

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
};

// The open plan: the three files, each read through the descriptor that
// was checked.
struct PlanFiles {
    std::string sTable;
    int nScript = -1;
    std::string sBootImage;
};

struct Geometry {
    bool bReported = false;
    unsigned nHeads = 0;
    unsigned nSectors = 0;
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
            "Runs /root/tovrel/sfdisk.sh with the sfdisk wrapper first on PATH, then checks\n"
            "the partition table on /dev/qvsd and the boot sector image against the plan.\n",
            progName());
}

// ---- Trust --------------------------------------------------------------

// A refusal of the file layer, worded for dravelin, said as this
// program's own.
void refuse(const std::string& sRefusal) {
    static const std::string sTool = "Error: dravelin ";
    std::string sLine = sRefusal;
    if (sLine.rfind(sTool, 0) == 0) {
        sLine = "Error: dravelin-apply " + sLine.substr(sTool.size());
    }
    errorLine("%s", sLine.c_str());
}

void reportMissing(const char* pPath) {
    errorLine("Error: dravelin-apply could not open %s: %s", pPath, strerror(ENOENT));
}

// /root/tovrel itself, entered from / with every directory on the way
// judged by dravelin's rules.
bool checkOutputDirectory() {
    ChasedPath found;
    std::string sRefusal;
    switch (chaseDirectory(OUTPUT_DIRECTORY, found, sRefusal)) {
        case Chase::Found:
            return true;
        case Chase::Missing:
            reportMissing(OUTPUT_DIRECTORY);
            return false;
        case Chase::Refused:
            break;
    }
    refuse(sRefusal);
    return false;
}

// Opens one file of the plan: its path chased once from /, every directory
// on the way and the file itself judged as dravelin judges what it writes,
// then opened through the directory it was found in.
int openTrusted(const char* pPath) {
    ChasedPath found;
    std::string sRefusal;
    const Chase eChase = chasePath(pPath, found, sRefusal);
    if (eChase == Chase::Missing) {
        reportMissing(pPath);
        return -1;
    }
    if (eChase == Chase::Refused ||
        !checkTrustedFile(found.directory.get(), found.sName.c_str(), found.path(), sRefusal)) {
        refuse(sRefusal);
        return -1;
    }
    int nFile = openRegularFile(found.directory.get(), found.sName.c_str(), O_RDONLY | O_NOFOLLOW);
    if (nFile == -1) {
        errorLine("Error: dravelin-apply could not open %s: %s", pPath,
                  errno == EINVAL ? "not a regular file" : strerror(errno));
    }
    return nFile;
}

// Reads the whole file, at most nLimit bytes; false (said) on a read error
// or a longer file.
bool readAll(int nFile, const char* pPath, size_t nLimit, std::string& sText) {
    char buffer[4096];
    sText.clear();
    while (true) {
        ssize_t nCount = read(nFile, buffer, sizeof buffer);
        if (nCount < 0 && errno == EINTR) {
            continue;
        }
        if (nCount < 0) {
            errorLine("Error: dravelin-apply could not read %s: %s", pPath, strerror(errno));
            return false;
        }
        if (nCount == 0) {
            return true;
        }
        sText.append(buffer, static_cast<size_t>(nCount));
        if (sText.size() > nLimit) {
            errorLine("Error: dravelin-apply %s is longer than %zu bytes", pPath, nLimit);
            return false;
        }
    }
}

bool readTrusted(const char* pPath, size_t nLimit, std::string& sText) {
    int nFile = openTrusted(pPath);
    if (nFile == -1) {
        return false;
    }
    bool bRead = readAll(nFile, pPath, nLimit, sText);
    if (close(nFile) != 0 && bRead) {
        errorLine("Error: dravelin-apply could not close %s: %s", pPath, strerror(errno));
        bRead = false;
    }
    return bRead;
}

// The directory first, then each file: nothing is run or believed that
// another user could have put there.
bool openPlan(PlanFiles& files) {
    if (!checkOutputDirectory()) {
        return false;
    }
    if (!readTrusted(TABLE_FILE, MAX_PLAN_BYTES, files.sTable)) {
        return false;
    }
    files.nScript = openTrusted(SCRIPT_FILE);
    if (files.nScript == -1) {
        return false;
    }
    if (!readTrusted(BOOT_FILE, BOOT_IMAGE_MAX, files.sBootImage)) {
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

// The four entries as dravelin writes them, "/dev/qvsdN : start= S, size= Z,
// Id= T[, bootable]", each once and in order.
bool readPlan(const std::string& sTable, Plan& plan) {
    static const std::regex entryLine(
        "^/dev/qvsd([1-4]) : start= *([0-9]{1,18}), size= *([0-9]{1,18}), Id= ([0-9a-fA-FLSXE])"
        "(, bootable)?$");
    std::istringstream lines(sTable);
    int nNext = 1;
    for (std::string sLine; std::getline(lines, sLine);) {
        std::smatch match;
        if (!std::regex_match(sLine, match, entryLine)) {
            continue;
        }
        if (std::stoi(match[1]) != nNext) {
            break;
        }
        Entry& entry = plan.entries[nNext - 1];
        entry.lStart = std::stoll(match[2]);
        entry.lSize = std::stoll(match[3]);
        entry.sType = dumpedType(match[4].str()[0]);
        entry.bBootable = match[5].matched;
        ++nNext;
    }
    if (nNext != 5) {
        errorLine("Error: dravelin-apply %s does not hold the four entries that dravelin writes",
                  TABLE_FILE);
        return false;
    }
    return true;
}

// ---- Running the script and sfdisk --------------------------------------

// The directory of the sfdisk wrapper: DRAVELIN_HELPER_DIR, else where the
// package installs it.
std::string helperDirectory() {
    const char* pDirectory = getenv("DRAVELIN_HELPER_DIR");
    return pDirectory != nullptr && *pDirectory != '\0' ? pDirectory : DRAVELIN_HELPER_DIR;
}

std::string pathWithWrapper() {
    const char* pPath = getenv("PATH");
    return helperDirectory() + ":" +
           (pPath != nullptr && *pPath != '\0' ? pPath : "/usr/sbin:/usr/bin:/sbin:/bin");
}

// Runs argv with the wrapper first on PATH.  Its standard error stays the
// user's; its standard output too, unless pOutput takes it.  nKeep stays
// open in the child.  Returns the wait status, or -1 (said) when it could
// not run.
int runWithWrapper(const std::vector<std::string>& argv, int nKeep, std::string* pOutput) {
    int outPipe[2] = {-1, -1};
    if (pOutput != nullptr && pipe2(outPipe, O_CLOEXEC) != 0) {
        errorLine("Error: dravelin-apply could not make a pipe for %s: %s", argv[0].c_str(),
                  strerror(errno));
        return -1;
    }
    const std::string sPath = pathWithWrapper();
    flushOutput();
    fflush(stderr);
    pid_t nChild = fork();
    if (nChild < 0) {
        errorLine("Error: dravelin-apply could not start %s: %s", argv[0].c_str(), strerror(errno));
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
        if (setenv("PATH", sPath.c_str(), 1) != 0) {
            _exit(127);
        }
        std::vector<char*> args(argv.size() + 1, nullptr);
        std::transform(argv.begin(), argv.end(), args.begin(),
                       [](const std::string& sArg) { return const_cast<char*>(sArg.c_str()); });
        execvp(args[0], args.data());
        dprintf(2, "Error: dravelin-apply could not run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    bool bRead = true;
    if (pOutput != nullptr) {
        close(outPipe[1]);
        char buffer[4096];
        while (true) {
            ssize_t nCount = read(outPipe[0], buffer, sizeof buffer);
            if (nCount < 0 && errno == EINTR) {
                continue;
            }
            if (nCount < 0) {
                errorLine("Error: dravelin-apply could not read what %s said: %s", argv[0].c_str(),
                          strerror(errno));
                bRead = false;
                break;
            }
            if (nCount == 0) {
                break;
            }
            pOutput->append(buffer, static_cast<size_t>(nCount));
        }
        close(outPipe[0]);
    }
    int nStatus = 0;
    while (waitpid(nChild, &nStatus, 0) < 0) {
        if (errno != EINTR) {
            errorLine("Error: dravelin-apply could not wait for %s: %s", argv[0].c_str(),
                      strerror(errno));
            return -1;
        }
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

// The script that was checked, read by bash through its descriptor: the
// name cannot lead elsewhere in between.  Its output is the user's to see.
bool runApplyScript(int nScript) {
    printf("== PATH=%s:$PATH bash %s\n", helperDirectory().c_str(), SCRIPT_FILE);
    const std::string sScript = "/proc/self/fd/" + std::to_string(nScript);
    int nStatus = runWithWrapper({"bash", sScript}, nScript, nullptr);
    if (nStatus == -1) {
        return false;
    }
    if (!succeeded(nStatus)) {
        errorLine("Error: dravelin-apply %s %s", SCRIPT_FILE, howItEnded(nStatus).c_str());
        return false;
    }
    return true;
}

// The table on the disk as the real sfdisk reads it back (the wrapper
// hands a call without -S on unchanged): the entries it lists, by number.
bool readDiskTable(std::vector<std::pair<int, Entry>>& found) {
    std::string sDump;
    int nStatus = runWithWrapper({"sfdisk", "--dump", DEVICE_FILE}, -1, &sDump);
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
        "^/dev/qvsdp?([0-9]{1,4}) : start= *([0-9]{1,18}), size= *([0-9]{1,18}), "
        "type=([0-9a-f]+)(, .*)?$");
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

// The geometry the disk reports; a disk that refuses the request, or
// answers it with 0 sectors per track as device-mapper does, reports none,
// and dravelin planned it with the geometry it assumes then.
bool readDiskGeometry(Geometry& geometry) {
    int nDisk = open(DEVICE_FILE, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (nDisk == -1) {
        errorLine("Error: dravelin-apply could not open %s: %s", DEVICE_FILE, strerror(errno));
        return false;
    }
    hd_geometry record = {};
    if (ioctl(nDisk, HDIO_GETGEO, &record) == 0 && record.sectors != 0) {
        geometry = {true, record.heads, record.sectors};
    }
    if (close(nDisk) != 0) {
        errorLine("Error: dravelin-apply could not close %s: %s", DEVICE_FILE, strerror(errno));
        return false;
    }
    return true;
}

// ---- The comparison ------------------------------------------------------

unsigned littleEndian(const std::string& sImage, size_t nOffset, size_t nBytes) {
    unsigned nValue = 0;
    for (size_t i = 0; i < nBytes; ++i) {
        nValue |= static_cast<unsigned>(static_cast<unsigned char>(sImage[nOffset + i])) << (8 * i);
    }
    return nValue;
}

std::string entryText(const std::optional<Entry>& entry) {
    if (!entry || entry->empty()) {
        return "empty";
    }
    return std::to_string(entry->lStart) + "+" + std::to_string(entry->lSize) + " type " +
           entry->sType + (entry->bBootable ? " bootable" : "");
}

std::vector<Row> compare(const Plan& plan, const std::vector<std::pair<int, Entry>>& found,
                         const std::string& sImage, const Geometry& geometry) {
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
    std::vector<Row> table = {
        {"partition 1 start", std::to_string(first.lStart),
         onDisk[1] ? std::to_string(found1.lStart) : "none"},
        {"partition 1 sectors", std::to_string(first.lSize),
         onDisk[1] ? std::to_string(found1.lSize) : "none"},
        {"partition 1 type", first.sType, onDisk[1] ? found1.sType : "none"},
        {"partition 1 bootable", first.bBootable ? "yes" : "no",
         onDisk[1] && found1.bBootable ? "yes" : "no"},
    };
    for (int nNumber = 2; nNumber <= 4; ++nNumber) {
        table.push_back({"partition " + std::to_string(nNumber),
                         entryText(plan.entries[nNumber - 1]), entryText(onDisk[nNumber])});
    }
    rows.insert(rows.begin(), table.begin(), table.end());

    // The geometry the plan was made for: the disk's, where it reports one.
    const char* pKind = getenv("QVPRIMARY");
    const bool bATA = pKind != nullptr && strcmp(pKind, "ATA") == 0;
    const unsigned nPlannedSectors =
        geometry.bReported ? geometry.nSectors : static_cast<unsigned>(first.lStart);
    unsigned nPlannedHeads = geometry.bReported ? geometry.nHeads : assumedGeometry().heads;
    if (bATA) {
        nPlannedHeads = ATA_HEADS;
    }
    rows.push_back({"disk sectors/track", std::to_string(first.lStart),
                    geometry.bReported ? std::to_string(geometry.nSectors) : "not reported",
                    geometry.bReported});
    rows.push_back({"boot sector sectors/track", std::to_string(nPlannedSectors),
                    std::to_string(littleEndian(sImage, BOOT_SECTORS_OFFSET, 2))});
    rows.push_back({"boot sector heads", std::to_string(nPlannedHeads),
                    std::to_string(littleEndian(sImage, BOOT_HEADS_OFFSET, 2))});
    rows.push_back({"boot sector hidden sectors", std::to_string(first.lStart),
                    std::to_string(littleEndian(sImage, BOOT_HIDDEN_OFFSET, 4))});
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
int run(int argc, char** argv) {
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
    if (!openPlan(files) || !readPlan(files.sTable, plan)) {
        return finish(false);
    }
    if (!runApplyScript(files.nScript)) {
        return finish(false);
    }
    std::vector<std::pair<int, Entry>> found;
    Geometry geometry;
    if (!readDiskTable(found) || !readDiskGeometry(geometry)) {
        return finish(false);
    }
    return finish(showComparison(compare(plan, found, files.sBootImage, geometry)));
}

}  // namespace

int main(int argc, char** argv) {
    if (!prepareStandardStreams()) {
        return 1;
    }
    // Only root may trust the plan and write the disk: a user's run would
    // fail at each in turn, with lines that mislead.
    if (geteuid() != 0) {
        errorLine(
            "Error: dravelin-apply must be run as root: it reads /root/tovrel and writes "
            "/dev/qvsd");
        return 1;
    }
    // The comparison's strings and patterns may run out of memory.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        errorLine("Error: dravelin-apply %s", error.what());
        return 1;
    }
}
