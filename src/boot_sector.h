// boot_sector: the DOS boot sector image and the patch of its geometry
// fields.
#ifndef DRAVELIN_BOOT_SECTOR_H
#define DRAVELIN_BOOT_SECTOR_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "failure.h"

// The image's geometry fields, little-endian: sectors per track and heads of
// 16 bits, hidden sectors of 32, ending at byte 32.
inline constexpr size_t BOOT_SECTORS_OFFSET = 24;
inline constexpr size_t BOOT_HEADS_OFFSET = 26;
inline constexpr size_t BOOT_HIDDEN_OFFSET = 28;
inline constexpr size_t BOOT_FIELDS_END = 32;
// The heads the boot sector gets for the ATA controller kind where no BIOS
// geometry is known: the BIOS translation of the tool's first days.
inline constexpr int32_t ATA_HEADS = 255;
// The largest image the patch takes.
inline constexpr size_t BOOT_IMAGE_MAX = 530;

// What the patch did with the image.
enum class Patch {
    Patched,   // its fields hold the geometry
    Missing,   // there is none: nothing to patch, and no failure
    Unopened,  // it is there but opens as no regular file: left as it is
    Failed,    // it was refused or its patch failed: failure says why
};

// Writes nSectorsPerTrack as the sectors per track and the hidden sectors
// of the image in place, and the heads: ATA_HEADS on ATA where no BIOS geometry
// is known (bBiosGeometry), else ucSurfaces.  An image that is no regular
// file, or of fewer than 32 or more than 530 bytes, is left as it is.  The
// image is pName in the directory open as nDirectory, where path_chase
// found it (-1: its directory is missing); a link there is not followed
// again.  sImage gets the image's bytes as they stand after the patch, and
// stays empty for an image that was not patched.
Patch putDosSectorValues(int32_t nSectorsPerTrack, int nDirectory, const char* pName,
                         std::string& sImage, Failure& failure);

// What an image that was not patched holds, for the plan's record.
enum class ImageRead { Read, Missing, Failed };
// Reads the image pName in nDirectory (a link not followed) whole into
// sImage; Failed, with failure saying why, for one that is no regular file,
// longer than 530 bytes, or that cannot be read.
ImageRead readBootImageBytes(int nDirectory, const char* pName, std::string& sImage,
                             Failure& failure);

// A little-endian field of nBytes of the image; bytes past its end count 0.
uint32_t bootField(const std::string& sImage, size_t nOffset, size_t nBytes);

#endif
