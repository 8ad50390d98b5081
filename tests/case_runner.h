// The case runner of the black-box runs: a Case gives the arguments,
// environment, geometry and files of one run of the real dravelin binary on
// the test bed (testbed.h), and what the run must print, in order, on which
// stream, its exit status and the three files it leaves.  Every black-box
// test program prepares and runs its cases through these helpers.
#ifndef DRAVELIN_CASE_RUNNER_H
#define DRAVELIN_CASE_RUNNER_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "testbed.h"

namespace testbed {

// The disk of the typical run: 255 heads, 63 sectors a track, 1000 cylinders.
inline const Geometry kTypical{255, 63, 1000, 0};

// One line of the expected transcript, on standard output (1) or error (2).
struct Line {
    int stream;
    std::string text;
};

inline Line O(std::string sText) {
    return {1, std::move(sText)};
}

inline Line E(std::string sText) {
    return {2, std::move(sText)};
}

// Each line of sText as a line on standard output.
std::vector<Line> outLines(const std::string& sText);
std::vector<Line> join(std::initializer_list<std::vector<Line>> parts);
// The text of the lines on stream nStream (0: both, in their order).
std::string textOf(const std::vector<Line>& lines, int nStream);

inline const std::vector<Line> kHeader = {O("#!/bin/bash "), O("")};

inline const std::vector<Line> kNoSettings = {
    E("loadFile: Error /root/tovrel/bootpartition.xml file was not found"),
    E("/root/tovrel/bootpartition.xml was not found. "),
    E("Error: dravelin could not find data in file /root/tovrel/bootpartition.xml")};

inline const std::string kNoData =
    "Error: dravelin could not find data in file /root/tovrel/bootpartition.xml";

// The outputs a run of the typical case leaves.
inline const std::string kTypicalTable =
    fixtures::tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable");
inline const std::string kTypicalScript =
    fixtures::scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk");

struct Case {
    std::string name{};
    std::vector<std::string> args{};
    std::map<std::string, std::string> env{};
    std::optional<Geometry> geometry = kTypical;  // none: the request is refused
    bool device = true;
    std::optional<std::string> settings = fixtures::settingsFor("2000");
    std::optional<std::string> boot = fixtures::bootSector();
    std::function<void(Sandbox&)> setup{};
    Tovrel tovrel = Tovrel::Normal;

    std::vector<Line> transcript{};
    int status = 0;
    // Expected contents afterwards; none: no file there.
    std::optional<std::string> table = kTypicalTable;
    std::optional<std::string> script = kTypicalScript;
    std::optional<std::string> bootAfter = fixtures::patched(fixtures::bootSector(), 63, 255);

    Case with(std::function<void(Sandbox&)> fnSetup) && {
        setup = std::move(fnSetup);
        return std::move(*this);
    }
};

// Names the case in test listings in place of its bytes.
void PrintTo(const Case& c, std::ostream* os);

// The name generator for INSTANTIATE_TEST_SUITE_P over cases.
std::string caseName(const testing::TestParamInfo<Case>& info);

// Puts the case's device, settings file and boot sector image into the
// sandbox, then runs its setup.
void prepare(Sandbox& box, const Case& c);

// The address of the environment value changes from run to run.
std::string withoutAddress(const std::string& sText);

// Runs dravelin with the case's arguments, environment and geometry; with
// bMerged, standard error goes into the pipe of standard output.
Result runDravelin(const Sandbox& box, const Case& c, bool bMerged = false,
                   mode_t umaskValue = 022);

// sPath holds expected; none: no regular file there.
void expectFile(const Sandbox& box, const std::string& sPath,
                const std::optional<std::string>& expected);

// The three outputs as the case expects them.
void expectOutputs(const Sandbox& box, const Case& c);

// No temporary file is ever left beside the outputs.
void expectOnlyOutputs(const Sandbox& box);

// A run that failed leaves no record of its plan.
void expectNoRecordAfterFailure(const Sandbox& box, const Result& result);

// Runs a shell script in which "$0" is dravelin and "$1" the preload library,
// which may be built for another target than the shell: only the tool gets it.
Result runInShell(const Sandbox& box, const Case& c, const std::string& sScript);

// Outputs of an earlier run, for a run that must keep or replace them.
inline const std::string OLD_TABLE = "old table\n";
inline const std::string OLD_SCRIPT = "old script\n";
void writeOldOutputs(Sandbox& box);

// Moves what /root/tovrel holds to sDirectory and leaves /root/tovrel
// empty, as a mount point or a directory made anew.
void moveTovrel(Sandbox& box, const std::string& sDirectory);

// Runs the case twice, once with the streams apart and once on one pipe,
// and checks everything it expects.
void checkCase(const Case& c);

// Each program's parameterised test of a table of cases:
//   TEST_P(RunTest, Behaves) { checkCase(GetParam()); }
class RunTest : public testing::TestWithParam<Case> {};

// The expected files of the tests, in tests/expected.
std::string expectedPath(const std::string& sName);
std::string expected(const std::string& sName);

// Runs the case and checks it against its expected files in
// tests/expected/run/<case name>/: stdout, stderr, merged (both on one
// pipe), status, and what /root/tovrel holds afterwards (dosboot.sfdisk,
// sfdisk.sh, and dosboot.b.xxd as xxd shows it).  An output file missing
// there must be missing after the run, or no regular file.  With
// DRAVELIN_REGENERATE_EXPECTED=1 the run writes the files instead
// (scripts/regenerate-expected).
void checkExpectedFiles(const Case& c);

// Each program's parameterised test of cases with expected files.
class ExpectedFilesTest : public testing::TestWithParam<Case> {};

}  // namespace testbed

#endif
