#include "bios_geometry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "files/all_io.h"
#include "paths.h"

namespace {

// The table's upper edges in 512-byte sectors: 504, 1008, 2016 and 4032 MiB.
struct HeadsStep {
    int64_t lUpTo;
    // cppcheck does not follow the read through find_if's iterator.
    // cppcheck-suppress unusedStructMember
    int32_t nHeads;
};
constexpr HeadsStep kHeadsSteps[] = {{1032192, 16}, {2064384, 32}, {4128768, 64}, {8257536, 128}};
constexpr int32_t kMostHeads = 255;
// Each window runs from a step's edge to 31.5 MiB above it.
constexpr int64_t kWindowSectors = 64512;

// The byte offset of the disk signature in sector 0.
constexpr off_t kSignatureOffset = 440;
// legacy_sectors_per_track is the six bits of INT 13h AH=08.
constexpr int32_t kMostSectorsPerTrack = 63;
// An attribute of the EDD directory is a line of a few dozen bytes.
constexpr size_t kAttributeMax = 256;

bool parseDecimal(const char* pBegin, const char* pEnd, uint64_t& lValue) {
    if (pBegin == pEnd) {
        return false;
    }
    uint64_t lResult = 0;
    for (const char* p = pBegin; p != pEnd; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const auto nDigit = static_cast<uint64_t>(*p - '0');
        if (lResult > (UINT64_MAX - nDigit) / 10) {
            return false;
        }
        lResult = lResult * 10 + nDigit;
    }
    lValue = lResult;
    return true;
}

// The number after sKey, up to the text's closing line end.
bool parseNumberAfter(const std::string& sText, const char* pKey, size_t nFrom, uint32_t& nValue) {
    const size_t nAt = sText.find(pKey, nFrom);
    if (nAt == std::string::npos || sText.empty() || sText.back() != '\n') {
        return false;
    }
    const char* pBegin = sText.data() + nAt + strlen(pKey);
    uint64_t lValue = 0;
    if (!parseDecimal(pBegin, sText.data() + sText.size() - 1, lValue) || lValue > UINT32_MAX) {
        return false;
    }
    nValue = static_cast<uint32_t>(lValue);
    return true;
}

bool readAttribute(const std::string& sPath, std::string& sText) {
    const int nFile = openRegularFile(AT_FDCWD, sPath.c_str(), O_RDONLY);
    if (nFile == -1) {
        return false;
    }
    char text[kAttributeMax + 1];
    const ssize_t nRead = readAll(nFile, text, sizeof text);
    if (!closeAfter(nFile, nRead >= 0) || static_cast<size_t>(nRead) > kAttributeMax) {
        return false;
    }
    sText.assign(text, static_cast<size_t>(nRead));
    return true;
}

bool readNumber(const std::string& sPath, uint64_t& lValue) {
    std::string sText;
    return readAttribute(sPath, sText) && parseEddNumber(sText, lValue);
}

// The link resolved to the path it leads to; empty where it leads nowhere.
std::string resolvedPath(const std::string& sPath) {
    char* pResolved = realpath(sPath.c_str(), nullptr);
    if (pResolved == nullptr) {
        return {};
    }
    std::string sResolved(pResolved);
    free(pResolved);
    return sResolved;
}

EddEntry readEddEntry(const std::string& sDirectory, const std::string& sName) {
    EddEntry entry;
    entry.sName = sName;
    const std::string sEntry = joinPath(sDirectory, sName);
    entry.bSectors = readNumber(joinPath(sEntry, "sectors"), entry.lSectors);
    uint64_t lMaxHead = 0;
    uint64_t lSectorsPerTrack = 0;
    // The kernel leaves out a legacy count of 0: no geometry then.
    if (readNumber(joinPath(sEntry, "legacy_max_head"), lMaxHead) &&
        readNumber(joinPath(sEntry, "legacy_sectors_per_track"), lSectorsPerTrack) &&
        lMaxHead < INT32_MAX && lSectorsPerTrack <= INT32_MAX) {
        entry.nHeads = static_cast<int32_t>(lMaxHead) + 1;
        entry.nSectorsPerTrack = static_cast<int32_t>(lSectorsPerTrack);
    }
    struct stat st;
    if (lstat((joinPath(sEntry, "pci_dev")).c_str(), &st) == 0) {
        entry.sPciDevice = resolvedPath(joinPath(sEntry, "pci_dev"));
        // A link that leads nowhere still names a device, which no disk is under.
        if (entry.sPciDevice.empty()) {
            entry.sPciDevice = joinPath(sEntry, "pci_dev");
        }
    }
    std::string sText;
    if (readAttribute(joinPath(sEntry, "interface"), sText) &&
        parseEddInterface(sText, entry.bAta, entry.nAtaDevice) &&
        readAttribute(joinPath(sEntry, "host_bus"), sText)) {
        parseEddHostBus(sText, entry.bChannel, entry.nChannel);
    }
    if (readAttribute(joinPath(sEntry, "mbr_signature"), sText)) {
        entry.bSignature = parseEddSignature(sText, entry.nSignature);
    }
    return entry;
}

// "targetH:C:D", the SCSI target of a libata device: its channel C and id D.
bool parseTarget(const std::string& sName, uint64_t& lChannel, uint64_t& lTarget) {
    const size_t nFirst = sName.find(':');
    const size_t nSecond = nFirst == std::string::npos ? nFirst : sName.find(':', nFirst + 1);
    uint64_t lHost = 0;
    return sName.rfind("target", 0) == 0 && nSecond != std::string::npos &&
           parseDecimal(sName.data() + 6, sName.data() + nFirst, lHost) &&
           parseDecimal(sName.data() + nFirst + 1, sName.data() + nSecond, lChannel) &&
           parseDecimal(sName.data() + nSecond + 1, sName.data() + sName.size(), lTarget);
}

// The ATA port and device of a libata disk, from its device path:
// .../ataN/hostH/targetH:0:D/H:0:D:0, with port_no in .../ataN/ata_port/ataN.
void readAtaPort(DiskIdentity& disk) {
    const std::string& sDevice = disk.sDevice;
    size_t nAt = 0;
    while ((nAt = sDevice.find("/ata", nAt)) != std::string::npos) {
        const size_t nEnd = sDevice.find('/', nAt + 1);
        const std::string sPort = sDevice.substr(nAt + 1, nEnd - nAt - 1);
        uint64_t lNumber = 0;
        if (nEnd != std::string::npos &&
            parseDecimal(sPort.data() + 3, sPort.data() + sPort.size(), lNumber)) {
            uint64_t lPortNo = 0;
            const std::string sPortNo = sDevice.substr(0, nEnd) + "/ata_port/" + sPort + "/port_no";
            const size_t nTargetAt = sDevice.find("/target", nEnd);
            const size_t nTargetEnd =
                nTargetAt == std::string::npos ? nTargetAt : sDevice.find('/', nTargetAt + 1);
            uint64_t lChannel = 0;
            uint64_t lTarget = 0;
            // A link of a port multiplier has a channel other than 0.
            if (readNumber(sPortNo, lPortNo) && lPortNo <= UINT32_MAX &&
                nTargetEnd != std::string::npos &&
                parseTarget(sDevice.substr(nTargetAt + 1, nTargetEnd - nTargetAt - 1), lChannel,
                            lTarget) &&
                lChannel == 0 && lTarget <= UINT32_MAX) {
                disk.bAtaPort = true;
                disk.nPortNo = static_cast<uint32_t>(lPortNo);
                disk.nAtaDevice = static_cast<uint32_t>(lTarget);
            }
            return;
        }
        nAt += 4;
    }
}

}  // namespace

bool eddEntryMatches(const EddEntry& entry, const DiskIdentity& disk) {
    if (disk.sDevice.empty() || !entry.bSectors || entry.lSectors != disk.lSectors) {
        return false;
    }
    if (entry.nHeads < 1 || entry.nHeads > kMostHeads || entry.nSectorsPerTrack < 1 ||
        entry.nSectorsPerTrack > kMostSectorsPerTrack) {
        return false;
    }
    if (!entry.sPciDevice.empty() && disk.sDevice.rfind(entry.sPciDevice + "/", 0) != 0) {
        return false;
    }
    if (entry.bAta &&
        (!disk.bAtaPort || disk.nAtaDevice != entry.nAtaDevice ||
         (entry.bChannel && static_cast<uint64_t>(entry.nChannel) + 1 != disk.nPortNo))) {
        return false;
    }
    return !entry.bSignature || (disk.bSignature && disk.nSignature == entry.nSignature);
}

EddChoice chooseEddEntry(const std::vector<EddEntry>& entries, const DiskIdentity& disk) {
    EddChoice choice;
    std::vector<const EddEntry*> matched;
    for (const EddEntry& entry : entries) {
        if (eddEntryMatches(entry, disk)) {
            matched.push_back(&entry);
        }
    }
    std::sort(matched.begin(), matched.end(),
              [](const EddEntry* a, const EddEntry* b) { return a->sName < b->sName; });
    for (const EddEntry* pEntry : matched) {
        choice.matches.push_back(pEntry->sName);
    }
    if (matched.empty()) {
        return choice;
    }
    // Two BIOS disks of one size, on controllers that tell nothing else
    // (AHCI, NVMe), cannot be told apart; they can still agree.
    const EddEntry& first = *matched[0];
    if (!std::all_of(matched.begin(), matched.end(), [&](const EddEntry* pEntry) {
            return pEntry->nHeads == first.nHeads &&
                   pEntry->nSectorsPerTrack == first.nSectorsPerTrack;
        })) {
        return choice;
    }
    choice.bKnown = true;
    choice.nHeads = matched[0]->nHeads;
    choice.nSectorsPerTrack = matched[0]->nSectorsPerTrack;
    choice.sName = matched[0]->sName;
    return choice;
}

int32_t sizeRuleHeads(int64_t lDiskSectors) {
    const auto* pStep =
        std::find_if(std::begin(kHeadsSteps), std::end(kHeadsSteps),
                     [&](const HeadsStep& step) { return lDiskSectors <= step.lUpTo; });
    return pStep == std::end(kHeadsSteps) ? kMostHeads : pStep->nHeads;
}

bool isDifferingSize(int64_t lDiskSectors) {
    return std::any_of(std::begin(kHeadsSteps), std::end(kHeadsSteps), [&](const HeadsStep& step) {
        return lDiskSectors > step.lUpTo && lDiskSectors <= step.lUpTo + kWindowSectors;
    });
}

bool parseEddNumber(const std::string& sText, uint64_t& lValue) {
    if (sText.empty() || sText.back() != '\n') {
        return false;
    }
    return parseDecimal(sText.data(), sText.data() + sText.size() - 1, lValue);
}

// "ATA     \tdevice: 1\n": eight characters of interface type, then its path.
bool parseEddInterface(const std::string& sText, bool& bAta, uint32_t& nDevice) {
    bAta = false;
    if (sText.rfind("ATAPI", 0) == 0 || sText.rfind("ATA", 0) != 0) {
        return true;  // another interface says nothing about ATA ports
    }
    if (!parseNumberAfter(sText, "\tdevice: ", 3, nDevice)) {
        return false;
    }
    bAta = true;
    return true;
}

// "PCI \t00:01.1  channel: 0\n".
bool parseEddHostBus(const std::string& sText, bool& bChannel, uint32_t& nChannel) {
    bChannel = false;
    if (sText.rfind("PCI", 0) != 0 && sText.rfind("XPRS", 0) != 0) {
        return true;
    }
    if (!parseNumberAfter(sText, "  channel: ", 4, nChannel)) {
        return false;
    }
    bChannel = true;
    return true;
}

// "0x%08x\n".
bool parseEddSignature(const std::string& sText, uint32_t& nSignature) {
    if (sText.size() != 11 || sText.rfind("0x", 0) != 0 || sText.back() != '\n') {
        return false;
    }
    uint32_t nValue = 0;
    for (size_t i = 2; i < 10; ++i) {
        const char c = sText[i];
        uint32_t nDigit = 0;
        if (c >= '0' && c <= '9') {
            nDigit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            nDigit = static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return false;
        }
        nValue = nValue << 4 | nDigit;
    }
    nSignature = nValue;
    return true;
}

std::vector<EddEntry> readEddEntries(const std::string& sEddDirectory) {
    std::vector<EddEntry> entries;
    DIR* pDirectory = opendir(sEddDirectory.c_str());
    if (pDirectory == nullptr) {
        return entries;  // no edd module, or a UEFI boot: the size decides
    }
    std::vector<std::string> names;
    for (const dirent* pEntry = readdir(pDirectory); pEntry != nullptr;
         pEntry = readdir(pDirectory)) {
        if (strncmp(pEntry->d_name, "int13_dev", 9) == 0) {
            names.emplace_back(pEntry->d_name);
        }
    }
    closedir(pDirectory);
    std::sort(names.begin(), names.end());
    std::transform(names.begin(), names.end(), std::back_inserter(entries),
                   [&](const std::string& sName) { return readEddEntry(sEddDirectory, sName); });
    return entries;
}

DiskIdentity readDiskIdentity(int nDevice, uint64_t lDiskSectors,
                              const std::string& sBlockDirectory) {
    DiskIdentity disk;
    disk.lSectors = lDiskSectors;
    struct stat st;
    if (fstat(nDevice, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return disk;
    }
    // A virtual disk (loop, nbd, zram, dm) has no device link.
    disk.sDevice =
        resolvedPath(joinPath(joinPath(sBlockDirectory, sysfsBlockName(st.st_rdev)), "device"));
    if (!disk.sDevice.empty()) {
        readAtaPort(disk);
    }
    return disk;
}

bool readDiskSignature(int nDevice, uint32_t& nSignature) {
    unsigned char bytes[4] = {};
    const ssize_t nRead =
        retryOnInterrupt([&] { return pread(nDevice, bytes, sizeof bytes, kSignatureOffset); });
    if (nRead != static_cast<ssize_t>(sizeof bytes)) {
        if (nRead >= 0) {
            errno = EIO;  // a disk shorter than its first sector
        }
        return false;
    }
    nSignature = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return true;
}

BiosGeometry findBiosGeometry(int nDevice, uint64_t lDiskSectors, const std::string& sEddDirectory,
                              const std::string& sBlockDirectory, std::string& sSignatureFailure) {
    const std::vector<EddEntry> entries = readEddEntries(sEddDirectory);
    DiskIdentity disk;
    disk.lSectors = lDiskSectors;
    if (!entries.empty()) {
        disk = readDiskIdentity(nDevice, lDiskSectors, sBlockDirectory);
    }
    // The disk is read only where an entry of its size names a signature.
    const bool bAsksSignature =
        !disk.sDevice.empty() && std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return e.bSignature && e.bSectors && e.lSectors == lDiskSectors;
        });
    if (bAsksSignature) {
        disk.bSignature = readDiskSignature(nDevice, disk.nSignature);
        if (!disk.bSignature) {
            sSignatureFailure = strerror(errno);
        }
    }
    BiosGeometry geometry;
    const EddChoice choice = chooseEddEntry(entries, disk);
    if (choice.bKnown) {
        geometry.nHeads = choice.nHeads;
        geometry.nSectorsPerTrack = choice.nSectorsPerTrack;
        geometry.sEddName = choice.sName;
        geometry.sSource = "edd:" + choice.sName;
        return geometry;
    }
    const auto lSigned = static_cast<int64_t>(std::min<uint64_t>(lDiskSectors, INT64_MAX));
    geometry.nHeads = sizeRuleHeads(lSigned);
    geometry.nSectorsPerTrack = SIZE_RULE_SECTORS;
    geometry.sSource = "size";
    geometry.bDiffering = isDifferingSize(lSigned);
    return geometry;
}
