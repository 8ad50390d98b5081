// dravelin killed at each durable step of a run that replaces an earlier
// plan, then dravelin-apply on a loop device.  The earlier plan was made in
// another geometry (64 heads and 32 sectors per track, from an EDD entry),
// so that the old and the new table, script and image all differ.  Until
// the record of the new plan is in place, what the kill left belongs to no
// one run: dravelin-apply refuses it and the disk stays as it was, byte for
// byte.  Once the record is in place, the new plan is whole, and applied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "loop_device.h"

using namespace testbed;
using namespace fixtures;

namespace {

// 4 GiB: the size rule gives 255 heads and 63 sectors per track.
const unsigned long long DISK_SECTORS = 8388608;
const size_t MEGABYTE = 1 << 20;
const std::string HELPER = "root/libexec";

std::string applyBinary() {
    const char* pBinary = getenv("DRAVELIN_TEST_APPLY_BINARY");
    return pBinary != nullptr ? pBinary : APPLY_BINARY;
}

std::string wrapperPath() {
    const char* pWrapper = getenv("DRAVELIN_TEST_SFDISK_COMPAT");
    return pWrapper != nullptr ? pWrapper : SFDISK_COMPAT;
}

// A block device's numbers, as "7:3".
std::string deviceNumbers(const std::string& sNode) {
    struct stat st;
    if (stat(sNode.c_str(), &st) != 0) {
        throw std::runtime_error("stat " + sNode + ": " + strerror(errno));
    }
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

std::string realPath(const std::string& sPath) {
    char pReal[PATH_MAX];
    if (realpath(sPath.c_str(), pReal) == nullptr) {
        throw std::runtime_error("realpath " + sPath + ": " + strerror(errno));
    }
    return pReal;
}

// The first plan, as the run that made it leaves it: 100 MB in 64/32,
// 99 cylinders of 32 x 65 sectors.
const std::string OLD_PLAN_TABLE =
    tableText("/dev/qvsd1 : start=       32, size= 205920, Id= 6, bootable");
const std::string OLD_PLAN_SCRIPT =
    scriptText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk");
// The second: 200 MB in 255/63, 26 cylinders of 63 x 256 sectors.
const std::string NEW_PLAN_TABLE =
    tableText("/dev/qvsd1 : start=       63, size= 419328, Id= 6, bootable");
const std::string NEW_PLAN_SCRIPT =
    scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk");

// A sandbox with a 4 GiB loop device as /dev/qvsd, dravelin-apply and its
// wrapper, where dravelin has planned 100 MB in the geometry of an EDD
// entry of the disk's size (64 heads, 32 sectors per track).  The entry is
// then gone and the settings ask for 200 MB: the next run plans in the
// size rule's 255/63.
class Replanned {
public:
    Replanned() {
        box.makeSparseFile("disk.img", static_cast<off_t>(DISK_SECTORS) * 512);
        loop = std::make_unique<LoopDevice>(box.hostPath("disk.img"));
        box.bindNode(loop->path(), DEVICE);
        // The disk of an EDD entry is one that sysfs links to a device: a
        // /sys/dev/block of the test's own gives the loop device one.
        const std::string sNumbers = deviceNumbers(loop->path());
        const std::string sController = "block/devices/pci0000:00/0000:00:04.0";
        for (const std::string& sDirectory :
             {std::string("block"), std::string("block/devices"),
              std::string("block/devices/pci0000:00"), sController, sController + "/virtio1",
              "block/" + sNumbers, std::string("firmware"), std::string("firmware/edd"),
              std::string("firmware/edd/int13_dev80")}) {
            box.makeDirectory(sDirectory);
        }
        box.makeSymlink("block/" + sNumbers + "/device", "/sys/dev/" + sController + "/virtio1");
        box.bindOver("block", "/sys/dev/block");
        const std::string sEntry = "firmware/edd/int13_dev80/";
        box.writeFile(sEntry + "sectors", std::to_string(DISK_SECTORS) + "\n");
        box.writeFile(sEntry + "legacy_max_head", "63\n");
        box.writeFile(sEntry + "legacy_sectors_per_track", "32\n");
        box.writeFile(sEntry + "legacy_max_cylinder", "1023\n");
        box.bindOver("firmware", "/sys/firmware");
        box.writeFile(SETTINGS, settingsFor("100"));
        box.writeFile(BOOT, bootSector());
        box.writeFile("bin/dravelin-apply", readFile(applyBinary()), 0755);
        box.makeDirectory(HELPER);
        box.writeFile(HELPER + "/sfdisk", readFile(wrapperPath()), 0755);
        first = box.run({dravelinPath(box)}, {.env = runEnvironment(box, {}, std::nullopt)});
        // The BIOS entry goes, and the device's sysfs entry is the kernel's
        // again, holders and all, for dravelin-apply.
        box.removeAll("firmware/edd");
        box.removeAll("block/" + sNumbers);
        box.makeSymlink("block/" + sNumbers, realPath("/sys/dev/block/" + sNumbers));
        box.writeFile(SETTINGS, settingsFor("200"));
    }

    // The first run made its plan whole, with its record.
    testing::AssertionResult firstPlanWhole() const {
        if (first.status != 0) {
            return testing::AssertionFailure() << "the first run failed:\n" << first.err;
        }
        for (const auto& [sPath, sExpected] :
             {std::pair{TABLE, OLD_PLAN_TABLE}, std::pair{SCRIPT, OLD_PLAN_SCRIPT},
              std::pair{BOOT, patched(bootSector(), 32, 64)}}) {
            if (box.file(sPath).bytes != sExpected) {
                return testing::AssertionFailure() << sPath << " of the first plan is\n"
                                                   << hexDump(box.file(sPath).bytes) << "not\n"
                                                   << hexDump(sExpected);
            }
        }
        if (box.file(PLAN).bytes.find("\ngeometry_source=edd:int13_dev80\n") == std::string::npos) {
            return testing::AssertionFailure()
                   << "the first plan's record is not of the EDD geometry:\n"
                   << box.file(PLAN).bytes;
        }
        return testing::AssertionSuccess();
    }

    Result apply() const {
        return box.run({box.binDirectory() + "/dravelin-apply"},
                       {.env = {{"DRAVELIN_HELPER_DIR", "/" + HELPER}}});
    }

    std::string firstMegabyte() const {
        return runOnHost({"head", "-c", std::to_string(MEGABYTE), box.hostPath("disk.img")}).out;
    }

    Sandbox box;
    std::unique_ptr<LoopDevice> loop;
    Result first;
};

bool isDurableStep(const Call& call) {
    return call.name == "fsync" || call.name.rfind("rename", 0) == 0 || call.name == "pwrite64";
}

// A little-endian field of the disk's first sector.
unsigned long fieldAt(const std::string& sSector, size_t nOffset, size_t nBytes) {
    unsigned long nValue = 0;
    for (size_t i = 0; i < nBytes && nOffset + i < sSector.size(); ++i) {
        nValue |= static_cast<unsigned long>(static_cast<unsigned char>(sSector[nOffset + i]))
                  << (8 * i);
    }
    return nValue;
}

class KilledReplan : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FAULT_INJECTION();
        SKIP_WITHOUT_LOOP_DEVICES();
        SKIP_WITHOUT_COMMAND("sfdisk");
    }
};

// A kill is delivered as the call is entered, before it takes effect: a
// run killed at the record's rename leaves no record, as the run removed
// the old one first.  Only the directory's sync, the one step after that
// rename, leaves the new plan whole.
TEST_F(KilledReplan, OnlyAWholePlanIsApplied) {
    std::vector<Call> calls;
    {
        Replanned clean;
        ASSERT_TRUE(clean.firstPlanWhole());
        Result result = traced(clean.box, allCalls(), {}, std::nullopt);
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_EQ(NEW_PLAN_TABLE, clean.box.file(TABLE).bytes);
        EXPECT_EQ(NEW_PLAN_SCRIPT, clean.box.file(SCRIPT).bytes);
        EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)), hexDump(clean.box.file(BOOT).bytes));
        calls = callsIn(clean.box.file("root/trace.log").bytes);
    }
    const size_t nRecordRename = findCall(calls, 0, "rename", "\"..dravelin.plan.dravelin-tmp\"");
    ASSERT_LT(nRecordRename, calls.size()) << "no rename of the record";

    std::map<std::string, size_t> counts;
    size_t nRefused = 0;
    size_t nApplied = 0;
    for (size_t nIndex = 0; nIndex < calls.size(); ++nIndex) {
        const Call& call = calls[nIndex];
        ++counts[call.name];
        if (!isDurableStep(call)) {
            continue;
        }
        SCOPED_TRACE("killed at " + call.name + call.text);
        Replanned plan;
        ASSERT_TRUE(plan.firstPlanWhole());
        const Result killed = traced(
            plan.box, call.name,
            {call.name + ":signal=KILL:when=" + std::to_string(counts[call.name])}, std::nullopt);
        ASSERT_EQ(128 + SIGKILL, killed.status) << killed.err;
        const std::string sBefore = plan.firstMegabyte();
        ASSERT_EQ(MEGABYTE, sBefore.size());
        const Result applied = plan.apply();
        if (nIndex <= nRecordRename) {
            ++nRefused;
            EXPECT_FALSE(plan.box.file(PLAN).exists) << "a record before its rename";
            EXPECT_EQ(1, applied.status) << applied.out << applied.err;
            EXPECT_EQ(
                "Error: dravelin-apply the plan in /root/tovrel is not from one successful run "
                "of dravelin: /root/tovrel/.dravelin.plan is missing; run dravelin again\n",
                applied.err);
            EXPECT_EQ("", applied.out);
            EXPECT_TRUE(sBefore == plan.firstMegabyte()) << "the disk was written";
            continue;
        }
        ++nApplied;
        // The files and the record agree: the new plan, whole.
        EXPECT_EQ(NEW_PLAN_TABLE, plan.box.file(TABLE).bytes);
        EXPECT_EQ(NEW_PLAN_SCRIPT, plan.box.file(SCRIPT).bytes);
        EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)), hexDump(plan.box.file(BOOT).bytes));
        EXPECT_EQ(0, applied.status) << applied.out << applied.err;
        EXPECT_NE(std::string::npos,
                  applied.out.find("dravelin-apply: /dev/qvsd and /root/tovrel/dosboot.b hold "
                                   "what was planned\n"))
            << applied.out << applied.err;
        // Partition 1 of the new plan: bootable, type 6, 63 + 419328.
        const std::string sSector = plan.firstMegabyte().substr(0, 512);
        EXPECT_EQ(0x80u, fieldAt(sSector, 446, 1));
        EXPECT_EQ(0x06u, fieldAt(sSector, 450, 1));
        EXPECT_EQ(63u, fieldAt(sSector, 454, 4));
        EXPECT_EQ(419328u, fieldAt(sSector, 458, 4));
        EXPECT_EQ(0xaa55u, fieldAt(sSector, 510, 2));
    }
    // The table's and the script's syncs and renames, the image's patch
    // and sync, the record's sync and rename; then the directory's sync.
    EXPECT_EQ(8u, nRefused);
    EXPECT_EQ(1u, nApplied);
}

}  // namespace
