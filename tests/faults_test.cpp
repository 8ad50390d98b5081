// dravelin under faults: each system call it makes on the way to its outputs
// fails in turn (strace's fault injection), or the process is killed there,
// and /root/tovrel fills up.  An installer trusts whatever files it finds, so
// afterwards each output holds its previous content or its complete new
// content, no temporary file is left, and a file that kept its previous
// content fails the run and is named on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include "fixtures.h"
#include "testbed.h"

using namespace testbed;
using namespace fixtures;

namespace {

const Geometry kTypical{255, 63, 1000, 0};
const std::string OLD_TABLE = "old table\n";
const std::string OLD_SCRIPT = "old script\n";
const char* const OUTPUTS[] = {"/root/tovrel/dosboot.sfdisk", "/root/tovrel/sfdisk.sh",
                               "/root/tovrel/dosboot.b"};

void prepare(Sandbox& box) {
    box.writeFile(DEVICE, "");
    box.writeFile(SETTINGS, settingsFor("2000"));
    box.writeFile(BOOT, bootSector());
    box.writeFile(TABLE, OLD_TABLE);
    box.writeFile(SCRIPT, OLD_SCRIPT);
}

// Runs dravelin at level 3 under strace, which logs the calls named in
// sSyscall to /root/trace.log (outside /root/tovrel) and applies the
// injection, if any.
Result traced(const Sandbox& box, const std::string& sSyscall, const std::string& sInjection) {
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/root/trace.log"};
    argv.insert(argv.end(), {"-e", "trace=" + sSyscall});
    if (!sInjection.empty()) {
        argv.insert(argv.end(), {"-e", "inject=" + sSyscall + ":" + sInjection});
    }
    // The environment goes to the tool alone, not to strace.
    for (const auto& [sName, sValue] : runEnvironment(box, {}, kTypical)) {
        argv.insert(argv.end(), {"-E", sName + "=" + sValue});
    }
    argv.insert(argv.end(), {dravelinPath(box), "-deb3"});
    return box.run(argv, {}, 022, false);
}

size_t countCalls(const Sandbox& box, const std::string& sSyscall) {
    std::istringstream log(box.file("root/trace.log").bytes);
    size_t nCalls = 0;
    for (std::string sLine; std::getline(log, sLine);) {
        // With -f each line starts with the process id.
        size_t nCall = sLine.find_first_not_of("0123456789 ");
        nCalls += nCall != std::string::npos &&
                  sLine.compare(nCall, sSyscall.size() + 1, sSyscall + "(") == 0;
    }
    return nCalls;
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
    std::string sBoot = bootSector();
    if (nStart != 0) {
        sBoot = patched(sBoot, static_cast<uint32_t>(nStart), nStart == 32 ? 0 : 255);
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

// Every output is its previous or its complete new self; one that stayed
// behind fails the run and is named, and the others were still written.
void expectErrorRun(const Sandbox& box, const Result& result) {
    if (loaderFailed(result)) {
        // The tool never started: nothing may have changed.
        EXPECT_EQ(127, result.status);
        for (const auto& output : outputsAfter(box, expectedFor(result))) {
            EXPECT_EQ(output.previous, output.now) << output.pPath;
        }
        return;
    }
    ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status << "\n" << result.err;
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
    expectOnly(box, {});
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
    expectOnly(box, {".dosboot.sfdisk.tmp", ".sfdisk.sh.tmp"});

    Result again = box.run({dravelinPath(box)}, runEnvironment(box, {}, kTypical), 022, false);
    EXPECT_EQ(0, again.status) << again.err;
    Expected clean = expectedFor(Result{});
    for (const auto& output : outputsAfter(box, clean)) {
        EXPECT_EQ(output.complete, output.now) << output.pPath << " after the next run";
    }
    expectOnly(box, {});
}

class FaultTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizer runtime makes calls of its own that would take the faults";
#endif
        SKIP_WITHOUT_NAMESPACE();
        SKIP_WITHOUT_COMMAND("strace");
    }
};

TEST_P(FaultTest, EveryCallFailsInTurn) {
    const std::string& sSyscall = GetParam();
    size_t nCalls = 0;
    {
        Sandbox box;
        prepare(box);
        Result result = traced(box, sSyscall, "");
        ASSERT_EQ(0, result.status) << result.err;
        nCalls = countCalls(box, sSyscall);
    }
    ASSERT_GT(nCalls, 0u) << "dravelin makes no " << sSyscall << " call";
    for (size_t nCall = 1; nCall <= nCalls; ++nCall) {
        const std::string sWhen = ":when=" + std::to_string(nCall);
        {
            SCOPED_TRACE(sSyscall + " call " + std::to_string(nCall) + " fails with EIO");
            Sandbox box;
            prepare(box);
            expectErrorRun(box, traced(box, sSyscall, "error=EIO" + sWhen));
        }
        {
            SCOPED_TRACE(sSyscall + " call " + std::to_string(nCall) + " is killed");
            Sandbox box;
            prepare(box);
            expectKilledRun(box, traced(box, sSyscall, "signal=KILL" + sWhen));
        }
    }
}

std::string syscallName(const testing::TestParamInfo<std::string>& info) {
    return info.param;
}

INSTANTIATE_TEST_SUITE_P(Syscalls, FaultTest,
                         testing::Values("openat", "read", "write", "pwrite64", "fsync", "close",
                                         "rename", "linkat", "unlink", "fchmod", "fcntl"),
                         syscallName);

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
mount -t tmpfs -o size=256k tmpfs /root/tovrel
cp -a /root/stash/. /root/tovrel/
yes >/root/tovrel/filler 2>/dev/null || true
status=0
"$0" -deb3 || status=$?
rm /root/tovrel/filler
cp -a /root/tovrel/. /root/after/
exit $status)";
    Result result = box.run({"/bin/sh", "-c", pScript, dravelinPath(box)},
                            runEnvironment(box, {}, kTypical), 022, false);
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

}  // namespace
