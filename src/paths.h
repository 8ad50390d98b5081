// paths: the fixed paths of a run.  Nothing else in the tool names them.
//
//   /dev/qvsd                         DEVICE_FILE       the disk, asked only
//   /root/tovrel                      OUTPUT_DIRECTORY  locked, checked, written through
//   /root/tovrel/bootpartition.xml    SETTINGS_FILE     read
//   /root/tovrel/dosboot.sfdisk       TABLE_FILE        replaced whole
//   /root/tovrel/sfdisk.sh            SCRIPT_FILE       replaced whole
//   /root/tovrel/dosboot.b            BOOT_FILE         patched in place
//   /root/tovrel/.dravelin.plan       PLAN_RECORD_FILE  the record of a plan, written last
#ifndef DRAVELIN_PATHS_H
#define DRAVELIN_PATHS_H

inline constexpr const char* DEVICE_FILE = "/dev/qvsd";
inline constexpr const char* OUTPUT_DIRECTORY = "/root/tovrel";
inline constexpr const char* SETTINGS_FILE = "/root/tovrel/bootpartition.xml";
inline constexpr const char* TABLE_FILE = "/root/tovrel/dosboot.sfdisk";
inline constexpr const char* SCRIPT_FILE = "/root/tovrel/sfdisk.sh";
inline constexpr const char* BOOT_FILE = "/root/tovrel/dosboot.b";
inline constexpr const char* PLAN_RECORD_FILE = "/root/tovrel/.dravelin.plan";

#endif
