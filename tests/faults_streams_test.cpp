// dravelin under faults in its standard streams and signals, and killed at
// a call that does not return: what it said before has reached standard
// output.
#include <gtest/gtest.h>

#include <csignal>

#include "bed/fault_injection.h"

using namespace testbed;
using namespace fixtures;

namespace {

// Standard output that fails more than once gives the first failure's
// reason: here its reader is gone before the first line (EPIPE), and the
// last line fails once more, with ENOSPC.
TEST(FailedSteps, StandardOutputGivesItsFirstFailure) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // The closing line is the run's last write.  A run whose output failed
    // writes no plan record.
    const std::vector<Call> calls = cleanRun();
    size_t nWrites = 0;
    for (const auto& call : calls) {
        nWrites += call.name == "write" && call.text.find(STALE_RECORD) == std::string::npos;
    }
    ASSERT_GT(nWrites, 0u);

    Sandbox box;
    prepareFaultRun(box);
    const std::string sScript =
        "mkfifo /root/ready\n"
        "(read -r line </root/ready; strace -f -qq -o /dev/null -e trace=write "
        "-e inject=write:error=ENOSPC:when=" +
        std::to_string(nWrites) +
        " -E LD_PRELOAD=\"$1\" \"$0\" -deb3 2>/root/err; echo $? >/root/status) | "
        "(exec 0<&-; echo >/root/ready)\n";
    auto env = runEnvironment(box, {}, kTypical);
    const std::string sPreload = takePreload(env);
    Result result = box.run({"/bin/sh", "-c", sScript, dravelinPath(box), sPreload}, {.env = env});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("1\n", box.file("root/status").bytes);
    EXPECT_EQ("Error: dravelin could not write to standard output: Broken pipe\n",
              box.file("root/err").bytes);
}

// A standard output that failed once and then takes lines again shows the
// run's end as a failure, and the failure is named.
TEST(FailedSteps, StandardOutputThatRecoversClosesWithFailure) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Sandbox box;
    prepareFaultRun(box);
    // The run's first write is the header line on standard output.
    Result result = traced(box, "write", {"write:error=EIO:when=1"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Error: dravelin could not write to standard output: Input/output error\n",
              result.err);
    const std::string sEnd = "###     return Exit Failure     ###\n";
    ASSERT_GE(result.out.size(), sEnd.size()) << result.out;
    EXPECT_EQ(sEnd, result.out.substr(result.out.size() - sEnd.size())) << result.out;
}

// Standard output that fails in the run's first write, the missing
// device's line, fails the run and is named with its reason: the line is
// flushed where it is written, not by the settings reader's flush, which
// would keep the reason to itself.
TEST(FailedSteps, StandardOutputFailingAtTheFirstLineIsNamedWithItsReason) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Sandbox box;
    prepareFaultRun(box);
    box.removeAll(DEVICE);
    // The run's first write: the line on the device.
    Result result = box.run({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                             "inject=write:error=EIO:when=1", dravelinPath(box)});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Error: dravelin could not write to standard output: Input/output error\n",
              result.err);
}

// Signals that cannot be ignored stop the run before anything is written.
TEST(Streams, SignalsThatCannotBeIgnoredStopTheRun) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Sandbox box;
    prepareFaultRun(box);
    Result result = traced(box, "rt_sigaction", {"rt_sigaction:error=EINVAL:when=1"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Error: dravelin could not ignore SIGPIPE and SIGXFSZ: Invalid argument\n",
              result.err);
    EXPECT_EQ(OLD_TABLE, box.file(TABLE).bytes);
    EXPECT_EQ(OLD_SCRIPT, box.file(SCRIPT).bytes);
}

// Each line said before a call that does not return (a device or a file
// that hangs) has reached standard output: the run is killed at that call.
TEST(KilledRuns, HaveWrittenWhatTheySaidBefore) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::string sDashes(54, '-');
    const struct {
        const char* pName;
        std::string level;
        bool bDevice;
        std::string family;
        std::vector<std::string> parts;
        std::string out;
        Geometry geometry = kTypical;
    } cases[] = {
        {"header before the device", "-deb1", true, "open", {"\"/dev/qvsd\""}, "#!/bin/bash \n\n"},
        {"no device before the settings",
         "-deb0",
         false,
         "read",
         {kSettingsFd},
         "Open of /dev/qvsd failed \n"},
        {"geometry before the settings",
         "-debF",
         true,
         "stat",
         {"\"bootpartition.xml\""},
         "#!/bin/bash \n\n### DEBUG MODE:   15  ###\n#  .... cOSID = 6  \n"
         "#    getPrimaryBootType \n#    getPrimaryBootType (nil) \n#    __0__(null)  \n" +
             sDashes + "\n##      Heads_255_ Sectors_63_ Cylinders_1000_ Start_0_\n" + sDashes +
             "\n"},
        {"geometry line before the settings",
         "-deb3",
         true,
         "stat",
         {"\"bootpartition.xml\""},
         "#!/bin/bash \n\n#  .... cOSID = 6  \n# dravelin: the BIOS geometry of /dev/qvsd is 255 "
         "heads and 63 sectors per track, from its size\n",
         Geometry{0, 0, 0, 0, 8388608}},
        {"table copy before the table",
         "-deb1",
         true,
         "write",
         {"/root/tovrel/.dosboot.sfdisk.dravelin-tmp>"},
         "#!/bin/bash \n\n" +
             tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable")},
        {"controller kind before the device",
         "-deb5",
         true,
         "open",
         {"\"/dev/qvsd\""},
         "#!/bin/bash \n\n### DEBUG MODE:   5  ###\n#  .... cOSID = 6  \n"
         "#    getPrimaryBootType (nil) \n#    __0__(null)  \n"},
        {"size before the table",
         "-deb4",
         true,
         "open",
         {"\".dosboot.sfdisk.dravelin-tmp\"", "O_CREAT"},
         "#!/bin/bash \n\n#  .... cOSID = 6  \n#    The interger value is 2000.\n"
         "#    The number of blocks is 4096512.\n"},
        {"new boot values before the patch",
         "-deb4",
         true,
         "pwrite",
         {"/root/tovrel/dosboot.b>"},
         "#!/bin/bash \n\n#  .... cOSID = 6  \n#    The interger value is 2000.\n"
         "#    The number of blocks is 4096512.\n" +
             tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable") +
             commandText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk") +
             "# dravelin: putDosSectorValues\n##   SPT:_63_    HDS:_255_    HID:_63_\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        auto run = [&](const Sandbox& box, const std::string& sTrace,
                       const std::vector<std::string>& injections) {
            std::vector<std::string> argv = {
                "strace", "-f", "-qq", "-y", "-o", "/root/trace.log", "-e", "trace=" + sTrace};
            for (const auto& sInjection : injections) {
                argv.insert(argv.end(), {"-e", "inject=" + sInjection});
            }
            for (const auto& [sName, sValue] : runEnvironment(box, {}, c.geometry)) {
                argv.insert(argv.end(), {"-E", sName + "=" + sValue});
            }
            argv.insert(argv.end(), {dravelinPath(box), c.level});
            return box.run(argv);
        };
        Sandbox clean;
        prepareFaultRun(clean);
        if (!c.bDevice) {
            clean.removeAll(DEVICE);
        }
        run(clean, allCalls(), {});
        const auto [sName, nWhen] =
            whenOf(callsIn(clean.file("root/trace.log").bytes), c.family, c.parts);
        ASSERT_NE(0u, nWhen);
        Sandbox box;
        prepareFaultRun(box);
        if (!c.bDevice) {
            box.removeAll(DEVICE);
        }
        Result result = run(box, sName, {sName + ":signal=KILL:when=" + std::to_string(nWhen)});
        EXPECT_EQ(128 + SIGKILL, result.status) << result.err;
        EXPECT_EQ(c.out, result.out);
    }
}

}  // namespace
