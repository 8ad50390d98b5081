// Fuzzes the boot sector patch on the real file: the first three bytes pick
// the sectors per track, the reported heads and the controller kind, the
// rest is the image.  The run's own /root is a private tmpfs, set up once;
// the patch works through the output directory open once, as the run's is.
//
// Whatever the image, the patch may change only the three fields, whole,
// and must leave an image too long or too short to hold them as it was.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bed/private_namespace.h"
#include "boot_sector.h"
#include "paths.h"
#include "run_state.h"

namespace {

int nOutputDirectory = -1;

[[noreturn]] void fail(const char* pWhat) {
    perror(pWhat);
    __builtin_trap();
}

std::string readImage() {
    std::string sImage;
    FILE* fp = fopen(BOOT_FILE, "rb");
    if (fp == nullptr) {
        fail(BOOT_FILE);
    }
    char buffer[1024];
    size_t nCount;
    while ((nCount = fread(buffer, 1, sizeof buffer, fp)) > 0) {
        sImage.append(buffer, nCount);
    }
    fclose(fp);
    return sImage;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* pFailed = enterPrivateMountNamespace()) {
        fail(pFailed);
    }
    if (mount("tmpfs", "/root", "tmpfs", 0, "size=1m") != 0 || mkdir("/root/tovrel", 0755) != 0) {
        fail("a private /root");
    }
    nOutputDirectory = open(OUTPUT_DIRECTORY, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nOutputDirectory == -1) {
        fail(OUTPUT_DIRECTORY);
    }
    // The diagnostic lines are exercised, not read.
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        fail("/dev/null");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 3) {
        return -1;
    }
    const int32_t nSectors = 16 + pData[0] % 113;  // the range the run patches
    ucSurfaces = pData[1];
    bIsATA = (pData[2] & 1) != 0;
    bBiosGeometry = (pData[2] & 2) != 0;
    nDebugState = pData[2] >> 2;
    const std::string sBefore(reinterpret_cast<const char*>(pData) + 3, nSize - 3);

    FILE* fp = fopen(BOOT_FILE, "wb");
    if (fp == nullptr || fwrite(sBefore.data(), 1, sBefore.size(), fp) != sBefore.size() ||
        fclose(fp) != 0) {
        fail(BOOT_FILE);
    }
    std::string sPatched;
    Failure failure;
    const bool bPatched = putDosSectorValues(nSectors, nOutputDirectory, BOOT_NAME, sPatched,
                                             failure) == Patch::Patched;
    const std::string sAfter = readImage();

    std::string sExpected = sBefore;
    const bool bFits = sBefore.size() >= 32 && sBefore.size() <= 530;
    if (bFits) {
        const uint32_t nHeads = bIsATA && !bBiosGeometry ? 255 : ucSurfaces;
        const uint32_t fields[][3] = {{24, 2, static_cast<uint32_t>(nSectors)},
                                      {26, 2, nHeads},
                                      {28, 4, static_cast<uint32_t>(nSectors)}};
        for (const auto& field : fields) {
            for (uint32_t i = 0; i < field[1]; ++i) {
                sExpected[field[0] + i] = static_cast<char>(field[2] >> (8 * i));
            }
        }
    }
    // What the run records of the image is what it wrote.
    if (sAfter != sExpected || bPatched != bFits || sPatched != (bFits ? sAfter : "")) {
        __builtin_trap();
    }
    return 0;
}
