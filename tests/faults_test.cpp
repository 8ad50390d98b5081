// dravelin under faults: each system call it makes on the way to its outputs
// fails in turn (strace's fault injection), or the process is killed there,
// and /root/tovrel fills up.  An installer trusts whatever files it finds, so
// afterwards each output holds its previous content or its complete new
// content, no temporary file is left, and a file that kept its previous
// content fails the run and is named on standard error.
#include <gtest/gtest.h>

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

// A symlinked output whose link cannot be read is not replaced by a file of
// its own: the run fails before its first output and the link stays as it
// was.
TEST(FailedSteps, LinkThatCannotBeReadStays) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Sandbox box;
    prepare(box);
    box.writeFile("root/real-table", OLD_TABLE);
    box.removeAll(TABLE);
    box.makeSymlink(TABLE, "../real-table");
    Result result =
        traced(box, "?readlink,?readlinkat", {"?readlink,?readlinkat:error=EIO:when=1"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(
        "Error: dravelin could not follow the links of /root/tovrel/dosboot.sfdisk: "
        "Input/output error\n",
        result.err);
    EXPECT_TRUE(box.file(TABLE).isSymlink);
    EXPECT_EQ(OLD_TABLE, box.file("root/real-table").bytes);
    expectOnly(box, {});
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
