// DataFind: finds the first line of a text file that holds a key and takes
// a numeric value out of a line of the form <tag>value</tag>.
//
// The file is read in pieces of at most 79 characters, so a key is found only
// when it lies wholly inside one piece.  All messages go to standard error.
#ifndef DRAVELIN_DATAFIND_H
#define DRAVELIN_DATAFIND_H

#include <cstdint>
#include <cstdio>

class DataFind {
public:
    // Opens the default settings file; no search.
    DataFind();
    // Opens pFileString and copies the first line holding pDataString into
    // pOutputString (80 characters at least).  The output is left untouched
    // when the file cannot be opened.
    DataFind(const char* pFileString, const char* pDataString, char* pOutputString);
    // As above, then searches on for pDataStr2; the second result replaces the first.
    DataFind(const char* pFileString, const char* pDataString, const char* pDataStr2,
             char* pOutputString);
    // As the three-argument constructor, with pFileString's last name
    // opened in the directory open as nDirectory (-1: a directory that is
    // missing), a link there not followed; the messages name pFileString.
    DataFind(int nDirectory, const char* pFileString, const char* pDataString, char* pOutputString);
    DataFind(const DataFind&) = delete;
    DataFind& operator=(const DataFind&) = delete;
    virtual ~DataFind();

    // Opens a regular file, or a symlink to one, for reading; a file of any
    // other kind counts as not found.
    bool loadFile(const char* pFileString2);
    // Opens pName in nDirectory, a link not followed, as loadFile opens a
    // path; the messages name pFileString2.
    bool loadFileAt(int nDirectory, const char* pName, const char* pFileString2);
    // pOutputString must hold 80 characters.
    void searchFile(const char* pDataString, char* pOutputString);
    // 1 when pString1 occurs in pString2 with at least one character after it.
    int strSearch(const char* pString1, const char* pString2);
    // pString2 must hold as many characters as pString1, its terminator included.
    bool getTagValue(const char* pString1, char* pString2);
    // Clamps at the limits of a 32-bit signed integer.
    int32_t getDecimalValue(const char* pString1);

    // Whether a read of the file failed: a file that could not be read
    // would otherwise look like one without the key.
    bool readFailed() const { return bReadFailed; }
    // Whether the last line handed back ends where the line read stopped,
    // before the line's own end: its text runs on in the next piece.
    bool lineWasCut() const { return bLineCut; }

private:
    void closeFile();
    bool reportReadError();

    bool bFileLoaded = false;
    FILE* fpFile = nullptr;
    bool bReadFailed = false;
    bool bLineCut = false;
};

#endif
