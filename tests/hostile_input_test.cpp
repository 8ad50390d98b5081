// Settings files that no installer should write, yet one may find: binary,
// NUL bytes, no line ends, lines of megabytes, tens of megabytes with the
// key on the last line.  The run finishes with the result the reading rules
// give, in time that grows with the file no faster than linearly.  And one
// whole run of the tool is clean under valgrind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "bed/case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

const std::string KEY_LINE = "<megabytesize>2000</megabytesize>";
const std::string NOT_FOUND =
    "Error: dravelin could not find data in file /root/tovrel/bootpartition.xml\n";

// Bytes that look like nothing in particular, the same on every run.
std::string binaryBytes(size_t nSize) {
    std::string sBytes(nSize, '\0');
    uint32_t nState = 12345;
    for (auto& c : sBytes) {
        nState = nState * 1103515245u + 12345u;
        c = static_cast<char>(nState >> 24);
    }
    return sBytes;
}

struct Hostile {
    std::string name;
    std::function<std::string()> settings;
    bool found;  // the size 2000 is read; else the default stands
};

const Hostile kHostile[] = {
    {"binary", [] { return binaryBytes(1 << 20); }, false},
    {"binary_then_key_line", [] { return binaryBytes(1 << 20) + "\n" + KEY_LINE + "\n"; }, true},
    {"only_nul_bytes", [] { return std::string(1 << 20, '\0'); }, false},
    // A NUL ends the text of its piece: the key behind it on that line is unseen.
    {"nul_before_key", [] { return std::string(3, '\0') + KEY_LINE + "\n"; }, false},
    {"nul_lines_then_key", [] { return std::string(1000, '\0') + "\n" + KEY_LINE + "\n"; }, true},
    // Read in pieces of 79: here the key opens the last piece.
    {"no_line_ends", [] { return std::string(79 * 13000, 'x') + KEY_LINE; }, true},
    {"no_line_ends_key_across_pieces", [] { return std::string(79 * 13000 - 3, 'x') + KEY_LINE; },
     false},
    {"megabyte_line_then_key", [] { return std::string(1 << 20, 'x') + "\n" + KEY_LINE + "\n"; },
     true},
    {"carriage_returns", [] { return std::string(1 << 20, '\r') + "\n" + KEY_LINE + "\r\n"; },
     true},
};

void PrintTo(const Hostile& c, std::ostream* os) {
    *os << c.name;
}

// The typical run, with the settings file the test wrote.
Result runWith(Sandbox& box) {
    const Case c{.settings = std::nullopt};
    prepare(box, c);
    return runDravelin(box, c);
}

void expectSize(const Sandbox& box, const Result& result, bool bFound) {
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(bFound ? "" : NOT_FOUND, result.err);
    EXPECT_EQ(bFound ? kTypicalTable
                     : tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable"),
              box.file(TABLE).bytes);
}

class HostileTest : public testing::TestWithParam<Hostile> {
protected:
    void SetUp() override { SKIP_WITHOUT_NAMESPACE(); }
};

TEST_P(HostileTest, ReadAsTheRulesSay) {
    Sandbox box;
    box.writeFile(SETTINGS, GetParam().settings());
    Result result = runWith(box);
    expectSize(box, result, GetParam().found);
}

std::string hostileName(const testing::TestParamInfo<Hostile>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Settings, HostileTest, testing::ValuesIn(kHostile), hostileName);

// nLines lines of filler, then the key line last, written without holding
// the file in memory.
void writeLongSettings(const Sandbox& box, size_t nLines) {
    FILE* fp = fopen(box.hostPath(SETTINGS).c_str(), "w");
    ASSERT_NE(nullptr, fp);
    const std::string sFiller = "<filler>" + std::string(70, 'x') + "</filler>\n";
    for (size_t i = 0; i < nLines; ++i) {
        ASSERT_EQ(1u, fwrite(sFiller.data(), sFiller.size(), 1, fp));
    }
    ASSERT_EQ(1u, fwrite(KEY_LINE.data(), KEY_LINE.size(), 1, fp));
    ASSERT_EQ(0, fputc('\n', fp) == EOF);
    ASSERT_EQ(0, fclose(fp));
}

double secondsFor(size_t nLines) {
    Sandbox box;
    writeLongSettings(box, nLines);
    auto start = std::chrono::steady_clock::now();
    Result result = runWith(box);
    double nSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    expectSize(box, result, true);
    return nSeconds;
}

// 3 MB, then 30 MB: ten times the file may take ten times as long, and a
// good deal more for start-up noise, but not the hundred times of a
// quadratic reader.  Only the ratio counts, never the machine's speed.
TEST(HugeSettings, KeyOnTheLastLineInLinearTime) {
#if defined(__SANITIZE_ADDRESS__)
    SKIP_TEST() << "the sanitizers' own cost would swamp the ratio";
#endif
    SKIP_WITHOUT_NAMESPACE();
    const size_t nLinesSmall = (3u << 20) / 80;
    double nSmall = secondsFor(nLinesSmall);
    double nLarge = secondsFor(nLinesSmall * 10);
    RecordProperty("seconds_3MB", std::to_string(nSmall));
    RecordProperty("seconds_30MB", std::to_string(nLarge));
    EXPECT_LT(nLarge, 30 * nSmall + 0.2) << nSmall << " s for 3 MB, " << nLarge << " s for 30 MB";
}

// The full run at the highest level, every stage and message included.
TEST(Valgrind, FullRunIsClean) {
#if defined(__SANITIZE_ADDRESS__)
    SKIP_TEST() << "valgrind cannot run a sanitizer build";
#endif
    if (!emulator().empty()) {
        SKIP_TEST() << "valgrind cannot run a tool under " << emulator();
    }
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("valgrind");
    Sandbox box;
    prepare(box, Case{});
    Result result = box.run({"valgrind", "-q", "--error-exitcode=1", "--leak-check=full",
                             "--track-fds=no", dravelinPath(box), "-debw", "-o", "b"},
                            {.env = runEnvironment(box, {{"QVPRIMARY", "ATA"}}, kTypical)});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_EQ(tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= b, bootable"),
              box.file(TABLE).bytes);
}

}  // namespace
