#include "plan_record.h"

#include <gcrypt.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

const size_t SHA256_BYTES = 32;

// libgcrypt must be told once that it is initialised; it then needs no
// secure memory for a public digest.
void initialiseGcrypt() {
    static const bool bReady = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)bReady;
}

}  // namespace

void prepareDigests() {
    initialiseGcrypt();
}

namespace {

std::string hexByte(unsigned nByte) {
    char pHex[3];
    snprintf(pHex, sizeof pHex, "%02x", nByte & 0xffU);
    return pHex;
}

void putDigest(std::ostringstream& text, const char* pName, const FileDigest& digest) {
    if (digest.bPresent) {
        text << pName << "_bytes=" << digest.nBytes << '\n';
        text << pName << "_sha256=" << digest.sSha256 << '\n';
    } else {
        text << pName << "_bytes=missing\n" << pName << "_sha256=missing\n";
    }
}

// A decimal number of at most 18 digits, no sign, no leading zero but "0".
bool readNumber(const std::string& sText, uint64_t nMax, uint64_t& nValue) {
    if (sText.empty() || sText.size() > 18 || (sText.size() > 1 && sText[0] == '0')) {
        return false;
    }
    nValue = 0;
    for (char c : sText) {
        if (c < '0' || c > '9') {
            return false;
        }
        nValue = nValue * 10 + static_cast<uint64_t>(c - '0');
    }
    return nValue <= nMax;
}

bool isDigest(const std::string& sText) {
    if (sText.size() != 2 * SHA256_BYTES) {
        return false;
    }
    return std::all_of(sText.begin(), sText.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The record's lines, taken one by one in their fixed order.
class Lines {
public:
    explicit Lines(const std::string& sText) {
        size_t nAt = 0;
        while (nAt < sText.size()) {
            const size_t nEnd = sText.find('\n', nAt);
            if (nEnd == std::string::npos) {
                bUnterminated = true;
                lines.push_back(sText.substr(nAt));
                break;
            }
            lines.push_back(sText.substr(nAt, nEnd - nAt));
            nAt = nEnd + 1;
        }
    }

    bool unterminated() const { return bUnterminated; }
    bool done() const { return nNext == lines.size(); }

    // The value of the next line, which must be sKey=...
    bool take(const char* pKey, std::string& sValue, std::string& sWhy) {
        const std::string sPrefix = std::string(pKey) + "=";
        if (nNext == lines.size() || lines[nNext].rfind(sPrefix, 0) != 0) {
            sWhy = "line " + std::to_string(nNext + 1) + " is not " + sPrefix + "...";
            return false;
        }
        sValue = lines[nNext++].substr(sPrefix.size());
        return true;
    }

    // The closing line, "end" alone.
    bool takeEnd() {
        if (nNext == lines.size() || lines[nNext] != "end") {
            return false;
        }
        ++nNext;
        return true;
    }

    bool takeNumber(const char* pKey, uint64_t nMax, uint64_t& nValue, std::string& sWhy) {
        std::string sValue;
        if (!take(pKey, sValue, sWhy)) {
            return false;
        }
        if (!readNumber(sValue, nMax, nValue)) {
            sWhy = std::string(pKey) + " is not a number up to " + std::to_string(nMax);
            return false;
        }
        return true;
    }

    bool takeDigest(const char* pName, FileDigest& digest, std::string& sWhy) {
        const std::string sBytesKey = std::string(pName) + "_bytes";
        const std::string sShaKey = std::string(pName) + "_sha256";
        std::string sBytes;
        std::string sSha;
        if (!take(sBytesKey.c_str(), sBytes, sWhy) || !take(sShaKey.c_str(), sSha, sWhy)) {
            return false;
        }
        if (sBytes == "missing" && sSha == "missing") {
            digest = FileDigest{};
            return true;
        }
        digest.bPresent = true;
        if (!readNumber(sBytes, UINT32_MAX, digest.nBytes)) {
            sWhy = sBytesKey + " is not a size";
            return false;
        }
        if (!isDigest(sSha)) {
            sWhy = sShaKey + " is not a SHA-256 digest";
            return false;
        }
        digest.sSha256 = sSha;
        return true;
    }

private:
    std::vector<std::string> lines;
    size_t nNext = 0;
    bool bUnterminated = false;
};

bool isSource(const std::string& sSource) {
    if (sSource == "kernel" || sSource == "size") {
        return true;
    }
    // edd:int13_dev80 and the like: a name that sysfs gives, no blanks.
    if (sSource.rfind("edd:", 0) != 0 || sSource.size() == 4 || sSource.size() > 64) {
        return false;
    }
    for (size_t i = 4; i < sSource.size(); ++i) {
        const char c = sSource[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string sha256Hex(const void* pData, size_t nBytes) {
    initialiseGcrypt();
    unsigned char pDigest[SHA256_BYTES];
    gcry_md_hash_buffer(GCRY_MD_SHA256, pDigest, pData, nBytes);
    std::string sHex;
    for (unsigned char c : pDigest) {
        sHex += hexByte(c);
    }
    return sHex;
}

FileDigest digestOf(const std::string& sBytes) {
    return {true, sBytes.size(), sha256Hex(sBytes.data(), sBytes.size())};
}

std::string planRecordText(const PlanRecord& record) {
    std::ostringstream text;
    text << "dravelin-plan=1\n";
    text << "geometry_heads=" << record.nHeads << '\n';
    text << "geometry_sectors=" << record.nSectorsPerTrack << '\n';
    text << "geometry_source=" << record.sSource << '\n';
    text << "partition1_start=" << record.lStart << '\n';
    text << "partition1_size=" << record.lSize << '\n';
    text << "partition1_type=" << hexByte(record.cType) << '\n';
    text << "boot_patched=" << (record.bBootPatched ? "yes" : "no") << '\n';
    text << "boot_sectors_per_track=" << record.nBootSectorsPerTrack << '\n';
    text << "boot_heads=" << record.nBootHeads << '\n';
    text << "boot_hidden_sectors=" << record.nBootHidden << '\n';
    putDigest(text, "table", record.table);
    putDigest(text, "script", record.script);
    putDigest(text, "image", record.image);
    text << "end\n";
    return text.str();
}

bool parsePlanRecord(const std::string& sText, PlanRecord& record, std::string& sWhy) {
    if (sText.size() > PLAN_RECORD_MAX) {
        sWhy = "it is longer than " + std::to_string(PLAN_RECORD_MAX) + " bytes";
        return false;
    }
    Lines lines(sText);
    if (lines.unterminated()) {
        sWhy = "its last line has no line end";
        return false;
    }
    PlanRecord found;
    std::string sValue;
    uint64_t nValue = 0;
    if (!lines.take("dravelin-plan", sValue, sWhy)) {
        return false;
    }
    if (sValue != "1") {
        sWhy = "it is of version " + sValue + ", not 1";
        return false;
    }
    if (!lines.takeNumber("geometry_heads", 255, nValue, sWhy)) {
        return false;
    }
    found.nHeads = static_cast<int32_t>(nValue);
    if (!lines.takeNumber("geometry_sectors", 255, nValue, sWhy)) {
        return false;
    }
    found.nSectorsPerTrack = static_cast<int32_t>(nValue);
    if (!lines.take("geometry_source", found.sSource, sWhy)) {
        return false;
    }
    if (!isSource(found.sSource)) {
        sWhy = "geometry_source is not kernel, size or edd:<entry>";
        return false;
    }
    if (!lines.takeNumber("partition1_start", INT32_MAX, nValue, sWhy)) {
        return false;
    }
    found.lStart = static_cast<int64_t>(nValue);
    if (!lines.takeNumber("partition1_size", INT32_MAX, nValue, sWhy)) {
        return false;
    }
    found.lSize = static_cast<int64_t>(nValue);
    if (!lines.take("partition1_type", sValue, sWhy)) {
        return false;
    }
    if (sValue.size() != 2 || !isDigest(sValue + std::string(62, '0'))) {
        sWhy = "partition1_type is not two hex digits";
        return false;
    }
    found.cType = static_cast<unsigned char>(std::strtoul(sValue.c_str(), nullptr, 16));
    if (!lines.take("boot_patched", sValue, sWhy)) {
        return false;
    }
    if (sValue != "yes" && sValue != "no") {
        sWhy = "boot_patched is not yes or no";
        return false;
    }
    found.bBootPatched = sValue == "yes";
    if (!lines.takeNumber("boot_sectors_per_track", UINT16_MAX, nValue, sWhy)) {
        return false;
    }
    found.nBootSectorsPerTrack = static_cast<uint32_t>(nValue);
    if (!lines.takeNumber("boot_heads", UINT16_MAX, nValue, sWhy)) {
        return false;
    }
    found.nBootHeads = static_cast<uint32_t>(nValue);
    if (!lines.takeNumber("boot_hidden_sectors", UINT32_MAX, nValue, sWhy)) {
        return false;
    }
    found.nBootHidden = static_cast<uint32_t>(nValue);
    if (!lines.takeDigest("table", found.table, sWhy) ||
        !lines.takeDigest("script", found.script, sWhy) ||
        !lines.takeDigest("image", found.image, sWhy)) {
        return false;
    }
    if (!lines.takeEnd()) {
        sWhy = "it has no end line";
        return false;
    }
    if (!lines.done()) {
        sWhy = "text follows its end line";
        return false;
    }
    record = found;
    return true;
}
