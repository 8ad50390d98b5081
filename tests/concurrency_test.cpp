// Several runs of dravelin at once on one /root/tovrel, each seeing a disk
// of its own geometry, round after round.  The lock on the directory makes
// them take turns: no run fails, every output is complete, and the table,
// the script and the boot sector left behind always come from one run.
// Once on the ordinary file system and once on a FUSE file system (bindfs)
// that cannot make a nameless temporary file; and the lock itself: a run
// beside a lock that another process holds, a directory made anew while a
// run waits, and one that is never the one its path names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "case_runner.h"
#include "fault_injection.h"

using namespace testbed;
using namespace fixtures;

namespace {

const int ROUNDS = 25;

// Sectors per track of each run's disk (255 heads, 1000 cylinders), and the
// line of partition 1 that 2000 MB gives on it, and the script's command.
struct Planned {
    const char* pPartition;
    const char* pCommand;
};

const std::map<unsigned, Planned> kSizeForSectors = {
    {17,
     {"/dev/qvsd1 : start=       17, size= 4099584, Id= 6, bootable",
      "sfdisk --force -S 17 /dev/qvsd < /root/tovrel/dosboot.sfdisk"}},
    {18,
     {"/dev/qvsd1 : start=       18, size= 4096512, Id= 6, bootable",
      "sfdisk --force -S 18 /dev/qvsd < /root/tovrel/dosboot.sfdisk"}},
    {19,
     {"/dev/qvsd1 : start=       19, size= 4100352, Id= 6, bootable",
      "sfdisk --force -S 19 /dev/qvsd < /root/tovrel/dosboot.sfdisk"}},
    {20,
     {"/dev/qvsd1 : start=       20, size= 4096000, Id= 6, bootable",
      "sfdisk --force -S 20 /dev/qvsd < /root/tovrel/dosboot.sfdisk"}},
    {21,
     {"/dev/qvsd1 : start=       21, size= 4096512, Id= 6, bootable",
      "sfdisk --force -S 21 /dev/qvsd < /root/tovrel/dosboot.sfdisk"}},
    {22,
     {"/dev/qvsd1 : start=       22, size= 4100096, Id= 6, bootable",
      "sfdisk --force -S 22 /dev/qvsd < /root/tovrel/dosboot.sfdisk"}},
    {23,
     {"/dev/qvsd1 : start=       23, size= 4098048, Id= 6, bootable",
      "sfdisk --force -S 23 /dev/qvsd < /root/tovrel/dosboot.sfdisk"}},
    {24,
     {"/dev/qvsd1 : start=       24, size= 4098048, Id= 6, bootable",
      "sfdisk --force -S 24 /dev/qvsd < /root/tovrel/dosboot.sfdisk"}},
};

// One round: every run started before any is waited for.  Each run's exit
// status goes to /root/status.<sectors>.  The script gets the tool as $0 and
// the preload library as $1.  With bFuse, /root/tovrel is a
// bindfs view of /root/backing for the round.
std::string roundScript(bool bFuse) {
    std::ostringstream script;
    script << "set -e\n";
    if (bFuse) {
        script << "bindfs /root/backing /root/tovrel\n";
    }
    script << "pids=\n";
    for (const auto& [nSectors, nSize] : kSizeForSectors) {
        script << "DRAVELIN_TEST_GEOMETRY=255/" << nSectors << "/1000/0 LD_PRELOAD=\"$1\" \"$0\" "
               << ">/root/out." << nSectors << " 2>&1 &\npids=\"$pids " << nSectors << ":$!\"\n";
    }
    script << "for p in $pids; do\n"
              "  status=0; wait \"${p#*:}\" || status=$?\n"
              "  echo $status >/root/status.${p%%:*}\n"
              "done\n";
    if (bFuse) {
        script << "umount /root/tovrel\n";
    }
    return script.str();
}

// The typical case's device, settings file and boot sector, with the last
// two moved to sDirectory.
// The lock file is there as an earlier run left it, for the tests' own
// holders to take.
void prepareRun(Sandbox& box, const std::string& sDirectory) {
    prepare(box, Case{});
    box.writeFile("root/tovrel/.dravelin.lock", "", 0600);
    if (sDirectory != "root/tovrel") {
        moveTovrel(box, sDirectory);
    }
}

void runRounds(bool bFuse) {
    Sandbox box;
    const std::string sDirectory = bFuse ? "root/backing" : "root/tovrel";
    prepareRun(box, sDirectory);
    const std::string sScript = roundScript(bFuse);

    for (int nRound = 1; nRound <= ROUNDS; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        auto env = runEnvironment(box, {}, Geometry{255, 20, 1000, 0});
        const std::string sPreload = takePreload(env);
        Result result =
            box.run({"/bin/sh", "-c", sScript, dravelinPath(box), sPreload}, {.env = env});
        ASSERT_EQ(0, result.status) << result.out << result.err;
        for (const auto& [nSectors, nSize] : kSizeForSectors) {
            const std::string sRun = std::to_string(nSectors);
            EXPECT_EQ("0\n", box.file("root/status." + sRun).bytes)
                << "the run with " << sRun << " sectors per track:\n"
                << box.file("root/out." + sRun).bytes;
        }
        // The boot sector names the run that wrote last; the table and the
        // script must be that run's too.
        const std::string sBoot = box.file(sDirectory + "/dosboot.b").bytes;
        ASSERT_EQ(512u, sBoot.size());
        const auto nSectors = static_cast<unsigned char>(sBoot[24]);
        ASSERT_EQ(1u, kSizeForSectors.count(nSectors)) << hexDump(sBoot);
        EXPECT_EQ(hexDump(patched(bootSector(), nSectors, 255)), hexDump(sBoot));
        EXPECT_EQ(tableText(kSizeForSectors.at(nSectors).pPartition),
                  box.file(sDirectory + "/dosboot.sfdisk").bytes);
        EXPECT_EQ(scriptText(kSizeForSectors.at(nSectors).pCommand),
                  box.file(sDirectory + "/sfdisk.sh").bytes);
        EXPECT_EQ(std::vector<std::string>{}, strayFiles(box, sDirectory)) << "left behind";
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(SeveralRunsAtOnce, OutputsComeFromOneRun) {
    SKIP_WITHOUT_NAMESPACE();
    runRounds(false);
}

TEST(SeveralRunsAtOnce, OutputsComeFromOneRunWithoutNamelessFiles) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("bindfs");
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        SKIP_TEST() << "a FUSE mount needs root and /dev/fuse";
    }
    runRounds(true);
}

// A run waits while another holds the lock on /root/tovrel, and says so
// once, also when a try is interrupted; where the file system refuses
// locks, it goes on without one.  The holder keeps the lock for a while,
// and the order in which the holder lets go and the run ends shows whether
// the run waited: five seconds where it must wait, which a run under an
// emulator on a loaded machine needs to reach the lock, and ten where it
// must not, which such a run outlasts.
TEST(TheLock, ARunWaitsForAnotherRunsLock) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("flock");
    SKIP_WITHOUT_COMMAND("strace");
    const char* const pWaiting = "dravelin: waiting for another run to finish with /root/tovrel\n";
    const struct {
        const char* pName;
        const char* pInjection;  // strace's, into the run's flock calls
        const char* pHold;       // seconds
        const char* pOrder;
        const char* pErr;
        int nStatus = 0;
    } cases[] = {
        {"waits", "", "5", "released\nfinished\n", pWaiting},
        {"first try interrupted, waits still", "flock:error=EINTR:when=1", "5",
         "released\nfinished\n", pWaiting},
        {"interrupted while it waits, waits still", "flock:error=EINTR:when=2", "5",
         "released\nfinished\n", pWaiting},
        // Without a lock two runs could mix their outputs: nothing is written.
        {"no locks here, fails", "flock:error=ENOLCK", "10", "finished\nreleased\n",
         "Error: dravelin could not take the lock /root/tovrel/.dravelin.lock: No locks "
         "available\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Sandbox box;
        prepareRun(box, "root/tovrel");
        const std::string sScript =
            std::string(
                "set -e\nmkfifo /root/held\n"
                "flock /root/tovrel/.dravelin.lock sh -c 'echo >/root/held; sleep ") +
            c.pHold +
            "; echo released >>/root/order' &\n"
            "read -r line </root/held\n" +
            (*c.pInjection != '\0'
                 ? std::string("strace -f -qq -o /dev/null -e trace=flock -e inject=") +
                       c.pInjection + " -E LD_PRELOAD=\"$1\" "
                 : "LD_PRELOAD=\"$1\" ") +
            "\"$0\" || status=$?\necho finished >>/root/order\nwait\nexit ${status:-0}\n";
        auto env = runEnvironment(box, {}, kTypical);
        // A leak checker cannot work under strace; nothing else minds.
        env["ASAN_OPTIONS"] += ":detect_leaks=0";
        const std::string sPreload = takePreload(env);
        Result result =
            box.run({"/bin/sh", "-c", sScript, dravelinPath(box), sPreload}, {.env = env});
        EXPECT_EQ(c.nStatus, result.status) << result.out << result.err;
        EXPECT_EQ(c.pErr, result.err);
        EXPECT_EQ(c.pOrder, box.file("root/order").bytes);
        EXPECT_EQ(c.nStatus == 0 ? tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= "
                                             "6, bootable")
                                 : "",
                  box.file(TABLE).bytes);
        EXPECT_EQ(c.nStatus == 0, box.file(PLAN).exists);
    }
}

// What a run has to say before it waits for the lock is on standard output
// while it waits, where an installer's log shows it: the command line's
// lines alone, since the lock is taken before the disk and the settings
// are read.
TEST(TheLock, DiagnosticsShowWhileARunWaits) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("flock");
    const struct {
        const char* pLevel;
        const char* pBefore;  // all that comes before the lock
        Geometry geometry = kTypical;
    } cases[] = {
        {"-deb3", "#!/bin/bash \n\n#  .... cOSID = 6  \n"},
        {"-deb4", "#!/bin/bash \n\n#  .... cOSID = 6  \n"},
        // A disk without a geometry, as loop: the line on the BIOS geometry
        // comes after the wait.
        {"-deb3", "#!/bin/bash \n\n#  .... cOSID = 6  \n",
         Geometry{.diskSectors = 8388608, .geometryRefused = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pLevel);
        Sandbox box;
        prepareRun(box, "root/tovrel");
        // The holder lets go once the lines are seen, or after ten seconds.
        const std::string sScript =
            std::string(
                "mkfifo /root/held\n"
                "flock /root/tovrel/.dravelin.lock sh -c 'echo >/root/held; "
                "i=0; until [ -e /root/seen ] || [ $i -ge 100 ]; do "
                "sleep 0.1; i=$((i+1)); done' &\n"
                "read -r line </root/held\n"
                "LD_PRELOAD=\"$2\" \"$0\" ") +
            c.pLevel +
            " >/root/out &\n"
            "i=0; until [ \"$(cat /root/out)\" = \"$1\" ] || "
            "[ $i -ge 100 ]; do sleep 0.1; i=$((i+1)); done\n"
            "cp /root/out /root/early\n"
            "[ -e /root/tovrel/dosboot.sfdisk ] && echo written "
            ">/root/early.table\n"
            "touch /root/seen\nwait\n";
        // The shell's $(...) drops the last line end.
        std::string sExpected = c.pBefore;
        sExpected.pop_back();
        auto env = runEnvironment(box, {}, c.geometry);
        const std::string sPreload = takePreload(env);
        Result result = box.run({"/bin/sh", "-c", sScript, dravelinPath(box), sExpected, sPreload},
                                {.env = env});
        EXPECT_EQ(0, result.status) << result.out << result.err;
        EXPECT_EQ(c.pBefore, box.file("root/early").bytes);
        EXPECT_FALSE(box.file("root/early.table").exists) << "the run did not wait";
        EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
                  box.file(TABLE).bytes);
    }
}

// /root/tovrel moved away and made anew while a run waits for its lock: the
// run locks the new directory before it writes there, so it waits again
// for the holder of the new one, and says once that it waits, after what
// it printed before.  The old directory gets nothing.
TEST(TheLock, ADirectoryMadeAnewIsLockedAgain) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("flock");
    Sandbox box;
    prepareRun(box, "root/fresh");
    prepareRun(box, "root/tovrel");
    // Each holder keeps its lock until its file appears; every wait ends
    // after ten seconds, so that a run that never waits shows as a failure.
    const char* pScript = R"(set -e
holds() { flock "$1" sh -c "echo >$2; i=0; until [ -e $3 ] || [ \$i -ge 100 ]; do sleep 0.1; i=\$((i+1)); done" & }
mkfifo /root/held.old /root/held.new
holds /root/tovrel/.dravelin.lock /root/held.old /root/go.old
read -r line </root/held.old
(LD_PRELOAD="$1" "$0" -deb3 >/root/out 2>&1; echo $? >/root/status) &
i=0; until grep -q waiting /root/out || [ $i -ge 100 ]; do sleep 0.1; i=$((i+1)); done
mv /root/tovrel /root/old
mv /root/fresh /root/tovrel
holds /root/tovrel/.dravelin.lock /root/held.new /root/go.new
read -r line </root/held.new
touch /root/go.old
sleep 1
ls -A /root/tovrel >/root/during
touch /root/go.new
wait
)";
    auto env = runEnvironment(box, {}, kTypical);
    const std::string sPreload = takePreload(env);
    Result result = box.run({"/bin/sh", "-c", pScript, dravelinPath(box), sPreload}, {.env = env});
    EXPECT_EQ(0, result.status) << result.out << result.err;
    EXPECT_EQ("0\n", box.file("root/status").bytes) << box.file("root/out").bytes;
    EXPECT_EQ(".dravelin.lock\nbootpartition.xml\ndosboot.b\n", box.file("root/during").bytes)
        << "written while another run held the new directory's lock";
    EXPECT_EQ(
        "#!/bin/bash \n\n#  .... cOSID = 6  \n"
        "dravelin: waiting for another run to finish with /root/tovrel\n" +
            tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable") +
            commandText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk") +
            "# dravelin: putDosSectorValues\n###     return Exit Success     ###\n",
        box.file("root/out").bytes);
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
              box.file(TABLE).bytes);
    EXPECT_EQ(scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
              box.file(SCRIPT).bytes);
    EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)), hexDump(box.file(BOOT).bytes));
    EXPECT_EQ((std::vector<std::string>{".dravelin.lock", "bootpartition.xml", "dosboot.b"}),
              box.names("root/old"));
    EXPECT_EQ(hexDump(bootSector()), hexDump(box.file("root/old/dosboot.b").bytes));
}

// A lock directory that is never the one its path names (every look at
// the name fails) is locked eight times, then given up on: the run fails
// before anything is read or written.
TEST(TheLock, DirectoryNeverTheSameIsGivenUpAfterEightTries) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Sandbox box;
    prepareFaultRun(box);
    Result result = traced(box, "flock,statx", {"statx:error=EIO"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(8u, countIn(box, "flock", "</root/tovrel/.dravelin.lock>"));
    EXPECT_EQ(
        "Error: dravelin could not take the lock in /root/tovrel: could not check that it is "
        "still the directory locked: Input/output error\n",
        result.err);
}

}  // namespace
