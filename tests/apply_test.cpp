// dravelin-apply on a real loop device and on an image file: the plan that
// dravelin wrote is applied and found on the disk; a table changed behind
// its back and a boot sector image that disagrees are named; a plan that
// another user could have changed is never run.  And the edges of the
// sfdisk wrapper that it puts first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "fixtures.h"
#include "loop_device.h"
#include "testbed.h"

using namespace testbed;
using namespace fixtures;

namespace {

const off_t SECTOR = 512;
// 4 GiB: the size rule gives 255 heads and 63 sectors per track, whatever
// the kernel reports.  100 MB then round up to 13 cylinders of 63 x 256
// sectors.
const unsigned long long DISK_SECTORS = 8388608;

// DRAVELIN_TEST_APPLY_BINARY and DRAVELIN_TEST_SFDISK_COMPAT put other
// copies, such as the installed ones, in place of the build's.
std::string applyBinary() {
    const char* pBinary = getenv("DRAVELIN_TEST_APPLY_BINARY");
    return pBinary != nullptr ? pBinary : APPLY_BINARY;
}

std::string wrapperPath() {
    const char* pWrapper = getenv("DRAVELIN_TEST_SFDISK_COMPAT");
    return pWrapper != nullptr ? pWrapper : SFDISK_COMPAT;
}

enum class Disk { Image, Loop };

// A sandbox where dravelin has planned 100 MB on a 4 GiB disk: an image file, or a loop device
// whose node stands as /dev/qvsd.  The geometry comes from the preload library on the tool's
// command alone; a loop device answers its size itself.
class Planned {
public:
    explicit Planned(Disk eDisk, const Geometry& geometry = {255, 63, 100, 0},
                     const std::map<std::string, std::string>& toolEnv = {},
                     const std::vector<std::string>& toolArgs = {}) {
        box.writeFile(SETTINGS, settingsFor("100"));
        box.writeFile(BOOT, bootSector());
        Geometry asked = geometry;
        if (eDisk == Disk::Image) {
            box.makeSparseFile(DEVICE, static_cast<off_t>(DISK_SECTORS) * SECTOR);
            asked.diskSectors = DISK_SECTORS;
        } else {
            box.makeSparseFile("disk.img", static_cast<off_t>(DISK_SECTORS) * SECTOR);
            loop = std::make_unique<LoopDevice>(box.hostPath("disk.img"));
            box.bindNode(loop->path(), DEVICE);
        }
        box.writeFile("bin/dravelin-apply", readFile(applyBinary()), 0755);
        box.makeDirectory("libexec");
        box.writeFile("libexec/sfdisk", readFile(wrapperPath()), 0755);
        std::vector<std::string> argv = {dravelinPath(box)};
        argv.insert(argv.end(), toolArgs.begin(), toolArgs.end());
        planned = box.run(argv, {.env = runEnvironment(box, toolEnv, asked)});
    }

    // dravelin-apply with the sandbox's wrapper first on PATH.
    Result apply(std::map<std::string, std::string> env = {}) const {
        env["DRAVELIN_HELPER_DIR"] = box.hostPath("libexec");
        return box.run({box.binDirectory() + "/dravelin-apply"}, {.env = env});
    }

    // The first sector of the disk, to tell whether anything was written.
    std::string firstSector() const {
        const std::string sDisk = box.hostPath(loop ? "disk.img" : DEVICE);
        return runOnHost({"head", "-c", "512", sDisk}).out;
    }

    Sandbox box;
    std::unique_ptr<LoopDevice> loop;
    Result planned;
};

// The comparison that dravelin-apply prints, from its heading on.
std::string comparison(const std::string& sOut) {
    size_t nStart = sOut.find("\n                             planned");
    return nStart == std::string::npos ? "(no comparison in)\n" + sOut : sOut.substr(nStart + 1);
}

class ApplyTest : public testing::TestWithParam<Disk> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACE();
        SKIP_WITHOUT_COMMAND("sfdisk");
        if (GetParam() == Disk::Loop) {
            SKIP_WITHOUT_LOOP_DEVICES();
        }
    }
};

TEST_P(ApplyTest, FindsWhatWasPlanned) {
    Planned plan(GetParam());
    ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
    ASSERT_EQ(tableText("/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable"),
              plan.box.file(TABLE).bytes);
    Result applied = plan.apply();
    EXPECT_EQ(0, applied.status) << applied.out << applied.err;
    EXPECT_EQ(std::string::npos, applied.err.find("dravelin-apply")) << applied.err;
    // A loop device tells its size, which gives the BIOS geometry; a plain
    // file without the preload library tells nothing.
    const std::string sDiskRow =
        GetParam() == Disk::Loop
            ? "disk sectors/track           63                       63                       "
              "agree\n"
            : "disk sectors/track           63                       not reported             \n";
    EXPECT_EQ(
        "                             planned                  found                   \n"
        "partition 1 start            63                       63                       agree\n"
        "partition 1 sectors          209664                   209664                   agree\n"
        "partition 1 type             6                        6                        agree\n"
        "partition 1 bootable         yes                      yes                      agree\n"
        "partition 2                  empty                    empty                    agree\n"
        "partition 3                  empty                    empty                    agree\n"
        "partition 4                  empty                    empty                    agree\n" +
            sDiskRow +
            "boot sector sectors/track    63                       63                       agree\n"
            "boot sector heads            255                      255                      agree\n"
            "boot sector hidden sectors   63                       63                       agree\n"
            "dravelin-apply: /dev/qvsd and /root/tovrel/dosboot.b hold what was planned\n",
        comparison(applied.out));
    // The script's own lines, and sfdisk's, stay visible.
    EXPECT_NE(std::string::npos, applied.out.find("== PATH=" + plan.box.hostPath("libexec") +
                                                  ":$PATH bash /root/tovrel/sfdisk.sh\n"))
        << applied.out;
    EXPECT_NE(std::string::npos, applied.out.find("The partition table has been altered."))
        << applied.out;
}

// After the script, another sfdisk call changes the table: the comparison
// names the first value that differs.
TEST_P(ApplyTest, NamesATableChangedBehindItsBack) {
    const struct {
        const char* pName;
        const char* pChange;
        const char* pError;
    } cases[] = {
        {"type", "echo ',,83' | sfdisk --force -N 1 /dev/qvsd",
         "Error: dravelin-apply partition 1 type: planned 6, found 83\n"},
        {"start", "echo '2048,' | sfdisk --force -N 1 /dev/qvsd",
         "Error: dravelin-apply partition 1 start: planned 63, found 2048\n"},
        {"size", "echo ',16128' | sfdisk --force -N 1 /dev/qvsd",
         "Error: dravelin-apply partition 1 sectors: planned 209664, found 16128\n"},
        {"boot flag", "echo ',,,-' | sfdisk --force -N 1 /dev/qvsd",
         "Error: dravelin-apply partition 1 bootable: planned yes, found no\n"},
        {"a second partition", "echo '300000,16065,83' | sfdisk --force -N 2 /dev/qvsd",
         "Error: dravelin-apply partition 2: planned empty, found 300000+16065 type 83\n"},
        {"a GPT in its place", "printf 'label: gpt\\n,16128\\n' | sfdisk --force /dev/qvsd",
         "Error: dravelin-apply sfdisk finds no DOS partition table on /dev/qvsd\n"},
        {"the fourth",
         "sfdisk --dump /dev/qvsd | sed '$a /dev/qvsd4 : start=400000, size=16065, type=c' | "
         "sfdisk --force /dev/qvsd",
         "Error: dravelin-apply partition 4: planned empty, found 400000+16065 type c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Planned plan(GetParam());
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        plan.box.writeFile(SCRIPT, plan.box.file(SCRIPT).bytes + c.pChange + " >/dev/null\n");
        Result applied = plan.apply();
        EXPECT_EQ(1, applied.status) << applied.out;
        if (std::string(c.pError).find("planned") != std::string::npos) {
            EXPECT_NE(std::string::npos, comparison(applied.out).find("DIFFER")) << applied.out;
        }
        const size_t nError = applied.err.find("Error: dravelin-apply");
        EXPECT_EQ(c.pError, nError == std::string::npos ? applied.err : applied.err.substr(nError));
    }
}

// The image changed after dravelin patched it, or the disk reports another
// geometry than the image holds.
TEST_P(ApplyTest, NamesABootImageThatDisagrees) {
    const struct {
        const char* pName;
        size_t nOffset;
        uint32_t nValue;
        size_t nBytes;
        const char* pError;
    } cases[] = {
        {"heads", 26, 254, 2, "Error: dravelin-apply boot sector heads: planned 255, found 254\n"},
        {"sectors", 24, 32, 2,
         "Error: dravelin-apply boot sector sectors/track: planned 63, found 32\n"},
        {"hidden", 28, 0, 4,
         "Error: dravelin-apply boot sector hidden sectors: planned 63, found 0\n"},
        {"hidden, high byte", 28, 0x0100003f, 4,
         "Error: dravelin-apply boot sector hidden sectors: planned 63, found 16777279\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Planned plan(GetParam());
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        std::string sImage = plan.box.file(BOOT).bytes;
        ASSERT_EQ(patched(bootSector(), 63, 255), sImage);
        putLittleEndian(sImage, c.nOffset, c.nValue, c.nBytes);
        plan.box.writeFile(BOOT, sImage);
        Result applied = plan.apply();
        EXPECT_EQ(1, applied.status) << applied.out;
        EXPECT_EQ(c.pError, applied.err.substr(applied.err.find("Error: dravelin-apply")));
    }
}

// A logical partition has a line of its own, planned as none; the first
// difference is still the first entry that differs.
TEST_P(ApplyTest, ShowsALogicalPartitionAsUnplanned) {
    Planned plan(GetParam());
    ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
    plan.box.writeFile(SCRIPT, plan.box.file(SCRIPT).bytes +
                                   "{ sfdisk --dump /dev/qvsd; printf '/dev/qvsd2 : start=300000, "
                                   "size=100000, type=5\\n/dev/qvsd5 : start=302048, "
                                   "size=16065, type=83\\n'; } | sfdisk --force /dev/qvsd "
                                   ">/dev/null\n");
    Result applied = plan.apply();
    EXPECT_EQ(1, applied.status) << applied.out;
    const std::string sShown = comparison(applied.out);
    EXPECT_NE(std::string::npos,
              sShown.find("partition 2                  empty                    "
                          "300000+100000 type 5     DIFFER\n"))
        << sShown;
    EXPECT_NE(std::string::npos,
              sShown.find("partition 5                  none                     "
                          "302048+16065 type 83     DIFFER\n"))
        << sShown;
    EXPECT_EQ("Error: dravelin-apply partition 2: planned empty, found 300000+100000 type 5\n",
              applied.err.substr(applied.err.find("Error: dravelin-apply")));
}

std::string diskName(const testing::TestParamInfo<Disk>& info) {
    return info.param == Disk::Image ? "image" : "loop_device";
}

INSTANTIATE_TEST_SUITE_P(Disks, ApplyTest, testing::Values(Disk::Image, Disk::Loop), diskName);

// A disk that tells its size is checked in the size rule's geometry, as it
// was planned, whatever the kernel reports (here through the preload
// library on dravelin-apply's command); the kernel's geometry, and on ATA
// 255 heads, only where it tells none.
TEST(ApplyGeometry, ComparesTheBootImageWithTheBiosGeometry) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    const struct {
        const char* pName;
        Geometry reported;
        std::map<std::string, std::string> toolEnv;
        std::map<std::string, std::string> applyEnv;
        int nStatus;
        const char* pError;
        const char* pShown = "";  // a line of the comparison
    } cases[] = {
        {"the same", {255, 63, 100, 0, DISK_SECTORS}, {}, {}, 0, ""},
        {"other heads", {240, 63, 100, 0, DISK_SECTORS}, {}, {}, 0, ""},
        {"other sectors", {255, 32, 100, 0, DISK_SECTORS}, {}, {}, 0, ""},
        // Device-mapper answers 0 heads and 0 sectors.
        {"a geometry of zeros", {0, 0, 0, 0, DISK_SECTORS}, {}, {}, 0, ""},
        {"ATA",
         {16, 63, 100, 0, DISK_SECTORS},
         {{"QVPRIMARY", "ATA"}},
         {{"QVPRIMARY", "ATA"}},
         0,
         ""},
        {"ATA when checked, not when planned",
         {16, 63, 100, 0, DISK_SECTORS},
         {},
         {{"QVPRIMARY", "ATA"}},
         0,
         ""},
        // 2048 MiB: 128 heads.
        {"another size when checked",
         {255, 63, 100, 0, 4194304},
         {},
         {},
         1,
         "Error: dravelin-apply boot sector heads: planned 128, found 255\n",
         "boot sector heads            128                      255                      "
         "DIFFER\n"},
        {"no size when checked",
         {240, 63, 100, 0},
         {},
         {},
         1,
         "Error: dravelin-apply boot sector heads: planned 240, found 255\n"},
        {"no size when checked, on ATA", {16, 63, 100, 0}, {}, {{"QVPRIMARY", "ATA"}}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Planned plan(Disk::Image, {255, 63, 100, 0}, c.toolEnv);
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        Result applied = plan.apply(runEnvironment(plan.box, c.applyEnv, c.reported));
        EXPECT_EQ(c.nStatus, applied.status) << applied.out << applied.err;
        const size_t nError = applied.err.find("Error: dravelin-apply");
        EXPECT_EQ(c.pError, nError == std::string::npos ? "" : applied.err.substr(nError));
        EXPECT_NE(std::string::npos, comparison(applied.out).find(c.pShown)) << applied.out;
    }
}

// A type letter is compared as the type it names once applied.
TEST(ApplyTypes, ALetterIsTheTypeItNames) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    const struct {
        const char* pLetter;
        const char* pShown;
    } cases[] = {{"L", "83"}, {"S", "82"}, {"X", "85"}, {"E", "5"}, {"b", "b"}, {"C", "c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pLetter);
        Planned plan(Disk::Image, {255, 63, 100, 0}, {}, {"-o", c.pLetter});
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        Result applied = plan.apply();
        EXPECT_EQ(0, applied.status) << applied.out << applied.err;
        EXPECT_NE(
            std::string::npos,
            comparison(applied.out).find("partition 1 type             " + std::string(c.pShown)))
            << applied.out;
    }
}

// Nothing runs, and the disk stays as it was, where another user could have
// changed the plan, or a file of it is missing or no regular file.
TEST(ApplyTrust, RefusesAPlanThatIsNotRootsAlone) {
    SKIP_WITHOUT_NAMESPACE();
    const struct {
        const char* pName;
        std::function<void(Sandbox&)> change;
        const char* pError;
    } cases[] = {
        {"directory others may write",
         [](Sandbox& box) { ASSERT_EQ(0, chmod(box.hostPath("root/tovrel").c_str(), 0777)); },
         "Error: dravelin-apply the directory /root/tovrel is not safe to write in: owner 0, group "
         "0, mode 0777; to make it safe: chmod go-w /root/tovrel\n"},
        {"script of another owner",
         [](Sandbox& box) { ASSERT_EQ(0, chown(box.hostPath(SCRIPT).c_str(), 1000, 0)); },
         "Error: dravelin-apply the file /root/tovrel/sfdisk.sh is not safe to use: owner 1000, "
         "group 0, mode 0644; to make it safe: chown root /root/tovrel/sfdisk.sh\n"},
        {"script others may write",
         [](Sandbox& box) { ASSERT_EQ(0, chmod(box.hostPath(SCRIPT).c_str(), 0646)); },
         "Error: dravelin-apply the file /root/tovrel/sfdisk.sh is not safe to use: owner 0, "
         "group 0, mode 0646; to make it safe: chmod go-w /root/tovrel/sfdisk.sh\n"},
        {"table of a group that may write",
         [](Sandbox& box) {
             ASSERT_EQ(0, chown(box.hostPath(TABLE).c_str(), 0, 100));
             ASSERT_EQ(0, chmod(box.hostPath(TABLE).c_str(), 0664));
         },
         "Error: dravelin-apply the file /root/tovrel/dosboot.sfdisk is not safe to use: owner "
         "0, group 100, mode 0664; to make it safe: chmod go-w /root/tovrel/dosboot.sfdisk\n"},
        {"boot image of another owner",
         [](Sandbox& box) { ASSERT_EQ(0, chown(box.hostPath(BOOT).c_str(), 1000, 1000)); },
         "Error: dravelin-apply the file /root/tovrel/dosboot.b is not safe to use: owner 1000, "
         "group 1000, mode 0644; to make it safe: chown root /root/tovrel/dosboot.b\n"},
        {"script a link through a user's directory",
         [](Sandbox& box) {
             box.makeDirectory("root/user");
             ASSERT_EQ(0, chown(box.hostPath("root/user").c_str(), 1000, 1000));
             box.writeFile("root/user/sfdisk.sh", box.file(SCRIPT).bytes);
             box.removeAll(SCRIPT);
             box.makeSymlink(SCRIPT, "/root/user/sfdisk.sh");
         },
         "Error: dravelin-apply the directory /root/user is not safe to write in: owner 1000, "
         "group 1000, mode 0755; to make it safe: chown root /root/user\n"},
        {"no /root/tovrel", [](Sandbox& box) { box.removeAll("root/tovrel"); },
         "Error: dravelin-apply could not open /root/tovrel: No such file or directory\n"},
        {"script missing", [](Sandbox& box) { box.removeAll(SCRIPT); },
         "Error: dravelin-apply could not open /root/tovrel/sfdisk.sh: No such file or "
         "directory\n"},
        {"table a FIFO",
         [](Sandbox& box) {
             box.removeAll(TABLE);
             box.makeFifo(TABLE);
         },
         "Error: dravelin-apply could not open /root/tovrel/dosboot.sfdisk: not a regular file\n"},
        {"table of another tool",
         [](Sandbox& box) {
             box.writeFile(TABLE, "label: dos\n\n/dev/qvsd1 : start=63, size=16128, type=6\n");
         },
         "Error: dravelin-apply /root/tovrel/dosboot.sfdisk does not hold the four entries that "
         "dravelin writes\n"},
        {"table out of order",
         [](Sandbox& box) {
             std::string sTable =
                 tableText("/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable");
             const size_t nFirst = sTable.find("/dev/qvsd1");
             const size_t nSecond = sTable.find("/dev/qvsd2");
             const size_t nThird = sTable.find("/dev/qvsd3");
             sTable = sTable.substr(0, nFirst) + sTable.substr(nSecond, nThird - nSecond) +
                      sTable.substr(nFirst, nSecond - nFirst) + sTable.substr(nThird);
             box.writeFile(TABLE, sTable);
         },
         "Error: dravelin-apply /root/tovrel/dosboot.sfdisk does not hold the four entries that "
         "dravelin writes\n"},
        {"boot image too short", [](Sandbox& box) { box.writeFile(BOOT, std::string(31, 'x')); },
         "Error: dravelin-apply /root/tovrel/dosboot.b is shorter than 32 bytes\n"},
        {"boot image too long", [](Sandbox& box) { box.writeFile(BOOT, std::string(531, 'x')); },
         "Error: dravelin-apply /root/tovrel/dosboot.b is longer than 530 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Planned plan(Disk::Image);
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        c.change(plan.box);
        Result applied = plan.apply();
        EXPECT_EQ(1, applied.status) << applied.out;
        EXPECT_EQ(c.pError, applied.err);
        EXPECT_EQ("", applied.out);
        EXPECT_EQ(std::string(SECTOR, '\0'), plan.firstSector()) << "the disk was written";
    }
}

// Root's group may write, as in dravelin's rule for directories: such a
// plan is trusted, and applied.
TEST(ApplyTrust, TrustsAPlanThatRootsGroupMayWrite) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    Planned plan(Disk::Image);
    ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
    for (const std::string& sFile : {TABLE, SCRIPT, BOOT}) {
        ASSERT_EQ(0, chmod(plan.box.hostPath(sFile).c_str(), 0664));
    }
    Result applied = plan.apply();
    EXPECT_EQ(0, applied.status) << applied.out << applied.err;
}

// The script runs with bash and the wrapper's directory first on PATH: the
// one dravelin-apply was built for, or DRAVELIN_HELPER_DIR.  A script that
// fails stops the run before sfdisk reads anything back.
TEST(ApplyScript, RunsWithTheWrapperFirstOnPath) {
    SKIP_WITHOUT_NAMESPACE();
    Planned plan(Disk::Image);
    ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
    plan.box.writeFile(SCRIPT, "echo \"${PATH%%:*} $BASH_VERSION\" >/root/seen\nexit 3\n");
    Result applied = plan.apply();
    EXPECT_EQ(1, applied.status);
    EXPECT_EQ("Error: dravelin-apply /root/tovrel/sfdisk.sh failed with status 3\n", applied.err);
    const std::string sSeen = plan.box.file("root/seen").bytes;
    EXPECT_EQ(plan.box.hostPath("libexec"), sSeen.substr(0, sSeen.find(' ')));
    EXPECT_GT(sSeen.size(), plan.box.hostPath("libexec").size() + 2) << "not run by bash";

    Result installed =
        plan.box.run({plan.box.binDirectory() + "/dravelin-apply"}, {.env = {}, .merged = true});
    EXPECT_EQ(1, installed.status);
    const std::string sDefault = plan.box.file("root/seen").bytes;
    EXPECT_EQ(HELPER_DIR, sDefault.substr(0, sDefault.find(' ')));
}

// --help and --version; any other argument is refused.
TEST(ApplyArguments, HelpVersionAndNothingElse) {
    SKIP_WITHOUT_NAMESPACE();
    Planned plan(Disk::Image);
    const std::string sApply = plan.box.binDirectory() + "/dravelin-apply";
    Result version = plan.box.run({sApply, "--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(std::string("dravelin-apply ") + EXPECTED_VERSION + "\n", version.out);
    Result help = plan.box.run({sApply, "--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.find("usage: dravelin-apply\n")) << help.out;
    Result other = plan.box.run({sApply, "-f"});
    EXPECT_EQ(1, other.status);
    EXPECT_EQ("", other.out);
    EXPECT_EQ(0u, other.err.find("usage: dravelin-apply\n")) << other.err;
    EXPECT_EQ(std::string(SECTOR, '\0'), plan.firstSector());
}

// ---- The wrapper's edges ----------------------------------------------

struct WrapperRun {
    Result result;
    std::string sHanded;
    std::string sArgs;
};

// The wrapper first on PATH, a recorder as the real sfdisk.
WrapperRun runWrapper(const std::string& sCommand, const std::string& sTable,
                      std::map<std::string, std::string> env = {}) {
    Sandbox box;
    box.writeFile(TABLE, sTable);
    box.writeFile("bin/sfdisk", readFile(wrapperPath()), 0755);
    box.writeFile("bin/recorder",
                  "#!/bin/sh\ncat >/root/handed\nprintf '%s\\n' \"$@\" >/root/args\n", 0755);
    env["PATH"] = box.binDirectory() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    env["DRAVELIN_REAL_SFDISK"] = box.binDirectory() + "/recorder";
    WrapperRun run;
    run.result = box.run({"/bin/sh", "-c", sCommand}, {.env = env, .merged = true});
    run.sHanded = box.file("root/handed").bytes;
    run.sArgs = box.file("root/args").bytes;
    return run;
}

TEST(SfdiskWrapperEdges, TakesSJoinedToItsValue) {
    SKIP_WITHOUT_NAMESPACE();
    const std::string sTable =
        tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable");
    WrapperRun joined =
        runWrapper("sfdisk --force -S63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", sTable);
    EXPECT_EQ(0, joined.result.status) << joined.result.out;
    EXPECT_EQ(sTable, joined.sHanded);
    EXPECT_EQ("--force\n/dev/qvsd\n", joined.sArgs);

    WrapperRun wrong =
        runWrapper("sfdisk --force -S32 /dev/qvsd < /root/tovrel/dosboot.sfdisk", sTable);
    EXPECT_EQ(1, wrong.result.status);
    EXPECT_EQ("sfdisk (dravelin wrapper): -S 32 but partition 1 starts at '63'\n",
              wrong.result.out);
    EXPECT_EQ("", wrong.sArgs) << "a refused call reached the real sfdisk";
}

// Its own refusals exit 1, as sfdisk's do, and never reach the real sfdisk.
TEST(SfdiskWrapperEdges, RefusesWithStatusOne) {
    SKIP_WITHOUT_NAMESPACE();
    const struct {
        const char* pCommand;
        std::string sTable;
        const char* pMessage;
    } cases[] = {
        {"sfdisk -S x /dev/qvsd < /root/tovrel/dosboot.sfdisk",
         tableText("/dev/qvsd1 : start=       63, size= 16128, Id= 6, bootable"),
         "sfdisk (dravelin wrapper): -S 'x' is not a number\n"},
        {"sfdisk -S '' /dev/qvsd < /root/tovrel/dosboot.sfdisk", "no partition here\n",
         "sfdisk (dravelin wrapper): -S '' is not a number\n"},
        {"sfdisk -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk", "",
         "sfdisk (dravelin wrapper): no table on standard input\n"},
        {"sfdisk -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk",
         tableText("/dev/qvsd1 : start=       63, size= 16128, Id= 6, bootable") +
             std::string(1, '\0'),
         "sfdisk (dravelin wrapper): the table on standard input holds a NUL byte\n"},
        {"DRAVELIN_REAL_SFDISK=/nonexistent sfdisk -S 63 /dev/qvsd",
         tableText("/dev/qvsd1 : start=       63, size= 16128, Id= 6, bootable"),
         "sfdisk (dravelin wrapper): DRAVELIN_REAL_SFDISK=/nonexistent is not a program\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pCommand);
        WrapperRun run = runWrapper(c.pCommand, c.sTable);
        EXPECT_EQ(1, run.result.status);
        EXPECT_EQ(c.pMessage, run.result.out);
        EXPECT_EQ("", run.sArgs) << "a refused call reached the real sfdisk";
    }
}

// It writes no file: a $TMPDIR that is missing or read-only changes
// nothing, and a long table still goes through byte for byte.
TEST(SfdiskWrapperEdges, NeedsNoWritableTemporaryDirectory) {
    SKIP_WITHOUT_NAMESPACE();
    std::string sTable = tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable");
    for (int i = 0; i < 2000; ++i) {
        sTable += "# a comment line to make the table longer than a pipe holds\n";
    }
    for (const char* pTmp : {"/nonexistent", "/proc"}) {
        SCOPED_TRACE(pTmp);
        WrapperRun run = runWrapper("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk",
                                    sTable, {{"TMPDIR", pTmp}});
        EXPECT_EQ(0, run.result.status) << run.result.out;
        EXPECT_EQ("", run.result.out);
        EXPECT_EQ(sTable, run.sHanded);
        EXPECT_EQ("--force\n/dev/qvsd\n", run.sArgs);
    }
}

}  // namespace
