// Runs where someone with a little access tries to make root write where
// they decide, and where a careful administrator set things up in ways that
// are safe: links through others' directories, a directory replaced during
// the run, outputs and images that others can change, ACLs, a lock held by
// another user, attributes the kernel guards, and a closed standard input
// without /dev/null.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "testbed.h"

namespace {

using fixtures::bootSector;
using fixtures::hexDump;
using fixtures::patched;
using fixtures::scriptText;
using fixtures::settingsFor;
using fixtures::tableText;
using testbed::BOOT;
using testbed::DEVICE;
using testbed::dravelinPath;
using testbed::Geometry;
using testbed::Result;
using testbed::runEnvironment;
using testbed::Sandbox;
using testbed::SCRIPT;
using testbed::SETTINGS;
using testbed::strayFiles;
using testbed::TABLE;
using testbed::takePreload;

const Geometry kTypical{255, 63, 1000, 0};
const std::string OLD_TABLE = "old table\n";
const std::string OLD_SCRIPT = "old script\n";
const std::string TYPICAL_TABLE =
    tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable");
const std::string TYPICAL_SCRIPT =
    scriptText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk");

#define SKIP_UNLESS_ROOT()                                              \
    do {                                                                \
        SKIP_WITHOUT_NAMESPACE();                                       \
        if (geteuid() != 0) {                                           \
            SKIP_TEST() << "files of other users need root to be made"; \
        }                                                               \
    } while (0)

// A sandbox with the device, the settings and a boot image in dir
// (root/tovrel unless another is given).
void prepare(Sandbox& box, const std::string& sDirectory = "root/tovrel") {
    box.writeFile(DEVICE, "");
    box.writeFile(sDirectory + "/bootpartition.xml", settingsFor("2000"));
    box.writeFile(sDirectory + "/dosboot.b", bootSector());
}

void own(const Sandbox& box, const std::string& sPath, uid_t owner, gid_t group) {
    ASSERT_EQ(0, lchown(box.hostPath(sPath).c_str(), owner, group)) << sPath;
}

void changeMode(const Sandbox& box, const std::string& sPath, mode_t mode) {
    ASSERT_EQ(0, chmod(box.hostPath(sPath).c_str(), mode)) << sPath;
}

Result runTool(const Sandbox& box) {
    return box.run({dravelinPath(box)}, {.env = runEnvironment(box, {}, kTypical)});
}

// A shell script in the sandbox: $0 is the tool, $1 its preload library,
// to be put on the tool's command alone.
Result runScript(const Sandbox& box, const std::string& sScript, int nTimeout = 50,
                 bool bStrace = false) {
    auto env = runEnvironment(box, {}, kTypical);
    if (bStrace) {
        // A leak checker cannot work under strace; nothing else minds.
        env["ASAN_OPTIONS"] += ":detect_leaks=0";
    }
    const std::string sPreload = takePreload(env);
    return box.run({"/bin/sh", "-c", sScript, dravelinPath(box), sPreload},
                   {.env = env, .timeoutSeconds = nTimeout});
}

std::string attribute(const Sandbox& box, const std::string& sPath, const char* pName) {
    char pValue[256];
    const ssize_t nSize = getxattr(box.hostPath(sPath).c_str(), pName, pValue, sizeof pValue);
    return nSize < 0 ? std::string("(none)") : std::string(pValue, static_cast<size_t>(nSize));
}

// The layout of the links: /root/tovrel -> /root/att/cur/tovrel, where
// /root/att is a user's and cur leads to root's /root/safe.  The user's
// alt leads to /root/evil, whose outputs are links to root's victims.
void linkThroughUsersDirectory(Sandbox& box) {
    box.removeAll("root/tovrel");
    box.makeDirectory("root/safe");
    box.makeDirectory("root/safe/tovrel");
    prepare(box, "root/safe/tovrel");
    box.makeDirectory("root/evil");
    box.makeDirectory("root/evil/tovrel");
    box.writeFile("root/evil/tovrel/bootpartition.xml", settingsFor("2000"));
    box.makeSymlink("root/evil/tovrel/sfdisk.sh", "/root/victim");
    box.makeSymlink("root/evil/tovrel/dosboot.sfdisk", "/root/victim.table");
    box.makeSymlink("root/evil/tovrel/dosboot.b", "/root/victim.bin");
    box.writeFile("root/victim", "root's own\n", 0600);
    box.writeFile("root/victim.bin", bootSector(), 0600);
    box.makeDirectory("root/att");
    box.makeSymlink("root/att/cur", "/root/safe");
    box.makeSymlink("root/att/alt", "/root/evil");
    own(box, "root/att", 12345, 12345);
    own(box, "root/att/cur", 12345, 12345);
    own(box, "root/att/alt", 12345, 12345);
    box.makeSymlink("root/tovrel", "/root/att/cur/tovrel");
}

const std::string ATT_REFUSED =
    "Error: dravelin the directory /root/att is not safe to write in: owner 12345, group 12345, "
    "mode 0755; to make it safe: chown root /root/att\n";

void expectVictimsUntouched(const Sandbox& box) {
    EXPECT_EQ("root's own\n", box.file("root/victim").bytes);
    EXPECT_EQ(hexDump(bootSector()), hexDump(box.file("root/victim.bin").bytes));
    EXPECT_FALSE(box.file("root/victim.table").exists);
    EXPECT_EQ(std::vector<std::string>{}, strayFiles(box, "root/evil/tovrel"));
}

// The links all lead to directories of root's, but one lies in a user's
// directory, which that user can point anywhere: refused, nothing written.
TEST(Links, ThroughAUsersDirectoryAreRefused) {
    SKIP_UNLESS_ROOT();
    Sandbox box;
    linkThroughUsersDirectory(box);
    Result result = runTool(box);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(ATT_REFUSED, result.err);
    EXPECT_FALSE(box.file("root/safe/tovrel/dosboot.sfdisk").exists);
    EXPECT_FALSE(box.file("root/safe/tovrel/sfdisk.sh").exists);
    EXPECT_EQ(hexDump(bootSector()), hexDump(box.file("root/safe/tovrel/dosboot.b").bytes));
    EXPECT_EQ(std::vector<std::string>{}, strayFiles(box, "root/safe/tovrel"))
        << "not even the lock file is made in a directory that is refused";
    expectVictimsUntouched(box);
}

// The same while the user swaps cur and alt as fast as they can, so that
// the path leads now to root's directory, now to the victims: no run may
// ever write a victim.
TEST(Links, RacedWithRenameExchangeNeverReachTheVictims) {
    SKIP_UNLESS_ROOT();
    Sandbox box;
    linkThroughUsersDirectory(box);
    const std::string sCur = box.hostPath("root/att/cur");
    const std::string sAlt = box.hostPath("root/att/alt");
    const pid_t nRacer = fork();
    ASSERT_NE(-1, nRacer);
    if (nRacer == 0) {
        for (;;) {
            if (renameat2(AT_FDCWD, sCur.c_str(), AT_FDCWD, sAlt.c_str(), RENAME_EXCHANGE) != 0) {
                _exit(1);
            }
        }
    }
    // 2000 runs, or as many as 60 s allow where each run is slow (under an
    // emulator on a busy machine), but never fewer than 200.
    const char* const pScript = R"sh(i=0; refused=0; other=0; end=$(( $(date +%s) + 60 ))
while [ $i -lt 2000 ] && { [ $i -lt 200 ] || [ "$(date +%s)" -lt $end ]; }; do
    LD_PRELOAD="$1" "$0" 2>/root/err
    if [ $? -eq 1 ]; then refused=$((refused+1)); else other=$((other+1)); cat /root/err; fi
    i=$((i+1))
done
echo "other $other"
echo "refused $refused" >&2)sh";
    Result result = runScript(box, pScript, 240);
    kill(nRacer, SIGKILL);
    int nStatus = 0;
    waitpid(nRacer, &nStatus, 0);
    EXPECT_TRUE(WIFSIGNALED(nStatus)) << "the racer stopped swapping";
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("other 0\n", result.out) << result.err;
    unsigned nRefused = 0;
    ASSERT_EQ(1, sscanf(result.err.c_str(), "refused %u", &nRefused)) << result.err;
    EXPECT_GE(nRefused, 200u);
    expectVictimsUntouched(box);
    EXPECT_FALSE(box.file("root/safe/tovrel/sfdisk.sh").exists);
    EXPECT_EQ(hexDump(bootSector()), hexDump(box.file("root/safe/tovrel/dosboot.b").bytes));
}

// /root/tovrel moved away and made anew during the run, while a call of
// the run is held: right after the lock was granted and checked (before
// the outputs are resolved), or at the first rename (between outputs).
// Every output lands in the directory the run locked, and the run says
// that /root/tovrel is no longer it.
TEST(Replaced, DirectoryMovedAndMadeAnewDuringTheRun) {
    SKIP_UNLESS_ROOT();
    SKIP_WITHOUT_COMMAND("strace");
    if (!testbed::emulator().empty()) {
        SKIP_TEST() << "strace would trace the emulator";
    }
    const struct {
        const char* pCase;
        const char* pCalls;  // one of them is held on its way out
        const char* pWhich;  // the first of them whose line holds this is held
        const char* pSeen;   // what shows the run is held there
    } cases[] = {
        // The walk of the outputs starts from a copy of the locked
        // directory's descriptor: the lock has been granted and checked.
        {"after the lock", "fcntl,fcntl64", "F_DUPFD_CLOEXEC", "/root/tovrel/.dravelin.lock"},
        {"between outputs", "rename,renameat,renameat2", "dravelin-tmp",
         "/root/tovrel/dosboot.sfdisk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pCase);
        Sandbox box;
        prepare(box);
        // Which call of that name it is, from a clean run first.
        const std::string sScript = std::string("calls=") + c.pCalls + "\nwhich=" + c.pWhich +
                                    R"(
strace -f -qq -o /root/clean.log -e trace=$calls -E LD_PRELOAD="$1" "$0" >/dev/null 2>&1
n=$(grep -n -- "$which" /root/clean.log | head -1 | cut -d: -f1)
rm /root/tovrel/dosboot.sfdisk /root/tovrel/sfdisk.sh /root/tovrel/.dravelin.lock
strace -f -qq -o /dev/null -e trace=$calls -e inject=$calls:delay_exit=1500000:when=$n \
    -E LD_PRELOAD="$1" "$0" >/root/out 2>/root/err &
i=0
until [ -e )" + c.pSeen + R"( ] || [ $i -ge 400 ]; do sleep 0.02; i=$((i+1)); done
sleep 0.3
mv /root/tovrel /root/old && mkdir /root/tovrel
wait $!
echo $? >/root/status)";
        Result result = runScript(box, sScript, 50, true);
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("1\n", box.file("root/status").bytes);
        EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)),
                  hexDump(box.file("root/old/dosboot.b").bytes))
            << "patched by both runs, the same bytes";
        EXPECT_EQ(
            "Error: dravelin /root/tovrel was replaced during the run: the outputs are in the "
            "directory it named when the run began; run dravelin again\n",
            box.file("root/err").bytes);
        EXPECT_EQ(TYPICAL_TABLE, box.file("root/old/dosboot.sfdisk").bytes);
        EXPECT_EQ(TYPICAL_SCRIPT, box.file("root/old/sfdisk.sh").bytes);
        EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)),
                  hexDump(box.file("root/old/dosboot.b").bytes));
        EXPECT_EQ(std::vector<std::string>{}, box.names("root/tovrel"));
        EXPECT_EQ(std::vector<std::string>{}, strayFiles(box, "root/old"));
    }
}

// An output or the image that another user owns, or that others or a
// group but root can write, is refused as an unsafe directory is: the line
// names it, its owner and mode; nothing is replaced, the image untouched.
TEST(Outputs, OthersCanChangeAreRefused) {
    SKIP_UNLESS_ROOT();
    const struct {
        const char* pCase;
        std::string sPath;
        mode_t mode;
        uid_t owner;
        gid_t group;
        const char* pAcl;  // setfacl -m, or none
        std::string sRefusal;
    } cases[] = {
        {"script 0666", SCRIPT, 0666, 0, 0, nullptr,
         "Error: dravelin the file /root/tovrel/sfdisk.sh is not safe to use: owner 0, group 0, "
         "mode 0666; to make it safe: chmod go-w /root/tovrel/sfdisk.sh\n"},
        {"table of another user", TABLE, 0644, 12345, 0, nullptr,
         "Error: dravelin the file /root/tovrel/dosboot.sfdisk is not safe to use: owner 12345, "
         "group 0, mode 0644; to make it safe: chown root /root/tovrel/dosboot.sfdisk\n"},
        {"script of a group but root, group may write", SCRIPT, 0664, 0, 12345, nullptr,
         "Error: dravelin the file /root/tovrel/sfdisk.sh is not safe to use: owner 0, group "
         "12345, mode 0664; to make it safe: chmod go-w /root/tovrel/sfdisk.sh\n"},
        {"image 0666", BOOT, 0666, 0, 0, nullptr,
         "Error: dravelin the file /root/tovrel/dosboot.b is not safe to use: owner 0, group 0, "
         "mode 0666; to make it safe: chmod go-w /root/tovrel/dosboot.b\n"},
        {"image of another user", BOOT, 0644, 12345, 12345, nullptr,
         "Error: dravelin the file /root/tovrel/dosboot.b is not safe to use: owner 12345, group "
         "12345, mode 0644; to make it safe: chown root /root/tovrel/dosboot.b\n"},
        {"script with an ACL that lets a user write", SCRIPT, 0644, 0, 0, "u:12345:rw-",
         "Error: dravelin the file /root/tovrel/sfdisk.sh is not safe to use: owner 0, group 0, "
         "mode 0664, an ACL that lets others write; to make it safe: chmod go-w "
         "/root/tovrel/sfdisk.sh\n"},
        // Safe as they are.
        {"script 0664 of group root", SCRIPT, 0664, 0, 0, nullptr, ""},
        {"table that a group but root may read", TABLE, 0640, 0, 12345, nullptr, ""},
        {"image with an ACL that lets a user read", BOOT, 0644, 0, 0, "u:12345:r--", ""},
        {"script with an ACL that lets group root write", SCRIPT, 0644, 0, 0, "g:root:rw-", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pCase);
        Sandbox box;
        prepare(box);
        box.writeFile(TABLE, OLD_TABLE);
        box.writeFile(SCRIPT, OLD_SCRIPT);
        changeMode(box, c.sPath, c.mode);
        own(box, c.sPath, c.owner, c.group);
        if (c.pAcl != nullptr &&
            system(("setfacl -m " + std::string(c.pAcl) + " " + box.hostPath(c.sPath)).c_str()) !=
                0) {
            SKIP_TEST() << "setfacl cannot set an ACL in " << box.hostPath("root");
        }
        const mode_t modeBefore = box.file(c.sPath).mode;
        const Result result = runTool(box);
        EXPECT_EQ(c.sRefusal, result.err);
        if (c.sRefusal.empty()) {
            EXPECT_EQ(0, result.status);
            EXPECT_EQ(TYPICAL_TABLE, box.file(TABLE).bytes);
            EXPECT_EQ(hexDump(patched(bootSector(), 63, 255)), hexDump(box.file(BOOT).bytes));
        } else {
            EXPECT_EQ(1, result.status);
            EXPECT_EQ(OLD_TABLE, box.file(TABLE).bytes);
            EXPECT_EQ(OLD_SCRIPT, box.file(SCRIPT).bytes);
            EXPECT_EQ(hexDump(bootSector()), hexDump(box.file(BOOT).bytes));
            EXPECT_EQ(modeBefore, box.file(c.sPath).mode) << "the file is left as it was";
        }
        EXPECT_EQ(std::vector<std::string>{}, strayFiles(box));
    }
}

// A directory with an access ACL is unsafe only when an entry lets someone
// but root write through the mask: named users that read, group root, and
// an ACL inherited from /root's default are all safe.
TEST(Acl, DirectoryEntriesAreJudgedThroughTheMask) {
    SKIP_UNLESS_ROOT();
    SKIP_WITHOUT_COMMAND("setfacl");
    const std::string sRefused =
        "Error: dravelin the directory /root/tovrel is not safe to write in: owner 0, group 0, "
        "mode 0775, an ACL that lets others write; to make it safe: chmod go-w /root/tovrel\n";
    const struct {
        const char* pCase;
        const char* pRootDefault;  // setfacl -d -m on /root before /root/tovrel is made
        const char* pAcl;          // setfacl -m on /root/tovrel
        std::string sRefusal;
    } cases[] = {
        {"a user may read, mask rwx", nullptr, "u:12345:r-x,m:rwx", ""},
        {"group root may write", nullptr, "g:root:rwx", ""},
        {"inherited from /root", "u:12345:r-x", "m:rwx", ""},
        {"a user may write, masked", nullptr, "u:12345:rwx,m:r-x", ""},
        {"a user may write", nullptr, "u:12345:rwx", sRefused},
        {"a group may write", nullptr, "g:12345:rwx", sRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pCase);
        Sandbox box;
        box.removeAll("root/tovrel");
        if (c.pRootDefault != nullptr &&
            system(("setfacl -d -m " + std::string(c.pRootDefault) + " " + box.hostPath("root"))
                       .c_str()) != 0) {
            SKIP_TEST() << "setfacl cannot set a default ACL on " << box.hostPath("root");
        }
        box.makeDirectory("root/tovrel");
        changeMode(box, "root/tovrel", 0775);
        if (system(("setfacl -m " + std::string(c.pAcl) + " " + box.hostPath("root/tovrel"))
                       .c_str()) != 0) {
            SKIP_TEST() << "setfacl cannot set an ACL on " << box.hostPath("root/tovrel");
        }
        prepare(box);
        const Result result = runTool(box);
        EXPECT_EQ(c.sRefusal, result.err);
        EXPECT_EQ(c.sRefusal.empty() ? 0 : 1, result.status);
        EXPECT_EQ(c.sRefusal.empty(), box.file(TABLE).exists);
        EXPECT_EQ(hexDump(c.sRefusal.empty() ? patched(bootSector(), 63, 255) : bootSector()),
                  hexDump(box.file(BOOT).bytes));
    }
}

// Another user who can open /root/tovrel can flock it, and could make
// every run wait; the run's lock is a file only root can open.
TEST(Lock, AnotherUsersHoldDoesNotMakeTheRunWait) {
    SKIP_UNLESS_ROOT();
    SKIP_WITHOUT_COMMAND("flock");
    SKIP_WITHOUT_COMMAND("setpriv");
    Sandbox box;
    prepare(box);
    changeMode(box, "root", 0755);
    box.makeDirectory("root/user");
    own(box, "root/user", 12345, 12345);
    // The user holds whatever they can open, the lock file of an earlier
    // run included, and says when they hold it.
    const char* const pScript = R"(
"$0" >/dev/null 2>&1
setpriv --reuid=12345 --regid=12345 --clear-groups sh -c \
    'flock /root/tovrel/.dravelin.lock true 2>/dev/null && echo "lock file opened";
     exec flock /root/tovrel sh -c "echo >/root/user/held; sleep 12"' >/dev/null 2>&1 &
i=0
until [ -e /root/user/held ] || [ $i -ge 250 ]; do sleep 0.02; i=$((i+1)); done
start=$(date +%s)
LD_PRELOAD="$1" "$0"
echo "status $?"
[ $(( $(date +%s) - start )) -lt 10 ] && echo "did not wait"
kill $! 2>/dev/null
stat -c '%a %u' /root/tovrel/.dravelin.lock)";
    const Result result = runScript(box, pScript);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_EQ("status 0\ndid not wait\n600 0\n", result.out);
    EXPECT_TRUE(box.file("root/user/held").exists) << "the user held /root/tovrel";
    EXPECT_EQ(TYPICAL_TABLE, box.file(TABLE).bytes);
}

// A capability on the script stays: it is copied once the content is
// written, which clears it.  Attributes that /etc/xattr.conf says to skip
// are not copied, security.evm (only the kernel may write it) among them,
// and the run does not fail for them.
TEST(Attributes, CapabilityKeptWhatXattrConfSkipsNotCopied) {
    SKIP_UNLESS_ROOT();
    SKIP_WITHOUT_COMMAND("setcap");
    Sandbox box;
    prepare(box);
    box.writeFile(TABLE, OLD_TABLE);
    box.writeFile(SCRIPT, OLD_SCRIPT, 0755);
    ASSERT_EQ(0, system(("setcap cap_net_raw+ep " + box.hostPath(SCRIPT)).c_str()));
    const std::string sCapability = attribute(box, SCRIPT, "security.capability");
    ASSERT_NE("(none)", sCapability);
    const bool bEvm = setxattr(box.hostPath(TABLE).c_str(), "security.evm", "\x03\x01", 2, 0) == 0;
    const std::string sEvmWhy = strerror(errno);
    ASSERT_EQ(0, setxattr(box.hostPath(TABLE).c_str(), "user.kept", "yes", 3, 0));
    ASSERT_EQ(0, setxattr(box.hostPath(TABLE).c_str(), "user.dravelin-skipped", "no", 2, 0));
    // The run sees an /etc/xattr.conf that skips one more attribute.
    box.writeFile("root/xattr.conf", "security.evm skip\nuser.dravelin-skipped skip\n");
    const char* const pScript = R"(
cat /etc/xattr.conf >>/root/xattr.conf
mount --bind /root/xattr.conf /etc/xattr.conf || exit 9
LD_PRELOAD="$1" exec "$0")";
    const Result result = runScript(box, pScript);
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_EQ(TYPICAL_SCRIPT, box.file(SCRIPT).bytes);
    EXPECT_EQ(sCapability, attribute(box, SCRIPT, "security.capability"));
    EXPECT_EQ("yes", attribute(box, TABLE, "user.kept"));
    EXPECT_EQ("(none)", attribute(box, TABLE, "user.dravelin-skipped"));
    if (!bEvm) {
        SKIP_TEST() << "this kernel lets no one set security.evm (" << sEvmWhy
                    << "); that xattr.conf is honoured is shown above";
    }
    EXPECT_EQ("(none)", attribute(box, TABLE, "security.evm"));
}

// In a minimal chroot without /dev/null or /dev/full, a closed standard
// input is no reason to fail; a closed standard output still fails a run
// that writes to it, as a closed stream does.
TEST(StandardStreams, ClosedWithoutDevNull) {
    SKIP_UNLESS_ROOT();
    const struct {
        const char* pCase;
        const char* pRun;
        const char* pStatus;
        const char* pErr;
    } cases[] = {
        {"standard input closed", "LD_PRELOAD=\"$1\" \"$0\" <&- 2>/root/err", "0\n", ""},
        {"standard output closed, nothing written to it",
         "LD_PRELOAD=\"$1\" \"$0\" >&- 2>/root/err", "0\n", ""},
        {"standard output closed, level 1", "LD_PRELOAD=\"$1\" \"$0\" -deb1 >&- 2>/root/err", "1\n",
         "Error: dravelin could not write to standard output: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pCase);
        Sandbox box;
        prepare(box);
        const Result result = runScript(
            box, "umount /dev/null && umount " + box.hostPath("dev/null") +
                     " && rm /dev/null && umount /dev/full && umount " + box.hostPath("dev/full") +
                     " && rm /dev/full || exit 9\n" + c.pRun + "\necho $? >/root/status");
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(c.pStatus, box.file("root/status").bytes);
        EXPECT_EQ(c.pErr, box.file("root/err").bytes);
        EXPECT_EQ(TYPICAL_TABLE, box.file(TABLE).bytes);
        EXPECT_EQ(TYPICAL_SCRIPT, box.file(SCRIPT).bytes);
    }
}

// A file where a directory should be is no failure to follow links: each
// output that cannot be created gets its own line, table first, as with a
// missing directory; the image beside them is not touched.
TEST(NotADirectory, EachOutputSaysItCannotBeCreated) {
    SKIP_UNLESS_ROOT();
    const char* const pLines =
        "loadFile: Error /root/tovrel/bootpartition.xml file was not found\n"
        "/root/tovrel/bootpartition.xml was not found. \n"
        "Error: dravelin could not find data in file /root/tovrel/bootpartition.xml\n"
        "Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk\n"
        "Error: dravelin could not open the output file /root/tovrel/sfdisk.sh\n";
    for (const bool bFile : {true, false}) {
        SCOPED_TRACE(bFile ? "a file at /root/tovrel" : "no /root/tovrel");
        Sandbox box;
        box.writeFile(DEVICE, "");
        box.removeAll("root/tovrel");
        if (bFile) {
            box.writeFile("root/tovrel", "not a directory\n");
        }
        const Result result = runTool(box);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(pLines, result.err);
    }
    // A link of one output into a file, or into a directory missing 41
    // levels deep: that output alone.
    std::string sDeep = "/root";
    for (int i = 1; i <= 41; ++i) {
        sDeep += "/m" + std::to_string(i);
    }
    for (const std::string& sTarget :
         {std::string("/root/plain/dosboot.sfdisk"), sDeep + "/dosboot.sfdisk"}) {
        SCOPED_TRACE(sTarget);
        Sandbox box;
        prepare(box);
        box.writeFile("root/plain", "plain\n");
        box.makeSymlink(TABLE, sTarget);
        const Result result = runTool(box);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ("Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk\n",
                  result.err);
        EXPECT_EQ(TYPICAL_SCRIPT, box.file(SCRIPT).bytes);
        EXPECT_EQ("plain\n", box.file("root/plain").bytes);
        EXPECT_TRUE(box.file(TABLE).isSymlink);
    }
}

}  // namespace
