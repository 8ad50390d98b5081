// dravelin under faults on the way to its outputs: each system call it makes
// fails in turn (strace's fault injection), or the process is killed there;
// the order of syncs and renames; each failed step's message; attributes and
// flags that cannot be read or set; a full /root/tovrel and a file system
// without attributes.  An installer trusts whatever files it finds, so
// afterwards each output holds its previous content or its complete new
// content, no temporary file is left, and a file that kept its previous
// content fails the run and is named on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>

#include "fault_injection.h"

using namespace testbed;
using namespace fixtures;

namespace {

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
        for (size_t nIndex = 0; nIndex < calls.size(); ++nIndex) {
            const Call& call = calls[nIndex];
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
                prepareFaultRun(box, bStale);
                Result result = traced(box, "?" + sName, {sName + ":error=EIO" + sWhen});
                expectErrorRun(box, result, bStale ? STALE_FILES : std::vector<std::string>{});
                if (onTheWayToAnOutput(call, sLock) && !harmlessInPlace(calls, nIndex) &&
                    !loaderFailed(result)) {
                    EXPECT_EQ(1, result.status) << "a failed step on the way to an output";
                    const bool bStdout = call.text.rfind("(1<", 0) == 0;
                    EXPECT_NE(std::string::npos,
                              result.err.find(bStdout ? "standard output" : "/root/tovrel"))
                        << "the failure must be named: " << result.err;
                }
            }
            {
                SCOPED_TRACE(sWhat + ", killed");
                Sandbox box;
                prepareFaultRun(box, bStale);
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
                         // A run without links reads none: the readlink family
                         // is failed where there are links (LinkThatCannotBeReadStays).
                         testing::Values("open", "read", "write", "pwrite", "fsync", "close",
                                         "rename", "unlink", "fchmod", "fcntl", "flock", "stat",
                                         "xattr", "ioctl"),
                         familyName);

// Each output reaches the disk before it takes the place of the old one:
// the temporary file is written, synced, given the old file's attributes
// and closed, then renamed, then the directory is synced; the boot sector
// is written, synced and closed.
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
        // Through the directory's descriptor: the names alone.
        const std::string sName = sTemp.substr(sTemp.rfind('/') + 1);
        size_t nAttributes = findCall(calls, 0, "fsetxattr", sDescriptor);
        size_t nRename = findCall(calls, nClose, "rename", "\"" + sName + "\"");
        size_t nDirectory = findCall(calls, nRename, "fsync", "</root/tovrel>");
        EXPECT_LT(nWrite, nEnd) << "no write";
        EXPECT_LT(nSync, nEnd) << "no fsync after the write";
        EXPECT_LT(nClose, nEnd) << "no close after the fsync";
        EXPECT_LT(nRename, nEnd) << "no rename after the close";
        EXPECT_LT(nDirectory, nEnd) << "no sync of the directory after the rename";
        // The replaced file's ACL and attributes come after the content,
        // which would clear a capability set before it.
        EXPECT_LT(nSync, nAttributes) << "attributes set before the content was synced";
        EXPECT_LT(nAttributes, nRename) << "attributes set after the rename";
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

// The calls of a clean run that make it durable, in their order, each as
// its name and the file it works on.
std::vector<std::string> durableSteps(const std::vector<Call>& calls) {
    std::vector<std::string> steps;
    for (const auto& call : calls) {
        const bool bRename = call.name.rfind("rename", 0) == 0;
        if (call.name != "fsync" && !bRename && call.name != "pwrite64") {
            continue;
        }
        std::string sWhat;
        if (bRename) {
            const size_t nQuote = call.text.find('"');
            sWhat = call.text.substr(nQuote, call.text.find('"', nQuote + 1) - nQuote + 1);
        } else {
            sWhat = call.text.substr(call.text.find('<'),
                                     call.text.find('>') - call.text.find('<') + 1);
        }
        steps.push_back((bRename ? "rename " : call.name + " ") + sWhat);
    }
    return steps;
}

// A run that succeeds makes five syncs, in groups: the table's and the
// script's temporary files, both renames, the image's patch and sync, the
// record's temporary file and its rename, and one sync of the directory.
TEST(DurableSteps, FiveSyncsInGroups) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::vector<std::string> expected = {
        "fsync </root/tovrel/.dosboot.sfdisk.dravelin-tmp>",
        "fsync </root/tovrel/.sfdisk.sh.dravelin-tmp>",
        "rename \".dosboot.sfdisk.dravelin-tmp\"",
        "rename \".sfdisk.sh.dravelin-tmp\"",
        "pwrite64 </root/tovrel/dosboot.b>",
        "fsync </root/tovrel/dosboot.b>",
        "fsync </root/tovrel/..dravelin.plan.dravelin-tmp>",
        "rename \"..dravelin.plan.dravelin-tmp\"",
        "fsync </root/tovrel>",
    };
    EXPECT_EQ(expected, durableSteps(cleanRun()));
}

// A run killed at any durable step leaves each output old or new, and a
// record that agrees with them, digests included, or none; from the
// directory's sync on, the record is there.  The next run puts everything
// right.
TEST(DurableSteps, AKilledRunLeavesARecordThatAgreesOrNone) {
    SKIP_WITHOUT_FAULT_INJECTION();
    SKIP_WITHOUT_COMMAND("sha256sum");
    const std::vector<Call> calls = cleanRun();
    std::map<std::string, size_t> counts;
    for (const auto& call : calls) {
        ++counts[call.name];
        const bool bRename = call.name.rfind("rename", 0) == 0;
        if (call.name != "fsync" && !bRename && call.name != "pwrite64") {
            continue;
        }
        SCOPED_TRACE("killed at " + call.name + call.text);
        Sandbox box;
        prepareFaultRun(box);
        box.writeFile(PLAN, "an old record\n");
        Result result = traced(
            box, call.name, {call.name + ":signal=KILL:when=" + std::to_string(counts[call.name])});
        EXPECT_EQ(128 + SIGKILL, result.status) << result.err;
        const bool bDirectorySync =
            call.text.rfind("(", 0) == 0 && call.text.find("</root/tovrel>)") != std::string::npos;
        if (bDirectorySync) {
            expectRecordAgrees(box);
        } else if (box.file(PLAN).exists) {
            expectRecordAgrees(box);
        }
        EXPECT_NE("an old record\n", box.file(PLAN).bytes) << "the old record outlived the run";
        expectKilledRun(box, result);
    }
}

// The message of each failed step names the step, the output and the
// reason, and fails the run; the others are still written.
TEST(FailedSteps, SayWhatFailed) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::string sTable = "/root/tovrel/.dosboot.sfdisk.dravelin-tmp>";
    const std::string sScript = "/root/tovrel/.sfdisk.sh.dravelin-tmp>";
    const std::string sBoot = "/root/tovrel/dosboot.b>";
    const std::string sRecord = "/root/tovrel/..dravelin.plan.dravelin-tmp>";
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
        {"renameat", "\".dosboot.sfdisk.dravelin-tmp\"", "error=EIO",
         "Error: dravelin could not replace the output file /root/tovrel/dosboot.sfdisk" + sEio},
        {"fsync", "</root/tovrel>", "error=EIO",
         "Error: dravelin could not sync the directory /root/tovrel" + sEio},
        // The record of the plan, last: the outputs stand, the record goes.
        {"write", sRecord, "error=EIO",
         "Error: dravelin could not write the output file /root/tovrel/.dravelin.plan" + sEio},
        {"fsync", sRecord, "error=EIO",
         "Error: dravelin could not sync the output file /root/tovrel/.dravelin.plan" + sEio},
        {"renameat", "\"..dravelin.plan.dravelin-tmp\"", "error=EIO",
         "Error: dravelin could not replace the output file /root/tovrel/.dravelin.plan" + sEio},
        // The replaced file's ACL, then its other attributes, by the
        // libraries, in their own words.
        {"fsetxattr", sTable, "error=EIO",
         "Error: dravelin could not copy the attributes of /root/tovrel/dosboot.sfdisk to its "
         "replacement: preserving permissions for /root/tovrel/.dosboot.sfdisk.dravelin-tmp" +
             sEio},
        // /root/tovrel looked at once more before the closing line.
        {"statx", "\"/root/tovrel\"", "error=EIO",
         "Error: dravelin could not check that /root/tovrel is still the directory written in" +
             sEio,
         2},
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
        // The first close of the image is the walk's, of an O_PATH descriptor.
        {"close", sBoot, "error=EIO",
         "Error: dravelin could not close the boot sector image /root/tovrel/dosboot.b" + sEio, 2},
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
        prepareFaultRun(box);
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
    prepareFaultRun(box);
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
    // The table's rename fails; then the clean-up's unlink, the run's
    // second (the first takes the plan's record away, and no stale
    // temporary file is there to clear), fails as well.
    const size_t nRename = findCall(calls, 0, "rename", "\".dosboot.sfdisk.dravelin-tmp\"");
    ASSERT_LT(nRename, calls.size());
    const std::string sRename = calls[nRename].name;
    Sandbox box;
    prepareFaultRun(box);
    Result result =
        traced(box, sRename + ",?unlink,?unlinkat",
               {sRename + ":error=EIO:when=1", "?unlink,?unlinkat:error=EACCES:when=2"});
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
        prepareFaultRun(box);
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

// The replaced file's ACL and attributes are copied by libacl and libattr
// once the new content is synced.  Each step that fails fails that output
// in the libraries' own words: the old file stays with its attributes, and
// the other outputs are still written.  A file system that keeps no ACL,
// where the old file has none beyond its mode, is no failure.
TEST(FailedSteps, AttributesThatCannotBeCopied) {
    SKIP_WITHOUT_FAULT_INJECTION();
    SKIP_WITHOUT_COMMAND("setfattr");
    SKIP_WITHOUT_COMMAND("getfattr");
    const std::string sOld = "/root/tovrel/sfdisk.sh>";
    const std::string sNew = "/root/tovrel/.sfdisk.sh.dravelin-tmp>";
    const std::string sFailed =
        "Error: dravelin could not copy the attributes of /root/tovrel/sfdisk.sh to its "
        "replacement: ";
    const struct {
        const char* pName;
        std::string call;
        std::vector<std::string> parts;  // of the call that fails
        std::string error;
        std::string err;  // none: the run succeeds
    } cases[] = {
        {"the ACL cannot be read",
         "fgetxattr",
         {sOld, "posix_acl_access"},
         "EIO",
         sFailed + "/root/tovrel/sfdisk.sh: Input/output error\n"},
        {"the ACL cannot be set",
         "fsetxattr",
         {sNew, "posix_acl_access"},
         "EIO",
         sFailed + "preserving permissions for /root/tovrel/.sfdisk.sh.dravelin-tmp: "
                   "Input/output error\n"},
        {"no ACLs here", "fsetxattr", {sNew, "posix_acl_access"}, "EOPNOTSUPP", ""},
        {"the list cannot be read",
         "flistxattr",
         {sOld},
         "EIO",
         sFailed + "listing attributes of /root/tovrel/sfdisk.sh: Input/output error\n"},
        {"a value cannot be read",
         "fgetxattr",
         {sOld, "user.origin"},
         "EIO",
         sFailed + "getting attribute user.origin of /root/tovrel/sfdisk.sh: "
                   "Input/output error\n"},
        {"a value cannot be set",
         "fsetxattr",
         {sNew, "user.origin"},
         "EIO",
         sFailed + "setting attribute user.origin for /root/tovrel/.sfdisk.sh.dravelin-tmp: "
                   "Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        auto setUp = [](Sandbox& box) {
            prepareFaultRun(box);
            ASSERT_EQ(
                0,
                system(("setfattr -n user.origin -v installer " + box.hostPath(SCRIPT)).c_str()));
        };
        Sandbox clean;
        setUp(clean);
        // The first call of that name whose line holds every part, counted
        // as strace's when= counts.
        size_t nWhen = 0;
        for (const auto& call : callsOf(clean)) {
            if (call.name != c.call) {
                continue;
            }
            ++nWhen;
            if (std::all_of(c.parts.begin(), c.parts.end(), [&](const std::string& sPart) {
                    return call.text.find(sPart) != std::string::npos;
                })) {
                break;
            }
        }
        Sandbox box;
        setUp(box);
        Result result =
            traced(box, c.call, {c.call + ":error=" + c.error + ":when=" + std::to_string(nWhen)});
        EXPECT_EQ(c.err.empty() ? 0 : 1, result.status);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.err.empty()
                      ? scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk")
                      : OLD_SCRIPT,
                  box.file(SCRIPT).bytes);
        EXPECT_EQ(
            0,
            system(
                ("getfattr -n user.origin " + box.hostPath(SCRIPT) + " >/dev/null 2>&1").c_str()))
            << "the attribute is on the script, old or new";
        EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
                  box.file(TABLE).bytes);
        // The image belongs to a plan only beside the script it was made with.
        EXPECT_EQ(hexDump(c.err.empty() ? patched(bootSector(), 63, 255) : bootSector()),
                  hexDump(box.file(BOOT).bytes));
        expectOnly(box, {});
    }
}

// A file system without inode flags refuses to tell them in one of four
// ways, none a failure; any other refusal fails the output, and so does a
// new file whose flags cannot be read when there are flags to copy.
TEST(FailedSteps, FlagsThatCannotBeRead) {
    SKIP_WITHOUT_FAULT_INJECTION();
    SKIP_WITHOUT_COMMAND("chattr");
    const std::string sFailed =
        "Error: dravelin could not copy the inode flags of /root/tovrel/dosboot.sfdisk to its "
        "replacement: ";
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
            prepareFaultRun(box);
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
        EXPECT_EQ(c.status == 0
                      ? tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable")
                      : OLD_TABLE,
                  box.file(TABLE).bytes);
    }
}

// A full /root/tovrel: a small tmpfs there, filled to the last page.  The
// table and the script keep their previous content, and so does the image,
// which would need no room: patched, it would belong to no plan there.
TEST(FullDirectory, OutputsKeepTheirPreviousContent) {
    SKIP_WITHOUT_NAMESPACE();
    Sandbox box;
    prepareFaultRun(box);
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
    EXPECT_EQ(hexDump(bootSector()), hexDump(box.file("root/after/dosboot.b").bytes));
    EXPECT_EQ((std::vector<std::string>{".dravelin.lock", "bootpartition.xml", "dosboot.b",
                                        "dosboot.sfdisk", "sfdisk.sh"}),
              box.names("root/after"));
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
    prepareFaultRun(box);
    moveTovrel(box, "root/backing");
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
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
              box.file("root/backing/dosboot.sfdisk").bytes);
    EXPECT_EQ(scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
              box.file("root/backing/sfdisk.sh").bytes);
    EXPECT_EQ(std::vector<std::string>{}, strayFiles(box, "root/backing"));
}

// A clean run started with nothing open but its three streams (whatever
// the test runner leaves open is closed first) opens no /dev/null, and
// removes no file but the plan's record: no temporary file is left to remove.
TEST(CleanRun, OpensNoNullDeviceAndRemovesNothing) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Sandbox box;
    prepareFaultRun(box);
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
    // The plan's record alone is taken away, as every run does first.
    for (const auto& call : calls) {
        EXPECT_EQ(std::string::npos, call.text.find("\"/dev/null\"")) << call.name << call.text;
        if (call.text.find("\".dravelin.plan\"") == std::string::npos) {
            EXPECT_NE(0u, call.name.rfind("unlink", 0)) << call.name << call.text;
        }
    }
}

}  // namespace
