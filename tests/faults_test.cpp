// dravelin under faults: each system call it makes on the way to its outputs
// fails in turn (strace's fault injection), or the process is killed there,
// and /root/tovrel fills up.  An installer trusts whatever files it finds, so
// afterwards each output holds its previous content or its complete new
// content, no temporary file is left, and a file that kept its previous
// content fails the run and is named on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>

#include "fixtures.h"
#include "testbed.h"

using namespace testbed;
using namespace fixtures;

// Faults are injected with strace into a run in the test bed; under a
// sanitizer the runtime makes calls of its own that would take them.
#if defined(__SANITIZE_ADDRESS__)
const bool UNDER_SANITIZER = true;
#else
const bool UNDER_SANITIZER = false;
#endif
#define SKIP_WITHOUT_FAULT_INJECTION()                                                     \
    do {                                                                                   \
        if (UNDER_SANITIZER) {                                                             \
            SKIP_TEST() << "the sanitizer runtime makes calls of its own that would take " \
                           "the faults";                                                   \
        }                                                                                  \
        if (!testbed::emulator().empty()) {                                                \
            SKIP_TEST() << "under " << testbed::emulator()                                 \
                        << " strace sees the emulator's own calls beside the tool's";      \
        }                                                                                  \
        SKIP_WITHOUT_NAMESPACE();                                                          \
        SKIP_WITHOUT_COMMAND("strace");                                                    \
    } while (0)

namespace {

const Geometry kTypical{255, 63, 1000, 0};
const std::string OLD_TABLE = "old table\n";
const std::string OLD_SCRIPT = "old script\n";
const char* const OUTPUTS[] = {"/root/tovrel/dosboot.sfdisk", "/root/tovrel/sfdisk.sh",
                               "/root/tovrel/dosboot.b"};

// The temporary files that a killed run leaves, by their names in /root/tovrel.
const std::vector<std::string> STALE_FILES = {".dosboot.sfdisk.dravelin-tmp",
                                              ".sfdisk.sh.dravelin-tmp"};

// With bStale, a killed run's temporary files lie there too, for the next
// run to remove.
void prepare(Sandbox& box, bool bStale = false) {
    box.writeFile(DEVICE, "");
    box.writeFile(SETTINGS, settingsFor("2000"));
    box.writeFile(BOOT, bootSector());
    box.writeFile(TABLE, OLD_TABLE);
    box.writeFile(SCRIPT, OLD_SCRIPT);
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
              const std::vector<std::string>& injections) {
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-y", "-o", "/root/trace.log"};
    argv.insert(argv.end(), {"-e", "trace=" + sTrace});
    for (const auto& sInjection : injections) {
        argv.insert(argv.end(), {"-e", "inject=" + sInjection});
    }
    // The environment goes to the tool alone, not to strace.
    for (const auto& [sName, sValue] : runEnvironment(box, {}, kTypical)) {
        argv.insert(argv.end(), {"-E", sName + "=" + sValue});
    }
    argv.insert(argv.end(), {dravelinPath(box), "-deb3"});
    return box.run(argv);
}

// One logged call: its name and the rest of its line.
struct Call {
    std::string name;
    std::string text;
};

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
std::vector<Call> cleanRun(bool bStale = false) {
    Sandbox box;
    prepare(box, bStale);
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
// Removing a stale temporary file, the lock and the inputs are not such
// steps.
bool onTheWayToAnOutput(const Call& call, const std::string& sLock) {
    static const char* const kPaths[] = {"/root/tovrel/dosboot.sfdisk", "/root/tovrel/sfdisk.sh",
                                         "/root/tovrel/.dosboot.sfdisk.dravelin-tmp",
                                         "/root/tovrel/.sfdisk.sh.dravelin-tmp",
                                         "/root/tovrel/dosboot.b"};
    if (call.name.rfind("unlink", 0) == 0 || call.name == "flock" ||
        call.name.rfind("fcntl", 0) == 0 || usesDescriptor(call, sLock)) {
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
    return call.text.find("</root/tovrel>") != std::string::npos;
}

// What a run makes of the inputs that the fault left it: a failed open or
// read of the device or the settings file takes the specified fallbacks,
// and without the preload library the kernel refuses the geometry.
struct Expected {
    std::string table;
    std::string script;
    std::string boot;
};

Expected expectedFor(const Result& result) {
    bool bNoDevice = result.out.find("Open of /dev/qvsd failed") != std::string::npos;
    bool bNoSettings = result.err.find("loadFile: Error") != std::string::npos ||
                       result.err.find("searchFile: Error") != std::string::npos;
    bool bNoGeometry = result.err.find("from LD_PRELOAD cannot be preloaded") != std::string::npos;
    long nStart = bNoDevice ? 32 : bNoGeometry ? 0 : 63;
    long nSize = bNoSettings ? 4292902 : nStart == 63 ? 4096512 : 204800;
    // The boot sector takes only a geometry that the disk reported.
    std::string sBoot = bootSector();
    if (nStart == 63) {
        sBoot = patched(sBoot, 63, 255);
    }
    return {tableText(nStart, nSize, '6'), scriptText(nStart), sBoot};
}

struct Output {
    const char* pPath;
    std::string now;
    std::string previous;
    std::string complete;
};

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
// directory on the way to one cannot be looked at.
bool directoriesUnchecked(const Result& result) {
    return result.err.find("Error: dravelin could not check the directory ") != std::string::npos ||
           result.err.find("Error: dravelin could not follow the links of ") != std::string::npos;
}

// Every output is its previous or its complete new self; one that stayed
// behind fails the run and is named, and the others were still written.
// A stale temporary file that could not be removed stays (allowed).
void expectErrorRun(const Sandbox& box, const Result& result,
                    const std::vector<std::string>& allowed = {}) {
    if (loaderFailed(result)) {
        // The tool never started: nothing may have changed.
        EXPECT_EQ(127, result.status);
        for (const auto& output : outputsAfter(box, expectedFor(result))) {
            EXPECT_EQ(output.previous, output.now) << output.pPath;
        }
        return;
    }
    ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status << "\n" << result.err;
    if (directoriesUnchecked(result)) {
        // The directories could not be checked: nothing at all is written.
        EXPECT_EQ(1, result.status);
        for (const auto& output : outputsAfter(box, expectedFor(result))) {
            EXPECT_EQ(output.previous, output.now) << output.pPath;
        }
        expectOnly(box, allowed);
        return;
    }
    size_t nStayed = 0;
    for (const auto& output : outputsAfter(box, expectedFor(result))) {
        bool bStayed = output.now == output.previous && output.now != output.complete;
        EXPECT_TRUE(bStayed || output.now == output.complete)
            << output.pPath << " is neither old nor new:\n"
            << hexDump(output.now);
        if (bStayed) {
            ++nStayed;
            EXPECT_EQ(1, result.status) << output.pPath << " stayed, yet the run succeeded";
            EXPECT_NE(std::string::npos, result.err.find(output.pPath)) << result.err;
        }
    }
    EXPECT_LE(nStayed, 1u) << "one fault kept more than one output from being written";
    if (result.status == 1) {
        EXPECT_NE("", result.err) << "a failed run must say why";
    }
    expectOnly(box, allowed);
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
    expectOnly(box, STALE_FILES);

    Result again = box.run({dravelinPath(box)}, {.env = runEnvironment(box, {}, kTypical)});
    EXPECT_EQ(0, again.status) << again.err;
    Expected clean = expectedFor(Result{});
    for (const auto& output : outputsAfter(box, clean)) {
        EXPECT_EQ(output.complete, output.now) << output.pPath << " after the next run";
    }
    expectOnly(box, {});
}

class FaultTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override { SKIP_WITHOUT_FAULT_INJECTION(); }
};

TEST_P(FaultTest, EveryCallFailsInTurn) {
    // Only a stale temporary file is ever removed: the unlink family has
    // one to work on.
    const bool bStale = GetParam() == "unlink";
    const std::vector<Call> calls = cleanRun(bStale);
    const std::string sLock = lockDescriptor(calls);
    size_t nTried = 0;
    for (const auto& sName : kFamilies.at(GetParam())) {
        size_t nCall = 0;
        for (const auto& call : calls) {
            if (call.name != sName) {
                continue;
            }
            ++nCall;
            ++nTried;
            const std::string sWhat = sName + " call " + std::to_string(nCall) + " " + call.text;
            const std::string sWhen = ":when=" + std::to_string(nCall);
            {
                SCOPED_TRACE(sWhat + ", failed with EIO");
                Sandbox box;
                prepare(box, bStale);
                Result result = traced(box, "?" + sName, {sName + ":error=EIO" + sWhen});
                expectErrorRun(box, result, bStale ? STALE_FILES : std::vector<std::string>{});
                if (onTheWayToAnOutput(call, sLock) && !loaderFailed(result)) {
                    EXPECT_EQ(1, result.status) << "a failed step on the way to an output";
                    const bool bStdout = call.text.rfind("(1<", 0) == 0;
                    EXPECT_NE(std::string::npos,
                              result.err.find(bStdout ? "standard output" : "/root/tovrel/"))
                        << "the failure must be named: " << result.err;
                }
            }
            {
                SCOPED_TRACE(sWhat + ", killed");
                Sandbox box;
                prepare(box, bStale);
                expectKilledRun(box, traced(box, "?" + sName, {sName + ":signal=KILL" + sWhen}));
            }
        }
    }
    EXPECT_GT(nTried, 0u) << "dravelin makes no " << GetParam() << " call";
}

std::string familyName(const testing::TestParamInfo<std::string>& info) {
    return info.param;
}

INSTANTIATE_TEST_SUITE_P(Syscalls, FaultTest,
                         testing::Values("open", "read", "write", "pwrite", "fsync", "close",
                                         "rename", "unlink", "fchmod", "fcntl", "flock", "stat",
                                         "readlink", "xattr", "ioctl"),
                         familyName);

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

// Each output reaches the disk before it takes the place of the old one:
// the temporary file is written, synced and closed, then renamed, then the
// directory is synced; the boot sector is written, synced and closed.
TEST(SyncOrder, EveryOutputIsSyncedBeforeItIsPutInPlace) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::vector<Call> calls = cleanRun();
    const size_t nEnd = calls.size();
    for (const std::string sTemp :
         {"/root/tovrel/.dosboot.sfdisk.dravelin-tmp", "/root/tovrel/.sfdisk.sh.dravelin-tmp"}) {
        SCOPED_TRACE(sTemp);
        const std::string sDescriptor = sTemp + ">";
        size_t nWrite = findCall(calls, 0, "write", sDescriptor);
        size_t nSync = findCall(calls, nWrite, "fsync", sDescriptor);
        size_t nClose = findCall(calls, nSync, "close", sDescriptor);
        size_t nRename = findCall(calls, nClose, "rename", "\"" + sTemp + "\"");
        size_t nDirectory = findCall(calls, nRename, "fsync", "</root/tovrel>");
        EXPECT_LT(nWrite, nEnd) << "no write";
        EXPECT_LT(nSync, nEnd) << "no fsync after the write";
        EXPECT_LT(nClose, nEnd) << "no close after the fsync";
        EXPECT_LT(nRename, nEnd) << "no rename after the close";
        EXPECT_LT(nDirectory, nEnd) << "no sync of the directory after the rename";
        // Nothing more is written once the file is synced.
        EXPECT_EQ(nEnd, findCall(calls, nSync, "write", sDescriptor));
    }
    const std::string sBoot = "/root/tovrel/dosboot.b>";
    size_t nPatch = findCall(calls, 0, "pwrite64", sBoot);
    size_t nSync = findCall(calls, nPatch, "fsync", sBoot);
    size_t nClose = findCall(calls, nSync, "close", sBoot);
    EXPECT_LT(nPatch, nEnd) << "no write of the boot sector";
    EXPECT_LT(nSync, nEnd) << "no fsync of the boot sector after the write";
    EXPECT_LT(nClose, nEnd) << "no close of the boot sector after the fsync";
}

// The message of each failed step names the step, the output and the
// reason, and fails the run; the others are still written.
TEST(FailedSteps, SayWhatFailed) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::string sTable = "/root/tovrel/.dosboot.sfdisk.dravelin-tmp>";
    const std::string sScript = "/root/tovrel/.sfdisk.sh.dravelin-tmp>";
    const std::string sBoot = "/root/tovrel/dosboot.b>";
    const std::string sEio = ": Input/output error\n";
    const struct {
        std::string call;  // the nth call of this name whose line holds part
        std::string part;
        std::string injection;
        std::string message;
        int nth = 1;
    } steps[] = {
        {"openat", sTable, "error=EIO",
         "Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk\n"},
        {"fchmod", sScript, "error=EIO",
         "Error: dravelin could not open the output file /root/tovrel/sfdisk.sh" + sEio},
        {"write", sTable, "error=EIO",
         "Error: dravelin could not write the output file /root/tovrel/dosboot.sfdisk" + sEio},
        {"write", sScript, "retval=0",
         "Error: dravelin could not write the output file /root/tovrel/sfdisk.sh" + sEio},
        {"fsync", sTable, "error=EIO",
         "Error: dravelin could not sync the output file /root/tovrel/dosboot.sfdisk" + sEio},
        {"close", sScript, "error=EIO",
         "Error: dravelin could not close the output file /root/tovrel/sfdisk.sh" + sEio},
        {"rename", "\"/root/tovrel/.dosboot.sfdisk.dravelin-tmp\"", "error=EIO",
         "Error: dravelin could not replace the output file /root/tovrel/dosboot.sfdisk" + sEio},
        {"fsync", "</root/tovrel>", "error=EIO",
         "Error: dravelin could not sync the directory of /root/tovrel/dosboot.sfdisk" + sEio},
        {"close", "</root/tovrel>", "error=EIO",
         "Error: dravelin could not sync the directory of /root/tovrel/dosboot.sfdisk" + sEio},
        {"read", sBoot, "error=EIO",
         "Error: dravelin could not read the boot sector image /root/tovrel/dosboot.b" + sEio},
        {"pwrite64", sBoot, "error=ENOSPC",
         "Error: dravelin could not write the boot sector image /root/tovrel/dosboot.b: "
         "No space left on device\n"},
        {"pwrite64", sBoot, "retval=3",
         "Error: dravelin could not write the boot sector image /root/tovrel/dosboot.b" + sEio},
        {"pwrite64", sBoot, "retval=0",
         "Error: dravelin could not write the boot sector image /root/tovrel/dosboot.b" + sEio},
        {"fsync", sBoot, "error=EIO",
         "Error: dravelin could not sync the boot sector image /root/tovrel/dosboot.b" + sEio},
        {"close", sBoot, "error=EIO",
         "Error: dravelin could not close the boot sector image /root/tovrel/dosboot.b" + sEio},
        // A settings file that cannot be read is no file without a size.
        {"read", "/root/tovrel/bootpartition.xml>", "error=EIO",
         "searchFile: Error The file could not be read: Input/output error\n"
         "Error: dravelin could not find data in file /root/tovrel/bootpartition.xml\n"},
        // Only a missing device is no failure.
        {"openat", "/dev/qvsd", "error=EBUSY",
         "Error: dravelin could not open /dev/qvsd: Device or resource busy\n"},
        // Standard output that fails after its first line gives that
        // failure's reason, not an older one.
        {"write", "(1<", "error=EIO", "Error: dravelin could not write to standard output" + sEio,
         2},
        // The run's last lines but one, written only when the streams are
        // checked: the closing line that follows tells the failure.
        {"write", "(1<", "error=EIO", "Error: dravelin could not write to standard output" + sEio,
         5},
    };
    const std::vector<Call> calls = cleanRun();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.call + " of " + step.part + ", " + step.injection);
        size_t nWhen = 0;
        int nMatched = 0;
        for (const auto& call : calls) {
            nWhen += call.name == step.call;
            if (call.name == step.call && call.text.find(step.part) != std::string::npos &&
                ++nMatched == step.nth) {
                break;
            }
        }
        Sandbox box;
        prepare(box);
        Result result = traced(
            box, step.call, {step.call + ":" + step.injection + ":when=" + std::to_string(nWhen)});
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(step.message, result.err);
        EXPECT_NE(std::string::npos, result.out.find("###     return Exit Failure     ###\n"));
        expectErrorRun(box, result);
    }
}

// A file system that cannot sync a directory (EINVAL) has made the rename
// as durable as it gets: no failure.
TEST(FailedSteps, DirectorySyncNotSupportedIsNoFailure) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::vector<Call> calls = cleanRun();
    size_t nWhen = 0;
    for (const auto& call : calls) {
        nWhen += call.name == "fsync";
        if (call.name == "fsync" && call.text.find("</root/tovrel>") != std::string::npos) {
            break;
        }
    }
    Sandbox box;
    prepare(box);
    Result result = traced(box, "fsync", {"fsync:error=EINVAL:when=" + std::to_string(nWhen)});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    Expected clean = expectedFor(Result{});
    for (const auto& output : outputsAfter(box, clean)) {
        EXPECT_EQ(output.complete, output.now) << output.pPath;
    }
}

// A temporary file that cannot be removed after a failed replace is named,
// the run fails, and the next run clears it.
TEST(FailedSteps, TemporaryFileThatStaysIsNamed) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::vector<Call> calls = cleanRun();
    // The table's rename fails; then the clean-up's unlink, the run's first
    // (no stale temporary file is there to clear), fails as well.
    const size_t nRename =
        findCall(calls, 0, "rename", "/root/tovrel/.dosboot.sfdisk.dravelin-tmp");
    ASSERT_LT(nRename, calls.size());
    const std::string sRename = calls[nRename].name;
    Sandbox box;
    prepare(box);
    Result result =
        traced(box, sRename + ",?unlink,?unlinkat",
               {sRename + ":error=EIO:when=1", "?unlink,?unlinkat:error=EACCES:when=1"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(
        "Error: dravelin could not replace the output file /root/tovrel/dosboot.sfdisk: "
        "Input/output error\n"
        "Error: dravelin could not remove the temporary file "
        "/root/tovrel/.dosboot.sfdisk.dravelin-tmp: "
        "Permission denied\n",
        result.err);
    EXPECT_EQ(OLD_TABLE, box.file(TABLE).bytes);
    EXPECT_EQ(std::vector<std::string>{".dosboot.sfdisk.dravelin-tmp"}, strayFiles(box));

    Result again = box.run({dravelinPath(box)}, {.env = runEnvironment(box, {}, kTypical)});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(std::vector<std::string>{}, strayFiles(box));
}

// Standard output that fails more than once gives the first failure's
// reason: here its reader is gone before the first line (EPIPE), and the
// last line fails once more, with ENOSPC.
TEST(FailedSteps, StandardOutputGivesItsFirstFailure) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // The closing line is the run's last write.
    const std::vector<Call> calls = cleanRun();
    size_t nWrites = 0;
    for (const auto& call : calls) {
        nWrites += call.name == "write";
    }
    ASSERT_GT(nWrites, 0u);

    Sandbox box;
    prepare(box);
    const std::string sScript =
        "mkfifo /root/ready\n"
        "(read -r line </root/ready; strace -f -qq -o /dev/null -e trace=write "
        "-e inject=write:error=ENOSPC:when=" +
        std::to_string(nWrites) +
        " -E LD_PRELOAD=\"$1\" \"$0\" -deb3 2>/root/err; echo $? >/root/status) | "
        "(exec 0<&-; echo >/root/ready)\n";
    auto env = runEnvironment(box, {}, kTypical);
    const std::string sPreload = takePreload(env);
    Result result = box.run({"/bin/sh", "-c", sScript, dravelinPath(box), sPreload}, {.env = env});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("1\n", box.file("root/status").bytes);
    EXPECT_EQ("Error: dravelin could not write to standard output: Broken pipe\n",
              box.file("root/err").bytes);
}

// A symlinked output whose link cannot be read, or whose target fills the
// whole buffer and may have been cut, is not replaced by a file of its own:
// the run fails before its first output and the link stays as it was.
TEST(FailedSteps, LinkThatCannotBeReadStays) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const struct {
        const char* pInjection;
        const char* pReason;
    } links[] = {{"error=EIO", "Input/output error"}, {"retval=4096", "File name too long"}};
    for (const auto& link : links) {
        SCOPED_TRACE(link.pInjection);
        Sandbox box;
        prepare(box);
        box.writeFile("root/real-table", OLD_TABLE);
        box.removeAll(TABLE);
        box.makeSymlink(TABLE, "../real-table");
        Result result =
            traced(box, "?readlink,?readlinkat",
                   {std::string("?readlink,?readlinkat:") + link.pInjection + ":when=1"});
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(std::string("Error: dravelin could not follow the links of "
                              "/root/tovrel/dosboot.sfdisk: ") +
                      link.pReason + "\n",
                  result.err);
        EXPECT_TRUE(box.file(TABLE).isSymlink);
        EXPECT_EQ(OLD_TABLE, box.file("root/real-table").bytes);
        expectOnly(box, {});
    }
}

// A full /root/tovrel: a small tmpfs there, filled to the last page.  The
// image is patched in place and needs no room; the table and the script
// keep their previous content.
TEST(FullDirectory, OutputsKeepTheirPreviousContent) {
    SKIP_WITHOUT_NAMESPACE();
    Sandbox box;
    prepare(box);
    box.makeDirectory("root/stash");
    box.makeDirectory("root/after");
    const char* pScript = R"(set -e
cp -a /root/tovrel/. /root/stash/
mount -t tmpfs -o size=256k,mode=0755 tmpfs /root/tovrel
cp -a /root/stash/. /root/tovrel/
yes >/root/tovrel/filler 2>/dev/null || true
status=0
LD_PRELOAD="$1" "$0" -deb3 || status=$?
rm /root/tovrel/filler
cp -a /root/tovrel/. /root/after/
exit $status)";
    auto env = runEnvironment(box, {}, kTypical);
    const std::string sPreload = takePreload(env);
    Result result = box.run({"/bin/sh", "-c", pScript, dravelinPath(box), sPreload}, {.env = env});
    EXPECT_EQ(1, result.status) << result.err;
    EXPECT_EQ(
        "Error: dravelin could not write the output file /root/tovrel/dosboot.sfdisk: "
        "No space left on device\n"
        "Error: dravelin could not write the output file /root/tovrel/sfdisk.sh: "
        "No space left on device\n",
        result.err);
    EXPECT_NE(std::string::npos, result.out.find("###     return Exit Failure     ###\n"));
    EXPECT_EQ(OLD_TABLE, box.file("root/after/dosboot.sfdisk").bytes);
    EXPECT_EQ(OLD_SCRIPT, box.file("root/after/sfdisk.sh").bytes);
    EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)),
              hexDump(box.file("root/after/dosboot.b").bytes));
    EXPECT_EQ(
        (std::vector<std::string>{"bootpartition.xml", "dosboot.b", "dosboot.sfdisk", "sfdisk.sh"}),
        box.names("root/after"));
}

// An attribute of the replaced file that cannot be set on its replacement
// fails that output at the step that gives it owner and mode: the old file
// stays with its attribute, and the other outputs are still written.
TEST(FailedSteps, AttributeThatCannotBeSetKeepsTheOldFile) {
    SKIP_WITHOUT_FAULT_INJECTION();
    SKIP_WITHOUT_COMMAND("setfattr");
    SKIP_WITHOUT_COMMAND("getfattr");
    Sandbox box;
    prepare(box);
    ASSERT_EQ(0, system(("setfattr -n user.origin -v installer " + box.hostPath(SCRIPT)).c_str()));
    Result result = traced(box, "fsetxattr", {"fsetxattr:error=EIO:when=1"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(
        "Error: dravelin could not open the output file /root/tovrel/sfdisk.sh: "
        "Input/output error\n",
        result.err);
    EXPECT_EQ(OLD_SCRIPT, box.file(SCRIPT).bytes);
    EXPECT_EQ(
        0,
        system(("getfattr -n user.origin " + box.hostPath(SCRIPT) + " >/dev/null 2>&1").c_str()));
    EXPECT_EQ(tableText(63, 4096512, '6'), box.file(TABLE).bytes);
    EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)), hexDump(box.file(BOOT).bytes));
    expectOnly(box, {});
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

const std::string kSettingsFd = "/root/tovrel/bootpartition.xml>";

// A line longer than the piece read, its value at the piece's end, where the
// file ends: the read after the piece tells whether the line goes on.  When
// that read fails, the value may be cut, and is refused.
TEST(Settings, ReadFailingAfterAPieceCutsItsValue) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::string sPiece = std::string(61, ' ') + "<megabytesize>2000";  // 79 characters
    Sandbox clean;
    prepare(clean);
    clean.writeFile(SETTINGS, sPiece);
    const auto calls = callsOf(clean);
    EXPECT_EQ(tableText(63, 4096512, '6'), clean.file(TABLE).bytes) << "the file ends there";

    size_t nWhen = 0;
    int nSettingsReads = 0;
    for (const auto& call : calls) {
        nWhen += call.name == "read";
        if (call.name == "read" && call.text.find(kSettingsFd) != std::string::npos &&
            ++nSettingsReads == 2) {
            break;
        }
    }
    ASSERT_EQ(2, nSettingsReads) << "no read after the piece";
    Sandbox box;
    prepare(box);
    box.writeFile(SETTINGS, sPiece);
    Result result = traced(box, "read", {"read:error=EIO:when=" + std::to_string(nWhen)});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(
        "searchFile: Error The file could not be read: Input/output error\n"
        "Error: dravelin the partition size \"2000\" in /root/tovrel/bootpartition.xml is cut "
        "off: its line is longer than 79 characters\n",
        result.err);
    EXPECT_EQ(tableText(63, 4292902, '6'), box.file(TABLE).bytes);
}

// A settings file that stdio cannot take over, or that is no longer
// regular once open, is closed again, not left open.
TEST(Settings, FileThatCannotBeReadIsClosed) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::vector<Call> calls = cleanRun();
    for (const char* pFamily : {"fcntl", "stat"}) {
        SCOPED_TRACE(pFamily);
        const auto [sName, nWhen] = whenOf(calls, pFamily, {kSettingsFd});
        ASSERT_NE(0u, nWhen) << "no such call on the open settings file";
        Sandbox box;
        prepare(box);
        Result result =
            traced(box, sName + ",close", {sName + ":error=EIO:when=" + std::to_string(nWhen)});
        EXPECT_EQ(
            "loadFile: Error /root/tovrel/bootpartition.xml file was not found\n"
            "/root/tovrel/bootpartition.xml was not found. \n"
            "Error: dravelin could not find data in file /root/tovrel/bootpartition.xml\n",
            result.err);
        EXPECT_EQ(1u, countIn(box, "close", kSettingsFd));
    }
}

// An interrupted read of the image is made again; the image is read to
// its end, and no further than one byte past the longest it may be.
TEST(BootImage, ReadAgainWhenInterruptedAndNoFurtherThanNeeded) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::string sBootFd = "/root/tovrel/dosboot.b>";
    {
        SCOPED_TRACE("interrupted");
        const auto [sName, nWhen] = whenOf(cleanRun(), "read", {sBootFd});
        ASSERT_NE(0u, nWhen);
        Sandbox box;
        prepare(box);
        Result result = traced(box, "read", {"read:error=EINTR:when=" + std::to_string(nWhen)});
        EXPECT_EQ(0, result.status);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)), hexDump(box.file(BOOT).bytes));
        EXPECT_EQ(3u, countIn(box, "read", sBootFd)) << "interrupted, the image, its end";
    }
    const struct {
        size_t nSize;
        size_t nReads;
        std::string err;
    } images[] = {
        {512, 2, ""},
        {530, 2, ""},
        {531, 1,
         "Error: dravelin the boot sector image /root/tovrel/dosboot.b is longer than 530 "
         "bytes\n"},
        {4096, 1,
         "Error: dravelin the boot sector image /root/tovrel/dosboot.b is longer than "
         "530 bytes\n"},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(std::to_string(image.nSize) + " bytes");
        Sandbox box;
        prepare(box);
        box.writeFile(BOOT, bootSector(0, 0, 0, image.nSize));
        Result result = traced(box, "read", {});
        EXPECT_EQ(image.err, result.err);
        EXPECT_EQ(image.nReads, countIn(box, "read", sBootFd));
    }
}

// A directory that cannot be looked at is named as a directory, whichever
// look failed: resolving it, the directory itself, or one that is missing.
TEST(FailedSteps, DirectoryThatCannotBeLookedAtIsNamed) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const struct {
        const char* pName;
        bool bMissingDirectory;  // the table links into a missing directory
        std::string family;
        std::vector<std::string> parts;
        std::string message;
    } cases[] = {
        {"resolving",
         false,
         "readlink",
         {"\"/root\""},
         "Error: dravelin could not check the directory /root/tovrel: Input/output error\n"},
        {"the directory",
         false,
         "stat",
         {"\"/root/tovrel\"", "AT_SYMLINK_NOFOLLOW"},
         "Error: dravelin could not check the directory /root/tovrel: Input/output error\n"},
        {"a missing directory",
         true,
         "stat",
         {"\"/root/tovrel/missing\"", "AT_SYMLINK_NOFOLLOW"},
         "Error: dravelin could not check the directory /root/tovrel/missing: Input/output "
         "error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        auto setUp = [&](Sandbox& box) {
            prepare(box);
            if (c.bMissingDirectory) {
                box.removeAll(TABLE);
                box.makeSymlink(TABLE, "missing/dosboot.sfdisk");
            }
        };
        Sandbox clean;
        setUp(clean);
        // The table's run fails in the missing directory: no clean run here.
        traced(clean, allCalls(), {});
        const auto [sName, nWhen] =
            whenOf(callsIn(clean.file("root/trace.log").bytes), c.family, c.parts);
        ASSERT_NE(0u, nWhen);
        Sandbox box;
        setUp(box);
        Result result = traced(box, sName, {sName + ":error=EIO:when=" + std::to_string(nWhen)});
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(c.message, result.err);
        if (c.bMissingDirectory) {
            EXPECT_TRUE(box.file(TABLE).isSymlink);
        } else {
            EXPECT_EQ(OLD_TABLE, box.file(TABLE).bytes);
        }
    }
}

// Whether a directory that a root group may write to has an access ACL:
// one that is there counts even when its value is empty, a file system
// without ACLs has none, and one that cannot be asked fails the check.
TEST(FailedSteps, AclOfAGroupWritableDirectory) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const struct {
        std::string injection;
        int status;
        std::string err;
    } cases[] = {
        {"retval=0", 1,
         "Error: dravelin the directory /root/tovrel is not safe to write in: owner 0, group 0, "
         "mode 0775, an ACL that lets others write\n"},
        {"error=EOPNOTSUPP", 0, ""},
        {"error=EIO", 1,
         "Error: dravelin could not check the directory /root/tovrel: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.injection);
        Sandbox box;
        prepare(box);
        ASSERT_EQ(0, chmod(box.hostPath("root/tovrel").c_str(), 0775));
        Result result = traced(box, "getxattr", {"getxattr:" + c.injection + ":when=1"});
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.status == 0 ? tableText(63, 4096512, '6') : OLD_TABLE, box.file(TABLE).bytes);
    }
}

// A lock directory that is never the one its path names (every look at it
// fails) is locked eight times, then given up on.
TEST(TheLock, DirectoryNeverTheSameIsGivenUpAfterEightTries) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::vector<Call> calls = cleanRun();
    const size_t nFlock = findCall(calls, 0, "flock", "</root/tovrel>");
    ASSERT_LT(nFlock, calls.size());
    // The first look at the locked directory, and every one after it.
    const auto& stats = kFamilies.at("stat");
    size_t nFirst = nFlock + 1;
    while (nFirst < calls.size() &&
           std::find(stats.begin(), stats.end(), calls[nFirst].name) == stats.end()) {
        ++nFirst;
    }
    ASSERT_LT(nFirst, calls.size());
    const std::string sName = calls[nFirst].name;
    size_t nWhen = 0;
    for (size_t i = 0; i <= nFirst; ++i) {
        nWhen += calls[i].name == sName;
    }
    ASSERT_NE(0u, nWhen);
    Sandbox box;
    prepare(box);
    Result result =
        traced(box, "flock," + sName, {sName + ":error=EIO:when=" + std::to_string(nWhen) + "+"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(8u, countIn(box, "flock", "</root/tovrel>"));
}

// The list of attributes is asked for anew while it keeps growing between
// its size and its reading, four times; then the output fails.  A list
// that has emptied meanwhile is no attribute to copy, nor is one gone
// since the list was read; one that cannot be read fails the output, and
// so does an ACL from the directory that cannot be taken off.
TEST(FailedSteps, AttributesThatChangeWhileTheyAreRead) {
    SKIP_WITHOUT_FAULT_INJECTION();
    SKIP_WITHOUT_COMMAND("setfattr");
    const std::string sTableFd = "/root/tovrel/dosboot.sfdisk>";
    const struct {
        const char* pName;
        std::string injection;
        int status;
        std::string err;
        size_t nLists;     // flistxattr calls on the old table
        size_t nValues;    // fgetxattr calls on it
        size_t nSets = 0;  // fsetxattr calls on the new one
    } cases[] = {
        {"keeps growing", "flistxattr:error=ERANGE:when=2+2", 1,
         "Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk: "
         "Numerical result out of range\n",
         8, 0},
        {"emptied", "flistxattr:retval=0:when=2", 0, "", 2, 0},
        {"attribute gone", "fgetxattr:error=ENODATA:when=1", 0, "", 2, 1},
        // A delay changes nothing: the attribute is copied as always.
        {"attribute copied", "fgetxattr:delay_enter=1:when=1", 0, "", 2, 2, 1},
        {"attribute unreadable", "fgetxattr:error=EIO:when=1", 1,
         "Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk: "
         "Input/output error\n",
         2, 1},
        {"list unreadable", "flistxattr:error=EIO:when=2", 1,
         "Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk: "
         "Input/output error\n",
         2, 0},
        {"value unreadable", "fgetxattr:error=EIO:when=2", 1,
         "Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk: "
         "Input/output error\n",
         2, 2},
        // The ACL that the new file may have from its directory goes: a
        // file system without ACLs has none.
        {"no ACLs here", "fremovexattr:error=EOPNOTSUPP:when=1", 0, "", 2, 2, 1},
        {"ACL that stays", "fremovexattr:error=EIO:when=1", 1,
         "Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk: "
         "Input/output error\n",
         2, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Sandbox box;
        prepare(box);
        ASSERT_EQ(0,
                  system(("setfattr -n user.origin -v installer " + box.hostPath(TABLE)).c_str()));
        Result result = traced(box, "flistxattr,fgetxattr,fsetxattr,fremovexattr", {c.injection});
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.status == 0 ? tableText(63, 4096512, '6') : OLD_TABLE, box.file(TABLE).bytes);
        EXPECT_EQ(c.nLists, countIn(box, "flistxattr", sTableFd));
        EXPECT_EQ(c.nValues, countIn(box, "fgetxattr", sTableFd));
        EXPECT_EQ(c.nSets, countIn(box, "fsetxattr", "/root/tovrel/.dosboot.sfdisk.dravelin-tmp>"));
    }
}

// Each line said before a call that does not return (a device or a file
// that hangs) has reached standard output: the run is killed at that call.
TEST(KilledRuns, HaveWrittenWhatTheySaidBefore) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::string sDashes(54, '-');
    const struct {
        const char* pName;
        std::string level;
        bool bDevice;
        std::string family;
        std::vector<std::string> parts;
        std::string out;
    } cases[] = {
        {"header before the device", "-deb1", true, "open", {"\"/dev/qvsd\""}, "#!/bin/bash \n\n"},
        {"no device before the settings",
         "-deb0",
         false,
         "read",
         {kSettingsFd},
         "Open of /dev/qvsd failed \n"},
        {"geometry before the settings",
         "-debF",
         true,
         "stat",
         {"\"/root/tovrel/bootpartition.xml\""},
         "#!/bin/bash \n\n### DEBUG MODE:   15  ###\n#  .... cOSID = 6  \n"
         "#    getPrimaryBootType \n#    getPrimaryBootType (nil) \n#    __0__(null)  \n" +
             sDashes + "\n##      Heads_255_ Sectors_63_ Cylinders_1000_ Start_0_\n" + sDashes +
             "\n"},
        {"table copy before the table",
         "-deb1",
         true,
         "write",
         {"/root/tovrel/.dosboot.sfdisk.dravelin-tmp>"},
         "#!/bin/bash \n\n" + tableText(63, 4096512, '6')},
        {"controller kind before the device",
         "-deb5",
         true,
         "open",
         {"\"/dev/qvsd\""},
         "#!/bin/bash \n\n### DEBUG MODE:   5  ###\n#  .... cOSID = 6  \n"
         "#    getPrimaryBootType (nil) \n#    __0__(null)  \n"},
        {"size before the lock",
         "-deb4",
         true,
         "open",
         {"\"/root/tovrel\""},
         "#!/bin/bash \n\n#  .... cOSID = 6  \n#    The interger value is 2000.\n"
         "#    The number of blocks is 4096512.\n"},
        {"new boot values before the patch",
         "-deb4",
         true,
         "pwrite",
         {"/root/tovrel/dosboot.b>"},
         "#!/bin/bash \n\n#  .... cOSID = 6  \n#    The interger value is 2000.\n"
         "#    The number of blocks is 4096512.\n" +
             tableText(63, 4096512, '6') + commandText(63) +
             "# dravelin: putDosSectorValues\n##   SPT:_63_    HDS:_255_    HID:_63_\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        auto run = [&](const Sandbox& box, const std::string& sTrace,
                       const std::vector<std::string>& injections) {
            std::vector<std::string> argv = {
                "strace", "-f", "-qq", "-y", "-o", "/root/trace.log", "-e", "trace=" + sTrace};
            for (const auto& sInjection : injections) {
                argv.insert(argv.end(), {"-e", "inject=" + sInjection});
            }
            for (const auto& [sName, sValue] : runEnvironment(box, {}, kTypical)) {
                argv.insert(argv.end(), {"-E", sName + "=" + sValue});
            }
            argv.insert(argv.end(), {dravelinPath(box), c.level});
            return box.run(argv);
        };
        Sandbox clean;
        prepare(clean);
        if (!c.bDevice) {
            clean.removeAll(DEVICE);
        }
        run(clean, allCalls(), {});
        const auto [sName, nWhen] =
            whenOf(callsIn(clean.file("root/trace.log").bytes), c.family, c.parts);
        ASSERT_NE(0u, nWhen);
        Sandbox box;
        prepare(box);
        if (!c.bDevice) {
            box.removeAll(DEVICE);
        }
        Result result = run(box, sName, {sName + ":signal=KILL:when=" + std::to_string(nWhen)});
        EXPECT_EQ(128 + SIGKILL, result.status) << result.err;
        EXPECT_EQ(c.out, result.out);
    }
}

// Standard output that failed in a write the tool did not make itself (the
// settings reader's flush) still fails the run and is named, without the
// reason, which that write kept to itself.
TEST(FailedSteps, StandardOutputFailingInTheReadersFlushIsNamed) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Sandbox box;
    prepare(box);
    box.removeAll(DEVICE);
    // The run's first write: the reader's flush of the line on the device.
    Result result = box.run({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                             "inject=write:error=EIO:when=1", dravelinPath(box)});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Error: dravelin could not write to standard output\n", result.err);
}

// Signals that cannot be ignored stop the run before anything is written.
TEST(Streams, SignalsThatCannotBeIgnoredStopTheRun) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Sandbox box;
    prepare(box);
    Result result = traced(box, "rt_sigaction", {"rt_sigaction:error=EINVAL:when=1"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Error: dravelin could not ignore SIGPIPE and SIGXFSZ: Invalid argument\n",
              result.err);
    EXPECT_EQ(OLD_TABLE, box.file(TABLE).bytes);
    EXPECT_EQ(OLD_SCRIPT, box.file(SCRIPT).bytes);
}

// A file system without inode flags refuses to tell them in one of four
// ways, none a failure; any other refusal fails the output, and so does a
// new file whose flags cannot be read when there are flags to copy.
TEST(FailedSteps, FlagsThatCannotBeRead) {
    SKIP_WITHOUT_FAULT_INJECTION();
    SKIP_WITHOUT_COMMAND("chattr");
    const std::string sFailed =
        "Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk: ";
    const struct {
        const char* pName;
        bool bNodump;    // the old table has the nodump flag
        std::string fd;  // the file whose flags are asked for
        std::string error;
        int status;
        std::string err;
    } cases[] = {
        {"ENOTTY", false, "/root/tovrel/dosboot.sfdisk>", "ENOTTY", 0, ""},
        {"ENOTSUP", false, "/root/tovrel/dosboot.sfdisk>", "EOPNOTSUPP", 0, ""},
        {"EINVAL", false, "/root/tovrel/dosboot.sfdisk>", "EINVAL", 0, ""},
        {"ENOSYS", false, "/root/tovrel/dosboot.sfdisk>", "ENOSYS", 0, ""},
        {"EIO", false, "/root/tovrel/dosboot.sfdisk>", "EIO", 1, sFailed + "Input/output error\n"},
        {"new file's", true, "/root/tovrel/.dosboot.sfdisk.dravelin-tmp>", "ENOTTY", 1,
         sFailed + "Inappropriate ioctl for device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        auto setUp = [&](Sandbox& box) {
            prepare(box);
            if (c.bNodump) {
                ASSERT_EQ(0, system(("chattr +d " + box.hostPath(TABLE)).c_str()));
            }
        };
        Sandbox clean;
        setUp(clean);
        // FS_IOC32_GETFLAGS on a 32-bit target, where long is 32 bits.
        const auto [sName, nWhen] = whenOf(callsOf(clean), "ioctl", {c.fd, "GETFLAGS"});
        if (nWhen == 0 && c.bNodump) {
            SKIP_TEST() << "the file system takes no chattr flags";
        }
        ASSERT_NE(0u, nWhen);
        Sandbox box;
        setUp(box);
        Result result =
            traced(box, sName, {sName + ":error=" + c.error + ":when=" + std::to_string(nWhen)});
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.status == 0 ? tableText(63, 4096512, '6') : OLD_TABLE, box.file(TABLE).bytes);
    }
}

// A clean run started with nothing open but its three streams (whatever
// the test runner leaves open is closed first) opens no /dev/null, and
// removes no file: no temporary file is left to remove.
TEST(CleanRun, OpensNoNullDeviceAndRemovesNothing) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Sandbox box;
    prepare(box);
    const std::string sCloseOthers =
        "for f in /proc/$$/fd/*; do n=${f##*/}; if [ \"$n\" -gt 2 ]; then eval \"exec $n>&-\"; "
        "fi; done; exec \"$@\"";
    std::vector<std::string> argv = {"/bin/bash", "-c", sCloseOthers, "bash"};
    argv.insert(argv.end(), {"strace", "-f", "-qq", "-y", "-o", "/root/trace.log", "-e",
                             "trace=" + allCalls()});
    for (const auto& [sName, sValue] : runEnvironment(box, {}, kTypical)) {
        argv.insert(argv.end(), {"-E", sName + "=" + sValue});
    }
    argv.push_back(dravelinPath(box));
    Result result = box.run(argv);
    EXPECT_EQ(0, result.status) << result.err;
    const auto calls = callsIn(box.file("root/trace.log").bytes);
    EXPECT_FALSE(calls.empty());
    for (const auto& call : calls) {
        EXPECT_EQ(std::string::npos, call.text.find("\"/dev/null\"")) << call.name << call.text;
        EXPECT_NE(0u, call.name.rfind("unlink", 0)) << call.name << call.text;
    }
}

// A file system without extended attributes or flags (a bindfs view that
// refuses them) is no failure: the outputs are replaced as anywhere else.
TEST(NoAttributes, OutputsAreReplaced) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("bindfs");
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        SKIP_TEST() << "a FUSE mount needs root and /dev/fuse";
    }
    Sandbox box;
    box.writeFile(DEVICE, "");
    box.makeDirectory("root/backing");
    box.writeFile("root/backing/bootpartition.xml", settingsFor("2000"));
    box.writeFile("root/backing/dosboot.b", bootSector());
    box.writeFile("root/backing/dosboot.sfdisk", OLD_TABLE);
    box.writeFile("root/backing/sfdisk.sh", OLD_SCRIPT);
    const char* pScript = R"(set -e
bindfs --xattr-none /root/backing /root/tovrel
if getfattr -d /root/tovrel/sfdisk.sh >/dev/null 2>&1; then echo attributes >/root/seen; fi
status=0
LD_PRELOAD="$1" "$0" || status=$?
umount /root/tovrel
exit $status)";
    auto env = runEnvironment(box, {}, kTypical);
    const std::string sPreload = takePreload(env);
    Result result = box.run({"/bin/sh", "-c", pScript, dravelinPath(box), sPreload}, {.env = env});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_FALSE(box.file("root/seen").exists) << "the view gives attributes after all";
    EXPECT_EQ(tableText(63, 4096512, '6'), box.file("root/backing/dosboot.sfdisk").bytes);
    EXPECT_EQ(scriptText(63), box.file("root/backing/sfdisk.sh").bytes);
    EXPECT_EQ(std::vector<std::string>{}, strayFiles(box, "root/backing"));
}

}  // namespace
