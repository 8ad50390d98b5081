// run_state: what the stages of a run share, below all of them: the run
// state that more than one stage reads, and the fixed paths the run works
// on.
#ifndef DRAVELIN_RUN_STATE_H
#define DRAVELIN_RUN_STATE_H

#include <cstdint>

// The diagnostic level, set by the command line, read by every stage.
extern int32_t nDebugState;
// The head count the disk reported, for the boot sector.
extern uint8_t ucSurfaces;
// The controller kind is ATA: the boot sector then gets 255 heads.
extern bool bIsATA;

inline constexpr const char* DEVICE_FILE = "/dev/qvsd";
inline constexpr const char* OUTPUT_DIRECTORY = "/root/tovrel";
inline constexpr const char* SETTINGS_FILE = "/root/tovrel/bootpartition.xml";
inline constexpr const char* TABLE_FILE = "/root/tovrel/dosboot.sfdisk";
inline constexpr const char* SCRIPT_FILE = "/root/tovrel/sfdisk.sh";
inline constexpr const char* BOOT_FILE = "/root/tovrel/dosboot.b";

#endif
