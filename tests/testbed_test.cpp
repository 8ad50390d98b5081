// The test bed's own promises, and the fixtures that stand in for files.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>

#include "bed/case_runner.h"
#include "bed/scratch.h"

using namespace testbed;
using namespace fixtures;

namespace {

// The builders that stand in for files in the tables of cases make what the
// files hold, so that a mistake shared with the code cannot hide there.
TEST(Fixtures, AgreeWithTheExpectedFiles) {
    const std::string sBefore = fromHexDump(expected("typical_run/dosboot.b.before.xxd"));
    EXPECT_EQ(hexDump(sBefore), expected("typical_run/dosboot.b.before.xxd"));
    EXPECT_EQ(hexDump(bootSector()), expected("typical_run/dosboot.b.before.xxd"));
    EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)), expected("typical_run/dosboot.b.after.xxd"));
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
              expected("typical_run/dosboot.sfdisk"));
    EXPECT_EQ(scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
              expected("typical_run/sfdisk.sh"));
}

// The dump is xxd's own, so that xxd -r gives the image back.
TEST(Fixtures, HexDumpIsXxds) {
    SKIP_WITHOUT_COMMAND("xxd");
    Sandbox box;
    const std::string sBytes = bootSector(0, 0, 0, 37);
    box.writeFile("root/image", sBytes);
    Result result = box.run({"xxd", "/root/image"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(result.out, hexDump(sBytes));
    EXPECT_EQ(sBytes, fromHexDump(result.out));
}

// The test bed's own promises: a run ends at its deadline, however it
// hangs, and a sandbox that cannot be made leaves nothing behind.
TEST(TestBed, RunsEndAtTheirDeadline) {
    SKIP_WITHOUT_NAMESPACE();
    for (const char* pScript : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
        SCOPED_TRACE(pScript);
        Sandbox box;
        const auto start = std::chrono::steady_clock::now();
        Result result = box.run({"/bin/sh", "-c", pScript}, {.timeoutSeconds = 1});
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(128 + SIGKILL, result.status);
        EXPECT_NE(std::string::npos, result.err.find("testbed: the run timed out"));
        EXPECT_LT(elapsed, std::chrono::seconds(10));
    }
}

// An environment variable set for the scope, as it was afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char* pName, const std::string& sValue) : pName(pName) {
        if (const char* pOld = getenv(pName)) {
            old = pOld;
        }
        setenv(pName, sValue.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old) {
            setenv(pName, old->c_str(), 1);
        } else {
            unsetenv(pName);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* pName;
    std::optional<std::string> old;
};

TEST(TestBed, SandboxThatCannotBeMadeLeavesNothing) {
    ScratchDirectory parent;
    {
        ScopedVariable binary("DRAVELIN_TEST_BINARY", "/nonexistent/dravelin");
        EXPECT_THROW(Sandbox{parent.path()}, std::runtime_error);
    }
    DIR* pDir = opendir(parent.path().c_str());
    ASSERT_NE(nullptr, pDir);
    std::vector<std::string> left;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (std::string(pEntry->d_name) != "." && std::string(pEntry->d_name) != "..") {
            left.push_back(pEntry->d_name);
        }
    }
    closedir(pDir);
    EXPECT_EQ(std::vector<std::string>{}, left);
}

}  // namespace
