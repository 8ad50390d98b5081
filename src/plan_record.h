// plan_record: the record that a run which succeeded writes last, beside
// its lock, and that dravelin-apply reads before it writes anything: the
// geometry the plan was made with, partition 1, the boot sector fields, and
// the size and SHA-256 of each of the three outputs.  A table, script or
// image that no record describes, digest included, came from no single
// run that succeeded.
//
//   /root/tovrel/.dravelin.plan, text, one key=value a line, in this order:
//
//     dravelin-plan=1
//     geometry_heads=255             the plan's heads (the size rule adds one)
//     geometry_sectors=63            sectors per track: start, -S, hidden
//     geometry_source=kernel         kernel | size | edd:int13_dev80
//     partition1_start=63
//     partition1_size=4096512
//     partition1_type=36             the type byte, two hex digits
//     boot_patched=yes               yes | no (sectors per track out of 16..128)
//     boot_sectors_per_track=63      what the image's three fields hold:
//     boot_heads=255                 as patched, or as read where it was not
//     boot_hidden_sectors=63
//     table_bytes=183
//     table_sha256=<64 hex digits>
//     script_bytes=63
//     script_sha256=<64 hex digits>
//     image_bytes=512                or "missing", with image_sha256=missing
//     image_sha256=<64 hex digits>
//     end
//
// Anything else (another order, a missing or repeated key, text after
// "end", a number out of range) is no record.
#ifndef DRAVELIN_PLAN_RECORD_H
#define DRAVELIN_PLAN_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>

// The record's name in the output directory.
inline constexpr const char* PLAN_RECORD_NAME = ".dravelin.plan";
// A record is a few hundred bytes; a longer file is none.
inline constexpr size_t PLAN_RECORD_MAX = 4096;

// One output as the run left it.
struct FileDigest {
    bool bPresent = false;
    uint64_t nBytes = 0;
    std::string sSha256;  // 64 lowercase hex digits, when bPresent
};

struct PlanRecord {
    int32_t nHeads = 0;
    int32_t nSectorsPerTrack = 0;
    std::string sSource;  // kernel, size or edd:<entry name>
    int64_t lStart = 0;
    int64_t lSize = 0;
    unsigned char cType = '6';
    bool bBootPatched = false;
    uint32_t nBootSectorsPerTrack = 0;
    uint32_t nBootHeads = 0;
    uint32_t nBootHidden = 0;
    FileDigest table;
    FileDigest script;
    FileDigest image;
};

// Makes libgcrypt ready.  It aborts the process when it cannot read the
// kernel's FIPS setting, so a run calls this before it changes anything.
void prepareDigests();

// The SHA-256 of the bytes, as 64 lowercase hex digits (libgcrypt).
std::string sha256Hex(const void* pData, size_t nBytes);
// The size and digest of a file's whole content.
FileDigest digestOf(const std::string& sBytes);

// The record's text, as written to the file.
std::string planRecordText(const PlanRecord& record);

// Reads a record's text; false, with what is wrong in sWhy, for anything
// that is not a record as planRecordText writes it.
bool parsePlanRecord(const std::string& sText, PlanRecord& record, std::string& sWhy);

#endif
