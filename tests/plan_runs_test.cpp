// The record of the plan that a run which succeeded leaves beside its lock
// (/root/tovrel/.dravelin.plan), as a black box: its text after typical
// runs, refused sizes, and runs whose /root/tovrel is swapped for another
// directory while they wait or work: the settings and the outputs always
// come from one directory.  The syncs of a run that writes it, and runs
// killed at each durable step, are in faults_outputs_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "bed/case_runner.h"
#include "bed/fault_injection.h"

using namespace testbed;
using namespace fixtures;

namespace {

// The SHA-256 of the outputs, as sha256sum gives them for the reviewed
// expected files (tests/expected/run/typical_level_0, script_is_a_fifo's
// untouched image) and for the table and script of 15 sectors per track.
const std::string kTypicalTableSha =
    "c059dbe74f15ba140b7aafb506a65f6e85ddc3fae60ac6acacab0cd08e9d1458";
const std::string kTypicalScriptSha =
    "bf87eff3c73bdc811cc8f117abfa430161ba9977db93922e665ec12b82b16151";
const std::string kPatchedImageSha =
    "3547e8e6c11628b7578a8e83fe0d1e350799787c624118a95e6f271852944d81";
// The untouched image with 9, 8 and 7 in its fields.
const std::string kImage987Sha = "01cab3f9a2e1cb52ed0a2be4381c2c31cb800ff7560409d5cee8e0ee94c3b4b3";
const std::string kTable15Sha = "c93bc629016d4b7160c212cf51ad8bb39b77b01695d8a5326dc45abfc70edcaf";
const std::string kScript15Sha = "c2fbad97d85b50ffc22f10add1eabc887438b78c06200915b7be2f459a14db3a";

struct RecordCase {
    std::string name;
    Case run;
    std::string record;  // the whole text expected
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordTest : public testing::TestWithParam<RecordCase> {};

// The record holds the geometry the plan was made with and where it came
// from, partition 1 as the table has it, the image's three fields and the
// size and SHA-256 of each output; the independent check of expectRecordAgrees
// reads the files themselves.
TEST_P(RecordTest, HoldsThePlanAndTheFilesAsWritten) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sha256sum");
    const RecordCase& c = GetParam();
    Sandbox box;
    prepare(box, c.run);
    Result result = runDravelin(box, c.run);
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(c.record, box.file(PLAN).bytes);
    expectRecordAgrees(box);
}

std::string recordCaseName(const testing::TestParamInfo<RecordCase>& info) {
    return info.param.name;
}

std::string recordText(const std::string& sGeometry, const std::string& sPartition,
                       const std::string& sBoot, const std::string& sFiles) {
    return "dravelin-plan=1\n" + sGeometry + sPartition + sBoot + sFiles + "end\n";
}

const std::string kTypicalPartition =
    "partition1_start=63\npartition1_size=4096512\npartition1_type=36\n";
const std::string kTypicalOutputs = "table_bytes=261\ntable_sha256=" + kTypicalTableSha +
                                    "\nscript_bytes=76\nscript_sha256=" + kTypicalScriptSha + "\n";
const std::string kPatchedBoot =
    "boot_patched=yes\nboot_sectors_per_track=63\nboot_heads=255\nboot_hidden_sectors=63\n";

const RecordCase kRecordCases[] = {
    {"typical", Case{},
     recordText("geometry_heads=255\ngeometry_sectors=63\ngeometry_source=kernel\n",
                kTypicalPartition, kPatchedBoot,
                kTypicalOutputs + "image_bytes=512\nimage_sha256=" + kPatchedImageSha + "\n")},
    // A disk that tells no geometry, as loop: the BIOS geometry from its size.
    {"geometry_from_size",
     Case{.geometry = Geometry{.diskSectors = 8388608, .geometryRefused = true}},
     recordText("geometry_heads=255\ngeometry_sectors=63\ngeometry_source=size\n",
                kTypicalPartition, kPatchedBoot,
                kTypicalOutputs + "image_bytes=512\nimage_sha256=" + kPatchedImageSha + "\n")},
    // 15 sectors per track: the image is not patched, and the record holds
    // its fields as they are.
    {"patch_skipped", Case{.geometry = Geometry{255, 15, 1000, 0}, .boot = bootSector(9, 8, 7)},
     recordText("geometry_heads=255\ngeometry_sectors=15\ngeometry_source=kernel\n",
                "partition1_start=15\npartition1_size=204800\npartition1_type=36\n",
                "boot_patched=no\nboot_sectors_per_track=9\nboot_heads=8\nboot_hidden_sectors=7\n",
                "table_bytes=260\ntable_sha256=" + kTable15Sha +
                    "\nscript_bytes=76\nscript_sha256=" + kScript15Sha +
                    "\nimage_bytes=512\n"
                    "image_sha256=" +
                    kImage987Sha + "\n")},
    // An empty image that is not patched is there all the same: its size
    // and digest are an empty file's, not "missing".
    {"patch_skipped_empty_image", Case{.geometry = Geometry{255, 15, 1000, 0}, .boot = ""},
     recordText("geometry_heads=255\ngeometry_sectors=15\ngeometry_source=kernel\n",
                "partition1_start=15\npartition1_size=204800\npartition1_type=36\n",
                "boot_patched=no\nboot_sectors_per_track=0\nboot_heads=0\nboot_hidden_sectors=0\n",
                "table_bytes=260\ntable_sha256=" + kTable15Sha +
                    "\nscript_bytes=76\nscript_sha256=" + kScript15Sha +
                    "\nimage_bytes=0\nimage_sha256="
                    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n")},
    {"image_missing", Case{.boot = std::nullopt},
     recordText("geometry_heads=255\ngeometry_sectors=63\ngeometry_source=kernel\n",
                kTypicalPartition,
                "boot_patched=yes\nboot_sectors_per_track=0\nboot_heads=0\nboot_hidden_sectors=0\n",
                kTypicalOutputs + "image_bytes=missing\nimage_sha256=missing\n")},
};
INSTANTIATE_TEST_SUITE_P(Plans, RecordTest, testing::ValuesIn(kRecordCases), recordCaseName);

}  // namespace

namespace {

// A record left by a run that succeeded goes with the next run that
// refuses its size: the default plan is written, as it always was, but no
// record, so that dravelin-apply refuses it.  A missing size is no refusal.
TEST(RefusedSize, LeavesNoRecord) {
    SKIP_WITHOUT_NAMESPACE();
    const struct {
        const char* pValue;
        int nStatus;
    } cases[] = {{"2000MB", 1}, {"20O0", 1}, {"2,000", 1}, {nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pValue != nullptr ? c.pValue : "no size");
        Sandbox box;
        prepare(box, Case{});
        ASSERT_EQ(0, runDravelin(box, Case{}).status);
        ASSERT_TRUE(box.file(PLAN).exists);
        box.writeFile(SETTINGS, c.pValue != nullptr ? settingsFor(c.pValue) : "<bootpartition/>\n");
        Result result = runDravelin(box, Case{});
        EXPECT_EQ(c.nStatus, result.status) << result.err;
        EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable"),
                  box.file(TABLE).bytes);
        EXPECT_EQ(c.nStatus == 0, box.file(PLAN).exists);
    }
}

}  // namespace

namespace {

// The partition 1 that 100 and 200 MB give on the typical disk.
const std::string kTable100 =
    tableText("/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable");
const std::string kTable200 =
    tableText("/dev/qvsd1 : start=       63, size= 419328, Id= 6, bootable");

// /root/tovrel (100 MB) swapped for another directory (200 MB) while the run
// waits for the lock that a child holds: the run locks the directory that
// the path names when it gets the lock, and reads the settings there.
TEST(OneDirectory, SwappedWhileTheRunWaitsForTheLock) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("flock");
    Sandbox box;
    prepare(box, Case{.settings = settingsFor("100")});
    box.writeFile("root/tovrel/.dravelin.lock", "", 0600);
    box.makeDirectory("root/new");
    box.writeFile("root/new/bootpartition.xml", settingsFor("200"));
    box.writeFile("root/new/dosboot.b", bootSector());
    const char* pScript = R"(set -e
mkfifo /root/held
flock /root/tovrel/.dravelin.lock sh -c 'echo >/root/held; i=0; until [ -e /root/go ] || [ $i -ge 100 ]; do sleep 0.1; i=$((i+1)); done' &
read -r line </root/held
(LD_PRELOAD="$1" "$0" >/root/out 2>&1; echo $? >/root/status) &
i=0; until grep -q waiting /root/out 2>/dev/null || [ $i -ge 100 ]; do sleep 0.1; i=$((i+1)); done
mv /root/tovrel /root/old
mv /root/new /root/tovrel
touch /root/go
wait
)";
    auto env = runEnvironment(box, {}, kTypical);
    const std::string sPreload = takePreload(env);
    Result result = box.run({"/bin/sh", "-c", pScript, dravelinPath(box), sPreload}, {.env = env});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("0\n", box.file("root/status").bytes) << box.file("root/out").bytes;
    EXPECT_EQ(kTable200, box.file(TABLE).bytes);
    EXPECT_FALSE(box.file("root/old/dosboot.sfdisk").exists);
    EXPECT_TRUE(box.file(PLAN).exists);
}

// Two directories swapped with RENAME_EXCHANGE every 0 to 0.5 ms while runs
// go on: a run that exits 0 has written its table beside the settings it
// read.  Whatever a run leaves is in one directory with its settings.
TEST(OneDirectory, SwappedOverAndOverNoRunMixesTwo) {
    SKIP_WITHOUT_NAMESPACE();
    Sandbox box;
    prepare(box, Case{.settings = settingsFor("100")});
    box.makeDirectory("root/other");
    box.writeFile("root/other/bootpartition.xml", settingsFor("200"));
    box.writeFile("root/other/dosboot.b", bootSector());
    const std::string sA = box.hostPath("root/tovrel");
    const std::string sB = box.hostPath("root/other");
    std::atomic<bool> bStop{false};
    std::atomic<int> nSwaps{0};
    // Held while the test looks at the directories between runs.
    std::mutex still;
    std::thread swapper([&] {
        std::mt19937 random(24);
        std::uniform_int_distribution<int> pause(0, 500);
        while (!bStop) {
            {
                const std::lock_guard<std::mutex> hold(still);
                if (renameat2(AT_FDCWD, sA.c_str(), AT_FDCWD, sB.c_str(), RENAME_EXCHANGE) == 0) {
                    ++nSwaps;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        }
    });
    const auto env = runEnvironment(box, {}, kTypical);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int nSucceeded = 0;
    int nRuns = 0;
    for (; nRuns < 200 && std::chrono::steady_clock::now() < tEnd; ++nRuns) {
        // Each directory keeps its own settings whatever its name now.
        {
            const std::lock_guard<std::mutex> hold(still);
            for (const char* pDirectory : {"root/tovrel", "root/other"}) {
                unlink(box.hostPath(std::string(pDirectory) + "/dosboot.sfdisk").c_str());
            }
        }
        Result result = box.run({dravelinPath(box)}, {.env = env});
        nSucceeded += result.status == 0;
        const std::lock_guard<std::mutex> hold(still);
        for (const char* pDirectory : {"root/tovrel", "root/other"}) {
            const std::string sDirectory = pDirectory;
            const FileState table = box.file(sDirectory + "/dosboot.sfdisk");
            if (!table.exists) {
                continue;
            }
            const std::string sSettings = box.file(sDirectory + "/bootpartition.xml").bytes;
            const std::string& sExpected = sSettings == settingsFor("100") ? kTable100 : kTable200;
            EXPECT_EQ(sExpected, table.bytes)
                << "run " << nRuns << " (status " << result.status << ") mixed two directories";
        }
    }
    bStop = true;
    swapper.join();
    EXPECT_GT(nSwaps.load(), 0);
    RecordProperty("runs", nRuns);
    RecordProperty("succeeded", nSucceeded);
}

}  // namespace
