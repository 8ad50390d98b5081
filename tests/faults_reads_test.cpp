// dravelin under faults in what it reads and looks at: the settings file,
// the boot sector image, and the directories on the way to the outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "bed/fault_injection.h"

using namespace testbed;
using namespace fixtures;

namespace {

// A line longer than the piece read, its value at the piece's end, where the
// file ends: the read after the piece tells whether the line goes on.  When
// that read fails, the value may be cut, and is refused.
TEST(Settings, ReadFailingAfterAPieceCutsItsValue) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::string sPiece = std::string(61, ' ') + "<megabytesize>2000";  // 79 characters
    Sandbox clean;
    prepareFaultRun(clean);
    clean.writeFile(SETTINGS, sPiece);
    const auto calls = callsOf(clean);
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
              clean.file(TABLE).bytes)
        << "the file ends there";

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
    prepareFaultRun(box);
    box.writeFile(SETTINGS, sPiece);
    Result result = traced(box, "read", {"read:error=EIO:when=" + std::to_string(nWhen)});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(
        "searchFile: Error The file could not be read: Input/output error\n"
        "Error: dravelin the partition size \"2000\" in /root/tovrel/bootpartition.xml is cut "
        "off: its line is longer than 79 characters; shorten the line to 79 characters at most\n",
        result.err);
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable"),
              box.file(TABLE).bytes);
}

// A settings file that opened but cannot be read fails the run: the size
// that the default stands for may well be in the file.  The other outputs
// are still written, with the default size.
TEST(Settings, ReadErrorFailsTheRun) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const auto [sName, nWhen] = whenOf(cleanRun(), "read", {kSettingsFd});
    ASSERT_NE(0u, nWhen) << "no read of the settings file";
    Sandbox box;
    prepareFaultRun(box);
    Result result = traced(box, sName, {sName + ":error=EIO:when=" + std::to_string(nWhen)});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(
        "searchFile: Error The file could not be read: Input/output error\n"
        "Error: dravelin could not find data in file /root/tovrel/bootpartition.xml\n",
        result.err);
    EXPECT_NE(std::string::npos, result.out.find("###     return Exit Failure     ###\n"))
        << result.out;
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable"),
              box.file(TABLE).bytes);
    EXPECT_EQ(scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
              box.file(SCRIPT).bytes);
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
        prepareFaultRun(box);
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

// A settings file that is another kind of file by the time it is opened
// (here a FIFO takes its name while the open waits) is not read: it is
// "not found", as a FIFO there from the start would be.
TEST(Settings, ReplacedByAFifoBeforeItsOpenIsNotRead) {
    SKIP_WITHOUT_FAULT_INJECTION();
    SKIP_WITHOUT_COMMAND("mkfifo");
    const auto [sName, nWhen] = whenOf(cleanRun(), "open", {"bootpartition.xml\", O_RDONLY"});
    ASSERT_NE(0u, nWhen) << "no open of the settings file";
    Sandbox box;
    prepareFaultRun(box);
    const std::string sScript =
        "mkfifo /root/fifo\n"
        "strace -f -qq -o /root/trace.log -e trace=openat,open -e inject=" +
        sName + ":delay_enter=2000000:when=" + std::to_string(nWhen) +
        " -E LD_PRELOAD=\"$1\" \"$0\" >/root/out 2>/root/err & run=$!\n"
        "n=0; until grep -q 'bootpartition.xml\", O_RDONLY' /root/trace.log 2>/dev/null || "
        "[ $n -gt 1000 ]; do\n"
        "  n=$((n + 1)); sleep 0.01; done\n"
        "mv /root/fifo /root/tovrel/bootpartition.xml\n"
        "wait $run; echo $? >/root/status\n";
    auto env = runEnvironment(box, {}, kTypical);
    const std::string sPreload = takePreload(env);
    Result result = box.run({"/bin/sh", "-c", sScript, dravelinPath(box), sPreload}, {.env = env});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("0\n", box.file("root/status").bytes) << box.file("root/err").bytes;
    EXPECT_EQ(
        "loadFile: Error /root/tovrel/bootpartition.xml file was not found\n"
        "/root/tovrel/bootpartition.xml was not found. \n"
        "Error: dravelin could not find data in file /root/tovrel/bootpartition.xml\n",
        box.file("root/err").bytes);
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable"),
              box.file(TABLE).bytes);
}

// The image that is patched is the image that was read and checked: another
// file put in its place meanwhile (here while the read waits) stays as it
// is, and the image that was read gets the fields.
TEST(BootImage, PatchedThroughTheDescriptorItWasReadBy) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::string sBootFd = "/root/tovrel/dosboot.b>";
    const auto [sName, nWhen] = whenOf(cleanRun(), "read", {sBootFd});
    ASSERT_NE(0u, nWhen);
    Sandbox box;
    prepareFaultRun(box);
    const std::string sOther = bootSector(9, 9, 9);
    box.writeFile("root/other.b", sOther);
    // Once the image is open the other file takes its name; the image is
    // kept under a second name to look at afterwards.
    const std::string sScript =
        "strace -f -qq -o /root/trace.log -e trace=openat,open," + sName + " -e inject=" + sName +
        ":delay_enter=2000000:when=" + std::to_string(nWhen) +
        " -E LD_PRELOAD=\"$1\" \"$0\" 2>/root/err & run=$!\n"
        // The open for the patch, not the walk's O_PATH look at the name.
        "n=0; until grep -q 'dosboot.b\", O_RDWR' /root/trace.log 2>/dev/null || [ $n -gt 1000 ]; "
        "do\n"
        "  n=$((n + 1)); sleep 0.01; done\n"
        "ln /root/tovrel/dosboot.b /root/read.b && mv /root/other.b /root/tovrel/dosboot.b\n"
        "wait $run; echo $? >/root/status\n";
    auto env = runEnvironment(box, {}, kTypical);
    const std::string sPreload = takePreload(env);
    Result result = box.run({"/bin/sh", "-c", sScript, dravelinPath(box), sPreload}, {.env = env});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("0\n", box.file("root/status").bytes) << box.file("root/err").bytes;
    EXPECT_EQ(hexDump(sOther), hexDump(box.file(BOOT).bytes));
    EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)), hexDump(box.file("root/read.b").bytes));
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
        prepareFaultRun(box);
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
         "bytes: give a boot sector image of 512 bytes\n"},
        {4096, 1,
         "Error: dravelin the boot sector image /root/tovrel/dosboot.b is longer than "
         "530 bytes: give a boot sector image of 512 bytes\n"},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(std::to_string(image.nSize) + " bytes");
        Sandbox box;
        prepareFaultRun(box);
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
        {"opening it on the way",
         false,
         "open",
         {"\"tovrel\"", "O_PATH"},
         "Error: dravelin could not check the directory /root/tovrel: Input/output error\n"},
        {"the directory",
         false,
         "stat",
         {"</root/tovrel>", "AT_EMPTY_PATH"},
         "Error: dravelin could not check the directory /root/tovrel: Input/output error\n"},
        {"a missing directory",
         true,
         "open",
         {"\"missing\""},
         "Error: dravelin could not check the directory /root/tovrel/missing: Input/output "
         "error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        auto setUp = [&](Sandbox& box) {
            prepareFaultRun(box);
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

// A file that is looked at and cannot be (its status, once open) is named
// with that reason, even when its close fails after: the close's own
// error would name another.  Here an earlier table that a root group may
// write to, opened to read its ACL.
TEST(FailedSteps, FileThatCannotBeLookedAtKeepsItsReasonOverItsClose) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::string sTableFd = "/root/tovrel/dosboot.sfdisk>";
    const auto prepare = [](Sandbox& box) {
        prepareFaultRun(box);
        ASSERT_EQ(0, chmod(box.hostPath(TABLE).c_str(), 0664));
    };
    Sandbox clean;
    prepare(clean);
    // The look at the table opened for its ACL, not the walk's at its name.
    const std::vector<Call> calls = callsOf(clean);
    const std::vector<std::string>& stats = kFamilies.at("stat");
    size_t nAt = 0;
    while (nAt < calls.size() &&
           !(calls[nAt].text.find("\"dosboot.sfdisk\"") != std::string::npos &&
             calls[nAt].text.find("O_NONBLOCK") != std::string::npos)) {
        ++nAt;
    }
    while (nAt < calls.size() &&
           !(std::find(stats.begin(), stats.end(), calls[nAt].name) != stats.end() &&
             calls[nAt].text.find(sTableFd) != std::string::npos)) {
        ++nAt;
    }
    ASSERT_LT(nAt, calls.size()) << "no look at the open table";
    const std::string sStat = calls[nAt].name;
    const size_t nStat = static_cast<size_t>(
        std::count_if(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(nAt) + 1,
                      [&](const Call& call) { return call.name == sStat; }));
    const std::string sStatFault = sStat + ":error=EIO:when=" + std::to_string(nStat);
    const std::string sLine =
        "Error: dravelin could not check the file /root/tovrel/dosboot.sfdisk: Input/output "
        "error\n";
    Sandbox once;
    prepare(once);
    Result result = traced(once, sStat + ",close", {sStatFault});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(sLine, result.err);
    // The close that follows the failed look.
    const std::vector<Call> onceCalls = callsIn(once.file("root/trace.log").bytes);
    const size_t nFailed = findCall(onceCalls, 0, sStat, "(INJECTED)");
    const size_t nClosed = findCall(onceCalls, nFailed, "close", sTableFd);
    ASSERT_LT(nClosed, onceCalls.size()) << "the table is not closed after the failed look";
    const std::string sClose = onceCalls[nClosed].name;
    const size_t nClose = static_cast<size_t>(std::count_if(
        onceCalls.begin(), onceCalls.begin() + static_cast<std::ptrdiff_t>(nClosed) + 1,
        [&](const Call& call) { return call.name == sClose; }));

    Sandbox box;
    prepare(box);
    result = traced(box, sStat + ",close",
                    {sStatFault, sClose + ":error=ENOSPC:when=" + std::to_string(nClose)});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(sLine, result.err);
    EXPECT_EQ(OLD_TABLE, box.file(TABLE).bytes);
    const std::vector<Call> boxCalls = callsIn(box.file("root/trace.log").bytes);
    const size_t nBoxFailed = findCall(boxCalls, 0, sStat, "(INJECTED)");
    const size_t nBoxClosed = findCall(boxCalls, nBoxFailed, "close", sTableFd);
    ASSERT_LT(nBoxClosed, boxCalls.size());
    EXPECT_NE(std::string::npos, boxCalls[nBoxClosed].text.find("ENOSPC"))
        << "the close after the failed look fails";
}

// A directory that a root group may write to is judged by its access ACL,
// which libacl reads: a file system without ACLs leaves the mode's rule,
// and an ACL that cannot be read fails the check.
TEST(FailedSteps, AclOfAGroupWritableDirectory) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const struct {
        std::string injection;
        int status;
        std::string err;
    } cases[] = {
        {"error=EOPNOTSUPP", 0, ""},
        {"error=ENODATA", 0, ""},
        {"error=EIO", 1,
         "Error: dravelin could not check the directory /root/tovrel: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.injection);
        Sandbox box;
        prepareFaultRun(box);
        ASSERT_EQ(0, chmod(box.hostPath("root/tovrel").c_str(), 0775));
        Result result = traced(box, "fgetxattr", {"fgetxattr:" + c.injection + ":when=1"});
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(c.err, result.err);
        const std::vector<Call> calls = callsIn(box.file("root/trace.log").bytes);
        ASSERT_FALSE(calls.empty());
        EXPECT_NE(std::string::npos,
                  calls[0].text.find("</root/tovrel>, \"system.posix_acl_access\""))
            << "the first ACL read is /root/tovrel's";
        EXPECT_EQ(c.status == 0
                      ? tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable")
                      : OLD_TABLE,
                  box.file(TABLE).bytes);
    }
}

}  // namespace
