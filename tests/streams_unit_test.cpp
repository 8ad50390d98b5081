// The streams module on its own, each case in a child process of its own:
// the module keeps its state for the life of the process, as the run does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include "streams.h"

namespace {

// Runs check in a child whose standard output and error go to one pipe;
// returns what the child said there and its exit status (check's result:
// 0 when all went as it should).
std::pair<std::string, int> inChild(const std::function<int()>& check) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return {"no pipe", -1};
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        dup2(pipeEnds[1], 2);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        _exit(check());
    }
    close(pipeEnds[1]);
    std::string sSaid;
    char buffer[256];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        sSaid.append(buffer, static_cast<size_t>(n));
    }
    close(pipeEnds[0]);
    int nStatus = 0;
    waitpid(child, &nStatus, 0);
    return {sSaid, WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1};
}

// An error line comes after what standard output holds, on one pipe, with
// its line end; a line longer than the buffer is cut, not lost.
TEST(ErrorLine, KeepsProgramOrderOnOnePipe) {
    const auto [sSaid, nStatus] = inChild([] {
        printf("# before ");
        errorLine("Error: %s %d", "line", 1);
        printf("# after\n");
        errorLine("%s", std::string(2000, 'x').c_str());
        fflush(stdout);
        return streamsFailed() ? 1 : 0;
    });
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ("# before Error: line 1\n# after\n" + std::string(1023, 'x') + "\n", sSaid);
}

// A write that standard output loses is kept: its reason, and that the
// streams failed.
TEST(FlushOutput, KeepsTheFirstFailure) {
    const auto [sSaid, nStatus] = inChild([] {
        const int nFull = open("/dev/full", O_WRONLY);
        if (nFull == -1 || dup2(nFull, 1) != 1) {
            return 10;
        }
        if (outputError() != 0 || streamsFailed()) {
            return 11;
        }
        printf("lost\n");
        flushOutput();
        return (outputError() == ENOSPC ? 0 : 12) + (streamsFailed() ? 0 : 13);
    });
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ("", sSaid);
}

bool isDevice(int nFile, const char* pDevice) {
    struct stat stFile;
    struct stat stDevice;
    return fstat(nFile, &stFile) == 0 && stat(pDevice, &stDevice) == 0 && S_ISCHR(stFile.st_mode) &&
           stFile.st_rdev == stDevice.st_rdev;
}

// Closed standard streams get /dev/null and /dev/full, open ones are kept,
// and SIGPIPE and SIGXFSZ are ignored.
TEST(PrepareStandardStreams, FillsClosedStreamsAndIgnoresTheSignals) {
    const auto [sSaid, nStatus] = inChild([] {
        close(0);
        close(2);
        if (prepareStandardStreams().failed()) {
            return 20;
        }
        struct sigaction pipeAction;
        struct sigaction sizeAction;
        sigaction(SIGPIPE, nullptr, &pipeAction);
        sigaction(SIGXFSZ, nullptr, &sizeAction);
        return (isDevice(0, "/dev/null") ? 0 : 1) + (isDevice(2, "/dev/full") ? 0 : 2) +
               (isDevice(1, "/dev/full") ? 4 : 0) + (pipeAction.sa_handler == SIG_IGN ? 0 : 8) +
               (sizeAction.sa_handler == SIG_IGN ? 0 : 16);
    });
    EXPECT_EQ(0, nStatus) << "bits: 1 input, 2 error, 4 output replaced, 8 SIGPIPE, 16 SIGXFSZ";
    EXPECT_EQ("", sSaid);
}

}  // namespace
