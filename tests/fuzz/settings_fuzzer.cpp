// Fuzzes the settings reader: the input is a settings file, searched for the
// size key as the run does, then its tag value and its number are taken.
// A second search and a bare key search go over the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "DataFind.h"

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
        if (strlen(tempLine) > 79) {
            __builtin_trap();  // a piece holds at most 79 characters
        }
        if (reader.getTagValue(tempLine, tempLine2)) {
            reader.getDecimalValue(tempLine2);
        }
        reader.getDecimalValue(tempLine);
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
