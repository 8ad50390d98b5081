// dravelin-apply on a real loop device and on an image file: the plan that
// dravelin wrote is applied and found on the disk, partition 1's CHS
// fields in the plan's geometry; a table changed behind its back and a
// boot sector image that disagrees are named; a plan that another user
// could have changed, or that no record of one run describes, is never
// run; a disk in use is never written; nothing a user controls runs.  And
// the edges of the sfdisk wrapper that it puts first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>

#include "bed/fault_injection.h"
#include "bed/fixtures.h"
#include "bed/loop_device.h"
#include "bed/testbed.h"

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
    // Null means that the variable is unset; the path compiled in as APPLY_BINARY is used then.
    const char* pBinary = getenv("DRAVELIN_TEST_APPLY_BINARY");
    return pBinary != nullptr ? pBinary : APPLY_BINARY;
}

// Both Planned and runWrapper() take the wrapper from here, so one variable switches it for the
// tests of dravelin-apply and for those of the wrapper's edges.
std::string wrapperPath() {
    const char* pWrapper = getenv("DRAVELIN_TEST_SFDISK_COMPAT");
    return pWrapper != nullptr ? pWrapper : SFDISK_COMPAT;
}

const std::string RECORD = "root/tovrel/.dravelin.plan";
// The helper directory as the run sees it: below the sandbox's /root,
// which root alone can change (the scratch directory lies in /tmp, which
// everyone may write).
const std::string HELPER = "root/libexec";

// The SHA-256 of a sandbox file, as sha256sum computes it.
std::string sha256Of(const Sandbox& box, const std::string& sPath) {
    const Result summed = runOnHost({"sha256sum", box.hostPath(sPath)});
    if (summed.status != 0 || summed.out.size() < 64) {
        throw std::runtime_error("sha256sum " + sPath + " failed: " + summed.err);
    }
    return summed.out.substr(0, 64);
}

// The fields of a plan record, for a record the test writes itself.
struct RecordFields {
    unsigned nHeads = 255;
    unsigned nSectors = 63;
    std::string sSource = "kernel";
    unsigned long long lStart = 63;
    unsigned long long lSize = 209664;
    std::string sType = "36";
    unsigned nBootSectors = 63;
    unsigned nBootHeads = 255;
    unsigned long nBootHidden = 63;
};

std::string digestLines(const Sandbox& box, const std::string& sName, const std::string& sPath) {
    const FileState state = box.file(sPath);
    if (!state.exists) {
        return sName + "_bytes=missing\n" + sName + "_sha256=missing\n";
    }
    return sName + "_bytes=" + std::to_string(state.bytes.size()) + "\n" + sName +
           "_sha256=" + sha256Of(box, sPath) + "\n";
}

// The record of the files as they are in the sandbox, with these fields.
std::string recordFor(const Sandbox& box, const RecordFields& fields) {
    return "dravelin-plan=1\ngeometry_heads=" + std::to_string(fields.nHeads) +
           "\ngeometry_sectors=" + std::to_string(fields.nSectors) +
           "\ngeometry_source=" + fields.sSource +
           "\npartition1_start=" + std::to_string(fields.lStart) +
           "\npartition1_size=" + std::to_string(fields.lSize) +
           "\npartition1_type=" + fields.sType +
           "\nboot_patched=yes\nboot_sectors_per_track=" + std::to_string(fields.nBootSectors) +
           "\nboot_heads=" + std::to_string(fields.nBootHeads) +
           "\nboot_hidden_sectors=" + std::to_string(fields.nBootHidden) + "\n" +
           digestLines(box, "table", TABLE) + digestLines(box, "script", SCRIPT) +
           digestLines(box, "image", BOOT) + "end\n";
}

// ImageOfNoSize: an image whose size the preload library does not tell,
// so that dravelin plans in the geometry it reports, as for a disk with no
// BIOS geometry.
enum class Disk { Image, ImageOfNoSize, Loop, PartitionedLoop };

// A sandbox where dravelin has planned 100 MB on a 255/63 disk of 100
// cylinders: an image file, or a loop device whose node stands as
// /dev/qvsd.  The geometry comes from the preload library on the tool's
// command alone; a loop device answers its size itself.  The record of the
// plan is the tool's, where it writes one; else the test writes it.
class Planned {
public:
    explicit Planned(Disk eDisk, const Geometry& geometry = {255, 63, 100, 0},
                     const std::map<std::string, std::string>& toolEnv = {},
                     const std::vector<std::string>& toolArgs = {}, std::string sSize = "100")
        : geometry(geometry) {
        box.writeFile(SETTINGS, settingsFor(sSize));
        box.writeFile(BOOT, bootSector());
        Geometry asked = geometry;
        if (eDisk == Disk::Image || eDisk == Disk::ImageOfNoSize) {
            box.makeSparseFile(DEVICE, static_cast<off_t>(DISK_SECTORS) * SECTOR);
            asked.diskSectors = eDisk == Disk::Image ? DISK_SECTORS : 0;
        } else {
            box.makeSparseFile("disk.img", static_cast<off_t>(DISK_SECTORS) * SECTOR);
            loop = std::make_unique<LoopDevice>(box.hostPath("disk.img"), 512,
                                                eDisk == Disk::PartitionedLoop);
            box.bindNode(loop->path(), DEVICE);
        }
        box.writeFile("bin/dravelin-apply", readFile(applyBinary()), 0755);
        box.makeDirectory(HELPER);
        box.writeFile(HELPER + "/sfdisk", readFile(wrapperPath()), 0755);
        std::vector<std::string> argv = {dravelinPath(box)};
        argv.insert(argv.end(), toolArgs.begin(), toolArgs.end());
        toolRun = {argv, runEnvironment(box, toolEnv, asked)};
        planned = box.run(argv, {.env = toolRun.second});
        if (planned.status == 0 && !box.file(RECORD).exists) {
            writeRecord();
        }
    }

    // dravelin again, as before, with another size in the settings.
    Result replan(const std::string& sSize) {
        box.writeFile(SETTINGS, settingsFor(sSize));
        return box.run(toolRun.first, {.env = toolRun.second});
    }

    // The record of the files as they now are, the plan's fields as the
    // table gives them.
    void writeRecord(RecordFields fields = {}, bool bFromTable = true) {
        if (bFromTable) {
            const std::string sTable = box.file(TABLE).bytes;
            const std::regex first("/dev/qvsd1 : start= *([0-9]+), size= *([0-9]+), Id= (.)");
            std::smatch match;
            if (std::regex_search(sTable, match, first)) {
                fields.lStart = std::stoull(match[1]);
                fields.lSize = std::stoull(match[2]);
                char pType[3];
                snprintf(pType, sizeof pType, "%02x",
                         static_cast<unsigned char>(match[3].str()[0]));
                fields.sType = pType;
            }
            const std::string sImage = box.file(BOOT).bytes;
            fields.nBootSectors = littleEndianAt(sImage, 24, 2);
            fields.nBootHeads = littleEndianAt(sImage, 26, 2);
            fields.nBootHidden = littleEndianAt(sImage, 28, 4);
            fields.nHeads = geometry.heads != 0 ? geometry.heads : 255;
            fields.nSectors = geometry.sectors != 0 ? geometry.sectors : 63;
            fields.sSource = geometry.sectors == 0 ? "size" : "kernel";
        }
        box.writeFile(RECORD, recordFor(box, fields));
    }

    // dravelin-apply with the sandbox's wrapper as the helper.
    Result apply(std::map<std::string, std::string> env = {}) const {
        if (env.count("DRAVELIN_HELPER_DIR") == 0) {
            env["DRAVELIN_HELPER_DIR"] = "/" + HELPER;
        }
        return box.run({box.binDirectory() + "/dravelin-apply"}, {.env = env});
    }

    // The disk's first sectors, to tell whether anything was written.
    std::string firstSectors(size_t nBytes = SECTOR) const {
        const std::string sDisk = box.hostPath(loop ? "disk.img" : DEVICE);
        return runOnHost({"head", "-c", std::to_string(nBytes), sDisk}).out;
    }
    std::string firstSector() const { return firstSectors(); }

    static unsigned littleEndianAt(const std::string& sBytes, size_t nOffset, size_t nBytes) {
        unsigned nValue = 0;
        for (size_t i = 0; i < nBytes && nOffset + i < sBytes.size(); ++i) {
            nValue |= static_cast<unsigned>(static_cast<unsigned char>(sBytes[nOffset + i]))
                      << (8 * i);
        }
        return nValue;
    }

    Geometry geometry;
    std::pair<std::vector<std::string>, std::map<std::string, std::string>> toolRun;
    // Members are destroyed in reverse order: the loop device goes before the sandbox that holds
    // its backing file. Declaring loop first would turn that round.
    Sandbox box;
    std::unique_ptr<LoopDevice> loop;
    Result planned;
};

// The comparison that dravelin-apply prints, from its heading on.
std::string comparison(const std::string& sOut) {
    // The search starts at the line end before the heading and the + 1 below drops it, so the
    // result begins in the heading's first column. Where there is no heading, the whole output
    // comes back behind a note, and a failed check then shows what was printed.
    size_t nStart = sOut.find("\n                             planned");
    return nStart == std::string::npos ? "(no comparison in)\n" + sOut : sOut.substr(nStart + 1);
}

// dravelin-apply's error lines from its first on.
std::string errorsOf(const Result& result) {
    const size_t nError = result.err.find("Error: dravelin-apply");
    return nError == std::string::npos ? "" : result.err.substr(nError);
}

class ApplyTest : public testing::TestWithParam<Disk> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACE();
        SKIP_WITHOUT_COMMAND("sfdisk");
        if (GetParam() != Disk::Image) {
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
    // Each disk tells its size, which gives the BIOS geometry 255/63.
    const std::string sGeometryRow =
        "plan geometry                255/63 size                                       \n";
    EXPECT_EQ(
        "                             planned                  found                   \n"
        "partition 1 start            63                       63                       agree\n"
        "partition 1 sectors          209664                   209664                   agree\n"
        "partition 1 type             6                        6                        agree\n"
        "partition 1 bootable         yes                      yes                      agree\n"
        "partition 1 CHS start        0/1/1                    0/1/1                    agree\n"
        "partition 1 CHS end          13/13/63                 13/13/63                 agree\n"
        "partition 2                  empty                    empty                    agree\n"
        "partition 3                  empty                    empty                    agree\n"
        "partition 4                  empty                    empty                    agree\n" +
            sGeometryRow +
            "boot sector sectors/track    63                       63                       agree\n"
            "boot sector heads            255                      255                      agree\n"
            "boot sector hidden sectors   63                       63                       agree\n"
            "dravelin-apply: /dev/qvsd and /root/tovrel/dosboot.b hold what was planned\n",
        comparison(applied.out));
    // The script's own lines, and sfdisk's, stay visible; the kernel's
    // part is said.
    EXPECT_NE(std::string::npos,
              applied.out.find("== PATH=/root/libexec:/usr/sbin:/usr/bin:/sbin:/bin /usr/bin/bash "
                               "/root/tovrel/sfdisk.sh\n"))
        << applied.out;
    EXPECT_NE(std::string::npos, applied.out.find("The partition table has been altered."))
        << applied.out;
    const char* pKernel = GetParam() == Disk::Image ? ""
                          : GetParam() == Disk::Loop
                              ? "dravelin-apply: the kernel keeps no partitions for /dev/qvsd\n"
                              : "dravelin-apply: the kernel has read the new partition table of "
                                "/dev/qvsd\n";
    EXPECT_NE(std::string::npos, applied.out.find(pKernel)) << applied.out;
    // sfdisk neither tests nor re-reads through the kernel: dravelin-apply
    // holds the disk and does it itself.
    EXPECT_EQ(std::string::npos, applied.out.find("Checking that no-one is using")) << applied.out;
    EXPECT_EQ(std::string::npos, applied.err.find("Re-reading the partition table failed"))
        << applied.err;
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
        plan.writeRecord();
        Result applied = plan.apply();
        EXPECT_EQ(1, applied.status) << applied.out;
        if (std::string(c.pError).find("planned") != std::string::npos) {
            EXPECT_NE(std::string::npos, comparison(applied.out).find("DIFFER")) << applied.out;
        }
        EXPECT_EQ(c.pError, errorsOf(applied));
    }
}

// A boot sector image that another record describes, its digest and fields
// agreeing, still disagrees with the plan's geometry and start.
TEST_P(ApplyTest, NamesABootImageThatDisagrees) {
    const struct {
        const char* pName;
        size_t nOffset;
        uint32_t nValue;
        size_t nBytes;
        const char* pError;
    } cases[] = {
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
        plan.writeRecord();
        Result applied = plan.apply();
        EXPECT_EQ(1, applied.status) << applied.out;
        EXPECT_EQ(c.pError, errorsOf(applied));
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
    plan.writeRecord();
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
              errorsOf(applied));
}

std::string diskName(const testing::TestParamInfo<Disk>& info) {
    return info.param == Disk::Image  ? "image"
           : info.param == Disk::Loop ? "loop_device"
                                      : "partitioned_loop_device";
}

INSTANTIATE_TEST_SUITE_P(Disks, ApplyTest,
                         testing::Values(Disk::Image, Disk::Loop, Disk::PartitionedLoop), diskName);

// ---- The CHS fields and the plan's geometry (mends 52, 53) ---------------

// Partition 1's CHS fields, bytes 447-449 and 451-453, as sfdisk's own
// geometry never gives them: the plan's, in the standard encoding (head;
// sector with the cylinder's top two bits; the cylinder's low byte), and
// 1023/H-1/S past cylinder 1023.  Expected bytes worked out by hand.
TEST(ApplyChs, WritesPartitionOnesFieldsInThePlansGeometry) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    const struct {
        const char* pName;
        unsigned nHeads;
        const char* pSize;
        const char* pStart;  // bytes 447-449, hex
        const char* pEnd;    // bytes 451-453, hex
        const char* pEndRow;
    } cases[] = {
        // 209664 sectors from 63: the last is 209726 = 13 x 16065 + 13 x 63 + 62.
        {"255/63", 255, "100", "010100", "0d3f0d",
         "partition 1 CHS end          13/13/63                 13/13/63                 agree\n"},
        // 205632 sectors: the last, 205694 = 204 x 1008 + 62.
        {"16/63", 16, "100", "010100", "003fcc",
         "partition 1 CHS end          204/0/63                 204/0/63                 agree\n"},
        // 211302 sectors: the last, 211364 = 26 x 8064 + 26 x 63 + 62.
        {"128/63", 128, "100", "010100", "1a3f1a",
         "partition 1 CHS end          26/26/63                 26/26/63                 agree\n"},
        // 614754 sectors: the last, 614816 = 609 x 1008 + 14 x 63 + 62;
        // 609 = 0x261, its top bits 2 in the sector byte.
        {"16/63, cylinder 609", 16, "300", "010100", "0ebf61",
         "partition 1 CHS end          609/14/63                609/14/63                agree\n"},
        // 1229508 sectors end in cylinder 1219: past 1023.
        {"16/63, past cylinder 1023", 16, "600", "010100", "0fffff",
         "partition 1 CHS end          1023/15/63               1023/15/63               agree\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Planned plan(Disk::ImageOfNoSize, {c.nHeads, 63, 100, 0}, {}, {}, c.pSize);
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        Result applied = plan.apply();
        EXPECT_EQ(0, applied.status) << applied.out << applied.err;
        const std::string sMbr = plan.firstSector();
        ASSERT_EQ(static_cast<size_t>(SECTOR), sMbr.size());
        EXPECT_EQ(c.pStart, hexDump(sMbr.substr(447, 3)).substr(10, 7).erase(4, 1));
        EXPECT_EQ(c.pEnd, hexDump(sMbr.substr(451, 3)).substr(10, 7).erase(4, 1));
        EXPECT_NE(std::string::npos, comparison(applied.out).find(c.pEndRow)) << applied.out;
        EXPECT_NE(std::string::npos,
                  comparison(applied.out)
                      .find("partition 1 CHS start        0/1/1                    0/1/1       "
                            "             agree\n"))
            << applied.out;
    }
}

// The fields are written after the script: what sfdisk, or the script,
// left there does not stay.
TEST(ApplyChs, WritesTheFieldsAfterTheScript) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    Planned plan(Disk::ImageOfNoSize, {16, 63, 100, 0});
    ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
    plan.box.writeFile(SCRIPT,
                       plan.box.file(SCRIPT).bytes +
                           "printf '\\xfe\\xff\\xff' | dd of=/dev/qvsd bs=1 seek=451 conv=notrunc "
                           "2>/dev/null\n");
    plan.writeRecord();
    Result applied = plan.apply();
    EXPECT_EQ(0, applied.status) << applied.out << applied.err;
    EXPECT_EQ("003fcc", hexDump(plan.firstSector().substr(451, 3)).substr(10, 7).erase(4, 1))
        << "written after the script";
}

// The CHS fields are compared as the disk holds them once written: a disk
// that lost the write (strace makes the pwrite succeed without writing)
// holds what the script left there, and the comparison names it.
// dravelin-apply is the native build's even where dravelin runs under an
// emulator, so strace sees its own calls alone.
TEST(ApplyChs, NamesAFieldThatTheDiskDidNotTake) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    SKIP_WITHOUT_COMMAND("strace");
    const struct {
        const char* pName;
        unsigned nOffset;
        int nWrite;  // dravelin-apply's pwrite of the field, counted from 1
        const char* pRow;
        const char* pError;
    } cases[] = {
        {"start", 447, 1,
         "partition 1 CHS start        0/1/1                    1023/254/63              DIFFER\n",
         "Error: dravelin-apply partition 1 CHS start: planned 0/1/1, found 1023/254/63\n"},
        {"end", 451, 2,
         "partition 1 CHS end          204/0/63                 1023/254/63              DIFFER\n",
         "Error: dravelin-apply partition 1 CHS end: planned 204/0/63, found 1023/254/63\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Planned plan(Disk::ImageOfNoSize, {16, 63, 100, 0});
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        plan.box.writeFile(SCRIPT, plan.box.file(SCRIPT).bytes +
                                       "printf '\\xfe\\xff\\xff' | dd of=/dev/qvsd bs=1 seek=" +
                                       std::to_string(c.nOffset) + " conv=notrunc 2>/dev/null\n");
        plan.writeRecord();
        // Without -f: the script's own writes are made.  LeakSanitizer
        // cannot work under ptrace: a sanitizer build checks no leaks here.
        Result applied = plan.box.run(
            {"strace", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
             "inject=pwrite64:retval=3:when=" + std::to_string(c.nWrite),
             plan.box.binDirectory() + "/dravelin-apply"},
            {.env = {{"DRAVELIN_HELPER_DIR", "/" + HELPER}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
        EXPECT_EQ(1, applied.status) << applied.out << applied.err;
        const std::string sShown = comparison(applied.out);
        EXPECT_NE(std::string::npos, sShown.find(c.pRow)) << sShown;
        EXPECT_EQ(c.pError, errorsOf(applied));
    }
}

// The geometry comes from the plan's record: whatever the disk reports to
// dravelin-apply (here through the preload library on its command), the
// plan's 16 heads and 63 sectors are checked and written.
TEST(ApplyGeometry, TakesTheGeometryFromThePlan) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    const struct {
        const char* pName;
        Geometry reported;
        std::map<std::string, std::string> toolEnv;
        const char* pHeadsRow;
    } cases[] = {
        {"another geometry reported",
         {255, 32, 100, 0},
         {},
         "boot sector heads            16                       16                       agree\n"},
        {"none reported",
         {0, 0, 0, 0},
         {},
         "boot sector heads            16                       16                       agree\n"},
        // On ATA the boot sector got 255 heads; the record says so.
        {"ATA",
         {255, 63, 100, 0},
         {{"QVPRIMARY", "ATA"}},
         "boot sector heads            255                      255                      agree\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Planned plan(Disk::ImageOfNoSize, {16, 63, 100, 0}, c.toolEnv);
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        Geometry reported = c.reported;
        reported.diskSectors = DISK_SECTORS;
        Result applied = plan.apply(runEnvironment(plan.box, {}, reported));
        EXPECT_EQ(0, applied.status) << applied.out << applied.err;
        EXPECT_EQ("", errorsOf(applied));
        const std::string sShown = comparison(applied.out);
        EXPECT_NE(std::string::npos, sShown.find(c.pHeadsRow)) << sShown;
        EXPECT_NE(std::string::npos,
                  sShown.find("partition 1 CHS end          204/0/63                 204/0/63    "
                              "             agree\n"))
            << sShown;
        EXPECT_EQ(std::string::npos, sShown.find("disk sectors/track")) << sShown;
    }
}

// A type letter is compared as the type it names once applied.
TEST(ApplyTypes, ALetterIsTheTypeItNames) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    // E is a hexadecimal digit too, but names the extended partition, type 5. b and C are taken as
    // hexadecimal types and shown in lower case.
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
        // Status 0 already says that both columns agree. The text behind the row's label is the
        // planned column, so the letter must have become its type there as well.
        EXPECT_NE(
            std::string::npos,
            comparison(applied.out).find("partition 1 type             " + std::string(c.pShown)))
            << applied.out;
    }
}

// ---- The record of a whole plan (mend 44) ---------------------------------

// A record as a run writes it, with the digests of the three files below
// as sha256sum gives them: applied.
TEST(ApplyRecord, AppliesThePlanItDescribes) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    Planned plan(Disk::Image);
    plan.box.writeFile(TABLE,
                       tableText("/dev/qvsd1 : start=       63, size= 209664, Id= 6, bootable"));
    plan.box.writeFile(SCRIPT,
                       scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"));
    plan.box.writeFile(BOOT, patched(bootSector(), 63, 255));
    plan.box.writeFile(
        RECORD,
        "dravelin-plan=1\n"
        "geometry_heads=255\n"
        "geometry_sectors=63\n"
        "geometry_source=kernel\n"
        "partition1_start=63\n"
        "partition1_size=209664\n"
        "partition1_type=36\n"
        "boot_patched=yes\n"
        "boot_sectors_per_track=63\n"
        "boot_heads=255\n"
        "boot_hidden_sectors=63\n"
        "table_bytes=260\n"
        "table_sha256=9cc7ca6e17f9b3c79e743c5ac1ac2218d57b2db95982128efec23ff1b3fca89f\n"
        "script_bytes=76\n"
        "script_sha256=bf87eff3c73bdc811cc8f117abfa430161ba9977db93922e665ec12b82b16151\n"
        "image_bytes=512\n"
        "image_sha256=3547e8e6c11628b7578a8e83fe0d1e350799787c624118a95e6f271852944d81\n"
        "end\n");
    Result applied = plan.apply();
    EXPECT_EQ(0, applied.status) << applied.out << applied.err;
    EXPECT_NE(std::string::npos, applied.out.find("hold what was planned")) << applied.out;
}

// What cannot be done on the way is named with its reason, and the run
// stops there with status 1: a disk that cannot be locked (nothing is
// written to it), a script that cannot be closed, CHS fields written short,
// a first sector that cannot be read back.  strace fails the one call in
// dravelin-apply itself, found by a clean run's trace.
TEST(ApplyFaults, EachStepSaysWhyItStops) {
    SKIP_WITHOUT_FAULT_INJECTION();
    SKIP_WITHOUT_COMMAND("sfdisk");
    const struct {
        const char* pName;
        std::string sCall;  // as strace names it on this machine
        const char* pPart;  // what the call's line holds
        bool bLast;         // the last such call, not the first
        const char* pInjection;
        std::string sError;
    } cases[] = {
        {"lock", "flock", "/dev/qvsd>, LOCK_EX)", false, "error=ENOLCK",
         "Error: dravelin-apply could not lock /dev/qvsd: No locks available\n"},
        {"script", "close", "memfd:sfdisk.sh", true, "error=EIO", "could not close /proc/self/fd/"},
        {"chs", "pwrite64", "/dev/qvsd>", false, "retval=1",
         "Error: dravelin-apply could not write the CHS fields of partition 1 on /dev/qvsd: "
         "Input/output error\n"},
        {"mbr", "pread64", "/dev/qvsd>", true, "error=EIO",
         "Error: dravelin-apply could not read the first sector of /dev/qvsd: Input/output "
         "error\n"},
    };
    const auto traced = [](const Planned& plan, const std::string& sCall,
                           const std::string& sInjection) {
        std::vector<std::string> argv = {"strace", "-qq",           "-y", "-o", "/root/trace.log",
                                         "-e",     "trace=" + sCall};
        if (!sInjection.empty()) {
            argv.insert(argv.end(), {"-e", "inject=" + sCall + ":" + sInjection});
        }
        argv.insert(argv.end(), {"-E", "DRAVELIN_HELPER_DIR=/" + HELPER,
                                 plan.box.binDirectory() + "/dravelin-apply"});
        return plan.box.run(argv);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        size_t nWhen = 0;
        {
            Planned plan(Disk::Image);
            ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
            ASSERT_EQ(0, traced(plan, c.sCall, "").status);
            const std::vector<Call> calls = callsIn(plan.box.file("root/trace.log").bytes);
            for (size_t i = 0; i < calls.size(); ++i) {
                if (calls[i].name == c.sCall && calls[i].text.find(c.pPart) != std::string::npos &&
                    (nWhen == 0 || c.bLast)) {
                    nWhen = i + 1;
                }
            }
            ASSERT_NE(0u, nWhen) << plan.box.file("root/trace.log").bytes;
        }
        Planned plan(Disk::Image);
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        Result applied =
            traced(plan, c.sCall, std::string(c.pInjection) + ":when=" + std::to_string(nWhen));
        EXPECT_EQ(1, applied.status) << applied.out;
        if (c.sError.back() == '\n') {
            EXPECT_EQ(c.sError, applied.err);
        } else {
            EXPECT_EQ(0u, applied.err.find("Error: dravelin-apply " + c.sError)) << applied.err;
            EXPECT_EQ(1, std::count(applied.err.begin(), applied.err.end(), '\n')) << applied.err;
            EXPECT_NE(std::string::npos, applied.err.find(": Input/output error\n")) << applied.err;
        }
        if (std::string(c.pName) == "lock") {
            EXPECT_EQ(std::string(SECTOR, '\0'), plan.firstSector()) << "the disk was written";
        }
    }
}

// The longest image that dravelin patches, 530 bytes, is applied as well
// as a sector's worth.
TEST(ApplyRecord, AppliesAnImageOfTheLongestLength) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    Planned plan(Disk::Image);
    ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
    plan.box.writeFile(BOOT, bootSector() + std::string(18, 'x'));
    const Result replanned = plan.replan("100");
    ASSERT_EQ(0, replanned.status) << replanned.err;
    ASSERT_EQ(530u, plan.box.file(BOOT).bytes.size());
    Result applied = plan.apply();
    EXPECT_EQ(0, applied.status) << applied.out << applied.err;
    EXPECT_EQ("", applied.err);
    EXPECT_NE(std::string::npos, applied.out.find("hold what was planned")) << applied.out;
}

// A plan that no record describes, or that its record does not, is never
// applied: nothing runs, the disk (a loop device) stays as it was byte for
// byte, status 1.
TEST(ApplyRecord, RefusesAPlanNoRunMadeWhole) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    SKIP_WITHOUT_LOOP_DEVICES();
    const std::string sHead =
        "Error: dravelin-apply the plan in /root/tovrel is not from one successful run of "
        "dravelin: ";
    const std::string sTail = "; run dravelin again\n";
    const struct {
        const char* pName;
        std::function<void(Planned&)> change;
        std::string sWhy;
    } cases[] = {
        {"no record", [](Planned& plan) { plan.box.removeAll(RECORD); },
         "/root/tovrel/.dravelin.plan is missing"},
        // The run removes the record first and writes none when it
        // refuses: the previous plan stays beside no record.
        {"a refused size after a plan",
         [](Planned& plan) {
             const Result refused = plan.replan("900000");
             ASSERT_EQ(1, refused.status) << refused.out << refused.err;
         },
         "/root/tovrel/.dravelin.plan is missing"},
        {"a wrong digest",
         [](Planned& plan) {
             std::string sRecord = plan.box.file(RECORD).bytes;
             const size_t nAt = sRecord.find("table_sha256=") + 13;
             sRecord[nAt] = sRecord[nAt] == '0' ? '1' : '0';
             plan.box.writeFile(RECORD, sRecord);
         },
         "/root/tovrel/dosboot.sfdisk has SHA-256 "},
        {"a table of another run",
         [](Planned& plan) {
             plan.box.writeFile(TABLE, tableText("/dev/qvsd1 : start=       63, size= 16128, "
                                                 "Id= 6, bootable"));
         },
         "/root/tovrel/dosboot.sfdisk holds 259 bytes, the record says 260"},
        {"an image of another run",
         [](Planned& plan) { plan.box.writeFile(BOOT, patched(bootSector(), 32, 64)); },
         "/root/tovrel/dosboot.b has SHA-256 "},
        {"an untrusted record",
         [](Planned& plan) { ASSERT_EQ(0, chown(plan.box.hostPath(RECORD).c_str(), 1000, 0)); },
         "the file /root/tovrel/.dravelin.plan is not safe to use: owner 1000, group 0, mode "
         "0644; to make it safe: chown root /root/tovrel/.dravelin.plan"},
        {"a record cut short",
         [](Planned& plan) {
             const std::string sRecord = plan.box.file(RECORD).bytes;
             plan.box.writeFile(RECORD, sRecord.substr(0, sRecord.find("script_bytes")));
         },
         "/root/tovrel/.dravelin.plan is no plan record: line 14 is not script_bytes=..."},
        // Digests that agree, contents that do not.
        {"the table's size disagreeing",
         [](Planned& plan) { plan.writeRecord({.lSize = 16128}, false); },
         "partition 1 has 209664 sectors in /root/tovrel/dosboot.sfdisk, 16128 in the record"},
        {"the table's start disagreeing",
         [](Planned& plan) { plan.writeRecord({.lStart = 32}, false); },
         "partition 1 starts at 63 in /root/tovrel/dosboot.sfdisk, at 32 in the record"},
        {"the table's type disagreeing",
         [](Planned& plan) { plan.writeRecord({.sType = "4c"}, false); },
         "partition 1 in /root/tovrel/dosboot.sfdisk is not the bootable one of the type the "
         "record gives"},
        {"the script's -S disagreeing",
         [](Planned& plan) {
             plan.box.writeFile(SCRIPT, scriptText("sfdisk --force -S 32 /dev/qvsd < "
                                                   "/root/tovrel/dosboot.sfdisk"));
             plan.writeRecord();
         },
         "/root/tovrel/sfdisk.sh gives -S 32, the record 63 sectors per track"},
        {"a script without its sfdisk line",
         [](Planned& plan) {
             plan.box.writeFile(SCRIPT, "#!/bin/bash \n\ntrue\n");
             plan.writeRecord();
         },
         "/root/tovrel/sfdisk.sh holds no sfdisk line as dravelin writes it"},
        {"a geometry that no CHS address holds",
         [](Planned& plan) { plan.writeRecord({.nSectors = 128}, false); },
         "its geometry of 255 heads and 128 sectors per track has no CHS addresses"},
        {"the image's heads disagreeing",
         [](Planned& plan) { plan.writeRecord({.nBootHeads = 16}, false); },
         "/root/tovrel/dosboot.b holds 255 heads, the record 16"},
        {"the image's hidden sectors disagreeing",
         [](Planned& plan) { plan.writeRecord({.nBootHidden = 32}, false); },
         "/root/tovrel/dosboot.b holds 63 hidden sectors, the record 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Planned plan(Disk::Loop);
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        // A table already on the disk, which must stay.
        ASSERT_EQ(0, runOnHost({"sh", "-c",
                                "echo 'start=2048, size=40960, type=83' | sfdisk -q " +
                                    plan.loop->path()})
                         .status);
        const std::string sBefore = plan.firstSectors(1 << 20);
        c.change(plan);
        Result applied = plan.apply();
        EXPECT_EQ(1, applied.status) << applied.out;
        EXPECT_EQ("", applied.out);
        EXPECT_EQ(0u, applied.err.find(sHead + c.sWhy)) << applied.err;
        EXPECT_EQ(sTail, applied.err.substr(applied.err.size() - sTail.size()));
        EXPECT_EQ(sBefore, plan.firstSectors(1 << 20)) << "the disk was written";
    }
}

// ---- A disk in use (mend 43) ----------------------------------------------

// A child that holds the loop device as the case says, until it goes.
class Holder {
public:
    Holder(const std::string& sNode, const std::function<bool()>& hold) {
        int ready[2];
        if (pipe(ready) != 0) {
            throw std::runtime_error("pipe");
        }
        (void)sNode;
        nChild = fork();
        if (nChild == 0) {
            close(ready[0]);
            const char cSay = hold() ? 'y' : 'n';
            (void)!write(ready[1], &cSay, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char cSaid = 'n';
        (void)!read(ready[0], &cSaid, 1);
        close(ready[0]);
        bHeld = cSaid == 'y';
    }
    ~Holder() {
        kill(nChild, SIGKILL);
        waitpid(nChild, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool held() const { return bHeld; }

private:
    pid_t nChild = -1;
    bool bHeld = false;
};

// A mounted partition of the disk, or the disk held with O_EXCL by another
// process: refused, the table on it unchanged byte for byte, status 1.
TEST(ApplyBusy, RefusesADiskInUse) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    SKIP_WITHOUT_COMMAND("mkfs.ext4");
    SKIP_WITHOUT_LOOP_DEVICES();
    for (const char* pCase : {"a mounted partition", "held with O_EXCL"}) {
        SCOPED_TRACE(pCase);
        const bool bMount = std::string(pCase) == "a mounted partition";
        Planned plan(Disk::PartitionedLoop);
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        const std::string sLoop = plan.loop->path();
        ASSERT_EQ(0, runOnHost({"sh", "-c",
                                "echo 'start=2048, size=40960, type=83' | sfdisk -q " + sLoop})
                         .status);
        std::string sNode;
        if (bMount) {
            // This kernel may parse no DOS tables; the partition is told
            // to it as partx does, and made a node of the test's own.
            ASSERT_EQ(0, runOnHost({"addpart", sLoop, "1", "2048", "40960"}).status);
            const std::string sName = sLoop.substr(sLoop.rfind('/') + 1);
            const std::string sDev = readFile("/sys/block/" + sName + "/" + sName + "p1/dev");
            const unsigned nMajor = std::stoul(sDev.substr(0, sDev.find(':')));
            const unsigned nMinor = std::stoul(sDev.substr(sDev.find(':') + 1));
            sNode = plan.box.hostPath("part1");
            ASSERT_EQ(0, mknod(sNode.c_str(), S_IFBLK | 0600, makedev(nMajor, nMinor)));
            ASSERT_EQ(0, runOnHost({"mkfs.ext4", "-q", "-F", sNode}).status);
            plan.box.makeDirectory("mnt");
        }
        const std::string sBefore = plan.firstSectors(1 << 20);
        const std::string sMount = plan.box.hostPath("mnt");
        Holder holder(sLoop, [&] {
            if (bMount) {
                return unshare(CLONE_NEWNS) == 0 &&
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount(sNode.c_str(), sMount.c_str(), "ext4", 0, nullptr) == 0;
            }
            return open(sLoop.c_str(), O_RDONLY | O_EXCL) != -1;
        });
        ASSERT_TRUE(holder.held());
        Result applied = plan.apply();
        EXPECT_EQ(1, applied.status) << applied.out;
        EXPECT_EQ("", applied.out);
        EXPECT_EQ(
            "Error: dravelin-apply /dev/qvsd is in use: it or a partition of it is mounted or "
            "held open exclusively; unmount or stop what holds it first\n",
            applied.err);
        EXPECT_EQ(sBefore, plan.firstSectors(1 << 20)) << "the table was rewritten";
    }
}

// A disk that something is built on (sysfs lists holders) is in use too.
TEST(ApplyBusy, RefusesADiskWithHolders) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    SKIP_WITHOUT_LOOP_DEVICES();
    Planned plan(Disk::Loop);
    ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
    struct stat st;
    ASSERT_EQ(0, stat(plan.loop->path().c_str(), &st));
    const std::string sEntry =
        "sys/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    plan.box.makeDirectory("sys");
    plan.box.makeDirectory(sEntry);
    plan.box.makeDirectory(sEntry + "/holders");
    plan.box.writeFile(sEntry + "/holders/dm-3", "");
    plan.box.bindOver("sys", "/sys/dev/block");
    const std::string sBefore = plan.firstSectors(1 << 20);
    Result applied = plan.apply();
    EXPECT_EQ(1, applied.status) << applied.out;
    EXPECT_EQ("Error: dravelin-apply /dev/qvsd is in use: it is held by dm-3 (/sys/dev/block/" +
                  std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) +
                  "/holders); unmount or stop what holds it first\n",
              applied.err);
    EXPECT_EQ(sBefore, plan.firstSectors(1 << 20));
}

// ---- What it runs (mend 42) -----------------------------------------------

// A program of a user's that writes a marker when it runs, as root would.
std::string planted(const std::string& sMarker) {
    return "#!/bin/sh\necho ran >" + sMarker + "\nexit 0\n";
}

// Nothing of a user's runs, whatever the outcome: a planted program
// writes its marker if it runs.
TEST(ApplyPrograms, RunsNothingAUserControls) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("sfdisk");
    const struct {
        const char* pName;
        std::function<void(Planned&, std::map<std::string, std::string>&)> change;
        int nStatus;
        const char* pError;
    } cases[] = {
        {"a helper directory that a group may write, a bash in it",
         [](Planned& plan, std::map<std::string, std::string>&) {
             ASSERT_EQ(0, chown(plan.box.hostPath(HELPER).c_str(), 0, 50));
             ASSERT_EQ(0, chmod(plan.box.hostPath(HELPER).c_str(), 02775));
             plan.box.writeFile(HELPER + "/bash", planted("/root/marker"), 0755);
         },
         1,
         "Error: dravelin-apply the program /root/libexec/sfdisk is not safe to run: the "
         "directory /root/libexec is not safe to write in: owner 0, group 50, mode 2775; to make "
         "it safe: chmod go-w /root/libexec\n"},
        {"a wrapper that a group may write, replaced",
         [](Planned& plan, std::map<std::string, std::string>&) {
             plan.box.writeFile(HELPER + "/sfdisk", planted("/root/marker"), 0775);
             ASSERT_EQ(0, chown(plan.box.hostPath(HELPER + "/sfdisk").c_str(), 0, 50));
         },
         1,
         "Error: dravelin-apply the program /root/libexec/sfdisk is not safe to run: the file "
         "/root/libexec/sfdisk is not safe to use: owner 0, group 50, mode 0775; to make it "
         "safe: chmod go-w /root/libexec/sfdisk\n"},
        {"a bash dropped in the helper directory",
         [](Planned& plan, std::map<std::string, std::string>&) {
             plan.box.writeFile(HELPER + "/bash", planted("/root/marker"), 0755);
             plan.box.writeFile(HELPER + "/env", planted("/root/marker"), 0755);
         },
         0, ""},
        {"DRAVELIN_HELPER_DIR a user's directory",
         [](Planned& plan, std::map<std::string, std::string>& env) {
             plan.box.makeDirectory("root/user");
             plan.box.writeFile("root/user/sfdisk", planted("/root/marker"), 0755);
             plan.box.writeFile("root/user/bash", planted("/root/marker"), 0755);
             ASSERT_EQ(0, chown(plan.box.hostPath("root/user").c_str(), 1000, 1000));
             env["DRAVELIN_HELPER_DIR"] = "/root/user";
         },
         1,
         "Error: dravelin-apply the program /root/user/sfdisk is not safe to run: the directory "
         "/root/user is not safe to write in: owner 1000, group 1000, mode 0755; to make it "
         "safe: chown root /root/user\n"},
        {"a caller's PATH that starts with a user's directory",
         [](Planned& plan, std::map<std::string, std::string>& env) {
             plan.box.makeDirectory("root/user");
             for (const char* pName : {"bash", "sfdisk", "sh", "env", "realpath", "stat", "cat"}) {
                 plan.box.writeFile("root/user/" + std::string(pName), planted("/root/marker"),
                                    0755);
             }
             ASSERT_EQ(0, chown(plan.box.hostPath("root/user").c_str(), 1000, 1000));
             env["PATH"] = "/root/user:/usr/sbin:/usr/bin:/sbin:/bin";
         },
         0, ""},
        {"a wrapper that root may not run",
         [](Planned& plan, std::map<std::string, std::string>&) {
             ASSERT_EQ(0, chmod(plan.box.hostPath(HELPER + "/sfdisk").c_str(), 0644));
         },
         1,
         "Error: dravelin-apply its sfdisk wrapper /root/libexec/sfdisk is missing: reinstall "
         "dravelin\n"},
        {"a helper directory without the wrapper, a bash in it",
         [](Planned& plan, std::map<std::string, std::string>& env) {
             plan.box.makeDirectory("root/empty");
             plan.box.writeFile("root/empty/bash", planted("/root/marker"), 0755);
             env["DRAVELIN_HELPER_DIR"] = "/root/empty";
         },
         1,
         "Error: dravelin-apply its sfdisk wrapper /root/empty/sfdisk is missing: reinstall "
         "dravelin\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Planned plan(Disk::Image);
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        std::map<std::string, std::string> env;
        c.change(plan, env);
        Result applied = plan.apply(env);
        EXPECT_FALSE(plan.box.file("root/marker").exists) << "a user's program ran as root";
        EXPECT_EQ(c.nStatus, applied.status) << applied.out << applied.err;
        EXPECT_EQ(c.pError, errorsOf(applied));
        if (c.nStatus != 0) {
            EXPECT_EQ("", applied.out);
            EXPECT_EQ(std::string(SECTOR, '\0'), plan.firstSector()) << "the disk was written";
        }
    }
}

// The script runs with bash from /bin/bash, the helper directory first on
// a fixed PATH and an environment of root's own: the caller's PATH, its
// preload library and its other variables stay out.  A script that fails
// stops the run before sfdisk reads anything back.
TEST(ApplyScript, RunsWithAFixedPathAndACleanEnvironment) {
    SKIP_WITHOUT_NAMESPACE();
    Planned plan(Disk::Image);
    ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
    // bash reads the checked copy, by its descriptor, while the disk's
    // lock is held: another lock on it cannot be had.
    plan.box.writeFile(
        SCRIPT,
        "env | sort >/root/seen\necho \"$BASH_VERSION\" >/root/bash\n"
        "echo \"${0%/*}\" >/root/name\n"
        "if flock -n /dev/qvsd true; then echo free; else echo locked; fi >/root/lock\n"
        "exit 3\n" +
            plan.box.file(SCRIPT).bytes);
    plan.writeRecord();
    Result applied = plan.apply({{"PATH", "/root:/usr/bin:/bin"},
                                 {"LD_PRELOAD", preloadPath(plan.box)},
                                 // A sanitizer build takes the library after its runtime.
                                 {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                 {"BASH_ENV", "/root/bashrc"},
                                 {"TERM", "xterm"},
                                 {"LANG", "C.UTF-8"},
                                 {"LC_ALL", "/root/locale"},
                                 {"IFS", "x"}});
    EXPECT_EQ(1, applied.status);
    EXPECT_EQ("Error: dravelin-apply /root/tovrel/sfdisk.sh failed with status 3\n", applied.err);
    EXPECT_EQ(
        "DRAVELIN_APPLY_REREADS=yes\n"
        "DRAVELIN_REAL_SFDISK=/usr/sbin/sfdisk\n"
        "HOME=/root\n"
        "LANG=C.UTF-8\n"
        "LOCK_BLOCK_DEVICE=no\n"
        "LOGNAME=root\n"
        "PATH=/root/libexec:/usr/sbin:/usr/bin:/sbin:/bin\n"
        "PWD=/\n"
        "SHELL=/usr/bin/bash\n"
        "SHLVL=1\n"
        "TERM=xterm\n"
        "USER=root\n"
        "_=/usr/bin/env\n",
        plan.box.file("root/seen").bytes);
    EXPECT_NE("\n", plan.box.file("root/bash").bytes) << "not run by bash";
    EXPECT_EQ("/proc/self/fd\n", plan.box.file("root/name").bytes);
    EXPECT_EQ("locked\n", plan.box.file("root/lock").bytes);
}

// Without DRAVELIN_HELPER_DIR the built-in directory is the helper's.
TEST(ApplyScript, TheBuiltInHelperDirectory) {
    SKIP_WITHOUT_NAMESPACE();
    Planned plan(Disk::Image);
    ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
    Result installed =
        plan.box.run({plan.box.binDirectory() + "/dravelin-apply"}, {.env = {}, .merged = true});
    if (access(HELPER_DIR, F_OK) != 0) {
        EXPECT_EQ(1, installed.status);
        EXPECT_EQ(std::string("Error: dravelin-apply its sfdisk wrapper ") + HELPER_DIR +
                      "/sfdisk is missing: reinstall dravelin\n",
                  installed.out);
    } else {
        EXPECT_NE(std::string::npos, installed.out.find(std::string("== PATH=") + HELPER_DIR))
            << installed.out;
    }
}

// Nothing runs, and the disk stays as it was, where another user could have
// changed the plan, or a file of it is missing or no regular file.
TEST(ApplyTrust, RefusesAPlanThatIsNotRootsAlone) {
    // sfdisk is not asked for, because the run has to end before anything calls it.
    SKIP_WITHOUT_NAMESPACE();
    const struct {
        const char* pName;
        // Changes the sandbox after dravelin has written its plan. An ASSERT inside it leaves only
        // the lambda, and the case goes on with the run of dravelin-apply.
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
             // It takes both: group 100 with mode 0644 could not write, and mode 0664 with group 0
             // is accepted, as the next test shows.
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
             // The script keeps its bytes and only moves. User 1000 owns the directory it now lies
             // in and could put another file in its place, so the refusal names that directory and
             // not the script.
             box.makeDirectory("root/user");
             ASSERT_EQ(0, chown(box.hostPath("root/user").c_str(), 1000, 1000));
             box.writeFile("root/user/sfdisk.sh", box.file(SCRIPT).bytes);
             // A symbolic link cannot be made over an existing name, so the script has to go
             // first.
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
             // Opening a FIFO to read may wait for a writer that never comes; the tool has to name
             // the wrong kind instead of hanging.
             box.removeAll(TABLE);
             box.makeFifo(TABLE);
         },
         "Error: dravelin-apply could not open /root/tovrel/dosboot.sfdisk: not a regular file\n"},
        {"table of another tool",
         [](Sandbox& box) {
             // sfdisk could read this table, but it has one entry in another layout, where
             // dravelin writes four.
             box.writeFile(TABLE, "label: dos\n\n/dev/qvsd1 : start=63, size=16128, type=6\n");
         },
         "Error: dravelin-apply /root/tovrel/dosboot.sfdisk does not hold the four entries that "
         "dravelin writes\n"},
        {"table out of order",
         [](Sandbox& box) {
             // Puts the second entry before the first and leaves the rest, which gives the order
             // 2, 1, 3, 4. All four entries are still there word for word, so the order is the
             // only thing wrong.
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
    // The sizes 31 and 531 each miss a limit by one byte. The hidden sectors take the four bytes
    // from 28 on, so 28 + 4 = 32 is the shortest image that holds them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Planned plan(Disk::Image);
        ASSERT_EQ(0, plan.planned.status) << plan.planned.out << plan.planned.err;
        c.change(plan.box);
        Result applied = plan.apply();
        EXPECT_EQ(1, applied.status) << applied.out;
        EXPECT_EQ(c.pError, applied.err);
        // The heading that shows the script's command goes to standard output, so empty output
        // means that the script was not even announced.
        EXPECT_EQ("", applied.out);
        // A DOS partition table lies in the first sector, so a run of sfdisk that got through
        // would leave bytes other than zero here.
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
    for (const std::string& sFile : {TABLE, SCRIPT, BOOT, RECORD}) {
        ASSERT_EQ(0, chmod(plan.box.hostPath(sFile).c_str(), 0664));
    }
    ASSERT_EQ(0, chmod(plan.box.hostPath(HELPER + "/sfdisk").c_str(), 0775));
    ASSERT_EQ(0, chmod(plan.box.hostPath(HELPER).c_str(), 0775));
    Result applied = plan.apply();
    EXPECT_EQ(0, applied.status) << applied.out << applied.err;
}

// --help and --version; any other argument is refused.
TEST(ApplyArguments, HelpVersionAndNothingElse) {
    SKIP_WITHOUT_NAMESPACE();
    // The plan is complete and could be applied, so an argument that was ignored instead of
    // refused would reach the disk, which the last check would show.
    Planned plan(Disk::Image);
    const std::string sApply = plan.box.binDirectory() + "/dravelin-apply";
    Result version = plan.box.run({sApply, "--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(std::string("dravelin-apply ") + EXPECTED_VERSION + "\n", version.out);
    Result help = plan.box.run({sApply, "--help"});
    EXPECT_EQ(0, help.status);
    // Position 0 asks that the text begins with the usage line; whatever follows is free to
    // change.
    EXPECT_EQ(0u, help.out.find("usage: dravelin-apply\n")) << help.out;
    Result other = plan.box.run({sApply, "-f"});
    EXPECT_EQ(1, other.status);
    EXPECT_EQ("", other.out);
    EXPECT_EQ(0u, other.err.find("usage: dravelin-apply\n")) << other.err;
    EXPECT_EQ(std::string(SECTOR, '\0'), plan.firstSector());
}

// ---- The wrapper's edges ----------------------------------------------

struct WrapperRun {
    // result.out holds both output streams together. sHanded is what the recorder read from
    // standard input and sArgs its arguments, one to a line; sArgs is empty when the wrapper
    // refused and the recorder never ran.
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
    box.writeFile("root/recorder",
                  "#!/bin/sh\ncat >/root/handed\nprintf '%s\\n' \"$@\" >/root/args\n", 0755);
    env["PATH"] = box.binDirectory() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    if (env.count("DRAVELIN_REAL_SFDISK") == 0) {
        env["DRAVELIN_REAL_SFDISK"] = "/root/recorder";
    }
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
    // 63 matches the start of partition 1, so the call goes through. The wrapper takes "-S63" out
    // of the arguments and hands the table on unchanged.
    EXPECT_EQ(0, joined.result.status) << joined.result.out;
    EXPECT_EQ(sTable, joined.sHanded);
    EXPECT_EQ("--force\n/dev/qvsd\n", joined.sArgs);

    // The value after -S must equal the start of partition 1: 32 against 63 is refused before the
    // real sfdisk is called.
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
    // sTable is a std::string because one case ends in a NUL byte, which a plain C string could
    // not carry. In the '' case the table has no partition either, so the message also shows that
    // the value of -S is looked at first.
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

// Run by hand, it runs no real sfdisk that another user could change: a
// DRAVELIN_REAL_SFDISK of a user's is refused; under dravelin-apply
// (DRAVELIN_APPLY_REREADS=yes) sfdisk is told to leave the re-read alone.
TEST(SfdiskWrapperEdges, RunsOnlyARealSfdiskRootAloneControls) {
    SKIP_WITHOUT_NAMESPACE();
    const std::string sTable =
        tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable");
    const std::string sCommand = "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk";
    {
        Sandbox box;
        box.writeFile(TABLE, sTable);
        box.writeFile("bin/sfdisk", readFile(wrapperPath()), 0755);
        box.makeDirectory("root/user");
        box.writeFile("root/user/sfdisk", planted("/root/marker"), 0755);
        ASSERT_EQ(0, chown(box.hostPath("root/user").c_str(), 1000, 1000));
        const Result result = box.run({"/bin/sh", "-c", sCommand},
                                      {.env = {{"PATH", box.binDirectory() + ":/usr/bin:/bin"},
                                               {"DRAVELIN_REAL_SFDISK", "/root/user/sfdisk"}},
                                       .merged = true});
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(
            "sfdisk (dravelin wrapper): DRAVELIN_REAL_SFDISK=/root/user/sfdisk is not safe to run: "
            "/root/user is owned by 1000\n",
            result.out);
        EXPECT_FALSE(box.file("root/marker").exists) << "a user's sfdisk ran";
    }
    WrapperRun told = runWrapper(sCommand, sTable, {{"DRAVELIN_APPLY_REREADS", "yes"}});
    EXPECT_EQ(0, told.result.status) << told.result.out;
    EXPECT_EQ("--no-reread\n--no-tell-kernel\n--force\n/dev/qvsd\n", told.sArgs);
}

// It writes no file: a $TMPDIR that is missing or read-only changes
// nothing, and a long table still goes through byte for byte.
TEST(SfdiskWrapperEdges, NeedsNoWritableTemporaryDirectory) {
    SKIP_WITHOUT_NAMESPACE();
    std::string sTable = tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable");
    // Each line has 60 characters, so 2000 of them add 120000 bytes, more than the 65536 that a
    // Linux pipe holds by default. A wrapper that filled a pipe before anyone read from it would
    // hang here.
    for (int i = 0; i < 2000; ++i) {
        sTable += "# a comment line to make the table longer than a pipe holds\n";
    }
    // The first directory does not exist; the second does, but no file can be created in it.
    for (const char* pTmp : {"/nonexistent", "/proc"}) {
        SCOPED_TRACE(pTmp);
        WrapperRun run = runWrapper("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk",
                                    sTable, {{"TMPDIR", pTmp}});
        EXPECT_EQ(0, run.result.status) << run.result.out;
        // Not even a warning about the directory may appear, since both streams are captured
        // together.
        EXPECT_EQ("", run.result.out);
        EXPECT_EQ(sTable, run.sHanded);
        EXPECT_EQ("--force\n/dev/qvsd\n", run.sArgs);
    }
}

}  // namespace
