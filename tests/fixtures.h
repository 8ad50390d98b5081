// Small fixtures for the black-box runs: settings files, boot sectors built
// from their fields, and the table and script texts that dravelin writes.
#ifndef DRAVELIN_FIXTURES_H
#define DRAVELIN_FIXTURES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fixtures {

inline std::string settingsFor(const std::string& sValue) {
    return "<?xml version=\"1.0\"?>\n<bootpartition>\n  <megabytesize>" + sValue +
           "</megabytesize>\n</bootpartition>\n";
}

inline void putLittleEndian(std::string& sImage, size_t nOffset, uint32_t nValue, size_t nBytes) {
    for (size_t i = 0; i < nBytes && nOffset + i < sImage.size(); ++i) {
        sImage[nOffset + i] = static_cast<char>((nValue >> (8 * i)) & 0xff);
    }
}

// A FAT16 boot sector of nSize bytes: the BIOS Parameter Block with the
// given geometry fields, every other byte a pattern, so that a stray write
// shows.
inline std::string bootSector(uint32_t nSectors = 0, uint32_t nHeads = 0, uint32_t nHidden = 0,
                              size_t nSize = 512) {
    std::string sImage(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) {
        sImage[i] = static_cast<char>((i * 7 + 3) & 0xff);
    }
    const std::string sStart = std::string("\xeb\x3c\x90", 3) + "MSDOS5.0";
    sImage.replace(0, std::min(sStart.size(), nSize), sStart, 0, std::min(sStart.size(), nSize));
    putLittleEndian(sImage, 11, 512, 2);  // bytes per sector
    putLittleEndian(sImage, 24, nSectors, 2);
    putLittleEndian(sImage, 26, nHeads, 2);
    putLittleEndian(sImage, 28, nHidden, 4);
    if (nSize >= 512) {
        sImage[510] = '\x55';
        sImage[511] = '\xaa';
    }
    return sImage;
}

// The image as the patch should leave it: three whole fields, within its length.
inline std::string patched(std::string sImage, uint32_t nSectors, uint32_t nHeads) {
    putLittleEndian(sImage, 24, nSectors, 2);
    putLittleEndian(sImage, 26, nHeads, 2);
    putLittleEndian(sImage, 28, nSectors, 4);
    return sImage;
}

inline std::string tableText(long nStart, long nSize, char cType) {
    char pLine[128];
    snprintf(pLine, sizeof pLine, "/dev/qvsd1 : start=       %ld, size= %ld, Id= %c, bootable\n",
             nStart, nSize, cType);
    return std::string("# partition table of /dev/qvsd\nunit: sectors\n\n") + pLine +
           "/dev/qvsd2 : start=        0, size=       0, Id= 0\n"
           "/dev/qvsd3 : start=        0, size=       0, Id= 0\n"
           "/dev/qvsd4 : start=        0, size=       0, Id= 0\n\n";
}

inline std::string commandText(long nSectors) {
    return "sfdisk --force -S " + std::to_string(nSectors) +
           " /dev/qvsd < /root/tovrel/dosboot.sfdisk\n\n";
}

inline std::string scriptText(long nSectors) {
    return "#!/bin/bash \n\n" + commandText(nSectors);
}

// Sixteen bytes a line, so that a failing comparison shows where the bytes differ.
inline std::string hexDump(const std::string& sBytes) {
    std::string sDump;
    char pCell[24];
    for (size_t i = 0; i < sBytes.size(); ++i) {
        if (i % 16 == 0) {
            snprintf(pCell, sizeof pCell, "%04zx:", i);
            sDump += pCell;
        }
        snprintf(pCell, sizeof pCell, " %02x", static_cast<unsigned char>(sBytes[i]));
        sDump += pCell;
        if (i % 16 == 15 || i + 1 == sBytes.size()) {
            sDump += '\n';
        }
    }
    return sDump;
}

}  // namespace fixtures

#endif
