#include "partition_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/all_io.h"
#include "files/path_chase.h"
#include "paths.h"

namespace {

std::string failure(const std::string& sPath, int nError) {
    return sPath + ": " + strerror(nError);
}

// "start" holds a decimal number and a line end, as the kernel writes it.
bool parseStart(const char* pText, size_t nLength, uint64_t& lStart) {
    if (nLength > 0 && pText[nLength - 1] == '\n') {
        --nLength;
    }
    if (nLength == 0) {
        return false;
    }
    uint64_t lValue = 0;
    for (size_t i = 0; i < nLength; ++i) {
        if (pText[i] < '0' || pText[i] > '9') {
            return false;
        }
        const auto nDigit = static_cast<uint64_t>(pText[i] - '0');
        if (lValue > (UINT64_MAX - nDigit) / 10) {
            return false;
        }
        lValue = lValue * 10 + nDigit;
    }
    lStart = lValue;
    return true;
}

void readStart(int nEntry, const std::string& sEntry, PartitionEntry& entry) {
    const std::string sPath = joinPath(sEntry, "start");
    const int nFile = openRegularFile(nEntry, "start", O_RDONLY);
    if (nFile == -1) {
        entry.sFailure = errno == EINVAL ? sPath + ": not a regular file" : failure(sPath, errno);
        return;
    }
    // Room for any 64-bit number and its line end, and one byte more to
    // see a longer text.
    char text[24];
    const ssize_t nRead = readAll(nFile, text, sizeof text);
    if (!closeAfter(nFile, nRead >= 0)) {
        entry.sFailure = failure(sPath, errno);
        return;
    }
    if (static_cast<size_t>(nRead) == sizeof text ||
        !parseStart(text, static_cast<size_t>(nRead), entry.lStart)) {
        entry.sFailure = sPath + ": holds no sector number";
    }
}

}  // namespace

PartitionEntry readPartitionEntry(int nDevice, const char* pBlockDirectory) {
    PartitionEntry entry;
    struct stat st;
    if (fstat(nDevice, &st) != 0) {
        entry.sFailure = failure(DEVICE_FILE, errno);
        return entry;
    }
    if (!S_ISBLK(st.st_mode)) {
        return entry;
    }
    // Without sysfs (a chroot or container that has not mounted it), or
    // with a device it does not list, sysfs cannot tell: the geometry's
    // start alone decides, as it did before sysfs was asked.
    const DirectoryHandle block(open(pBlockDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (block.get() == -1) {
        if (errno != ENOENT) {
            entry.sFailure = failure(pBlockDirectory, errno);
        }
        return entry;
    }
    const std::string name = sysfsBlockName(st.st_rdev);
    const std::string sEntry = joinPath(pBlockDirectory, name);
    // The entry is a link into the kernel's device tree, followed here.
    const DirectoryHandle device(
        openat(block.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (device.get() == -1) {
        if (errno != ENOENT) {
            entry.sFailure = failure(sEntry, errno);
        }
        return entry;
    }
    const std::string sPartition = joinPath(sEntry, "partition");
    const int nFile = openRegularFile(device.get(), "partition", O_RDONLY);
    if (nFile == -1) {
        // A whole disk has no such file.
        if (errno != ENOENT) {
            entry.sFailure =
                errno == EINVAL ? sPartition + ": not a regular file" : failure(sPartition, errno);
        }
        return entry;
    }
    if (!closeAfter(nFile, true)) {
        entry.sFailure = failure(sPartition, errno);
        return entry;
    }
    entry.bPartition = true;
    readStart(device.get(), sEntry, entry);
    return entry;
}
