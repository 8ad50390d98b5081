// The standard streams of a black-box run: closed, full, or a pipe whose
// reader is gone; the disk never takes their place and a lost line fails
// the run.
#include <gtest/gtest.h>

#include "case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

// With its standard streams closed, the tool must not let the disk take
// their place: its messages would land on the disk's first sectors.  The
// lines it meant for them are lost, which fails the run.
TEST(StandardStreams, ClosedStreamsNeverReachTheDisk) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{.settings = std::nullopt};
    Sandbox box;
    prepare(box, c);
    Result result = runInShell(box, c, "LD_PRELOAD=\"$1\" exec \"$0\" -deb5 >&- 2>&-");
    EXPECT_EQ(1, result.status) << result.err;
    EXPECT_EQ("", box.file(DEVICE).bytes);
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable"),
              box.file(TABLE).bytes);
    EXPECT_FALSE(box.file(PLAN).exists);
}

// A closed standard output or error takes /dev/full, where a line written
// fails, and the run with it; a run that has nothing to say there
// succeeds.  Without /dev/full, / read-only holds the place, where a
// write fails as well (EBADF).  Standard input takes /dev/null, read-only.
// Standard error has lines to take where the settings file is missing.
TEST(StandardStreams, ClosedOutputOrErrorFailsTheRunThatWritesThere) {
    SKIP_WITHOUT_NAMESPACE();
    const struct {
        const char* pName;
        const char* pRun;  // the tool's arguments and redirections
        bool bSettings;
        bool bFull;  // /dev/full in the sandbox
        int nStatus;
        const char* pErr;  // what reaches /root/err
    } cases[] = {
        {"stdout_level_0", "-deb0 >&- 2>/root/err", true, true, 0, ""},
        {"stdout_level_3", "-deb3 >&- 2>/root/err", true, true, 1,
         "Error: dravelin could not write to standard output: No space left on device\n"},
        {"stderr_level_0", "-deb0 >/root/out 2>&-", true, true, 0, ""},
        {"stderr_level_0_with_lines", "-deb0 >/root/out 2>&-", false, true, 1, ""},
        {"stderr_level_3_with_lines", "-deb3 >/root/out 2>&-", false, true, 1, ""},
        {"stdout_level_0_without_full", "-deb0 >&- 2>/root/err", true, false, 0, ""},
        {"stdout_level_3_without_full", "-deb3 >&- 2>/root/err", true, false, 1,
         "Error: dravelin could not write to standard output: Bad file descriptor\n"},
        {"stderr_level_3_without_full", "-deb3 >/root/out 2>&-", false, false, 1, ""},
        {"stdin_level_3", "-deb3 <&- >/root/out 2>/root/err", true, true, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Case run{};
        if (!c.bSettings) {
            run.settings = std::nullopt;
        }
        Sandbox box;
        prepare(box, run);
        const std::string sNoFull = c.bFull
                                        ? ""
                                        : "umount /dev/full && umount " + box.hostPath("dev/full") +
                                              " && rm /dev/full || exit 9\n";
        Result result = runInShell(
            box, run, sNoFull + "LD_PRELOAD=\"$1\" \"$0\" " + c.pRun + "; echo $? >/root/status");
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(std::to_string(c.nStatus) + "\n", box.file("root/status").bytes);
        EXPECT_EQ(c.pErr, box.file("root/err").bytes);
        EXPECT_EQ(c.nStatus == 0, box.file(PLAN).exists) << "the plan's record";
        EXPECT_EQ("", box.file(DEVICE).bytes);
    }
}

// Without a /dev/null to stand in for a closed stream (here an empty /dev)
// / holds its place, read-only: the run goes on, and its writes to the
// closed standard output fail as they would on the closed stream.  (The
// empty /dev has no disk either.)
TEST(StandardStreams, ClosedStreamWithoutDevNullStaysClosed) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n");
    Result result =
        runInShell(box, c, "mount -t tmpfs tmpfs /dev && LD_PRELOAD=\"$1\" exec \"$0\" -deb3 >&-");
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Error: dravelin could not write to standard output: Bad file descriptor\n",
              result.err);
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       32, size= 204800, Id= 6, bootable"),
              box.file(TABLE).bytes);
    EXPECT_EQ(scriptText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
              box.file(SCRIPT).bytes);
}

// A reader of standard output that is gone before the first line must not
// kill the run halfway: every output is still written, and the lost
// diagnostics fail the run.
TEST(StandardStreams, ClosedPipeFailsTheRunButWritesEverything) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n");
    box.writeFile(SCRIPT, "old script\n");
    // The reader closes its end, then lets the run start.
    const char* pScript = R"(mkfifo /root/ready
(read -r line </root/ready; LD_PRELOAD="$1" "$0" -deb3; echo $? >/root/status) | (exec 0<&-; echo >/root/ready))";
    Result result = runInShell(box, c, pScript);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("1\n", box.file("root/status").bytes) << "the run's exit status";
    EXPECT_EQ("Error: dravelin could not write to standard output: Broken pipe\n", result.err);
    expectOutputs(box, c);
}

// An error line that cannot be written fails the run as a lost diagnostic
// does; a run with nothing to say on standard error is not hurt by it.
TEST(StandardStreams, FullStandardErrorFailsTheRun) {
    SKIP_WITHOUT_NAMESPACE();
    const struct {
        const char* pName;
        bool bSettings;
        int nStatus;
        const char* pClosing;
    } runs[] = {
        {"three error lines lost", false, 1, "###     return Exit Failure     ###\n"},
        {"nothing to say", true, 0, "###     return Exit Success     ###\n"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.pName);
        Case c{};
        if (!run.bSettings) {
            c.settings = std::nullopt;
        }
        Sandbox box;
        prepare(box, c);
        Result result = runInShell(box, c, "LD_PRELOAD=\"$1\" exec \"$0\" -deb3 2>/dev/full");
        EXPECT_EQ(run.nStatus, result.status);
        EXPECT_EQ("", result.err);
        EXPECT_NE(std::string::npos, result.out.find(run.pClosing)) << result.out;
        EXPECT_EQ(run.bSettings
                      ? *c.table
                      : tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable"),
                  box.file(TABLE).bytes);
    }
}

// An error line lost on its own, with nothing from the settings reader,
// fails the run as well.
TEST(StandardStreams, LostErrorLineOfItsOwnFailsTheRun) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{.settings = settingsFor("20x0")};
    Sandbox box;
    prepare(box, c);
    Result result = runInShell(box, c, "LD_PRELOAD=\"$1\" exec \"$0\" -deb3 2>/dev/full");
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.err);
    EXPECT_NE(std::string::npos, result.out.find("###     return Exit Failure     ###\n"))
        << result.out;
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable"),
              box.file(TABLE).bytes);
}

// A warning is an error line too: on a disk of 1 GiB, where BIOSes differ
// on the geometry, it is the run's one line there, and losing it fails a
// run that would succeed.  64 heads: 251 cylinders of 65 tracks.
TEST(StandardStreams, LostWarningOfItsOwnFailsTheRun) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{.geometry = Geometry{255, 63, 1000, 0, 2097152}, .settings = settingsFor("500")};
    Sandbox box;
    prepare(box, c);
    Result result = runInShell(box, c, "LD_PRELOAD=\"$1\" exec \"$0\" 2>/dev/full");
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 1027845, Id= 6, bootable"),
              box.file(TABLE).bytes);
    EXPECT_FALSE(box.file(PLAN).exists);
}

// A diagnostic that cannot be written is a failure like any other, from
// the first level that writes one.
TEST(StandardStreams, FullStandardOutputFailsTheRun) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    for (const char* pLevel : {"-deb1", "-deb2", "-deb3"}) {
        SCOPED_TRACE(pLevel);
        Sandbox box;
        prepare(box, c);
        Result result = runInShell(
            box, c, std::string("LD_PRELOAD=\"$1\" exec \"$0\" ") + pLevel + " >/dev/full");
        EXPECT_EQ(1, result.status);
        EXPECT_EQ("Error: dravelin could not write to standard output: No space left on device\n",
                  result.err);
        EXPECT_EQ(*c.table, box.file(TABLE).bytes);
        EXPECT_EQ(*c.script, box.file(SCRIPT).bytes);
        EXPECT_EQ(*c.bootAfter, box.file(BOOT).bytes);
    }
}

// The missing device's line is written at every level; its failure is
// named with its reason too, though the reader's flush comes next.
TEST(StandardStreams, FullStandardOutputAtLevelZeroNamesItsReason) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{.device = false};
    Sandbox box;
    prepare(box, c);
    Result result = runInShell(box, c, "LD_PRELOAD=\"$1\" exec \"$0\" >/dev/full");
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Error: dravelin could not write to standard output: No space left on device\n",
              result.err);
}

}  // namespace
