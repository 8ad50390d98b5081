// dravelin and dravelin-apply run by a user other than root: one line that
// says why root must run them, status 1, and nothing read or written; a
// user's real id with root's effective one runs as root does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

// DRAVELIN_TEST_APPLY_BINARY puts another copy, such as the installed
// one, in place of the build's.
std::string applyBinary() {
    const char* pBinary = getenv("DRAVELIN_TEST_APPLY_BINARY");
    return pBinary != nullptr ? pBinary : APPLY_BINARY;
}

const std::string TOOL_LINE =
    "Error: dravelin must be run as root: it reads /dev/qvsd and writes below /root/tovrel\n";
const std::string APPLY_LINE =
    "Error: dravelin-apply must be run as root: it reads /root/tovrel and writes /dev/qvsd\n";

void changeOwner(const Sandbox& box, const std::string& sPath, uid_t owner, gid_t group) {
    ASSERT_EQ(0, lchown(box.hostPath(sPath).c_str(), owner, group)) << sPath;
}

void changeMode(const Sandbox& box, const std::string& sPath, mode_t mode) {
    ASSERT_EQ(0, chmod(box.hostPath(sPath).c_str(), mode)) << sPath;
}

// The disk image that a plan of root's is for, for dravelin-apply to find.
const std::string DISK_BYTES(4096, '\0');

TEST(NonRoot, EachProgramRefusesInOneLine) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("setpriv");
    if (geteuid() != 0) {
        SKIP_TEST() << "runs as another user need root";
    }
    const struct {
        const char* pName;
        bool bApply;
        // setpriv's options: the user's ids.
        std::vector<std::string> ids;
        // The user owns /root/tovrel and the image, which the directory
        // rules would trust for an effective user of that id.
        bool bUsersOwn;
        int status;
        std::string out;
        std::string err;
    } rows[] = {
        // clang-format off
        {"dravelin, a user in its own /root/tovrel", false,
         {"--reuid=1234", "--regid=1234"}, true, 1, "", TOOL_LINE},
        {"dravelin, nobody", false,
         {"--reuid=65534", "--regid=65534"}, false, 1, "", TOOL_LINE},
        {"dravelin, root's effective id and a user's real one", false,
         {"--ruid=1234", "--rgid=1234"}, false, 0, "Open of /dev/qvsd failed \n", ""},
        {"dravelin-apply, a user in its own /root/tovrel", true,
         {"--reuid=1234", "--regid=1234"}, true, 1, "", APPLY_LINE},
        {"dravelin-apply, nobody", true,
         {"--reuid=65534", "--regid=65534"}, false, 1, "", APPLY_LINE},
        // clang-format on
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pName);
        // No device for the tool's own rows, and no preload library: it
        // would go into setpriv as well.  dravelin-apply finds a plan of
        // root's for a disk image.
        Case c{.geometry = std::nullopt, .device = false};
        if (row.bApply) {
            c = Case{};
        }
        Sandbox box;
        prepare(box, c);
        if (row.bApply) {
            box.writeFile(DEVICE, DISK_BYTES);
            const Result planned = runDravelin(box, c);
            ASSERT_EQ(0, planned.status) << planned.err;
            box.writeFile("bin/dravelin-apply", readFile(applyBinary()), 0755);
        }
        const std::string sTableBefore =
            box.file(TABLE).exists ? box.file(TABLE).bytes : std::string("(none)");
        const std::string sBootBefore = box.file(BOOT).bytes;
        // The user must reach the copied binaries and the image.
        changeMode(box, "", 0755);
        if (row.bUsersOwn) {
            changeOwner(box, "root/tovrel", 1234, 0);
            changeOwner(box, BOOT, 1234, 0);
        }
        std::vector<std::string> argv = {"setpriv"};
        argv.insert(argv.end(), row.ids.begin(), row.ids.end());
        argv.push_back("--clear-groups");
        argv.push_back(row.bApply ? box.binDirectory() + "/dravelin-apply" : dravelinPath(box));
        const Result result = box.run(argv, {.env = runEnvironment(box, {}, std::nullopt)});
        EXPECT_EQ(row.status, result.status);
        EXPECT_EQ(row.out, result.out);
        EXPECT_EQ(row.err, result.err);
        if (row.status == 0) {
            EXPECT_EQ(tableText("/dev/qvsd1 : start=       32, size= 204800, Id= 6, bootable"),
                      box.file(TABLE).bytes);
        } else {
            EXPECT_EQ(sTableBefore,
                      box.file(TABLE).exists ? box.file(TABLE).bytes : std::string("(none)"));
            EXPECT_EQ(strayFiles(box), std::vector<std::string>{});
        }
        EXPECT_EQ(hexDump(sBootBefore), hexDump(box.file(BOOT).bytes));
        if (row.bApply) {
            EXPECT_EQ(DISK_BYTES, box.file(DEVICE).bytes) << "the disk was written";
        }
    }
}

}  // namespace
