// all_io: the plain I/O of both programs, each loop and each clean-up
// written once.
//
//   retryOnInterrupt(call)     the one EINTR loop
//   writeAll / readAll         whole buffers, through retryOnInterrupt
//   readToString(fd, limit)    a file or a pipe to its end, bounded
//   closeAfter(fd, bDone)      the one close that keeps the first errno
//   syncDirectory(fd)          fsync of a directory, where it can be synced
//   openRegularFile(dir, name) opens only what is a regular file
#ifndef DRAVELIN_ALL_IO_H
#define DRAVELIN_ALL_IO_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

// Calls call() again while it fails with EINTR: a signal that the run
// catches or that stops it for a while is no failure.
template <typename Call>
auto retryOnInterrupt(Call call) {
    auto result = call();
    while (result == -1 && errno == EINTR) {
        result = call();
    }
    return result;
}

// Writes all nBytes.  False with errno set; a write that takes nothing
// counts as EIO.
bool writeAll(int nFile, const void* pData, size_t nBytes);

// Reads until nBytes are read or the file ends.  Returns the count, or -1
// with errno set.
ssize_t readAll(int nFile, void* pData, size_t nBytes);

// How readToString ended.
enum class ReadEnd { Whole, Failed, TooLong };

// Appends what nFile holds, to its end, to sText.  Failed with errno set on
// a read error; TooLong once sText holds more than nLimit bytes.
ReadEnd readToString(int nFile, std::string& sText, size_t nLimit = SIZE_MAX);

// Closes nFile after the work on it, whose outcome is bDone.  Returns
// whether both went well; errno then tells the first failure, the work's
// before the close's.
bool closeAfter(int nFile, bool bDone);

// Syncs the directory open as nDirectory.  A file system that cannot sync
// a directory (EINVAL) makes its renames as durable as they get.
bool syncDirectory(int nDirectory);

// Opens pName, relative to nDirectory (AT_FDCWD: the working directory),
// with nFlags (O_RDONLY or O_RDWR, and O_NOFOLLOW where a link must not be
// followed) only when it names a regular file: a FIFO or a device is never
// opened, so nothing blocks or reads forever.  Returns the descriptor, or
// -1 with errno set (EINVAL for a file of another kind).
int openRegularFile(int nDirectory, const char* pName, int nFlags);

#endif
