// The black-box test bed: runs the real dravelin binary in a private mount
// namespace in which /root and /dev are directories of the test's own, so
// that its fixed paths reach the test's files and never the machine's.
#ifndef DRAVELIN_TESTBED_H
#define DRAVELIN_TESTBED_H

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scratch.h"
#include "skip.h"

namespace testbed {

// What the preload library answers for the disk.
struct Geometry {
    unsigned heads = 0;
    unsigned sectors = 0;
    unsigned cylinders = 0;
    // The device's first sector on its disk: not 0 for a partition.
    unsigned long start = 0;
    // The device's size in sectors for the size request; 0: refused.
    unsigned long long diskSectors = 0;
    // "sd", "nvme", "virtio" or "mmc": the geometry is the one that driver
    // makes up for a disk of diskSectors, in place of heads, sectors and
    // cylinders.
    std::string driver{};
    // The logical sector size for its request; 0: refused.
    unsigned sectorSize = 0;
    // The geometry request goes on to the kernel, which refuses it for a
    // plain file as it does for a loop device; the other requests are
    // answered as above.
    bool geometryRefused = false;
};

// A disk of nSectors whose geometry its driver makes up.
inline Geometry driverDisk(std::string sDriver, unsigned long long nSectors) {
    return {.diskSectors = nSectors, .driver = std::move(sDriver)};
}

// How /root/tovrel looks to the run.
enum class Tovrel { Normal, ReadOnly };

// The tool's fixed paths, relative to a sandbox.
inline const std::string SETTINGS = "root/tovrel/bootpartition.xml";
inline const std::string TABLE = "root/tovrel/dosboot.sfdisk";
inline const std::string SCRIPT = "root/tovrel/sfdisk.sh";
inline const std::string BOOT = "root/tovrel/dosboot.b";
inline const std::string DEVICE = "dev/qvsd";
// The record of the plan that a run which succeeded leaves.
inline const std::string PLAN = "root/tovrel/.dravelin.plan";

struct FileState {
    bool exists = false;
    bool isDirectory = false;
    bool isRegular = false;
    bool isSymlink = false;
    uid_t owner = 0;
    gid_t group = 0;
    std::string bytes;
    mode_t mode = 0;  // permission bits
};

// How a command runs in the sandbox.
struct RunOptions {
    // Its whole environment, besides PATH.
    std::map<std::string, std::string> env{};
    mode_t umask = 022;
    // Standard error into the same pipe as standard output: the result's
    // out holds both, in their order.
    bool merged = false;
    Tovrel tovrel = Tovrel::Normal;
    // The run as a whole may take this long; then it is killed with its
    // process group.  Below the time limit ctest gives every test.
    int timeoutSeconds = 50;
};

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// One private world: a directory holding root/tovrel and dev, set up from
// the case and removed again when the object goes.
class Sandbox {
public:
    // The sandbox lies in a scratch directory of sParent.
    explicit Sandbox(const std::string& sParent = "/tmp");
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Paths are relative to the sandbox, as "root/tovrel/dosboot.b".
    void writeFile(const std::string& sPath, const std::string& sBytes, mode_t mode = 0644);
    // A sparse file of nBytes, as a disk image.
    void makeSparseFile(const std::string& sPath, off_t nBytes);
    void makeDirectory(const std::string& sPath);
    void makeFifo(const std::string& sPath);
    // A symlink at sPath holding sTarget as it is.
    void makeSymlink(const std::string& sPath, const std::string& sTarget);
    void removeAll(const std::string& sPath);
    // The run sees sPath on a read-only mount of its own.
    void bindReadOnly(const std::string& sPath) { readOnlyPaths.push_back(sPath); }
    // The run sees the host's node sHostNode (a real block device, or
    // /dev/null) at sPath, as a bind mount.
    void bindNode(const std::string& sHostNode, const std::string& sPath);
    // The run sees the sandbox's directory sPath at the absolute path
    // sMountPoint of the host, as a bind mount: a /sys/dev/block of the
    // test's own.
    void bindOver(const std::string& sPath, const std::string& sMountPoint) {
        overBinds.emplace_back(sPath, sMountPoint);
    }
    // What lies at sPath itself, a symlink not followed.
    FileState file(const std::string& sPath) const;
    std::vector<std::string> names(const std::string& sDirectory) const;
    std::string hostPath(const std::string& sPath) const { return sTop + "/" + sPath; }
    // Where the copied binaries lie as the run sees them.
    std::string binDirectory() const { return sTop + "/bin"; }

    // Runs argv (argv[0] a path or a name found on PATH) in the namespace.
    Result run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;

private:
    // First, so that whatever the constructor made goes when it throws.
    ScratchDirectory scratch;
    std::string sTop;
    std::vector<std::string> readOnlyPaths;
    // Host node, sandbox path.
    std::vector<std::pair<std::string, std::string>> nodeBinds;
    // Sandbox directory, mount point.
    std::vector<std::pair<std::string, std::string>> overBinds;
};

// Runs argv (argv[0] found on PATH, with /usr/sbin and /sbin) on the host,
// outside any sandbox, with standard input from /dev/null; killed with its
// process group after timeoutSeconds.
Result runOnHost(const std::vector<std::string>& argv, int timeoutSeconds = 120);

// The names in a sandbox directory (by default /root/tovrel) other than the
// settings file, the three outputs, the lock file and the plan's record:
// whatever a run left behind.
std::vector<std::string> strayFiles(const Sandbox& box,
                                    const std::string& sDirectory = "root/tovrel");

// The whole content of a file of the host.
std::string readFile(const std::string& sPath);

// The path of the dravelin binary and of the preload library inside a sandbox.
std::string dravelinPath(const Sandbox& box);
std::string preloadPath(const Sandbox& box);

// The environment of a run of dravelin: the preload library answers the
// geometry request with the given geometry, or leaves it to the kernel.
std::map<std::string, std::string> runEnvironment(const Sandbox& box,
                                                  std::map<std::string, std::string> env,
                                                  const std::optional<Geometry>& geometry);

// Takes LD_PRELOAD out of the environment of a run for a shell script to
// put on the tool's command alone: a host shell must not load a preload
// library built for another target.
std::string takePreload(std::map<std::string, std::string>& env);

// Empty when private mount namespaces work here, else the reason they do not.
const std::string& namespaceUnavailable();

// DRAVELIN_TEST_EMULATOR: the qemu-user command, as "qemu-arm -L
// /usr/arm-linux-gnueabihf", that runs a tool built for another
// architecture (DRAVELIN_TEST_BINARY, with its DRAVELIN_TEST_PRELOAD); empty
// for a tool that runs here.
const std::string& emulator();

// Whether a command can be found on PATH.
bool haveCommand(const std::string& sName);

}  // namespace testbed

#define SKIP_WITHOUT_NAMESPACE()                            \
    do {                                                    \
        if (!testbed::namespaceUnavailable().empty()) {     \
            SKIP_TEST() << testbed::namespaceUnavailable(); \
        }                                                   \
    } while (0)

#define SKIP_WITHOUT_COMMAND(name)                                             \
    do {                                                                       \
        if (!testbed::haveCommand(name)) {                                     \
            SKIP_TEST() << name << " is not installed (scripts/install-deps)"; \
        }                                                                      \
    } while (0)

#endif
