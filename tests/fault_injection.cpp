#include "fault_injection.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <sstream>

using namespace fixtures;

namespace testbed {

void prepareFaultRun(Sandbox& box, bool bStale) {
    prepare(box, Case{});
    writeOldOutputs(box);
    if (bStale) {
        for (const auto& sName : STALE_FILES) {
            box.writeFile("root/tovrel/" + sName, "half a file");
        }
    }
}

// The system calls the sweep fails, by family: a family names every call
// that does its job on some architecture (rename and unlink exist only as
// renameat and unlinkat on arm64, stat as fstatat64 on 32-bit targets).
const std::map<std::string, std::vector<std::string>> kFamilies = {
    {"open", {"open", "openat"}},
    {"read", {"read"}},
    {"write", {"write"}},
    {"pwrite", {"pwrite64"}},
    {"fsync", {"fsync"}},
    {"close", {"close"}},
    {"rename", {"rename", "renameat", "renameat2"}},
    {"unlink", {"unlink", "unlinkat"}},
    {"fchmod", {"fchmod"}},
    {"fcntl", {"fcntl", "fcntl64"}},
    {"flock", {"flock"}},
    {"stat", {"stat", "lstat", "newfstatat", "fstat", "fstatat64", "statx"}},
    {"readlink", {"readlink", "readlinkat"}},
    {"xattr", {"flistxattr", "fgetxattr", "fsetxattr", "fremovexattr", "getxattr", "lgetxattr"}},
    {"ioctl", {"ioctl"}},
};

// Every call of every family, for strace's -e trace=; "?" lets a name that
// this architecture lacks pass.
std::string allCalls() {
    std::string sNames;
    for (const auto& [sFamily, names] : kFamilies) {
        for (const auto& sName : names) {
            sNames += (sNames.empty() ? "?" : ",?") + sName;
        }
    }
    return sNames;
}

// Runs dravelin at level 3 under strace, which logs the calls in sTrace to
// /root/trace.log (outside /root/tovrel) with the paths of their
// descriptors, and applies the injections.
Result traced(const Sandbox& box, const std::string& sTrace,
              const std::vector<std::string>& injections, const std::optional<Geometry>& geometry) {
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-y", "-o", "/root/trace.log"};
    argv.insert(argv.end(), {"-e", "trace=" + sTrace});
    for (const auto& sInjection : injections) {
        argv.insert(argv.end(), {"-e", "inject=" + sInjection});
    }
    // The environment goes to the tool alone, not to strace.
    for (const auto& [sName, sValue] : runEnvironment(box, {}, geometry)) {
        argv.insert(argv.end(), {"-E", sName + "=" + sValue});
    }
    argv.insert(argv.end(), {dravelinPath(box), "-deb3"});
    return box.run(argv);
}

std::vector<Call> callsIn(const std::string& sLog) {
    std::vector<Call> calls;
    std::istringstream log(sLog);
    for (std::string sLine; std::getline(log, sLine);) {
        // With -f each line starts with the process id.
        size_t nName = sLine.find_first_not_of("0123456789 ");
        size_t nParen = sLine.find('(', nName);
        if (nName == std::string::npos || nParen == std::string::npos || sLine[nName] == '+' ||
            sLine[nName] == '-' || sLine[nName] == '<') {
            continue;
        }
        calls.push_back({sLine.substr(nName, nParen - nName), sLine.substr(nParen)});
    }
    return calls;
}

// A clean run's calls.
std::vector<Call> cleanRun(bool bStale) {
    Sandbox box;
    prepareFaultRun(box, bStale);
    Result result = traced(box, allCalls(), {});
    EXPECT_EQ(0, result.status) << result.err;
    return callsIn(box.file("root/trace.log").bytes);
}

// The descriptor a call works on, as "5</root/tovrel>", or its result.
bool usesDescriptor(const Call& call, const std::string& sDescriptor) {
    return call.text.compare(1, sDescriptor.size(), sDescriptor) == 0 ||
           call.text.find("= " + sDescriptor) != std::string::npos;
}

// The descriptor of the run's lock on /root/tovrel: taking and releasing the
// lock may fail without harm.
std::string lockDescriptor(const std::vector<Call>& calls) {
    for (const auto& call : calls) {
        if (call.name == "flock") {
            return call.text.substr(1, call.text.find('>'));
        }
    }
    return "none";
}

// Whether a failure of the call keeps an output from being written as it
// should be, so that the run must fail: any step on an output, its
// temporary file or the directory sync, and standard output itself.
// Removing a stale temporary file, the lock (its file too), closing a
// directory that was only read, and the inputs are not such steps.
bool onTheWayToAnOutput(const Call& call, const std::string& sLock) {
    static const char* const kPaths[] = {"/root/tovrel/dosboot.sfdisk",
                                         "/root/tovrel/sfdisk.sh",
                                         "/root/tovrel/.dosboot.sfdisk.dravelin-tmp",
                                         "/root/tovrel/.sfdisk.sh.dravelin-tmp",
                                         "/root/tovrel/dosboot.b",
                                         "/root/tovrel/.dravelin.plan",
                                         "/root/tovrel/..dravelin.plan.dravelin-tmp"};
    // The settings file's failures take the default size, as a missing file does.
    if (call.text.find("bootpartition.xml") != std::string::npos) {
        return false;
    }
    if (call.name.rfind("unlink", 0) == 0 || call.name == "flock" ||
        call.name.rfind("fcntl", 0) == 0 || usesDescriptor(call, sLock) ||
        call.text.find(".dravelin.lock") != std::string::npos) {
        return false;
    }
    if (call.name == "write" && call.text.rfind("(1<", 0) == 0) {
        return true;
    }
    for (const char* pPath : kPaths) {
        if (call.text.find(pPath) != std::string::npos) {
            return true;
        }
    }
    // Closing a directory that was only read loses nothing.
    return call.name != "close" && call.text.find("</root/tovrel>") != std::string::npos;
}

// What a run makes of the inputs that the fault left it: a failed open or
// read of the device or the settings file takes the specified fallbacks.
// (Without the preload library the device is no disk, and nothing is
// written: notADisk.)
Expected expectedFor(const Result& result) {
    bool bNoDevice = result.out.find("Open of /dev/qvsd failed") != std::string::npos;
    bool bNoSettings = result.err.find("loadFile: Error") != std::string::npos ||
                       result.err.find("searchFile: Error") != std::string::npos;
    if (bNoDevice) {
        // The boot sector takes only a geometry that the disk reported.
        return {
            tableText(bNoSettings ? "/dev/qvsd1 : start=       32, size= 4292902, Id= 6, bootable"
                                  : "/dev/qvsd1 : start=       32, size= 204800, Id= 6, bootable"),
            scriptText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
            bootSector()};
    }
    return {bNoSettings ? tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable")
                        : kTypicalTable,
            kTypicalScript, patched(bootSector(), 63, 255)};
}

std::vector<Output> outputsAfter(const Sandbox& box, const Expected& expected) {
    return {{OUTPUTS[0], box.file(TABLE).bytes, OLD_TABLE, expected.table},
            {OUTPUTS[1], box.file(SCRIPT).bytes, OLD_SCRIPT, expected.script},
            {OUTPUTS[2], box.file(BOOT).bytes, bootSector(), expected.boot}};
}

bool loaderFailed(const Result& result) {
    return result.err.find("error while loading shared libraries") != std::string::npos;
}

void expectOnly(const Sandbox& box, const std::vector<std::string>& allowed) {
    for (const auto& sName : strayFiles(box)) {
        EXPECT_NE(allowed.end(), std::find(allowed.begin(), allowed.end(), sName))
            << "left in /root/tovrel: " << sName;
    }
}

// Whether the run stopped before its first output, as it must when a
// directory on the way to one, or an output itself, cannot be looked at.
bool directoriesUnchecked(const Result& result) {
    return result.err.find("Error: dravelin could not take the lock ") != std::string::npos ||
           result.err.find("Error: dravelin the lock file ") != std::string::npos ||
           result.err.find("Error: dravelin could not remove the plan record ") !=
               std::string::npos ||
           result.err.find("Error: dravelin could not check the directory ") != std::string::npos ||
           result.err.find("Error: dravelin could not check the file ") != std::string::npos ||
           result.err.find("Error: dravelin could not follow the links of ") != std::string::npos;
}

// Whether the run refused the device as no disk, as it must when the
// preload library that makes the plain file one could not be loaded.
bool notADisk(const Result& result) {
    return result.err.find("from LD_PRELOAD cannot be preloaded") != std::string::npos &&
           result.err.find("Error: dravelin /dev/qvsd is not a disk: ") != std::string::npos;
}

// Whether the run refused the device because it could not look at it
// (fstat of /dev/qvsd failed), as it must: it may be a partition.
bool partitionUntold(const Result& result) {
    return result.err.find("Error: dravelin could not tell whether /dev/qvsd is a partition: ") !=
           std::string::npos;
}

// Every output is its previous or its complete new self; one that stayed
// behind fails the run and is named, and the others were still written.
// A stale temporary file that could not be removed stays (allowed).
void expectErrorRun(const Sandbox& box, const Result& result,
                    const std::vector<std::string>& allowed) {
    if (loaderFailed(result)) {
        // The tool never started: nothing may have changed.
        EXPECT_EQ(127, result.status);
        for (const auto& output : outputsAfter(box, expectedFor(result))) {
            EXPECT_EQ(output.previous, output.now) << output.pPath;
        }
        return;
    }
    if (result.status == 128 + SIGABRT && result.err.find("in libgcrypt") != std::string::npos) {
        // libgcrypt stops the process where it cannot read the kernel's
        // FIPS setting, which the run asks for before it changes anything.
        for (const auto& output : outputsAfter(box, expectedFor(result))) {
            EXPECT_EQ(output.previous, output.now) << output.pPath;
        }
        expectOnly(box, allowed);
        return;
    }
    ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status << "\n" << result.err;
    if (directoriesUnchecked(result) || notADisk(result) || partitionUntold(result)) {
        // The directories could not be checked, or the device is no disk or
        // may be a partition: nothing at all is written.
        EXPECT_EQ(1, result.status);
        for (const auto& output : outputsAfter(box, expectedFor(result))) {
            EXPECT_EQ(output.previous, output.now) << output.pPath;
        }
        expectOnly(box, allowed);
        return;
    }
    // A table or script that stayed behind keeps the image as it was: the
    // image is patched only beside a plan written whole.
    size_t nStayed = 0;
    bool bPlanStayed = false;
    const auto outputs = outputsAfter(box, expectedFor(result));
    for (const auto& output : outputs) {
        bool bStayed = output.now == output.previous && output.now != output.complete;
        EXPECT_TRUE(bStayed || output.now == output.complete)
            << output.pPath << " is neither old nor new:\n"
            << hexDump(output.now);
        if (bStayed) {
            EXPECT_EQ(1, result.status) << output.pPath << " stayed, yet the run succeeded";
            if (output.pPath != OUTPUTS[2]) {
                ++nStayed;
                bPlanStayed = true;
                EXPECT_NE(std::string::npos, result.err.find(output.pPath)) << result.err;
            } else if (!bPlanStayed) {
                EXPECT_NE(std::string::npos, result.err.find(output.pPath)) << result.err;
            }
        }
    }
    EXPECT_LE(nStayed, 1u) << "one fault kept both the table and the script from being written";
    if (bPlanStayed) {
        EXPECT_EQ(outputs[2].previous, outputs[2].now) << "an image patched beside a stale plan";
    }
    if (result.status == 1) {
        EXPECT_NE("", result.err) << "a failed run must say why";
    }
    expectRecordOnlyAfterSuccess(box, result);
    expectOnly(box, allowed);
}

namespace {

// The record's lines as key and value.
std::map<std::string, std::string> recordFields(const std::string& sText) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(sText);
    for (std::string sLine; std::getline(lines, sLine);) {
        const size_t nEqual = sLine.find('=');
        if (nEqual != std::string::npos) {
            fields[sLine.substr(0, nEqual)] = sLine.substr(nEqual + 1);
        }
    }
    return fields;
}

// sha256sum's digest of a file of the sandbox.
std::string sha256Of(const Sandbox& box, const std::string& sPath) {
    Result result = runOnHost({"sha256sum", box.hostPath(sPath)});
    return result.status == 0 ? result.out.substr(0, 64) : "sha256sum failed: " + result.err;
}

// A field of the image, little-endian.
uint32_t fieldOf(const std::string& sImage, size_t nOffset, size_t nBytes) {
    uint32_t nValue = 0;
    for (size_t i = 0; i < nBytes && nOffset + i < sImage.size(); ++i) {
        nValue |= static_cast<uint32_t>(static_cast<unsigned char>(sImage[nOffset + i])) << (8 * i);
    }
    return nValue;
}

}  // namespace

void expectRecordAgrees(const Sandbox& box) {
    const FileState record = box.file(PLAN);
    ASSERT_TRUE(record.isRegular) << "no plan record";
    EXPECT_EQ(0u, record.owner);
    EXPECT_EQ(0644u, record.mode);
    auto fields = recordFields(record.bytes);
    EXPECT_EQ("1", fields["dravelin-plan"]) << record.bytes;
    EXPECT_EQ(0u, record.bytes.size() >= 4
                      ? record.bytes.compare(record.bytes.size() - 4, 4, "end\n")
                      : 1u);
    for (const auto& [sKey, sPath] :
         {std::pair{std::string("table"), TABLE}, std::pair{std::string("script"), SCRIPT}}) {
        const FileState file = box.file(sPath);
        EXPECT_EQ(std::to_string(file.bytes.size()), fields[sKey + "_bytes"]) << sPath;
        EXPECT_EQ(sha256Of(box, sPath), fields[sKey + "_sha256"]) << sPath;
    }
    const FileState image = box.file(BOOT);
    if (!image.exists) {
        EXPECT_EQ("missing", fields["image_bytes"]);
        EXPECT_EQ("missing", fields["image_sha256"]);
    } else {
        EXPECT_EQ(std::to_string(image.bytes.size()), fields["image_bytes"]);
        EXPECT_EQ(sha256Of(box, BOOT), fields["image_sha256"]);
        EXPECT_EQ(std::to_string(fieldOf(image.bytes, 24, 2)), fields["boot_sectors_per_track"]);
        EXPECT_EQ(std::to_string(fieldOf(image.bytes, 26, 2)), fields["boot_heads"]);
        EXPECT_EQ(std::to_string(fieldOf(image.bytes, 28, 4)), fields["boot_hidden_sectors"]);
    }
    // The table's partition 1 and the script's -S, as the files hold them.
    const std::string sTable = box.file(TABLE).bytes;
    const std::string sLine = "/dev/qvsd1 : start= ";
    const size_t nAt = sTable.find(sLine);
    ASSERT_NE(std::string::npos, nAt) << sTable;
    std::istringstream entry(sTable.substr(nAt + sLine.size()));
    std::string sStart;
    std::string sSizeWord;
    std::string sSize;
    std::string sIdWord;
    std::string sId;
    entry >> sStart >> sSizeWord >> sSize >> sIdWord >> sId;
    EXPECT_EQ(fields["partition1_start"] + ",", sStart);
    EXPECT_EQ(fields["partition1_size"] + ",", sSize);
    char pType[8];
    snprintf(pType, sizeof pType, "%02x", sId.empty() ? 0u : static_cast<unsigned char>(sId[0]));
    EXPECT_EQ(std::string(pType), fields["partition1_type"]);
    EXPECT_NE(std::string::npos,
              box.file(SCRIPT).bytes.find("sfdisk --force -S " + fields["geometry_sectors"] +
                                          " /dev/qvsd"))
        << box.file(SCRIPT).bytes;
    EXPECT_EQ(fields["geometry_sectors"], fields["partition1_start"]);
}

void expectRecordOnlyAfterSuccess(const Sandbox& box, const Result& result) {
    if (result.status == 0) {
        expectRecordAgrees(box);
    } else {
        EXPECT_FALSE(box.file(PLAN).exists) << "a plan record after a run that failed";
    }
}

// A killed run may leave a named temporary file, which the next run clears.
void expectKilledRun(Sandbox& box, const Result& result) {
    if (loaderFailed(result)) {
        return;
    }
    EXPECT_EQ(128 + SIGKILL, result.status) << result.err;
    for (const auto& output : outputsAfter(box, expectedFor(result))) {
        EXPECT_TRUE(output.now == output.previous || output.now == output.complete)
            << output.pPath << " is neither old nor new:\n"
            << hexDump(output.now);
    }
    // Whatever the kill left agrees with a record, or there is none.
    if (box.file(PLAN).exists) {
        expectRecordAgrees(box);
    }
    std::vector<std::string> allowed = STALE_FILES;
    allowed.push_back(STALE_RECORD);
    expectOnly(box, allowed);

    Result again = box.run({dravelinPath(box)}, {.env = runEnvironment(box, {}, kTypical)});
    EXPECT_EQ(0, again.status) << again.err;
    Expected clean = expectedFor(Result{});
    for (const auto& output : outputsAfter(box, clean)) {
        EXPECT_EQ(output.complete, output.now) << output.pPath << " after the next run";
    }
    expectRecordAgrees(box);
    expectOnly(box, {});
}

// Whether calls[nIndex] may fail without harm, by where it stands: the
// lock's look at its directory right after the flock (a failed look locks
// again), or the close of a descriptor opened with O_PATH (nothing was
// read or written through it).
bool harmlessInPlace(const std::vector<Call>& calls, size_t nIndex) {
    const auto& stats = kFamilies.at("stat");
    auto isStat = [&](size_t i) {
        return std::find(stats.begin(), stats.end(), calls[i].name) != stats.end();
    };
    if (isStat(nIndex) && nIndex >= 1 &&
        (calls[nIndex - 1].name == "flock" ||
         (nIndex >= 2 && isStat(nIndex - 1) && calls[nIndex - 2].name == "flock"))) {
        return true;
    }
    if (calls[nIndex].name != "close") {
        return false;
    }
    const std::string& sText = calls[nIndex].text;
    const std::string sDescriptor = sText.substr(1, sText.find('>'));
    for (size_t i = nIndex; i-- > 0;) {
        if (calls[i].text.find("= " + sDescriptor) != std::string::npos) {
            return calls[i].text.find("O_PATH") != std::string::npos;
        }
    }
    return false;
}

// The position of the first call at or after nFrom whose name starts with
// sName and whose line holds sPart; calls.size() when there is none.
size_t findCall(const std::vector<Call>& calls, size_t nFrom, const std::string& sName,
                const std::string& sPart) {
    for (size_t i = nFrom; i < calls.size(); ++i) {
        if (calls[i].name.rfind(sName, 0) == 0 && calls[i].text.find(sPart) != std::string::npos) {
            return i;
        }
    }
    return calls.size();
}

// The calls of a run of the sandbox as it is now, with nothing injected.
std::vector<Call> callsOf(const Sandbox& box) {
    Result result = traced(box, allCalls(), {});
    EXPECT_EQ(0, result.status) << result.err;
    return callsIn(box.file("root/trace.log").bytes);
}

// The first call of the family whose line holds every part: its name, and
// its place among the calls of that name as strace's when= counts it
// (0: none).
std::pair<std::string, size_t> whenOf(const std::vector<Call>& calls, const std::string& sFamily,
                                      const std::vector<std::string>& parts) {
    const std::vector<std::string>& names = kFamilies.at(sFamily);
    std::map<std::string, size_t> counts;
    for (const auto& call : calls) {
        if (std::find(names.begin(), names.end(), call.name) == names.end()) {
            continue;
        }
        ++counts[call.name];
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& sPart) {
                return call.text.find(sPart) != std::string::npos;
            })) {
            return {call.name, counts[call.name]};
        }
    }
    return {"", 0};
}

// The calls in the run's log whose name is sName and whose line holds sPart.
size_t countIn(const Sandbox& box, const std::string& sName, const std::string& sPart) {
    size_t nCount = 0;
    for (const auto& call : callsIn(box.file("root/trace.log").bytes)) {
        nCount += call.name == sName && call.text.find(sPart) != std::string::npos;
    }
    return nCount;
}

}  // namespace testbed
