// Fuzzes the settings reader: the input is a settings file, searched for the
// size key as the run does, then its tag value and its number are taken.
// A second search and a bare key search go over the same bytes.  What the
// reader finds is checked against what it must be, not only for crashes:
// a line found is one piece with no line end, a value found starts with a
// character from '*' to '9' right after the line's first tag and ends at
// the next '<' or the line's end, and digits give their number, clamped.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "DataFind.h"

namespace {

void check(bool bHolds) {
    if (!bHolds) {
        __builtin_trap();
    }
}

void checkFoundLine(const char* tempLine) {
    size_t nLength = strlen(tempLine);
    check(nLength <= 79);  // a piece holds at most 79 characters
    // The line is handed back up to its first line end, a lone carriage
    // return included.
    check(strpbrk(tempLine, "\r\n") == nullptr);
}

void checkTagValue(DataFind& reader, const char* pLine) {
    char pValue[128];
    memset(pValue, 'z', sizeof pValue);
    bool bFound = reader.getTagValue(pLine, pValue);
    size_t nValue = strlen(pValue);
    if (!bFound) {
        check(nValue == 0);
        return;
    }
    const char* pTag = strchr(pLine, '<');
    check(pTag != nullptr && nValue > 0);
    check(pValue[0] >= '*' && pValue[0] <= '9');
    // Only characters that are neither a blank nor '<' lie between the tag
    // and the value, which runs to the next '<' or the end.
    const char* pStart = strstr(pTag + 1, pValue);
    check(pStart != nullptr);
    for (const char* p = pTag + 1; p < pStart; ++p) {
        check(*p != ' ' && *p != '<');
    }
    check(strchr(pValue, '<') == nullptr);
    check(pStart[nValue] == '\0' || pStart[nValue] == '<');
}

// A text of digits, counted here without the reader's own rule.
void checkDigits(DataFind& reader, const uint8_t* pData, size_t nSize) {
    std::string sDigits;
    uint64_t nExpected = 0;
    for (size_t i = 0; i < nSize && sDigits.size() < 24; ++i) {
        if (pData[i] >= '0' && pData[i] <= '9') {
            sDigits += static_cast<char>(pData[i]);
            nExpected = std::min<uint64_t>(nExpected * 10 + (pData[i] - '0'), INT32_MAX);
        }
    }
    check(reader.getDecimalValue(sDigits.c_str()) == static_cast<int32_t>(nExpected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    int nFile = memfd_create("settings", MFD_CLOEXEC);
    if (nFile == -1) {
        perror("memfd_create");
        __builtin_trap();
    }
    if (nSize > 0 && write(nFile, pData, nSize) != static_cast<ssize_t>(nSize)) {
        perror("write");
        __builtin_trap();
    }
    const std::string sPath = "/proc/self/fd/" + std::to_string(nFile);

    char tempLine[128] = {};
    char tempLine2[126] = {};
    {
        DataFind reader(sPath.c_str(), "<megab", tempLine);
        checkFoundLine(tempLine);
        checkTagValue(reader, tempLine);
        if (reader.getTagValue(tempLine, tempLine2)) {
            reader.getDecimalValue(tempLine2);
        }
        reader.getDecimalValue(tempLine);
        checkDigits(reader, pData, nSize);
        // The raw bytes as a line of their own, up to the first NUL.
        std::string sLine(reinterpret_cast<const char*>(pData), std::min<size_t>(nSize, 120));
        checkTagValue(reader, sLine.c_str());
    }
    {
        char pSecond[80] = {};
        DataFind reader(sPath.c_str(), "<", ">", pSecond);
    }

    // The bytes as a key and a text of their own.
    std::string sText(reinterpret_cast<const char*>(pData), nSize);
    size_t nSplit = sText.find('\n');
    std::string sKey = sText.substr(0, nSplit);
    std::string sRest = nSplit == std::string::npos ? "" : sText.substr(nSplit + 1);
    DataFind bare(sPath.c_str(), "", tempLine);
    bare.strSearch(sKey.c_str(), sRest.c_str());

    close(nFile);
    return 0;
}
