// Loop devices for the tests: real block devices on sparse image files,
// whose size, sector size and refusals come from the kernel.
#ifndef DRAVELIN_LOOP_DEVICE_H
#define DRAVELIN_LOOP_DEVICE_H

#include <string>

namespace testbed {

// A loop device of its own on an image file, attached by `losetup -f
// --show` and detached however the test ends, even when the test program
// is killed: the object holds the device open and has the kernel detach it
// at the last close.  Other programs may attach loop devices at the same
// time; this one only ever detaches its own.
class LoopDevice {
public:
    // nSectorSize: the device's logical sector size (losetup -b);
    // bPartitions: the kernel keeps partitions for it (losetup -P).  Throws
    // std::runtime_error, with losetup's words, when it cannot.
    explicit LoopDevice(const std::string& sImage, unsigned nSectorSize = 512,
                        bool bPartitions = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // The node, as "/dev/loop3".
    const std::string& path() const { return sPath; }

private:
    std::string sPath;
    int fd = -1;
};

// Empty when loop devices can be made here, else the reason they cannot.
const std::string& loopDevicesUnavailable();

}  // namespace testbed

#define SKIP_WITHOUT_LOOP_DEVICES()                           \
    do {                                                      \
        if (!testbed::loopDevicesUnavailable().empty()) {     \
            SKIP_TEST() << testbed::loopDevicesUnavailable(); \
        }                                                     \
    } while (0)

#endif
