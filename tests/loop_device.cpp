#include "loop_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "scratch.h"

namespace testbed {

namespace {

std::runtime_error systemError(const std::string& sWhat) {
    return std::runtime_error(sWhat + ": " + strerror(errno));
}

void readBoth(int nOut, int nErr, HostResult& result) {
    struct pollfd polls[2] = {{nOut, POLLIN, 0}, {nErr, POLLIN, 0}};
    char buffer[4096];
    for (int nOpen = 2; nOpen > 0;) {
        if (poll(polls, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw systemError("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (polls[i].fd == -1 || polls[i].revents == 0) {
                continue;
            }
            const ssize_t nCount = read(polls[i].fd, buffer, sizeof buffer);
            if (nCount > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(nCount));
            } else if (nCount == 0 || errno != EINTR) {
                close(polls[i].fd);
                polls[i].fd = -1;
                --nOpen;
            }
        }
    }
}

}  // namespace

HostResult runOnHost(const std::vector<std::string>& argv) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        throw systemError("pipe");
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw systemError("pipe");
    }
    fflush(nullptr);
    const pid_t nChild = fork();
    if (nChild < 0) {
        throw systemError("fork");
    }
    if (nChild == 0) {
        const int nNull = open("/dev/null", O_RDONLY);
        if (nNull < 0 || dup2(nNull, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) {
            _exit(127);
        }
        const char* pPath = getenv("PATH");
        const std::string sPath =
            std::string(pPath != nullptr ? pPath : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
        setenv("PATH", sPath.c_str(), 1);
        std::vector<char*> args;
        for (const auto& sArg : argv) {
            args.push_back(const_cast<char*>(sArg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        dprintf(2, "%s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    HostResult result;
    readBoth(outPipe[0], errPipe[0], result);
    int nStatus = 0;
    while (waitpid(nChild, &nStatus, 0) < 0) {
        if (errno != EINTR) {
            throw systemError("waitpid");
        }
    }
    result.status = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    return result;
}

LoopDevice::LoopDevice(const std::string& sImage, unsigned nSectorSize) {
    std::vector<std::string> argv = {"losetup", "-f", "--show"};
    if (nSectorSize != 512) {
        argv.insert(argv.end(), {"-b", std::to_string(nSectorSize)});
    }
    argv.push_back(sImage);
    const HostResult attached = runOnHost(argv);
    if (attached.status != 0 || attached.out.empty() || attached.out.back() != '\n') {
        throw std::runtime_error("losetup -f --show " + sImage + " failed: " + attached.err);
    }
    sPath = attached.out.substr(0, attached.out.size() - 1);
    // Held open, the device is only marked by the detach below; the kernel
    // detaches it when the last descriptor closes, this one or the
    // process's end.  Until then the number stays this test's.
    fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    const int nOpenError = errno;
    const HostResult detached = runOnHost({"losetup", "-d", sPath});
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
            LoopDevice probe(sImage);
        } catch (const std::exception& e) {
            return std::string("no loop devices here: ") + e.what();
        }
        return std::string();
    }();
    return sReason;
}

}  // namespace testbed
