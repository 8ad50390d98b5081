// Small fixtures for the black-box runs: settings files, boot sectors built
// from their fields, and the table and script texts that dravelin writes
// around the lines that the tests give literally.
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

// The table as dravelin writes it, with sPartition as the line of
// partition 1, as "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable".
inline std::string tableText(const std::string& sPartition) {
    return "# partition table of /dev/qvsd\nunit: sectors\n\n" + sPartition +
           "\n"
           "/dev/qvsd2 : start=        0, size=       0, Id= 0\n"
           "/dev/qvsd3 : start=        0, size=       0, Id= 0\n"
           "/dev/qvsd4 : start=        0, size=       0, Id= 0\n\n";
}

// The script's command as it stands in the script and at level 3, with
// sCommand as its line, as "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk".
inline std::string commandText(const std::string& sCommand) {
    return sCommand + "\n\n";
}

// The script as dravelin writes it, with sCommand as its command line.
inline std::string scriptText(const std::string& sCommand) {
    return "#!/bin/bash \n\n" + commandText(sCommand);
}

// The bytes as xxd shows them, sixteen a line with their offset and text,
// so that a failing comparison shows where the bytes differ and an expected
// image can be kept as a file that xxd -r turns back into bytes.
inline std::string hexDump(const std::string& sBytes) {
    std::string sDump;
    char pCell[24];
    for (size_t nRow = 0; nRow < sBytes.size(); nRow += 16) {
        snprintf(pCell, sizeof pCell, "%08zx:", nRow);
        sDump += pCell;
        std::string sText;
        for (size_t i = nRow; i < nRow + 16; ++i) {
            if ((i - nRow) % 2 == 0) {
                sDump += ' ';
            }
            if (i >= sBytes.size()) {
                sDump += "  ";
                continue;
            }
            auto c = static_cast<unsigned char>(sBytes[i]);
            snprintf(pCell, sizeof pCell, "%02x", c);
            sDump += pCell;
            sText += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        sDump += "  " + sText + "\n";
    }
    return sDump;
}

// The bytes of a dump as hexDump (and xxd) writes it.
inline std::string fromHexDump(const std::string& sDump) {
    std::string sBytes;
    size_t nLine = 0;
    while (nLine < sDump.size()) {
        size_t nEnd = sDump.find('\n', nLine);
        if (nEnd == std::string::npos) {
            nEnd = sDump.size();
        }
        // After "00000000: " come eight groups of four hex digits.
        const std::string sLine = sDump.substr(nLine, nEnd - nLine);
        const std::string sHex = sLine.size() > 10 ? sLine.substr(10, 39) : std::string();
        std::string sDigits;
        for (char c : sHex) {
            if (c != ' ') {
                sDigits += c;
            }
        }
        for (size_t i = 0; i + 1 < sDigits.size(); i += 2) {
            sBytes += static_cast<char>(std::stoi(sDigits.substr(i, 2), nullptr, 16));
        }
        nLine = nEnd + 1;
    }
    return sBytes;
}

}  // namespace fixtures

#endif
