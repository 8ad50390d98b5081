#include "DataFind.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bed/private_namespace.h"
#include "bed/scratch.h"
#include "bed/skip.h"

namespace {

// One text file in a scratch directory of its own.
class TextFile {
public:
    explicit TextFile(const std::string& sText) : sPath(scratch.writeFile("settings", sText)) {}
    const char* path() const { return sPath.c_str(); }

private:
    ScratchDirectory scratch;
    std::string sPath;
};

// Filled with a mark, so that what a search leaves untouched shows.
struct Output {
    char text[96];
    Output() { memset(text, 'z', sizeof text - 1), text[sizeof text - 1] = '\0'; }
    // The first six characters, and no more.
    bool firstSixCleared() const {
        for (int i = 0; i < 6; ++i) {
            if (text[i] != '\0') {
                return false;
            }
        }
        return text[6] != '\0';
    }
};

TEST(DataFindStrSearch, KeyNeedsOneCharacterAfterIt) {
    const struct {
        const char* pKey;
        const char* pText;
        int nFound;
    } cases[] = {
        {"abc", "xabc", 0},
        {"abc", "xabcd", 1},
        {"abc", "abc", 0},
        {"abc", "abcx", 1},
        {"abc", "ab", 0},
        {"", "abc", 0},
        {"abc", "", 0},
        {"abc", "xxabxabcd", 1},
        {"<megab", "  <megabytesize>2000</megabytesize>\n", 1},
        {"<megab", "<megab\n", 1},
    };
    DataFind finder("/nonexistent/settings", "", Output().text);
    for (const auto& c : cases) {
        EXPECT_EQ(c.nFound, finder.strSearch(c.pKey, c.pText)) << c.pKey << " in " << c.pText;
    }
}

TEST(DataFindGetTagValue, ValueAfterTheFirstTag) {
    const struct {
        const char* pLine;
        bool bFound;
        const char* pValue;
    } cases[] = {
        {"<megabytesize>2000</megabytesize>", true, "2000"},
        {"   <megabytesize>2000</megabytesize>", true, "2000"},
        {"<megabytesize> 2000</megabytesize>", false, ""},
        {"<a><megabytesize>2000</megabytesize>", false, ""},
        {"<megabytesize>2000", true, "2000"},
        {"<megabytesize>2000 MB</megabytesize>", true, "2000 MB"},
        {"<size2>100</size2>", true, "2>100"},
        // The value runs to the next '<', whatever it holds.
        {"<a>1/2<", true, "1/2"},
        {"<megabytesize>-5</megabytesize>", true, "-5"},
        {"<\tab*5<", true, "*5"},
        // Just outside '*' to '9' on either side, and its last character.
        {"<)5<", true, "5"},
        {"<:5<", true, "5"},
        {"<9<", true, "9"},
        {"<\xe9\xe9\x37<", true, "7"},
        {"no tag at all", false, ""},
        {"<", false, ""},
        {"<megabytesize>", false, ""},
        {"< 5", false, ""},
    };
    DataFind finder("/nonexistent/settings", "", Output().text);
    for (const auto& c : cases) {
        Output value;
        EXPECT_EQ(c.bFound, finder.getTagValue(c.pLine, value.text)) << c.pLine;
        EXPECT_STREQ(c.pValue, value.text) << c.pLine;
    }
}

TEST(DataFindGetDecimalValue, DigitsAndOtherCharacters) {
    const struct {
        const char* pText;
        int32_t nValue;
    } cases[] = {
        {"2000", 2000},
        {"0800", 800},
        {"", 0},
        {"-5", 2},
        {"1,000", 6000},
        {"2.5", 185},
        {"2000 MB", 1998708},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999", INT32_MAX},
        {"99999999999-", INT32_MAX},
        {"\x80\x80", -352},
    };
    DataFind finder("/nonexistent/settings", "", Output().text);
    for (const auto& c : cases) {
        EXPECT_EQ(c.nValue, finder.getDecimalValue(c.pText)) << c.pText;
    }
}

TEST(DataFindGetDecimalValue, ClampsAtTheNegativeLimit) {
    // No character is multiplied while the total is negative, so only a
    // long text can pass the lower limit.
    std::string sText(20000000, '\x80');
    DataFind finder("/nonexistent/settings", "", Output().text);
    EXPECT_EQ(INT32_MIN, finder.getDecimalValue(sText.c_str()));
}

TEST(DataFindSearchFile, FindsTheFirstLineHoldingTheKey) {
    const struct {
        const char* pName;
        std::string sFile;
        const char* pFound;  // null: nothing found
    } cases[] = {
        {"plain", "<a>\n<megabytesize>5</megabytesize>\n<megabytesize>6<\n",
         "<megabytesize>5</megabytesize>"},
        {"crlf", "a\r\n  <megabytesize>5</megabytesize>\r\n", "  <megabytesize>5</megabytesize>"},
        {"last line without line end", "a\n<megabytesize>5", "<megabytesize>5"},
        {"key ends the last line", "a\nxx<megab", nullptr},
        {"key ends a line", "xx<megab\n", "xx<megab"},
        {"no key", "a\nb\n", nullptr},
        {"empty file", "", nullptr},
        {"key across two pieces", std::string(75, 'x') + "<megabytesize>5<\n", nullptr},
        {"key in a later piece", std::string(79, 'x') + "<megabytesize>5<\n", "<megabytesize>5<"},
        {"only the piece is handed back", "<megab" + std::string(100, 'y') + "\n",
         "<megab"
         "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"},
        {"text after a NUL is not searched", std::string("ab\0<megab12\n", 12), nullptr},
    };
    for (const auto& c : cases) {
        TextFile file(c.sFile);
        Output found;
        DataFind finder(file.path(), "<megab", found.text);
        if (c.pFound == nullptr) {
            EXPECT_TRUE(found.firstSixCleared()) << c.pName;
        } else {
            EXPECT_STREQ(c.pFound, found.text) << c.pName;
        }
    }
}

TEST(DataFindSearchFile, SecondSearchGoesOnWhereTheFirstStopped) {
    TextFile file("k1 a\nk2 b\nk1 c\n");
    Output first;
    DataFind(file.path(), "k1", "k2", first.text);
    EXPECT_STREQ("k2 b", first.text);

    Output second;
    DataFind(file.path(), "k2", "k1", second.text);
    EXPECT_STREQ("k1 c", second.text);

    Output none;
    DataFind(file.path(), "k2", "k2", none.text);
    EXPECT_TRUE(none.firstSixCleared());
}

// Whether the line handed back was cut off by the 79-character read, with
// more of the same line to come.
TEST(DataFindSearchFile, TellsWhetherTheLineWasCut) {
    const std::string sPiece = std::string(61, ' ') + "<megabytesize>2000";  // 79 characters
    const struct {
        const char* pName;
        std::string sFile;
        bool bCut;
    } cases[] = {
        {"line goes on", sPiece + "</megabytesize>\n", true},
        {"line ends", sPiece + "\n", false},
        {"line ends with crlf", sPiece + "\r\n", false},
        {"file ends", sPiece, false},
        {"shorter line", "<megabytesize>2000\n" + sPiece + "x", false},
        {"cut, then a later search", sPiece + "x\n", true},
        // A NUL stops the copy, not the line: its line feed was read.
        {"NUL in a short line", std::string("<megabytesize>20\0\n", 19) + sPiece + "x", false},
    };
    for (const auto& c : cases) {
        TextFile file(c.sFile);
        Output found;
        DataFind finder(file.path(), "<megab", found.text);
        EXPECT_EQ(c.bCut, finder.lineWasCut()) << c.pName;
        EXPECT_FALSE(finder.readFailed()) << c.pName;
    }
    // A search that finds nothing has handed back no cut line.
    TextFile file(sPiece + "x\n");
    Output found;
    DataFind finder(file.path(), "<megab", found.text);
    finder.searchFile("<megab", found.text);
    EXPECT_FALSE(finder.lineWasCut());
}

// The character read to see whether a cut line goes on is put back: the
// next search starts with it.
TEST(DataFindSearchFile, SearchAfterACutLineStartsWhereThePieceEnded) {
    const std::string sPiece = std::string(61, ' ') + "<megabytesize>2000";  // 79 characters
    TextFile file(sPiece + "<megabx\n");
    Output found;
    DataFind finder(file.path(), "<megab", "<megab", found.text);
    EXPECT_STREQ("<megabx", found.text);
}

TEST(DataFindMessages, MissingFileLeavesTheOutputUntouched) {
    const std::string sLines =
        "loadFile: Error /nonexistent/settings.xml file was not found\n"
        "/nonexistent/settings.xml was not found. \n"
        "closeFile: Error The file was already closed.\n";
    Output output;
    testing::internal::CaptureStderr();
    { DataFind finder("/nonexistent/settings.xml", "<megab", output.text); }
    EXPECT_EQ(sLines, testing::internal::GetCapturedStderr());
    EXPECT_STREQ(Output().text, output.text);

    // The reader of two keys says the same.
    Output both;
    testing::internal::CaptureStderr();
    { DataFind finder("/nonexistent/settings.xml", "<megab", "<a", both.text); }
    EXPECT_EQ(sLines, testing::internal::GetCapturedStderr());
    EXPECT_STREQ(Output().text, both.text);
}

TEST(DataFindMessages, OpenTwiceSearchWithoutFileAndUnreadableFile) {
    TextFile file("<megabytesize>5<\n");
    Output output;
    DataFind finder(file.path(), "<megab", output.text);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(finder.loadFile(file.path()));
    EXPECT_EQ("loadFile: Error " + std::string(file.path()) + " is already open\n",
              testing::internal::GetCapturedStderr());
    // The open file stays open and searchable.
    finder.searchFile("<megab", output.text);
    EXPECT_TRUE(output.firstSixCleared());

    DataFind unloaded("/nonexistent/a", "<megab", output.text);
    Output cleared;
    testing::internal::CaptureStderr();
    unloaded.searchFile("<megab", cleared.text);
    EXPECT_EQ("searchFile: Error The file is not open.\n", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(cleared.firstSixCleared());
}

// The destructor closes the file without a word (a reader that found no
// file says so, as above).
TEST(DataFindMessages, ClosesItsFileSilently) {
    TextFile file("<megabytesize>5<\n");
    Output output;
    testing::internal::CaptureStderr();
    { DataFind finder(file.path(), "<megab", output.text); }
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// A close that fails is named: the descriptor under the reader's file is
// closed behind its back, so that its own close fails.
TEST(DataFindMessages, FailedCloseIsReported) {
    TextFile file("<megabytesize>5<\n");
    Output output;
    auto* pFinder = new DataFind(file.path(), "<megab", output.text);
    // Before the close, which would give the capture that descriptor.
    testing::internal::CaptureStderr();
    int nClosed = 0;
    DIR* pDir = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, pDir) << strerror(errno);
    while (struct dirent* pEntry = readdir(pDir)) {
        char pTarget[4096];
        const std::string sLink = std::string("/proc/self/fd/") + pEntry->d_name;
        ssize_t nLength = readlink(sLink.c_str(), pTarget, sizeof pTarget - 1);
        if (nLength > 0 && std::string(pTarget, static_cast<size_t>(nLength)) == file.path()) {
            nClosed += close(atoi(pEntry->d_name)) == 0;
        }
    }
    closedir(pDir);
    delete pFinder;
    ASSERT_EQ(1, nClosed);
    EXPECT_EQ("closeFile: Error The file could not be closed: Bad file descriptor\n",
              testing::internal::GetCapturedStderr());
}

// The reader made without arguments opens the fixed settings file; a
// private /root gives it one of the test's own.
TEST(DataFindDefaultFile, OpensTheSettingsFile) {
    ScratchDirectory scratch;
    const std::string sReport = scratch.pathOf("report");
    pid_t nChild = fork();
    ASSERT_NE(-1, nChild) << strerror(errno);
    if (nChild == 0) {
        // Nothing here may reach the machine's /root; any failure is
        // written where the parent reads it.
        FILE* pReport = fopen(sReport.c_str(), "w");
        if (pReport == nullptr) {
            _exit(3);
        }
        if (const char* pFailed = enterPrivateMountNamespace()) {
            fprintf(pReport, "no private mount namespace here: %s: %s", pFailed, strerror(errno));
            fclose(pReport);
            _exit(2);
        }
        if (mount("tmpfs", "/root", "tmpfs", 0, nullptr) != 0 || mkdir("/root/tovrel", 0755) != 0) {
            fprintf(pReport, "private /root: %s", strerror(errno));
            fclose(pReport);
            _exit(1);
        }
        FILE* pSettings = fopen("/root/tovrel/bootpartition.xml", "w");
        if (pSettings == nullptr || fputs("x\n<megabytesize>7</megabytesize>\n", pSettings) < 0 ||
            fclose(pSettings) != 0) {
            fprintf(pReport, "settings file: %s", strerror(errno));
            fclose(pReport);
            _exit(1);
        }
        char pFound[96] = {};
        DataFind finder;
        finder.searchFile("<megab", pFound);
        fprintf(pReport, "%s", pFound);
        _exit(fclose(pReport) == 0 ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(nChild, waitpid(nChild, &nStatus, 0));
    FILE* pReport = fopen(sReport.c_str(), "r");
    ASSERT_NE(nullptr, pReport);
    char pText[256] = {};
    size_t nRead = fread(pText, 1, sizeof pText - 1, pReport);
    fclose(pReport);
    std::string sText(pText, nRead);
    ASSERT_TRUE(WIFEXITED(nStatus));
    if (WEXITSTATUS(nStatus) == 2) {
        SKIP_TEST() << sText;
    }
    ASSERT_EQ(0, WEXITSTATUS(nStatus)) << sText;
    EXPECT_EQ("<megabytesize>7</megabytesize>", sText);
}

// Only a regular file is read: a FIFO would block the run and a device such
// as /dev/zero would be read forever.  Anything else is a file not found.
TEST(DataFindMessages, FileOfAnotherKindIsNotFound) {
    ScratchDirectory scratch;
    const std::string sFifo = scratch.pathOf("fifo");
    ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
    const std::string sLink = scratch.pathOf("link");
    TextFile file("<megabytesize>5</megabytesize>\n");
    ASSERT_EQ(0, symlink(file.path(), sLink.c_str()));

    for (const std::string& sPath : {scratch.path(), sFifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(sPath);
        Output output;
        testing::internal::CaptureStderr();
        { DataFind finder(sPath.c_str(), "<megab", output.text); }
        EXPECT_EQ("loadFile: Error " + sPath + " file was not found\n" + sPath +
                      " was not found. \ncloseFile: Error The file was already closed.\n",
                  testing::internal::GetCapturedStderr());
        EXPECT_STREQ(Output().text, output.text);
    }
    Output linked;
    DataFind finder(sLink.c_str(), "<megab", linked.text);
    EXPECT_STREQ("<megabytesize>5</megabytesize>", linked.text);
}

}  // namespace
