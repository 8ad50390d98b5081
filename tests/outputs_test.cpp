// The output files of a black-box run: their modes, owners, links,
// attributes, ACLs and flags, a file size limit, the temporary names, and
// the directories on the way that the run trusts or refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

// A new output is never writable by group or others, whatever the umask;
// a replaced one keeps its mode, owner and group.
TEST(OutputFiles, ModeOfNewAndReplacedFiles) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    const struct {
        mode_t umaskValue;
        mode_t mode;
    } umasks[] = {{000, 0644}, {022, 0644}, {027, 0640}, {077, 0600}};
    for (const auto& u : umasks) {
        SCOPED_TRACE("umask " + std::to_string(u.umaskValue));
        Sandbox box;
        prepare(box, c);
        Result result = runDravelin(box, c, false, u.umaskValue);
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(u.mode, box.file(TABLE).mode);
        EXPECT_EQ(u.mode, box.file(SCRIPT).mode);
    }
    {
        Sandbox box;
        prepare(box, c);
        box.writeFile(TABLE, "old table\n", 0600);
        box.writeFile(SCRIPT, "old script\n", 0755);
        Result result = runDravelin(box, c, false, 000);
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(*c.table, box.file(TABLE).bytes);
        EXPECT_EQ(*c.script, box.file(SCRIPT).bytes);
        EXPECT_EQ(0600u, box.file(TABLE).mode);
        EXPECT_EQ(0755u, box.file(SCRIPT).mode);
        expectOnlyOutputs(box);
    }
}

TEST(OutputFiles, ReplacedFileKeepsOwnerAndGroup) {
    SKIP_WITHOUT_NAMESPACE();
    if (geteuid() != 0) {
        SKIP_TEST() << "giving a file another owner needs root";
    }
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n", 0640);
    box.writeFile(SCRIPT, "old script\n", 0750);
    // Two files of other groups, which may read them; a file of another
    // owner is refused (trust_test).
    ASSERT_EQ(0, chown(box.hostPath(TABLE).c_str(), 0, 1234));
    ASSERT_EQ(0, chown(box.hostPath(SCRIPT).c_str(), 0, 4321));
    ASSERT_EQ(0, chmod(box.hostPath(SCRIPT).c_str(), 02750));
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ(*c.table, box.file(TABLE).bytes);
    EXPECT_EQ(0u, box.file(TABLE).owner);
    EXPECT_EQ(1234u, box.file(TABLE).group);
    EXPECT_EQ(0640u, box.file(TABLE).mode);
    EXPECT_EQ(0u, box.file(SCRIPT).owner);
    EXPECT_EQ(4321u, box.file(SCRIPT).group);
    EXPECT_EQ(02750u, box.file(SCRIPT).mode);
}

// A symlinked output stays a symlink: the file it names is replaced, in its
// own directory, as writing through the link would have done; a dangling
// link gets the file it names.
TEST(OutputFiles, SymlinkedOutputsStayLinks) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.makeDirectory("root/real");
    box.writeFile("root/real/table", "old table\n", 0600);
    box.makeSymlink(TABLE, "../real/table");
    box.makeSymlink(SCRIPT, "/root/real/script");
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_TRUE(box.file(TABLE).isSymlink);
    EXPECT_TRUE(box.file(SCRIPT).isSymlink);
    EXPECT_EQ(*c.table, box.file("root/real/table").bytes);
    EXPECT_EQ(0600u, box.file("root/real/table").mode);
    EXPECT_EQ(*c.script, box.file("root/real/script").bytes);
    EXPECT_EQ((std::vector<std::string>{"script", "table"}), box.names("root/real"));
    expectOnlyOutputs(box);
}

// Past a file size limit a write fails with EFBIG instead of killing the
// run between its outputs: each failure is named and the old files stay,
// the image too, which belongs to no plan written whole.
TEST(FileSizeLimit, WritesFailAndAreReported) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n");
    box.writeFile(SCRIPT, "old script\n");
    Result result = runInShell(box, c, "ulimit -f 0 && LD_PRELOAD=\"$1\" exec \"$0\" -deb3");
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(
        "Error: dravelin could not write the output file /root/tovrel/dosboot.sfdisk: "
        "File too large\n"
        "Error: dravelin could not write the output file /root/tovrel/sfdisk.sh: "
        "File too large\n",
        result.err);
    EXPECT_NE(std::string::npos, result.out.find("###     return Exit Failure     ###\n"));
    EXPECT_EQ("old table\n", box.file(TABLE).bytes);
    EXPECT_EQ("old script\n", box.file(SCRIPT).bytes);
    EXPECT_EQ(hexDump(bootSector()), hexDump(box.file(BOOT).bytes));
    expectOnlyOutputs(box);
}

// Files that a user who controls a directory on the way would point the
// outputs at, stood in for by files of the sandbox.
struct Planted {
    std::string link;
    std::string target;
    std::string bytes;
};

const Planted kPlanted[] = {
    {SCRIPT, "root/.bashrc", "# root's shell start-up\n"},
    {TABLE, "root/shadow", "root:*:19000:0:99999:7:::\n"},
    {BOOT, "root/.ssh/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIStandIn root@host\n"},
};

void plantLinks(Sandbox& box) {
    box.makeDirectory("root/.ssh");
    for (const auto& p : kPlanted) {
        box.writeFile(p.target, p.bytes, 0600);
        box.removeAll(p.link);
        box.makeSymlink(p.link, "/" + p.target);
    }
}

void expectPlantedUntouched(const Sandbox& box) {
    for (const auto& p : kPlanted) {
        EXPECT_TRUE(box.file(p.link).isSymlink) << p.link;
        EXPECT_EQ(p.bytes, box.file(p.target).bytes) << p.target;
        EXPECT_EQ(0600u, box.file(p.target).mode) << p.target;
    }
    EXPECT_EQ((std::vector<std::string>{"authorized_keys"}), box.names("root/.ssh"));
}

void changeOwner(const Sandbox& box, const std::string& sPath, uid_t owner, gid_t group) {
    ASSERT_EQ(0, lchown(box.hostPath(sPath).c_str(), owner, group)) << sPath;
}

void changeMode(const Sandbox& box, const std::string& sPath, mode_t mode) {
    ASSERT_EQ(0, chmod(box.hostPath(sPath).c_str(), mode)) << sPath;
}

// A directory on the way that someone other than root could change.
struct UnsafeCase {
    std::string name;
    std::function<void(Sandbox&)> setup;
    std::string message;
    std::string command{};  // a command the setup needs
};

void PrintTo(const UnsafeCase& c, std::ostream* os) {
    *os << c.name;
}

// The refusal ends with what would make the directory safe.
std::string unsafeLine(const std::string& sDirectory, const std::string& sHow,
                       const std::string& sFix) {
    return "Error: dravelin the directory " + sDirectory + " is not safe to write in: " + sHow +
           "; to make it safe: " + sFix + "\n";
}

const UnsafeCase kUnsafeCases[] = {
    {"tovrel_of_another_user", [](Sandbox& box) { changeOwner(box, "root/tovrel", 1234, 0); },
     unsafeLine("/root/tovrel", "owner 1234, group 0, mode 0755", "chown root /root/tovrel")},
    {"tovrel_0777", [](Sandbox& box) { changeMode(box, "root/tovrel", 0777); },
     unsafeLine("/root/tovrel", "owner 0, group 0, mode 0777", "chmod go-w /root/tovrel")},
    {"tovrel_sticky_as_tmp", [](Sandbox& box) { changeMode(box, "root/tovrel", 01777); },
     unsafeLine("/root/tovrel", "owner 0, group 0, mode 1777", "chmod go-w /root/tovrel")},
    {"tovrel_0775_group_not_root",
     [](Sandbox& box) {
         changeOwner(box, "root/tovrel", 0, 1234);
         changeMode(box, "root/tovrel", 0775);
     },
     unsafeLine("/root/tovrel", "owner 0, group 1234, mode 0775", "chmod go-w /root/tovrel")},
    {"tovrel_0770_group_not_root",
     [](Sandbox& box) {
         changeOwner(box, "root/tovrel", 0, 1234);
         changeMode(box, "root/tovrel", 0770);
     },
     unsafeLine("/root/tovrel", "owner 0, group 1234, mode 0770", "chmod go-w /root/tovrel")},
    {"tovrel_0775_with_a_user_acl",
     [](Sandbox& box) {
         ASSERT_EQ(0, system(("setfacl -m u:1234:rwx " + box.hostPath("root/tovrel")).c_str()));
     },
     unsafeLine("/root/tovrel", "owner 0, group 0, mode 0775, an ACL that lets others write",
                "chmod go-w /root/tovrel"),
     "setfacl"},
    {"parent_writable_by_others", [](Sandbox& box) { changeMode(box, "root", 0757); },
     unsafeLine("/root", "owner 0, group 0, mode 0757", "chmod go-w /root")},
    {"parent_of_another_user", [](Sandbox& box) { changeOwner(box, "root", 1234, 1234); },
     unsafeLine("/root", "owner 1234, group 1234, mode 0755", "chown root /root")},
    {"tovrel_a_link_to_an_unsafe_directory",
     [](Sandbox& box) {
         ASSERT_EQ(0,
                   rename(box.hostPath("root/tovrel").c_str(), box.hostPath("root/drop").c_str()));
         changeMode(box, "root/drop", 0777);
         box.makeSymlink("root/tovrel", "drop");
     },
     unsafeLine("/root/drop", "owner 0, group 0, mode 0777", "chmod go-w /root/drop")},
    // An error line longer than 1023 characters is cut there.
    {"error_line_cut_at_1023_characters",
     [](Sandbox& box) {
         std::string sPath = "root";
         for (int i = 0; i < 5; ++i) {
             sPath += "/" + std::string(250, static_cast<char>('a' + i));
             box.makeDirectory(sPath);
         }
         changeMode(box, sPath, 0777);
         box.removeAll(TABLE);
         box.makeSymlink(TABLE, "/" + sPath + "/dosboot.sfdisk");
     },
     ("Error: dravelin the directory /root/" + std::string(250, 'a') + "/" + std::string(250, 'b') +
      "/" + std::string(250, 'c') + "/" + std::string(250, 'd') + "/" + std::string(250, 'e'))
             .substr(0, 1023) +
         "\n"},
    // The table and the script are safe to write, the image is not: none is.
    {"image_links_into_an_unsafe_directory",
     [](Sandbox& box) {
         box.makeDirectory("root/drop");
         changeMode(box, "root/drop", 0777);
         box.removeAll(BOOT);
         box.makeSymlink(BOOT, "/root/drop/image");
     },
     unsafeLine("/root/drop", "owner 0, group 0, mode 0777", "chmod go-w /root/drop")},
};

class UnsafeDirectoryTest : public testing::TestWithParam<UnsafeCase> {};

// Nothing is replaced, patched or made: the planted links stay, the files
// they name keep their bytes, and the run fails at every level.
TEST_P(UnsafeDirectoryTest, NothingIsWritten) {
    SKIP_WITHOUT_NAMESPACE();
    if (geteuid() != 0) {
        SKIP_TEST() << "giving a directory another owner, and runs as root, need root";
    }
    const UnsafeCase& u = GetParam();
    if (!u.command.empty()) {
        SKIP_WITHOUT_COMMAND(u.command);
    }
    for (const char* pLevel : {"-deb0", "-deb3"}) {
        SCOPED_TRACE(pLevel);
        Case c{.args = {pLevel}};
        // Under load the kernel now and then refuses a long chain of links
        // with ELOOP that it follows on another try (seen here with 30
        // nested links); only that refusal is tried again.
        std::unique_ptr<Sandbox> pBox;
        Result result;
        for (int nTry = 0; nTry < 5; ++nTry) {
            pBox = std::make_unique<Sandbox>();
            prepare(*pBox, c);
            plantLinks(*pBox);
            u.setup(*pBox);
            result = runDravelin(*pBox, c, false);
            if (result.err == u.message ||
                result.err.find("Too many levels of symbolic links") == std::string::npos) {
                break;
            }
        }
        const Sandbox& box = *pBox;
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(u.message, result.err);
        EXPECT_EQ(
            std::string(pLevel) == "-deb0"
                ? ""
                : "#!/bin/bash \n\n#  .... cOSID = 6  \n###     return Exit Failure     ###\n",
            result.out);
        expectPlantedUntouched(box);
        EXPECT_EQ(std::vector<std::string>{},
                  strayFiles(box, u.name.find("link_to") != std::string::npos ? "root/drop"
                                                                              : "root/tovrel"));
    }
}

std::string unsafeName(const testing::TestParamInfo<UnsafeCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Directories, UnsafeDirectoryTest, testing::ValuesIn(kUnsafeCases),
                         unsafeName);

// Root alone may change these, and a group may write only when it is root.
TEST(SafeDirectories, RootsOwnAreWrittenIn) {
    SKIP_WITHOUT_NAMESPACE();
    if (geteuid() != 0) {
        SKIP_TEST() << "runs as root need root";
    }
    const struct {
        const char* pName;
        mode_t mode;
    } modes[] = {{"0770 group root", 0770}, {"0775 group root", 0775}, {"0700", 0700}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.pName);
        Case c{};
        Sandbox box;
        prepare(box, c);
        changeMode(box, "root/tovrel", m.mode);
        Result result = runDravelin(box, c, false);
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("", result.err);
        expectOutputs(box, c);
    }
}

// An output linked into a directory that others may write, as /tmp, is
// refused; the file there and the other outputs stay as they were.
TEST(SafeDirectories, OutputLinkedIntoTmpIsRefused) {
    SKIP_WITHOUT_NAMESPACE();
    struct stat st;
    ASSERT_EQ(0, stat("/tmp", &st));
    if ((st.st_mode & S_IWOTH) == 0 || st.st_uid != 0) {
        SKIP_TEST() << "/tmp here is not a root-owned directory that everyone may write";
    }
    char pMode[8];
    snprintf(pMode, sizeof pMode, "%04o", st.st_mode & 07777);
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n");
    // The sandbox lies in /tmp, which the run sees as it is.
    box.makeDirectory("elsewhere");
    box.writeFile("elsewhere/script", "old script\n");
    box.makeSymlink(SCRIPT, box.hostPath("elsewhere/script"));
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(unsafeLine("/tmp", "owner 0, group " + std::to_string(st.st_gid) + ", mode " + pMode,
                         "chmod go-w /tmp"),
              result.err);
    EXPECT_EQ("old script\n", box.file("elsewhere/script").bytes);
    EXPECT_EQ((std::vector<std::string>{"script"}), box.names("elsewhere"));
    EXPECT_EQ("old table\n", box.file(TABLE).bytes);
    EXPECT_EQ(hexDump(bootSector()), hexDump(box.file(BOOT).bytes));
}

// The temporary file's name is the tool's own: a file beside a link's
// target that only looks like a temporary file is someone else's and stays,
// and so does anything of the tool's name that is no regular file.
TEST(TemporaryNames, OnlyTheToolsOwnStaleFileIsRemoved) {
    SKIP_WITHOUT_NAMESPACE();
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.makeDirectory("root/o");
    box.writeFile("root/o/keep", "old script\n", 0640);
    box.writeFile("root/o/.keep.tmp", "someone else's\n", 0600);
    box.writeFile("root/o/.keep.dravelin-tmp", "half a scr");
    box.makeSymlink(SCRIPT, "/root/o/keep");
    box.writeFile("root/victim", "a file a stale link names\n");
    box.makeSymlink("root/tovrel/.dosboot.sfdisk.dravelin-tmp", "/root/victim");
    Result result = runDravelin(box, c, false);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk\n",
              result.err);
    EXPECT_EQ("someone else's\n", box.file("root/o/.keep.tmp").bytes);
    EXPECT_EQ(*c.script, box.file("root/o/keep").bytes);
    EXPECT_EQ(0640u, box.file("root/o/keep").mode);
    EXPECT_EQ((std::vector<std::string>{".keep.tmp", "keep"}), box.names("root/o"));
    EXPECT_TRUE(box.file("root/tovrel/.dosboot.sfdisk.dravelin-tmp").isSymlink);
    EXPECT_EQ("a file a stale link names\n", box.file("root/victim").bytes);
    EXPECT_FALSE(box.file(TABLE).exists);
}

// The output of a command run on the host, as it printed it.
std::string commandOutput(const std::string& sCommand) {
    std::string sText;
    FILE* pPipe = popen(sCommand.c_str(), "r");
    if (pPipe == nullptr) {
        ADD_FAILURE() << "popen " << sCommand;
        return sText;
    }
    char pBuffer[4096];
    size_t nCount;
    while ((nCount = fread(pBuffer, 1, sizeof pBuffer, pPipe)) > 0) {
        sText.append(pBuffer, nCount);
    }
    EXPECT_EQ(0, pclose(pPipe)) << sCommand;
    return sText;
}

// A replaced output keeps its ACL, with its named user and its mask, its
// other extended attributes and its flags, as cp -p would keep them: the
// owning group that could only read it still can only read it.
TEST(Attributes, ReplacedFileKeepsAclAttributesAndFlags) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("setfacl");
    SKIP_WITHOUT_COMMAND("getfattr");
    SKIP_WITHOUT_COMMAND("chattr");
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(SCRIPT, "old script\n", 0640);
    box.writeFile(TABLE, "old table\n", 0644);
    const std::string sScript = box.hostPath(SCRIPT);
    const std::string sTable = box.hostPath(TABLE);
    // The named user may read and write, the mask lets through reading only.
    ASSERT_EQ(0, system(("setfacl -m u:1234:rw-,g::r--,m::r-- " + sScript).c_str()));
    ASSERT_EQ(0, system(("setfattr -n user.origin -v installer " + sTable).c_str()));
    if (system(("chattr +d " + sTable + " 2>/dev/null").c_str()) != 0) {
        SKIP_TEST() << "the file system of " << sTable << " takes no chattr flags";
    }
    const std::string sAcl = "user::rw-\nuser:1234:rw-\ngroup::r--\nmask::r--\nother::---\n\n";
    const std::string sGetfacl = "getfacl -c -n -E --absolute-names " + sScript;
    ASSERT_EQ(sAcl, commandOutput(sGetfacl));

    Result result = runDravelin(box, c, false);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ(*c.script, box.file(SCRIPT).bytes);
    EXPECT_EQ(*c.table, box.file(TABLE).bytes);
    EXPECT_EQ(sAcl, commandOutput(sGetfacl));
    EXPECT_EQ(0640u, box.file(SCRIPT).mode) << "the group bits are the mask's";
    EXPECT_EQ("user.origin=\"installer\"\n",
              commandOutput("getfattr --absolute-names -d -m '^user\\.' " + sTable +
                            " | grep -v '^#' | grep ."));
    EXPECT_NE(std::string::npos,
              commandOutput("lsattr -d " + sTable + " | cut -d' ' -f1").find('d'))
        << "the nodump flag";
}

// An ACL that the new file takes from its directory's default ACL goes when
// the replaced file had none: the output is not opened to that user.
TEST(Attributes, AclFromTheDirectoryGoesWhenTheOldFileHadNone) {
    SKIP_WITHOUT_NAMESPACE();
    SKIP_WITHOUT_COMMAND("setfacl");
    SKIP_WITHOUT_COMMAND("getfattr");
    Case c{};
    Sandbox box;
    prepare(box, c);
    box.writeFile(TABLE, "old table\n", 0644);
    ASSERT_EQ(0, system(("setfacl -d -m u:1234:rwx " + box.hostPath("root/tovrel")).c_str()));
    const std::string sHasAcl = "getfattr --absolute-names -n system.posix_acl_access " +
                                box.hostPath(TABLE) + " >/dev/null 2>&1";
    ASSERT_NE(0, system(sHasAcl.c_str())) << "the old table has an ACL";

    Result result = runDravelin(box, c, false);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ(*c.table, box.file(TABLE).bytes);
    EXPECT_NE(0, system(sHasAcl.c_str())) << "the replaced table took the directory's ACL";
    EXPECT_EQ(0644u, box.file(TABLE).mode);
}

}  // namespace
