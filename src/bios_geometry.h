// bios_geometry: the geometry that the BIOS boots the disk with, which the
// whole plan is made in.  Today's drivers make up a geometry of their own
// (libata 255/63, virtio-blk 16/63, NVMe 64/32), so the kernel's answer is
// not the BIOS's.  Two sources, in order:
//
//   1. the kernel's EDD entry for the disk, /sys/firmware/edd/int13_dev8X/
//      (module edd, on a BIOS-booted system): what INT 13h AH=08 said at
//      boot, legacy_max_head + 1 heads and legacy_sectors_per_track;
//   2. the disk's size, by the BIOS vendors' LBA-assist translation: 63
//      sectors per track, heads by capacity (sizeRuleHeads).
//
// An entry matches the disk when all that it tells agrees with it:
//
//   sectors                    the disk's size in 512-byte sectors (always)
//   pci_dev                    a link to a PCI device above the disk's own
//   interface, host_bus        "ATA     \tdevice: D", "PCI \t00:01.1  channel: C":
//                              the disk is device D on ATA port C + 1
//   mbr_signature              "0x%08x" of bytes 440 to 443 of the disk,
//                              little-endian
//
// Only a disk with a hardware device in sysfs (/sys/dev/block/MAJ:MIN/device)
// can match: loop, nbd, zram and device-mapper disks have none.
#ifndef DRAVELIN_BIOS_GEOMETRY_H
#define DRAVELIN_BIOS_GEOMETRY_H

#include <cstdint>
#include <string>
#include <vector>

// Where the kernel keeps what the run reads; the tests give trees of their
// own.
inline constexpr const char* EDD_DIRECTORY = "/sys/firmware/edd";

// The size rule's sectors per track.
inline constexpr int32_t SIZE_RULE_SECTORS = 63;

// One entry of the EDD directory, as far as it could be read.
struct EddEntry {
    std::string sName;  // "int13_dev80"
    bool bSectors = false;
    uint64_t lSectors = 0;
    // legacy_max_head + 1 and legacy_sectors_per_track; 0 where not told.
    int32_t nHeads = 0;
    int32_t nSectorsPerTrack = 0;
    // The PCI device that pci_dev leads to, resolved; empty where none.
    std::string sPciDevice{};
    // interface "ATA" with its device, and the channel of host_bus.
    bool bAta = false;
    uint32_t nAtaDevice = 0;
    bool bChannel = false;
    uint32_t nChannel = 0;
    bool bSignature = false;
    uint32_t nSignature = 0;
};

// What the disk tells of itself, to match entries against.
struct DiskIdentity {
    uint64_t lSectors = 0;
    // The hardware device under /sys/devices, resolved; empty where none.
    std::string sDevice{};
    // The ATA port's port_no and the device on it, where the disk is on one.
    bool bAtaPort = false;
    uint32_t nPortNo = 0;
    uint32_t nAtaDevice = 0;
    // Bytes 440 to 443 of the disk, little-endian, where they were read.
    bool bSignature = false;
    uint32_t nSignature = 0;
};

// Whether everything the entry tells agrees with the disk, and it tells a
// geometry that a boot sector can hold (1 to 255 heads, 1 to 63 sectors).
bool eddEntryMatches(const EddEntry& entry, const DiskIdentity& disk);

// The entries that match, by name; a BIOS geometry when they all give the
// same one.
struct EddChoice {
    std::vector<std::string> matches;
    bool bKnown = false;  // one geometry: the matches agree
    int32_t nHeads = 0;
    int32_t nSectorsPerTrack = 0;
    std::string sName{};  // the first match, by name
};
EddChoice chooseEddEntry(const std::vector<EddEntry>& entries, const DiskIdentity& disk);

// The size rule's heads for a disk of lDiskSectors: 16 up to 504 MiB, 32 up
// to 1008, 64 up to 2016, 128 up to 4032, 255 above.
int32_t sizeRuleHeads(int64_t lDiskSectors);

// Whether BIOSes differ on the geometry of a disk of this size: (504,
// 535.5], (1008, 1039.5], (2016, 2047.5] and (4032, 4063.5] MiB.
bool isDifferingSize(int64_t lDiskSectors);

// Parses an EDD directory's text files; false for a text the kernel would
// not write.
bool parseEddNumber(const std::string& sText, uint64_t& lValue);
bool parseEddInterface(const std::string& sText, bool& bAta, uint32_t& nDevice);
bool parseEddHostBus(const std::string& sText, bool& bChannel, uint32_t& nChannel);
bool parseEddSignature(const std::string& sText, uint32_t& nSignature);

// Reads every int13_dev* entry of sEddDirectory; none where it is missing
// or unreadable.  An attribute that cannot be read or parsed stays untold,
// and an entry without sectors or a geometry never matches.
std::vector<EddEntry> readEddEntries(const std::string& sEddDirectory);

// What sysfs (sBlockDirectory, as /sys/dev/block) tells of the device open
// as nDevice, of lDiskSectors; the signature is read later, and only where
// an entry asks for it (readDiskSignature).
DiskIdentity readDiskIdentity(int nDevice, uint64_t lDiskSectors,
                              const std::string& sBlockDirectory);

// Bytes 440 to 443 of the device open as nDevice; false with errno set.
bool readDiskSignature(int nDevice, uint32_t& nSignature);

// The geometry the plan is made in, and where it came from.
struct BiosGeometry {
    int32_t nHeads = 0;
    int32_t nSectorsPerTrack = 0;
    // "edd:int13_dev80" or "size", as the plan record names it.
    std::string sSource{};
    std::string sEddName{};  // the entry's name, for an EDD geometry
    // The disk lies in a window where BIOSes differ, and no entry matched.
    bool bDiffering = false;
};

// Decides the BIOS geometry of the device open as nDevice, of lDiskSectors
// (not negative), from the EDD entries of sEddDirectory or from its size.
// sSignatureFailure tells why bytes 440 to 443 could not be read, when an
// entry asked for them.
BiosGeometry findBiosGeometry(int nDevice, uint64_t lDiskSectors, const std::string& sEddDirectory,
                              const std::string& sBlockDirectory, std::string& sSignatureFailure);

#endif
