#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// The reason standard output first failed.
int nOutputError = 0;

}  // namespace

bool prepareStandardStreams() {
    for (int nStream = 0; nStream <= 2; ++nStream) {
        if (fcntl(nStream, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is the closed stream's, as the C
        // library gives them to set-user-ID programs: standard input reads
        // nothing, and a line written to a closed standard output or error
        // fails on /dev/full, so that the run fails for it.  Where there is
        // no /dev/full (a minimal chroot), / read-only holds the place and
        // a write fails as it would on the closed stream.
        const bool bInput = nStream == 0;
        if (open(bInput ? "/dev/null" : "/dev/full", bInput ? O_RDONLY : O_WRONLY) == -1 &&
            open("/", O_RDONLY | O_DIRECTORY) == -1) {
            errorLine("Error: dravelin could not open %s or / for a closed standard stream: %s",
                      bInput ? "/dev/null" : "/dev/full", strerror(errno));
            return false;
        }
    }
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        errorLine("Error: dravelin could not ignore SIGPIPE and SIGXFSZ: %s", strerror(errno));
        return false;
    }
    return true;
}

void flushOutput() {
    if (fflush(stdout) != 0 && nOutputError == 0) {
        nOutputError = errno;
    }
}

// Variadic like printf: the compiler checks the format of every call.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void errorLine(const char* pFormat, ...) {
    va_list args;
    char pLine[1024];

    va_start(args, pFormat);
    int nLength = vsnprintf(pLine, sizeof pLine, pFormat, args);
    va_end(args);
    if (nLength < 0) {
        return;
    }
    size_t nUsed = std::min(static_cast<size_t>(nLength), sizeof pLine - 1);
    // Both streams keep program order when they share one pipe.
    flushOutput();
    // A failed write shows in ferror(stderr), which streamsFailed() reads.
    if (fwrite(pLine, 1, nUsed, stderr) == nUsed) {
        fputc('\n', stderr);
    }
    fflush(stderr);
}

int outputError() {
    return nOutputError;
}

bool streamsFailed() {
    flushOutput();
    // The settings reader writes its lines through std::cerr.
    return ferror(stdout) != 0 || ferror(stderr) != 0 || std::cerr.fail();
}
