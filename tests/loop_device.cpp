#include "loop_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "scratch.h"
#include "testbed.h"

namespace testbed {

LoopDevice::LoopDevice(const std::string& sImage, unsigned nSectorSize, bool bPartitions) {
    std::vector<std::string> argv = {"losetup", "-f", "--show"};
    if (bPartitions) {
        argv.push_back("-P");
    }
    if (nSectorSize != 512) {
        argv.insert(argv.end(), {"-b", std::to_string(nSectorSize)});
    }
    argv.push_back(sImage);
    const Result attached = runOnHost(argv);
    if (attached.status != 0 || attached.out.empty() || attached.out.back() != '\n') {
        throw std::runtime_error("losetup -f --show " + sImage + " failed: " + attached.err);
    }
    sPath = attached.out.substr(0, attached.out.size() - 1);
    // Held open, the device is only marked by the detach below; the kernel
    // detaches it when the last descriptor closes, this one or the
    // process's end.  Until then the number stays this test's.
    fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    const int nOpenError = errno;
    const Result detached = runOnHost({"losetup", "-d", sPath});
    if (fd == -1) {
        throw std::runtime_error("cannot open " + sPath + ": " + strerror(nOpenError));
    }
    if (detached.status != 0) {
        close(fd);
        throw std::runtime_error("losetup -d " + sPath + " failed: " + detached.err);
    }
}

LoopDevice::~LoopDevice() {
    close(fd);
}

const std::string& loopDevicesUnavailable() {
    static const std::string sReason = []() -> std::string {
        if (geteuid() != 0) {
            return "loop devices need root";
        }
        if (access("/dev/loop-control", F_OK) != 0) {
            return std::string("no loop devices here: /dev/loop-control: ") + strerror(errno);
        }
        try {
            ScratchDirectory scratch;
            const std::string sImage = scratch.writeFile("probe.img", std::string(1 << 20, '\0'));
            // Destroyed before scratch, in reverse order of declaration, so the device is closed
            // first.
            LoopDevice probe(sImage);
        } catch (const std::exception& e) {
            return std::string("no loop devices here: ") + e.what();
        }
        return std::string();
    }();
    return sReason;
}

}  // namespace testbed
