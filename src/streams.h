// streams: the tool's standard output and error.  Diagnostics go to
// standard output, error lines to standard error, in program order; a
// failed write to either is kept, so that the run can fail for it at its
// end.
#ifndef DRAVELIN_STREAMS_H
#define DRAVELIN_STREAMS_H

// Gives a closed standard input /dev/null and a closed standard output or
// error /dev/full (or /, read-only, where there is none), so that nothing
// the run opens later takes its place and a line meant for a closed
// stream fails the run, and ignores SIGPIPE and
// SIGXFSZ, so that a reader that goes away or a file size limit fails a write instead of killing
// the run between its outputs.  False, said on standard error where it still can, when the run
// cannot go on.
bool prepareStandardStreams();

// Flushes standard output, keeping the reason of its first failure.
void flushOutput();

// Writes one error line, with its line end, to standard error, after
// flushing standard output so that both keep program order on one pipe.
__attribute__((format(printf, 1, 2))) void errorLine(const char* pFormat, ...);

// Why standard output first failed (an errno value), or 0.
int outputError();

// Whether anything written to standard output or standard error was lost.
bool streamsFailed();

#endif
