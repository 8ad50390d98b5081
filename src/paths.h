// paths: every path of a run, built here from its directory and its file
// names, and the one join of a directory and a name.  Nothing else spells
// a path.
//
//   /dev/qvsd                         DEVICE_FILE       the disk, asked only
//   /root/tovrel                      OUTPUT_DIRECTORY  locked, checked, written through
//   /root/tovrel/bootpartition.xml    SETTINGS_FILE     read
//   /root/tovrel/dosboot.sfdisk       TABLE_FILE        replaced whole
//   /root/tovrel/sfdisk.sh            SCRIPT_FILE       replaced whole
//   /root/tovrel/dosboot.b            BOOT_FILE         patched in place
//   /root/tovrel/.dravelin.plan       PLAN_RECORD_FILE  the record of a plan, written last
//   /root/tovrel/.dravelin.lock       LOCK_FILE         the run's lock, never removed
//   .<name>.dravelin-tmp              tempName(name)    an output before it replaces <name>
//   /sys/dev/block/MAJ:MIN            sysfsBlockEntry   the kernel's entry for a device
//   /sys/firmware/edd                 EDD_DIRECTORY     what the BIOS said at boot
//   /dev/null, /dev/full              NULL_DEVICE, FULL_DEVICE  for closed standard streams
//   /proc/self/root                   PROCESS_ROOT      where every walk from / starts
//   /proc/self/fd/N                   processFdPath     a descriptor as a program opens it
//   /bin/bash, /usr/sbin/sfdisk, ...  BASH_PROGRAM, SFDISK_PROGRAMS, SYSTEM_PATH
//                                                       what dravelin-apply runs
//   /root                             ROOT_HOME         the HOME of what it runs
#ifndef DRAVELIN_PATHS_H
#define DRAVELIN_PATHS_H

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <string>

inline constexpr const char* DEVICE_FILE = "/dev/qvsd";

#define DRAVELIN_PATHS_DIRECTORY "/root/tovrel"
inline constexpr const char* OUTPUT_DIRECTORY = DRAVELIN_PATHS_DIRECTORY;

// Each file of the directory: its name, and its path built from the name.
#define DRAVELIN_PATHS_FILE(KEY, name)              \
    inline constexpr const char* KEY##_NAME = name; \
    inline constexpr const char* KEY##_FILE = DRAVELIN_PATHS_DIRECTORY "/" name;

DRAVELIN_PATHS_FILE(SETTINGS, "bootpartition.xml")
DRAVELIN_PATHS_FILE(TABLE, "dosboot.sfdisk")
DRAVELIN_PATHS_FILE(SCRIPT, "sfdisk.sh")
DRAVELIN_PATHS_FILE(BOOT, "dosboot.b")
DRAVELIN_PATHS_FILE(PLAN_RECORD, ".dravelin.plan")
DRAVELIN_PATHS_FILE(LOCK, ".dravelin.lock")

#undef DRAVELIN_PATHS_FILE
#undef DRAVELIN_PATHS_DIRECTORY

// The temporary file's name ends so, which no other program's does: only a
// file of that name is ever taken for one that a killed run left.
inline constexpr const char* TEMP_SUFFIX = ".dravelin-tmp";

// What a closed standard stream is given: input reads nothing, output fails.
inline constexpr const char* NULL_DEVICE = "/dev/null";
inline constexpr const char* FULL_DEVICE = "/dev/full";

// The kernel's block devices by number, and the BIOS's disks as EDD keeps
// them.
inline constexpr const char* SYSFS_BLOCK_DIRECTORY = "/sys/dev/block";
inline constexpr const char* EDD_DIRECTORY = "/sys/firmware/edd";

// The process's own root, asked for before "/": "/" is the one name that an
// emulator's library prefix (qemu-user -L) redirects.
inline constexpr const char* PROCESS_ROOT = "/proc/self/root";

// What dravelin-apply runs.  The shell that runs the script: where Debian's
// bash package puts it (through the /bin link on a merged /usr).
inline constexpr const char* BASH_PROGRAM = "/bin/bash";
// The real sfdisk, where the fdisk package puts it; never one from PATH.
inline constexpr const char* SFDISK_PROGRAMS[] = {"/usr/sbin/sfdisk", "/sbin/sfdisk"};
// The system directories of the script's PATH, after the helper directory.
inline constexpr const char* SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";
// Root's home, the HOME of what it runs.
inline constexpr const char* ROOT_HOME = "/root";

// The name of this process's descriptor nFile, as a program it runs opens it.
inline std::string processFdPath(int nFile) {
    return "/proc/self/fd/" + std::to_string(nFile);
}

// sName in sDirectory; the root directory adds no second slash.
inline std::string joinPath(const std::string& sDirectory, const std::string& sName) {
    return sDirectory == "/" ? "/" + sName : sDirectory + "/" + sName;
}

// The name an output is written under before it replaces sName.
inline std::string tempName(const std::string& sName) {
    return "." + sName + TEMP_SUFFIX;
}

// The entry's name in SYSFS_BLOCK_DIRECTORY for a device number: "MAJ:MIN".
inline std::string sysfsBlockName(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The whole path of that entry, or of sWithin below it.
inline std::string sysfsBlockEntry(dev_t device, const std::string& sWithin = "") {
    const std::string sEntry = joinPath(SYSFS_BLOCK_DIRECTORY, sysfsBlockName(device));
    return sWithin.empty() ? sEntry : joinPath(sEntry, sWithin);
}

#endif
