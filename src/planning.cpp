#include "planning.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

#include "paths.h"

std::string usageText() {
    // The build gives the project's version.
    return "dravelin version " DRAVELIN_VERSION
           " \n"
           " used to fdisk /dev/qvsd and create /dev/qvsd1 a Dos partiton \n"
           "\t\tdravelin -o 6        \n";
}

int32_t levelFromCharacter(char cLevel) {
    if (cLevel >= '0' && cLevel <= '9') {
        return cLevel - '0';
    }
    if (cLevel >= 'A' && cLevel <= 'F') {
        return cLevel - 'A' + 10;
    }
    // Lower case goes on past 'f', to 32.
    if (cLevel >= 'a' && cLevel <= 'w') {
        return cLevel - 'a' + 10;
    }
    return 0;
}

bool isTypeOption(const char* pArg) {
    return pArg[0] != '\0' && pArg[1] == 'o';
}

// Any other character would give an empty entry or a refused table.
bool isAcceptedType(char cType) {
    return cType == '\0' || (cType >= '0' && cType <= '9') || (cType >= 'a' && cType <= 'f') ||
           (cType >= 'A' && cType <= 'F') || cType == 'L' || cType == 'S' || cType == 'X';
}

// Of "0c" or "83" only the first character would reach the table: another
// type than the one meant.
bool isTypeArgument(const char* pArg) {
    return isAcceptedType(pArg[0]) && (pArg[0] == '\0' || pArg[1] == '\0');
}

int64_t CylinderBoundry(int32_t nHeads, int32_t nSectorsPerTrack, int32_t nCylinders,
                        int32_t nPartitionMegaByteSize) {
    const int64_t lHeads = static_cast<int64_t>(nHeads) + 1;
    if (lHeads <= 0 || !isTrustedGeometry(nSectorsPerTrack, nCylinders)) {
        return FALLBACK_BLOCKS;
    }
    const int64_t lTempCylinder = nSectorsPerTrack * lHeads;
    int64_t lBlocks = static_cast<int64_t>(nPartitionMegaByteSize) * SECTORS_PER_MB;
    if (lBlocks % lTempCylinder != 0) {
        lBlocks = (lBlocks / lTempCylinder + 1) * lTempCylinder;
    }
    return lBlocks;
}

bool isTrustedGeometry(int32_t nSectorsPerTrack, int32_t nCylinders) {
    return nSectorsPerTrack >= MIN_TRUSTED_SECTORS && nCylinders >= MIN_TRUSTED_CYLINDERS;
}

// Whole cylinders are the unit of the rule: the largest whole number of
// them that has room, in whole megabytes, rounds up to no more than that.
int64_t largestSizeMB(int32_t nHeads, int32_t nSectorsPerTrack, int32_t nCylinders,
                      int64_t lDiskSectors) {
    if (!isTrustedGeometry(nSectorsPerTrack, nCylinders)) {
        return partitionFits(nSectorsPerTrack, static_cast<long>(FALLBACK_BLOCKS), lDiskSectors)
                   ? ANY_SIZE
                   : 0;
    }
    const int64_t lCylinder = (static_cast<int64_t>(nHeads) + 1) * nSectorsPerTrack;
    int64_t lRoom = INT32_MAX;
    if (lDiskSectors >= 0) {
        lRoom = std::min(lRoom, lDiskSectors - nSectorsPerTrack);
    }
    // A disk shorter than its first track leaves less room than one
    // cylinder of 16 sectors or more, which comes to 0 here.
    return lRoom / lCylinder * lCylinder / SECTORS_PER_MB;
}

// Drivers without a geometry of their own (NVMe, virtio, mmc) make one up
// and keep its cylinder count in 16 bits, which wraps on the usual disk
// sizes: a 64 GiB disk reports 0 cylinders.  The device's size tells the
// true count.
int32_t diskCylinders(const hd_geometry& hdparams, int64_t lDiskSectors) {
    const int64_t lTrackSectors = static_cast<int64_t>(hdparams.heads) * hdparams.sectors;
    if (lDiskSectors < 0 || lTrackSectors == 0) {
        return hdparams.cylinders;
    }
    return static_cast<int32_t>(std::min<int64_t>(lDiskSectors / lTrackSectors, INT32_MAX));
}

// A hand-edited size such as "2000 " or "2000MB" would be read as some
// other number entirely.
bool isWholeNumber(const char* pText) {
    if (*pText == '\0') {
        return false;
    }
    for (const char* p = pText; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

bool valueRunsToLineEnd(const char* tempLine) {
    const char* pTag = strchr(tempLine, '<');
    return pTag != nullptr && strchr(pTag + 1, '<') == nullptr;
}

std::string shownText(const char* pText) {
    std::string sShown;
    for (const char* p = pText; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char pEscape[8];
            snprintf(pEscape, sizeof pEscape, "\\x%02x", c);
            sShown += pEscape;
        } else {
            sShown += static_cast<char>(c);
        }
    }
    return sShown;
}

bool partitionFits(int32_t nStart, long lNumberOfBlocks, int64_t lDiskSectors) {
    return lDiskSectors < 0 || static_cast<int64_t>(nStart) + lNumberOfBlocks <= lDiskSectors;
}

int64_t plannedBlocks(const Disk& disk, int32_t nPartitionSizeMB) {
    return CylinderBoundry(disk.hdparams.heads, disk.nSectorsPerTrack,
                           diskCylinders(disk.hdparams, disk.lDiskSectors), nPartitionSizeMB);
}

int64_t largestSize(const Disk& disk) {
    return largestSizeMB(disk.hdparams.heads, disk.nSectorsPerTrack,
                         diskCylinders(disk.hdparams, disk.lDiskSectors), disk.lDiskSectors);
}

bool partitionFits(const Disk& disk, long lNumberOfBlocks) {
    return partitionFits(disk.nSectorsPerTrack, lNumberOfBlocks, disk.lDiskSectors);
}

std::string tableText(int32_t nSectorsPerTrack, long lNumberOfBlocks, char cOSID) {
    const std::string sDevice = DEVICE_FILE;
    return "# partition table of " + sDevice + "\n" + "unit: sectors\n\n" + sDevice +
           "1 : start=       " + std::to_string(nSectorsPerTrack) +
           ", size= " + std::to_string(lNumberOfBlocks) + ", Id= " + cOSID + ", bootable\n" +
           sDevice + "2 : start=        0, size=       0, Id= 0\n" + sDevice +
           "3 : start=        0, size=       0, Id= 0\n" + sDevice +
           "4 : start=        0, size=       0, Id= 0\n\n";
}

std::string applyCommand(int32_t nSectorsPerTrack) {
    return "sfdisk --force -S " + std::to_string(nSectorsPerTrack) + " " + DEVICE_FILE + " < " +
           TABLE_FILE + "\n\n";
}

// A path as a regular expression matches it: its dots taken literally.
std::string literally(const char* pPath) {
    std::string sPattern;
    for (const char* p = pPath; *p != '\0'; ++p) {
        if (*p == '.') {
            sPattern += '\\';
        }
        sPattern += *p;
    }
    return sPattern;
}

bool parseTable(const std::string& sTable, TableEntry (&entries)[TABLE_ENTRIES]) {
    static const std::regex entryLine(
        "^" + literally(DEVICE_FILE) +
        "([1-4]) : start= *([0-9]{1,18}), size= *([0-9]{1,18}), Id= ([0-9a-fA-FLSXE])"
        "(, bootable)?$");
    std::istringstream lines(sTable);
    int nNext = 1;
    for (std::string sLine; std::getline(lines, sLine);) {
        std::smatch match;
        if (!std::regex_match(sLine, match, entryLine)) {
            continue;
        }
        if (std::stoi(match[1]) != nNext) {
            break;
        }
        TableEntry& entry = entries[nNext - 1];
        entry.lStart = std::stoll(match[2]);
        entry.lSize = std::stoll(match[3]);
        entry.cType = match[4].str()[0];
        entry.bBootable = match[5].matched;
        ++nNext;
    }
    return nNext == TABLE_ENTRIES + 1;
}

long long parseScriptSectors(const std::string& sScript) {
    static const std::regex commandLine("^sfdisk --force -S ([0-9]{1,9}) " +
                                        literally(DEVICE_FILE) + " < " + literally(TABLE_FILE) +
                                        "$");
    std::istringstream lines(sScript);
    for (std::string sLine; std::getline(lines, sLine);) {
        std::smatch match;
        if (std::regex_match(sLine, match, commandLine)) {
            return std::stoll(match[1]);
        }
    }
    return -1;
}

std::string scriptText(int32_t nSectorsPerTrack) {
    return "#!/bin/bash \n\n" + applyCommand(nSectorsPerTrack);
}

bool isPatchedSectorCount(int32_t nSectorsPerTrack) {
    return nSectorsPerTrack >= MIN_PATCH_SECTORS && nSectorsPerTrack <= MAX_PATCH_SECTORS;
}
