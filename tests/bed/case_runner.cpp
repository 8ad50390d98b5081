#include "case_runner.h"

#include "scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

using namespace fixtures;

namespace testbed {

std::vector<Line> outLines(const std::string& sText) {
    std::vector<Line> lines;
    std::istringstream in(sText);
    for (std::string sLine; std::getline(in, sLine);) {
        lines.push_back(O(sLine));
    }
    return lines;
}

std::vector<Line> join(std::initializer_list<std::vector<Line>> parts) {
    std::vector<Line> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::string textOf(const std::vector<Line>& lines, int nStream) {
    std::string sText;
    for (const auto& line : lines) {
        if (nStream == 0 || line.stream == nStream) {
            sText += line.text + "\n";
        }
    }
    return sText;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

void prepare(Sandbox& box, const Case& c) {
    if (c.device) {
        box.writeFile(DEVICE, "");
    }
    if (c.settings) {
        box.writeFile(SETTINGS, *c.settings);
    }
    if (c.boot) {
        box.writeFile(BOOT, *c.boot);
    }
    if (c.setup) {
        c.setup(box);
    }
}

std::string withoutAddress(const std::string& sText) {
    static const std::regex address("getPrimaryBootType 0x[0-9a-f]+ ");
    return std::regex_replace(sText, address, "getPrimaryBootType <address> ");
}

Result runDravelin(const Sandbox& box, const Case& c, bool bMerged, mode_t umaskValue) {
    std::vector<std::string> argv = {dravelinPath(box)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result result = box.run(argv, {.env = runEnvironment(box, c.env, c.geometry),
                                   .umask = umaskValue,
                                   .merged = bMerged,
                                   .tovrel = c.tovrel});
    result.out = withoutAddress(result.out);
    return result;
}

void expectFile(const Sandbox& box, const std::string& sPath,
                const std::optional<std::string>& expected) {
    FileState state = box.file(sPath);
    if (!expected) {
        // Whatever else the case put there stays.
        EXPECT_FALSE(state.isRegular) << sPath << " should not be a file";
        return;
    }
    ASSERT_TRUE(state.exists) << sPath << " is missing";
    if (sPath == BOOT) {
        EXPECT_EQ(hexDump(*expected), hexDump(state.bytes)) << sPath;
    } else {
        EXPECT_EQ(*expected, state.bytes) << sPath;
    }
}

void expectOutputs(const Sandbox& box, const Case& c) {
    expectFile(box, TABLE, c.table);
    expectFile(box, SCRIPT, c.script);
    expectFile(box, BOOT, c.bootAfter);
}

void expectOnlyOutputs(const Sandbox& box) {
    EXPECT_EQ(std::vector<std::string>{}, strayFiles(box)) << "left in /root/tovrel";
}

void expectNoRecordAfterFailure(const Sandbox& box, const Result& result) {
    if (result.status != 0) {
        EXPECT_FALSE(box.file(PLAN).exists) << "a plan record after a run that failed";
    }
}

Result runInShell(const Sandbox& box, const Case& c, const std::string& sScript) {
    std::map<std::string, std::string> env = runEnvironment(box, c.env, c.geometry);
    const std::string sPreload = takePreload(env);
    return box.run({"/bin/sh", "-c", sScript, dravelinPath(box), sPreload}, {.env = env});
}

void writeOldOutputs(Sandbox& box) {
    box.writeFile(TABLE, OLD_TABLE);
    box.writeFile(SCRIPT, OLD_SCRIPT);
}

void moveTovrel(Sandbox& box, const std::string& sDirectory) {
    ASSERT_EQ(0, rename(box.hostPath("root/tovrel").c_str(), box.hostPath(sDirectory).c_str()))
        << sDirectory << ": " << strerror(errno);
    box.makeDirectory("root/tovrel");
}

void checkCase(const Case& c) {
    SCOPED_TRACE("the case " + c.name);
    Sandbox box;
    prepare(box, c);
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(textOf(c.transcript, 1), result.out) << "standard output";
    EXPECT_EQ(textOf(c.transcript, 2), result.err) << "standard error";
    EXPECT_EQ(c.status, result.status) << "exit status";
    expectOutputs(box, c);
    expectOnlyOutputs(box);
    expectNoRecordAfterFailure(box, result);

    // The order of the two streams shows when they share one pipe.
    Sandbox mergedBox;
    prepare(mergedBox, c);
    Result merged = runDravelin(mergedBox, c, true);
    EXPECT_EQ(textOf(c.transcript, 0), merged.out) << "standard output and error together";
}

std::string expectedPath(const std::string& sName) {
    return std::string(EXPECTED_DIR) + "/" + sName;
}

std::string expected(const std::string& sName) {
    return readFile(expectedPath(sName));
}

namespace {

std::optional<std::string> expectedIfThere(const std::string& sName) {
    struct stat st;
    if (stat(expectedPath(sName).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return expected(sName);
}

void writeExpected(const std::string& sName, const std::optional<std::string>& text) {
    const std::string sPath = expectedPath(sName);
    if (!text) {
        EXPECT_TRUE(unlink(sPath.c_str()) == 0 || errno == ENOENT) << sPath;
        return;
    }
    std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << sPath;
}

// Bytes as two hex digits each, for the model's description of a case.
std::string hexOf(const std::string& sBytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string sHex;
    for (unsigned char ch : sBytes) {
        sHex += kDigits[ch >> 4];
        sHex += kDigits[ch & 15];
    }
    return sHex;
}

// What the run is about to meet, for the model (tests/model/second_reader.py
// reads it): the arguments, the run's environment, the umask and what lies at
// each path the tool reads or writes.
std::string describeForModel(const Sandbox& box, const Case& c, mode_t umaskValue) {
    std::ostringstream text;
    for (const auto& sArg : c.args) {
        text << "arg " << hexOf(sArg) << "\n";
    }
    for (const auto& [sName, sValue] : runEnvironment(box, c.env, c.geometry)) {
        text << "env " << sName << " " << hexOf(sValue) << "\n";
    }
    text << "umask " << std::oct << umaskValue << std::dec << "\n";
    const bool bTovrel = box.file("root/tovrel").isDirectory;
    text << "tovrel "
         << (!bTovrel                       ? "missing"
             : c.tovrel == Tovrel::ReadOnly ? "readonly"
                                            : "normal")
         << "\n";
    const std::pair<const char*, std::string> paths[] = {{"settings", SETTINGS},
                                                         {"table", TABLE},
                                                         {"script", SCRIPT},
                                                         {"image", BOOT},
                                                         {"device", DEVICE}};
    for (const auto& [pName, sPath] : paths) {
        const FileState state = box.file(sPath);
        text << "file " << pName << " ";
        if (!state.exists) {
            text << "missing\n";
        } else if (state.isDirectory) {
            text << "directory\n";
        } else if (!state.isRegular) {
            text << "other\n";
        } else {
            text << "regular " << std::oct << state.mode << std::dec << " " << state.owner << " "
                 << state.group << " " << hexOf(state.bytes) << "\n";
        }
    }
    return text.str();
}

// The model's reading of the case against the expected files in sDirectory:
// empty when they agree or the model does not model the case, else what
// differs.
std::string modelDisagreement(const std::string& sDescription, const std::string& sDirectory) {
    ScratchDirectory scratch;
    const std::string sPath = scratch.writeFile("case", sDescription);
    const Result result =
        runOnHost({"/usr/bin/python3", MODEL_DIR "/second_reader.py", sPath, sDirectory});
    if (result.status == 0 || result.status == 3) {
        return "";
    }
    return result.out + result.err;
}

struct Outcome {
    std::string description;
    std::string out;
    std::string err;
    std::string merged;
    std::string status;
    std::optional<std::string> table;
    std::optional<std::string> script;
    std::optional<std::string> boot;
};

std::optional<std::string> regularFile(const Sandbox& box, const std::string& sPath) {
    FileState state = box.file(sPath);
    return state.isRegular ? std::optional<std::string>(state.bytes) : std::nullopt;
}

Outcome outcomeOf(const Case& c) {
    Outcome outcome;
    Sandbox box;
    prepare(box, c);
    outcome.description = describeForModel(box, c, 022);
    Result result = runDravelin(box, c, false);
    outcome.out = result.out;
    outcome.err = result.err;
    outcome.status = std::to_string(result.status) + "\n";
    outcome.table = regularFile(box, TABLE);
    outcome.script = regularFile(box, SCRIPT);
    if (auto boot = regularFile(box, BOOT)) {
        outcome.boot = hexDump(*boot);
    }
    expectOnlyOutputs(box);
    expectNoRecordAfterFailure(box, result);

    Sandbox mergedBox;
    prepare(mergedBox, c);
    outcome.merged = runDravelin(mergedBox, c, true).out;
    return outcome;
}

}  // namespace

void checkExpectedFiles(const Case& c) {
    const std::string sDirectory = "run/" + c.name + "/";
    SCOPED_TRACE("the case " + c.name + ", expected in tests/expected/" + sDirectory);
    const Outcome outcome = outcomeOf(c);
    const std::pair<const char*, std::optional<std::string>> files[] = {
        {"stdout", outcome.out},           {"stderr", outcome.err},
        {"merged", outcome.merged},        {"status", outcome.status},
        {"dosboot.sfdisk", outcome.table}, {"sfdisk.sh", outcome.script},
        {"dosboot.b.xxd", outcome.boot}};
    const char* pRegenerate = getenv("DRAVELIN_REGENERATE_EXPECTED");
    if (pRegenerate != nullptr && std::string(pRegenerate) == "1") {
        // The golden files never just copy a fault: files the model reads
        // otherwise are written only when told to (--against-model).
        ScratchDirectory fresh;
        for (const auto& [pName, text] : files) {
            if (text) {
                fresh.writeFile(pName, *text);
            }
        }
        const std::string sDisagreement = modelDisagreement(outcome.description, fresh.path());
        const char* pAgainst = getenv("DRAVELIN_REGENERATE_AGAINST_MODEL");
        if (!sDisagreement.empty() && (pAgainst == nullptr || std::string(pAgainst) != "1")) {
            ADD_FAILURE() << "not written: the run of " << c.name
                          << " and the model disagree (scripts/regenerate-expected "
                             "--against-model writes it all the same):\n"
                          << sDisagreement;
            return;
        }
        mkdir(expectedPath("run").c_str(), 0755);
        mkdir(expectedPath(sDirectory).c_str(), 0755);
        for (const auto& [pName, text] : files) {
            writeExpected(sDirectory + pName, text);
        }
        return;
    }
    for (const auto& [pName, text] : files) {
        EXPECT_EQ(expectedIfThere(sDirectory + pName), text)
            << "tests/expected/" << sDirectory << pName
            << " differs (where that file is missing, the run must leave none); if the "
               "change is meant, write the files anew with scripts/regenerate-expected and "
               "review the diff";
    }
    // The model is the second reader of the expected files.
    const std::string sDisagreement =
        modelDisagreement(outcome.description, expectedPath(sDirectory));
    EXPECT_EQ("", sDisagreement) << "the expected files tests/expected/" << sDirectory
                                 << " and the model of tests/model disagree; one of them is wrong";
}

}  // namespace testbed
