// planning: the rules that turn what the run was given into what it
// writes, with no input or output of their own: the diagnostic level, the
// partition type, the size in whole cylinders and whether it fits, the
// texts of the table and the script, and the sector counts the boot sector
// takes.
#ifndef DRAVELIN_PLANNING_H
#define DRAVELIN_PLANNING_H

#include <linux/hdreg.h>

#include <cstdint>
#include <string>

#include "disk.h"

// The partition size when the settings give none.
inline constexpr long DEFAULT_BLOCKS = 4292902;
// The size for a geometry that cannot be trusted: 100 MB.
inline constexpr int64_t FALLBACK_BLOCKS = 204800;
inline constexpr int64_t SECTORS_PER_MB = 2048;
// A geometry is trusted from these counts on.
inline constexpr int32_t MIN_TRUSTED_SECTORS = 16;
inline constexpr int32_t MIN_TRUSTED_CYLINDERS = 100;
// Sectors per track for which the boot sector is patched.
inline constexpr int32_t MIN_PATCH_SECTORS = 16;
inline constexpr int32_t MAX_PATCH_SECTORS = 128;

// The usage text, three lines.
std::string usageText();

// The diagnostic level that the fifth character of "-debL" gives: '0' to
// '9', 'A' to 'F' and 'a' to 'w' give 0 to 32; any other character 0.
int32_t levelFromCharacter(char cLevel);

// The type option is any argument whose second character is 'o'.
bool isTypeOption(const char* pArg);
// A character that sfdisk reads as a type: a hexadecimal digit, or L, S or
// X; the NUL of an empty argument too, which the run replaces by 6.
bool isAcceptedType(char cType);
// A type argument is one accepted character, or empty.
bool isTypeArgument(const char* pArg);

// The partition size in sectors: the wanted megabytes rounded up to whole
// cylinders.  A cylinder is counted with one head more than the disk
// reports.  64 bits on every target, so that the caller's range check sees
// the true size.
int64_t CylinderBoundry(int32_t nHeads, int32_t nSectorsPerTrack, int32_t nCylinders,
                        int32_t nPartitionMegaByteSize);

// Whether the size rule trusts a geometry: one it does not gives every
// size FALLBACK_BLOCKS.
bool isTrustedGeometry(int32_t nSectorsPerTrack, int32_t nCylinders);

// largestSizeMB's answer where every size from 1 MB on is planned alike.
inline constexpr int64_t ANY_SIZE = -1;

// The largest size in megabytes whose partition, rounded by the size rule,
// both fits the table's 32-bit count and ends on a disk of lDiskSectors
// (negative: of unknown size); 0 where no size does, ANY_SIZE where the
// geometry is not trusted and the one size it gives fits.
int64_t largestSizeMB(int32_t nHeads, int32_t nSectorsPerTrack, int32_t nCylinders,
                      int64_t lDiskSectors);

// The cylinder count for the size rule: the disk's size in tracks of the
// reported geometry when the size is known (lDiskSectors not negative),
// else the kernel's count.
int32_t diskCylinders(const hd_geometry& hdparams, int64_t lDiskSectors);

// One or more decimal digits and nothing else.
bool isWholeNumber(const char* pText);
// Whether the value that follows the line's first '<' runs on to the
// line's end, with no '<' after it.
bool valueRunsToLineEnd(const char* tempLine);
// The text as written, with bytes that a terminal would act on (and the
// backslash) written as \xNN.
std::string shownText(const char* pText);

// Whether a partition from nStart of lNumberOfBlocks sectors ends on the
// disk; a disk of unknown size (lDiskSectors negative) holds any.
bool partitionFits(int32_t nStart, long lNumberOfBlocks, int64_t lDiskSectors);

// The rules above on the disk the run found.
// The wanted megabytes in sectors, by the size rule (CylinderBoundry).
int64_t plannedBlocks(const Disk& disk, int32_t nPartitionSizeMB);
// The largest size that the disk takes (largestSizeMB), for the refusals
// of a size that it does not.
int64_t largestSize(const Disk& disk);
// Whether partition 1, from the track's end, ends on the disk.
bool partitionFits(const Disk& disk, long lNumberOfBlocks);

// The partition table file, in sfdisk's input format.
std::string tableText(int32_t nSectorsPerTrack, long lNumberOfBlocks, char cOSID);
// The sfdisk command of the apply script, with its empty line.
std::string applyCommand(int32_t nSectorsPerTrack);
// The whole apply script.
std::string scriptText(int32_t nSectorsPerTrack);

// One entry of the table as tableText writes it.
struct TableEntry {
    long long lStart = 0;
    long long lSize = 0;
    char cType = 0;  // the Id's character as written
    bool bBootable = false;
};
inline constexpr int TABLE_ENTRIES = 4;

// A path as a regular expression that matches it alone, for a line that
// names it.
std::string literally(const char* pPath);

// The four entries of a table in tableText's form, "/dev/qvsdN : start= S,
// size= Z, Id= T[, bootable]", each once and in order; other lines are
// passed over.  False where the four are not there.
bool parseTable(const std::string& sTable, TableEntry (&entries)[TABLE_ENTRIES]);
// The -S of the script's sfdisk line in applyCommand's form, or -1 where
// no line has that form.
long long parseScriptSectors(const std::string& sScript);

// Whether the boot sector is patched for this many sectors per track.
bool isPatchedSectorCount(int32_t nSectorsPerTrack);

#endif
