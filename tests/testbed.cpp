#include "testbed.h"

#include "private_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace testbed {

namespace {

// Reads errno when called, so nothing that may change errno should come between the failed call
// and this one.
std::runtime_error systemError(const std::string& sWhat) {
    return std::runtime_error(sWhat + ": " + strerror(errno));
}

}  // namespace

std::string readFile(const std::string& sPath) {
    std::ifstream in(sPath, std::ios::binary);
    if (!in) {
        throw systemError("cannot read " + sPath);
    }
    std::ostringstream text;
    // For an empty file this sets the fail bit on text, not on in; the result is then simply an
    // empty string.
    text << in.rdbuf();
    return text.str();
}

namespace {

// Callback for nftw(): remove() handles both files and empty directories, and a non-zero return
// stops the walk.
int removeEntry(const char* pPath, const struct stat*, int, struct FTW*) {
    return remove(pPath);
}

// Child side: any failure before exec is reported on standard error.
[[noreturn]] void childFail(const char* pWhat) {
    // dprintf and _exit bypass the stdio buffers and exit handlers that the child inherited from
    // the test process by fork.
    dprintf(2, "testbed: %s: %s\n", pWhat, strerror(errno));
    _exit(127);
}

void bindMount(const std::string& sFrom, const char* pTo) {
    // MS_REC takes along the mounts already made below sFrom. Sandbox::run relies on this when it
    // binds dev and root after filling them with mounts.
    if (mount(sFrom.c_str(), pTo, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        childFail(pTo);
    }
}

using Deadline = std::chrono::steady_clock::time_point;

// A run that outlives its deadline is killed, with its whole group: one
// left in the background would spin on.
void killAtDeadline(pid_t nChild, Result& result) {
    // The negative number addresses the process group, which exists because runChild calls setpgid
    // on both sides of the fork.
    kill(-nChild, SIGKILL);
    result.err += "testbed: the run timed out\n";
}

void readPipes(int nOut, int nErr, pid_t nChild, Deadline deadline, Result& result) {
    // poll() ignores an entry whose descriptor is -1, so a merged run, which has no error pipe,
    // needs no case of its own.
    struct pollfd polls[2] = {{nOut, POLLIN, 0}, {nErr, POLLIN, 0}};
    int nOpen = nErr == -1 ? 1 : 2;
    char buffer[65536];

    while (nOpen > 0) {
        // Worked out anew each round, so a run that keeps writing cannot stretch its time. Less
        // than a whole millisecond left truncates to 0 and counts as expired.
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
        int nReady = nLeft <= 0 ? 0 : poll(polls, 2, static_cast<int>(nLeft));
        if (nReady == 0) {
            killAtDeadline(nChild, result);
            break;
        }
        if (nReady < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw systemError("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: when the last writer closes, poll may report only
            // POLLHUP, and the read below then returns 0 to mark the end.
            if (polls[i].fd == -1 || polls[i].revents == 0) {
                continue;
            }
            ssize_t nCount = read(polls[i].fd, buffer, sizeof buffer);
            if (nCount > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(nCount));
            } else if (nCount == 0 || errno != EINTR) {
                // Reached at end of file or on a real error; an interrupted read leaves the
                // descriptor open for the next round.
                close(polls[i].fd);
                polls[i].fd = -1;
                --nOpen;
            }
        }
    }
    // Only a timeout leaves descriptors open here; after a normal end both entries are already -1.
    for (auto& entry : polls) {
        if (entry.fd != -1) {
            close(entry.fd);
        }
    }
}

// The run may close its streams and go on: the deadline holds for it too.
void waitForRun(pid_t nChild, Deadline deadline, Result& result) {
    int nStatus = 0;
    for (bool bKilled = false;;) {
        // Until the kill this only polls, so that the deadline can be checked between calls; after
        // SIGKILL the end is certain and the wait may block.
        pid_t nDone = waitpid(nChild, &nStatus, bKilled ? 0 : WNOHANG);
        if (nDone == nChild) {
            break;
        }
        if (nDone < 0 && errno != EINTR) {
            throw systemError("waitpid");
        }
        if (!bKilled && std::chrono::steady_clock::now() >= deadline) {
            killAtDeadline(nChild, result);
            bKilled = true;
        } else if (!bKilled) {
            usleep(10 * 1000);
        }
    }
    // A run killed by SIGKILL, signal 9, gives 128 + 9 = 137, as a shell would report it.
    result.status = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
}

}  // namespace

Sandbox::Sandbox(const std::string& sParent) : scratch(sParent), sTop(scratch.path()) {
    // mkdir makes one level at a time, so root must come before root/tovrel, and each directory
    // before the files in it.
    makeDirectory("root");
    makeDirectory("root/tovrel");
    makeDirectory("dev");
    // The device files are empty placeholders: a bind mount needs an existing target, and run()
    // puts the real nodes over them.
    writeFile("dev/null", "", 0666);
    writeFile("dev/full", "", 0666);
    // FUSE, for the runs on a file system without nameless files.
    if (access("/dev/fuse", F_OK) == 0) {
        writeFile("dev/fuse", "", 0666);
    }
    makeDirectory("bin");
    // The build may itself lie below /root, which the run sees replaced.
    // DRAVELIN_TEST_BINARY puts another build of the tool, such as the one
    // from the package, through the same runs.
    const char* pBinary = getenv("DRAVELIN_TEST_BINARY");
    const std::string sBinary = readFile(pBinary != nullptr ? pBinary : DRAVELIN_BINARY);
    if (emulator().empty()) {
        writeFile("bin/dravelin", sBinary, 0755);
    } else {
        // A foreign build runs through the emulator behind the launcher,
        // which takes the tool's place (emulator_launcher.c says why).
        writeFile("bin/dravelin", readFile(EMULATOR_LAUNCHER), 0755);
        writeFile("bin/dravelin-guest", sBinary, 0755);
        std::istringstream words(emulator());
        std::string sCommand;
        // One word to a line, split at white space: "qemu-arm -L /lib" becomes three lines. Quotes
        // have no effect, so an argument cannot contain a space.
        for (std::string sWord; words >> sWord;) {
            sCommand += sWord + "\n";
        }
        writeFile("bin/emulator", sCommand, 0644);
    }
    // DRAVELIN_TEST_PRELOAD goes with it, built for the same target.
    const char* pPreload = getenv("DRAVELIN_TEST_PRELOAD");
    writeFile("bin/libgeometry_preload.so",
              readFile(pPreload != nullptr ? pPreload : GEOMETRY_PRELOAD), 0755);
}

// The scratch directory goes with everything in it.
Sandbox::~Sandbox() = default;

void Sandbox::writeFile(const std::string& sPath, const std::string& sBytes, mode_t mode) {
    writeWholeFile(hostPath(sPath), sBytes, mode);
}

void Sandbox::makeSparseFile(const std::string& sPath, off_t nBytes) {
    writeWholeFile(hostPath(sPath), "", 0644);
    // Extends the empty file to nBytes without writing data; the hole reads back as zeros.
    if (truncate(hostPath(sPath).c_str(), nBytes) != 0) {
        throw systemError("truncate " + sPath);
    }
}

void Sandbox::makeDirectory(const std::string& sPath) {
    if (mkdir(hostPath(sPath).c_str(), 0755) != 0) {
        throw systemError("mkdir " + sPath);
    }
}

void Sandbox::makeFifo(const std::string& sPath) {
    if (mkfifo(hostPath(sPath).c_str(), 0644) != 0) {
        throw systemError("mkfifo " + sPath);
    }
}

void Sandbox::bindNode(const std::string& sHostNode, const std::string& sPath) {
    // The mount point: a bind mount puts a node on a file.
    writeFile(sPath, "", 0600);
    // Only noted here; the mount itself is made in the child by run(), so the host never sees it.
    nodeBinds.emplace_back(sHostNode, sPath);
}

void Sandbox::makeSymlink(const std::string& sPath, const std::string& sTarget) {
    if (symlink(sTarget.c_str(), hostPath(sPath).c_str()) != 0) {
        throw systemError("symlink " + sPath);
    }
}

void Sandbox::removeAll(const std::string& sPath) {
    // FTW_DEPTH visits the contents before their directory, which is then empty when removed.
    // FTW_PHYS removes a symlink itself rather than walking into its target. A path that does not
    // exist is passed over quietly.
    nftw(hostPath(sPath).c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

FileState Sandbox::file(const std::string& sPath) const {
    FileState state;
    struct stat st;
    // When lstat fails the default state goes back, with exists false, instead of an exception, so
    // a test can check for absence.
    if (lstat(hostPath(sPath).c_str(), &st) != 0) {
        return state;
    }
    state.exists = true;
    state.isDirectory = S_ISDIR(st.st_mode);
    state.isRegular = S_ISREG(st.st_mode);
    state.isSymlink = S_ISLNK(st.st_mode);
    state.owner = st.st_uid;
    state.group = st.st_gid;
    // Keeps the set-user-ID, set-group-ID and sticky bits besides the nine rwx bits.
    state.mode = st.st_mode & 07777;
    // Only regular files are read: opening a FIFO here would block until a writer came.
    if (S_ISREG(st.st_mode)) {
        state.bytes = readFile(hostPath(sPath));
    }
    return state;
}

std::vector<std::string> Sandbox::names(const std::string& sDirectory) const {
    std::vector<std::string> entries;
    DIR* pDir = opendir(hostPath(sDirectory).c_str());
    if (pDir == nullptr) {
        return entries;
    }
    while (struct dirent* pEntry = readdir(pDir)) {
        std::string sName = pEntry->d_name;
        if (sName != "." && sName != "..") {
            entries.push_back(sName);
        }
    }
    closedir(pDir);
    // readdir gives no fixed order; sorting lets tests compare the list directly. A directory that
    // cannot be opened gives an empty list.
    std::sort(entries.begin(), entries.end());
    return entries;
}

namespace {

// Starts a child in a process group of its own, so that a run that hangs
// is killed with everything it started, with standard input from /dev/null
// and its standard output (and error, unless merged) read until the
// deadline.  prepare() sets the child up before argv is executed; it
// returns only when it succeeded.
template <typename Prepare>
Result runChild(const std::vector<std::string>& argv, bool bMerged, Deadline deadline,
                const Prepare& prepare) {
    int outPipe[2];
    int errPipe[2] = {-1, -1};
    // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 1 and 2 stay. A
    // command that closes its own streams thus really ends the pipe.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || (!bMerged && pipe2(errPipe, O_CLOEXEC) != 0)) {
        throw systemError("pipe");
    }
    // Empties the stdio buffers first, so that the child does not start with a copy of unwritten
    // output.
    fflush(nullptr);
    pid_t nChild = fork();
    if (nChild < 0) {
        throw systemError("fork");
    }
    if (nChild == 0) {
        setpgid(0, 0);
        if (dup2(outPipe[1], 1) < 0 || dup2(bMerged ? outPipe[1] : errPipe[1], 2) < 0) {
            childFail("dup2");
        }
        int nNull = open("/dev/null", O_RDONLY);
        if (nNull < 0 || dup2(nNull, 0) < 0) {
            childFail("/dev/null");
        }
        // Runs after the redirection, so that its error messages land in the result. Mounts, umask
        // and environment set here stay with the child.
        prepare();
        std::vector<char*> args;
        for (const auto& sArg : argv) {
            args.push_back(const_cast<char*>(sArg.c_str()));
        }
        args.push_back(nullptr);
        // Looks argv[0] up in the PATH that prepare() has just set, not in the one the test
        // started with.
        execvp(args[0], args.data());
        childFail(args[0]);
    }
    (void)setpgid(nChild, nChild);  // whichever of the two comes first; the other fails
    // While the parent held a write end, the pipe would never reach end of file and readPipes
    // would wait out the whole deadline.
    close(outPipe[1]);
    if (!bMerged) {
        close(errPipe[1]);
    }
    Result result;
    // Reading comes before waiting: a child that filled a pipe nobody drained would block and
    // never exit.
    readPipes(outPipe[0], bMerged ? -1 : errPipe[0], nChild, deadline, result);
    waitForRun(nChild, deadline, result);
    return result;
}

// The steady clock is unaffected by changes to the system time.
Deadline deadlineIn(int nSeconds) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
}

}  // namespace

Result Sandbox::run(const std::vector<std::string>& argv, const RunOptions& options) const {
    return runChild(argv, options.merged, deadlineIn(options.timeoutSeconds), [&] {
        if (const char* pFailed = enterPrivateMountNamespace()) {
            childFail(pFailed);
        }
        std::vector<std::string> readOnly = readOnlyPaths;
        if (options.tovrel == Tovrel::ReadOnly) {
            readOnly.push_back("root/tovrel");
        }
        for (const auto& sPath : readOnly) {
            const std::string sHost = hostPath(sPath);
            // Binding the path onto itself makes it a mount point, which the remount below needs.
            // The read-only flag takes a second call because Linux ignores it when the bind is
            // first made.
            bindMount(sHost, sHost.c_str());
            if (mount(nullptr, sHost.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                0) {
                childFail("read-only remount");
            }
        }
        for (const auto& [sPath, sMountPoint] : overBinds) {
            bindMount(hostPath(sPath), sMountPoint.c_str());
        }
        // The run's own /dev holds the test's disk, a null and a full device,
        // and FUSE where the machine has it.
        for (const auto& [sNode, sPath] : nodeBinds) {
            bindMount(sNode, hostPath(sPath).c_str());
        }
        // The order matters: nodes are bound into the sandbox's dev while /dev is still the
        // host's. Once dev covers /dev, these source paths would name the sandbox's own entries.
        bindMount("/dev/null", hostPath("dev/null").c_str());
        bindMount("/dev/full", hostPath("dev/full").c_str());
        if (access(hostPath("dev/fuse").c_str(), F_OK) == 0) {
            bindMount("/dev/fuse", hostPath("dev/fuse").c_str());
        }
        // The recursive bind carries a read-only root/tovrel along to /root/tovrel, so the
        // remounts above must already be done.
        bindMount(hostPath("root"), "/root");
        bindMount(hostPath("dev"), "/dev");
        if (chdir("/") != 0) {
            childFail("chdir");
        }
        umask(options.umask);
        clearenv();
        setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
        // Set after PATH and with overwriting, so options.env may replace the default PATH.
        for (const auto& [sName, sValue] : options.env) {
            setenv(sName.c_str(), sValue.c_str(), 1);
        }
    });
}

Result runOnHost(const std::vector<std::string>& argv, int timeoutSeconds) {
    return runChild(argv, false, deadlineIn(timeoutSeconds), [] {
        // Unlike a sandboxed run, this keeps the inherited environment and only lengthens PATH.
        const char* pPath = getenv("PATH");
        const std::string sPath =
            std::string(pPath != nullptr ? pPath : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
        setenv("PATH", sPath.c_str(), 1);
    });
}

std::vector<std::string> strayFiles(const Sandbox& box, const std::string& sDirectory) {
    // The lock file is made once and stays, as it must.
    static const std::string kKnown[] = {"bootpartition.xml", "dosboot.sfdisk", "sfdisk.sh",
                                         "dosboot.b",         ".dravelin.lock", ".dravelin.plan"};
    std::vector<std::string> strays;
    for (const auto& sName : box.names(sDirectory)) {
        if (std::find(std::begin(kKnown), std::end(kKnown), sName) == std::end(kKnown)) {
            strays.push_back(sName);
        }
    }
    return strays;
}

std::string dravelinPath(const Sandbox& box) {
    return box.binDirectory() + "/dravelin";
}

std::string preloadPath(const Sandbox& box) {
    return box.binDirectory() + "/libgeometry_preload.so";
}

std::map<std::string, std::string> runEnvironment(const Sandbox& box,
                                                  std::map<std::string, std::string> env,
                                                  const std::optional<Geometry>& geometry) {
    if (geometry) {
        env["LD_PRELOAD"] = preloadPath(box);
        // A named driver takes precedence over explicit numbers and over geometryRefused.
        // Otherwise 255 heads, 63 sectors, 1024 cylinders and start 63 become "255/63/1024/63". A
        // refused geometry sets neither variable, while the sector size and disk size below are
        // passed on in every case.
        if (!geometry->driver.empty()) {
            env["DRAVELIN_TEST_DRIVER"] = geometry->driver;
            if (geometry->start != 0) {
                env["DRAVELIN_TEST_START"] = std::to_string(geometry->start);
            }
        } else if (!geometry->geometryRefused) {
            env["DRAVELIN_TEST_GEOMETRY"] =
                std::to_string(geometry->heads) + "/" + std::to_string(geometry->sectors) + "/" +
                std::to_string(geometry->cylinders) + "/" + std::to_string(geometry->start);
        }
        if (geometry->sectorSize != 0) {
            env["DRAVELIN_TEST_SECTOR_SIZE"] = std::to_string(geometry->sectorSize);
        }
        if (geometry->diskSectors != 0) {
            env["DRAVELIN_TEST_SECTORS"] = std::to_string(geometry->diskSectors);
        }
    }
    // Sanitizer builds must accept the preload library ahead of their runtime.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return env;
}

std::string takePreload(std::map<std::string, std::string>& env) {
    // operator[] adds an empty entry when there was none, and the erase removes it again; the
    // caller then gets an empty string.
    std::string sPreload = env["LD_PRELOAD"];
    env.erase("LD_PRELOAD");
    return sPreload;
}

const std::string& namespaceUnavailable() {
    static const std::string sReason = [] {
        // The tool writes only below directories that root owns; in a user
        // namespace / belongs to no one it knows, and every run is refused.
        if (geteuid() != 0) {
            return std::string(
                "the runs need root: through a user namespace / is owned by an unmapped user, "
                "and the tool writes only where root alone decides");
        }
        // One trial run settles the question for the whole process. Merged output puts childFail's
        // message into out, where the reason is taken from. If the sandbox itself throws, the
        // static stays unset and the next call tries again.
        Sandbox box;
        Result result = box.run({"true"}, {.merged = true});
        if (result.status == 0) {
            return std::string();
        }
        return "no private mount namespace here: " +
               (result.out.empty() ? "status " + std::to_string(result.status) : result.out);
    }();
    return sReason;
}

const std::string& emulator() {
    // Read once, so a later change of the variable has no effect, whereas the constructor looks up
    // DRAVELIN_TEST_BINARY for each sandbox.
    static const std::string sEmulator = [] {
        const char* pEmulator = getenv("DRAVELIN_TEST_EMULATOR");
        return std::string(pEmulator != nullptr ? pEmulator : "");
    }();
    return sEmulator;
}

bool haveCommand(const std::string& sName) {
    std::string sPath = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
    // The same additions as in runOnHost, so that a command found here is found there too.
    sPath += ":/usr/sbin:/sbin";
    std::istringstream dirs(sPath);
    std::string sDir;
    while (std::getline(dirs, sDir, ':')) {
        if (!sDir.empty() && access((sDir + "/" + sName).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace testbed
