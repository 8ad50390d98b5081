// Faults injected into the system calls of a black-box run with strace's
// fault injection, and what a run must leave after each: every output its
// previous or its complete new content, no temporary file, and a file that
// kept its previous content named on standard error with the run failed.
#ifndef DRAVELIN_FAULT_INJECTION_H
#define DRAVELIN_FAULT_INJECTION_H

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "case_runner.h"

namespace testbed {

// Faults are injected with strace into a run in the test bed; under a
// sanitizer the runtime makes calls of its own that would take them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool UNDER_SANITIZER = true;
#else
inline constexpr bool UNDER_SANITIZER = false;
#endif
#define SKIP_WITHOUT_FAULT_INJECTION()                                                     \
    do {                                                                                   \
        if (testbed::UNDER_SANITIZER) {                                                    \
            SKIP_TEST() << "the sanitizer runtime makes calls of its own that would take " \
                           "the faults";                                                   \
        }                                                                                  \
        if (!testbed::emulator().empty()) {                                                \
            SKIP_TEST() << "under " << testbed::emulator()                                 \
                        << " strace sees the emulator's own calls beside the tool's";      \
        }                                                                                  \
        SKIP_WITHOUT_NAMESPACE();                                                          \
        SKIP_WITHOUT_COMMAND("strace");                                                    \
    } while (0)

inline const char* const OUTPUTS[] = {"/root/tovrel/dosboot.sfdisk", "/root/tovrel/sfdisk.sh",
                                      "/root/tovrel/dosboot.b"};

// The temporary files that a killed run leaves, by their names in /root/tovrel.
inline const std::vector<std::string> STALE_FILES = {".dosboot.sfdisk.dravelin-tmp",
                                                     ".sfdisk.sh.dravelin-tmp"};

// The temporary file of the plan's record that a killed run may leave.
inline const std::string STALE_RECORD = "..dravelin.plan.dravelin-tmp";

// The settings file's descriptor as strace -y shows it.
inline const std::string kSettingsFd = "/root/tovrel/bootpartition.xml>";

// The typical case with the outputs of an earlier run in place; with bStale,
// a killed run's temporary files lie there too, for the next run to remove.
void prepareFaultRun(Sandbox& box, bool bStale = false);

// The system calls the sweep fails, by family: a family names every call
// that does its job on some architecture (rename and unlink exist only as
// renameat and unlinkat on arm64, stat as fstatat64 on 32-bit targets).
extern const std::map<std::string, std::vector<std::string>> kFamilies;

// Every call of every family, for strace's -e trace=; "?" lets a name that
// this architecture lacks pass.
std::string allCalls();

// Runs dravelin at level 3 under strace, which logs the calls in sTrace to
// /root/trace.log (outside /root/tovrel) with the paths of their
// descriptors, and applies the injections.  The preload library answers
// with the geometry given; none: the device answers for itself.
Result traced(const Sandbox& box, const std::string& sTrace,
              const std::vector<std::string>& injections,
              const std::optional<Geometry>& geometry = kTypical);

// One logged call: its name and the rest of its line.
struct Call {
    std::string name;
    std::string text;
};

std::vector<Call> callsIn(const std::string& sLog);

// A clean run's calls.
std::vector<Call> cleanRun(bool bStale = false);

// The calls of a run of the sandbox as it is now, with nothing injected.
std::vector<Call> callsOf(const Sandbox& box);

// The descriptor a call works on, as "5</root/tovrel>", or its result.
bool usesDescriptor(const Call& call, const std::string& sDescriptor);

// The descriptor of the run's lock on /root/tovrel.
std::string lockDescriptor(const std::vector<Call>& calls);

// Whether a failure of the call keeps an output from being written as it
// should be, so that the run must fail.
bool onTheWayToAnOutput(const Call& call, const std::string& sLock);

// Whether calls[nIndex] of a clean run may fail without harm where it
// stands: the lock's look at its directory, a close of an O_PATH
// descriptor.
bool harmlessInPlace(const std::vector<Call>& calls, size_t nIndex);

// The position of the first call at or after nFrom whose name starts with
// sName and whose line holds sPart; calls.size() when there is none.
size_t findCall(const std::vector<Call>& calls, size_t nFrom, const std::string& sName,
                const std::string& sPart);

// The first call of the family whose line holds every part: its name, and
// its place among the calls of that name as strace's when= counts it
// (0: none).
std::pair<std::string, size_t> whenOf(const std::vector<Call>& calls, const std::string& sFamily,
                                      const std::vector<std::string>& parts);

// The calls in the run's log whose name is sName and whose line holds sPart.
size_t countIn(const Sandbox& box, const std::string& sName, const std::string& sPart);

// What a run makes of the inputs that the fault left it.
struct Expected {
    std::string table;
    std::string script;
    std::string boot;
};

Expected expectedFor(const Result& result);

struct Output {
    const char* pPath;
    std::string now;
    std::string previous;
    std::string complete;
};

std::vector<Output> outputsAfter(const Sandbox& box, const Expected& expected);

// The tool never started: the loader could not load it.
bool loaderFailed(const Result& result);

// Nothing but the allowed names is left in /root/tovrel besides the outputs.
void expectOnly(const Sandbox& box, const std::vector<std::string>& allowed);

// Every output is its previous or its complete new self; one that stayed
// behind fails the run and is named, and the others were still written.
// A stale temporary file that could not be removed stays (allowed).
void expectErrorRun(const Sandbox& box, const Result& result,
                    const std::vector<std::string>& allowed = {});

// The record of the plan agrees with the files beside it: the sizes and
// SHA-256 (sha256sum's) of the table, the script and the image, partition 1
// as the table holds it, the script's -S and the image's fields.
void expectRecordAgrees(const Sandbox& box);

// A run that succeeded leaves a record that agrees; one that failed, none.
void expectRecordOnlyAfterSuccess(const Sandbox& box, const Result& result);

// A killed run may leave a named temporary file, which the next run clears;
// the files it leaves agree with a record, or there is none.
void expectKilledRun(Sandbox& box, const Result& result);

}  // namespace testbed

#endif
