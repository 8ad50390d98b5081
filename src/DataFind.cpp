#include "DataFind.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "files/all_io.h"
#include "paths.h"

namespace {

// searchFile's own LINE_LENGTH, by the system's name: the capacity of its
// line read, so that a piece is at most LINE_LENGTH - 1 characters, and
// the buffer the piece lands in holds LINE_LENGTH + 2.
const int LINE_LENGTH = 80;
const int PIECE_READ_CAPACITY = LINE_LENGTH;
const int PIECE_BUFFER_CAPACITY = LINE_LENGTH + 2;

// Marks "nothing found" the way callers test for it.
void clearOutput(char* pOutputString) {
    memset(pOutputString, 0, 6);
}

}  // namespace

DataFind::DataFind() {
    bFileLoaded = loadFile(SETTINGS_FILE);
}

DataFind::DataFind(const char* pFileString, const char* pDataString, char* pOutputString) {
    bFileLoaded = loadFile(pFileString);
    if (bFileLoaded) {
        searchFile(pDataString, pOutputString);
    } else {
        std::cerr << pFileString << " was not found. " << std::endl;
    }
}

DataFind::DataFind(const char* pFileString, const char* pDataString, const char* pDataStr2,
                   char* pOutputString) {
    bFileLoaded = loadFile(pFileString);
    if (bFileLoaded) {
        searchFile(pDataString, pOutputString);
        searchFile(pDataStr2, pOutputString);
    } else {
        std::cerr << pFileString << " was not found. " << std::endl;
    }
}

DataFind::DataFind(int nDirectory, const char* pFileString, const char* pDataString,
                   char* pOutputString) {
    const char* pSlash = strrchr(pFileString, '/');
    bFileLoaded = loadFileAt(nDirectory, pSlash != nullptr ? pSlash + 1 : pFileString, pFileString);
    if (bFileLoaded) {
        searchFile(pDataString, pOutputString);
    } else {
        std::cerr << pFileString << " was not found. " << std::endl;
    }
}

DataFind::~DataFind() {
    closeFile();
}

bool DataFind::loadFile(const char* pFileString2) {
    return loadFileAt(AT_FDCWD, pFileString2, pFileString2);
}

bool DataFind::loadFileAt(int nDirectory, const char* pName, const char* pFileString2) {
    if (fpFile != nullptr) {
        std::cerr << "loadFile: Error " << pFileString2 << " is already open" << std::endl;
        return false;
    }
    // Only a regular file is read: a FIFO would block the run, and a device
    // such as /dev/zero would be read forever.  Within a directory the name
    // is the file itself: a link there could lead to any other directory.
    int nFile = -1;
    if (nDirectory == AT_FDCWD) {
        nFile = openRegularFile(AT_FDCWD, pName, O_RDONLY);
    } else if (nDirectory != -1) {
        nFile = openRegularFile(nDirectory, pName, O_RDONLY | O_NOFOLLOW);
    }
    if (nFile != -1 && (fpFile = fdopen(nFile, "r")) == nullptr) {
        close(nFile);
    }
    if (fpFile == nullptr) {
        std::cerr << "loadFile: Error " << pFileString2 << " file was not found" << std::endl;
        return false;
    }
    return true;
}

void DataFind::searchFile(const char* pDataString, char* pOutputString) {
    char pLine[PIECE_BUFFER_CAPACITY];

    std::cout.flush();
    memset(pLine, 0, sizeof pLine);
    if (fpFile == nullptr) {
        std::cerr << "searchFile: Error The file is not open." << std::endl;
        std::cout.flush();
        clearOutput(pOutputString);
        return;
    }
    bLineCut = false;
    while (fgets(pLine, PIECE_READ_CAPACITY, fpFile) != nullptr) {
        if (strSearch(pDataString, pLine) == 1) {
            size_t nLength = strcspn(pLine, "\n\r");
            memcpy(pOutputString, pLine, nLength);
            pOutputString[nLength] = '\0';
            // The buffer is cleared before each read, so a line feed
            // anywhere in it was read: a NUL before it does not end the
            // piece.
            if (pLine[nLength] == '\0' && memchr(pLine, '\n', sizeof pLine) == nullptr) {
                // A piece without a line end: the line goes on unless the
                // file ends here or the next character ends it.
                int nNext = getc(fpFile);
                bLineCut = nNext != EOF && nNext != '\n' && nNext != '\r';
                if (nNext != EOF) {
                    ungetc(nNext, fpFile);
                } else if (reportReadError()) {
                    bLineCut = true;
                }
            }
            return;
        }
        memset(pLine, 0, sizeof pLine);
    }
    reportReadError();
    clearOutput(pOutputString);
    std::cout.flush();
    std::cerr.flush();
}

// Says so when the last read of the file failed.
bool DataFind::reportReadError() {
    if (!ferror(fpFile)) {
        return false;
    }
    const int nError = errno;
    std::cerr << "searchFile: Error The file could not be read: " << strerror(nError) << std::endl;
    bReadFailed = true;
    return true;
}

int DataFind::strSearch(const char* pString1, const char* pString2) {
    size_t nKey = strlen(pString1);
    size_t nText = strlen(pString2);
    int nFound = 0;

    // The key must be followed by at least one character of the text.
    if (nKey > 0 && nText > nKey) {
        for (size_t nStart = 0; nStart + nKey < nText; ++nStart) {
            if (memcmp(pString2 + nStart, pString1, nKey) == 0) {
                nFound = 1;
                break;
            }
        }
    }
    std::cout.flush();
    return nFound;
}

bool DataFind::getTagValue(const char* pString1, char* pString2) {
    const char* pTag = strchr(pString1, '<');

    pString2[0] = '\0';
    if (pTag == nullptr) {
        return false;
    }
    for (const char* p = pTag + 1; *p != '\0' && *p != ' ' && *p != '<'; ++p) {
        // Compared as signed 8-bit values: bytes from 0x80 up never start a value.
        auto c = static_cast<signed char>(*p);
        if (c >= '*' && c <= '9') {
            size_t nLength = strcspn(p, "<");
            memcpy(pString2, p, nLength);
            pString2[nLength] = '\0';
            return true;
        }
    }
    return false;
}

int32_t DataFind::getDecimalValue(const char* pString1) {
    int64_t lTotal = 0;

    for (const char* p = pString1; *p != '\0'; ++p) {
        if (lTotal > 0) {
            lTotal *= 10;
        }
        lTotal += static_cast<signed char>(*p) - 48;
        // Once past a limit a positive total only grows, so clamping each
        // step gives the limit itself.
        if (lTotal > INT32_MAX) {
            lTotal = INT32_MAX;
        } else if (lTotal < INT32_MIN) {
            lTotal = INT32_MIN;
        }
    }
    return static_cast<int32_t>(lTotal);
}

void DataFind::closeFile() {
    if (fpFile == nullptr) {
        std::cerr << "closeFile: Error The file was already closed." << std::endl;
        return;
    }
    if (fclose(fpFile) != 0) {
        std::cerr << "closeFile: Error The file could not be closed: " << strerror(errno)
                  << std::endl;
    }
    fpFile = nullptr;
}
